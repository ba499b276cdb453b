#pragma once
// The licence notices of the components the program ships with: the index
// `licenses/index.json` in the app folder, one text per component in
// `licenses/texte/<id>.txt`, and the combined "THIRD_PARTY_NOTICES.txt" in
// the program folder beside the app folder. Read-only; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::third_party {

struct Paths {
  std::filesystem::path LICENSE_DIR;   // <app folder>/licenses, links resolved
  std::filesystem::path TEXT_DIR;      // LICENSE_DIR/texte
  std::filesystem::path NOTICES_FILE;  // THIRD_PARTY_NOTICES.txt beside the app folder, or in it once installed
};

// The paths for an app folder.
Paths paths_for(const std::filesystem::path& app_folder);
// The paths of this program (the app folder beside the executable), fixed on first use.
const Paths& paths();
// The paths of the running application's app folder, the one its pages and
// templates come from (in the program the folder beside the executable, in
// a test the source tree's); paths() outside an application's context.
Paths app_paths();

// The parsed index, whatever its shape; an empty array when the file is
// missing, unreadable, not UTF-8, begins with a byte-order mark or is no JSON.
nlohmann::ordered_json load_index(const Paths& p = paths());

// Runs of neighbouring entries of one group, in index order: (group, entries).
// Entries that are not objects with a text `group` are left out.
using Group = std::pair<std::string, std::vector<nlohmann::ordered_json>>;
std::vector<Group> grouped(const Paths& p = paths());

// The licence text of a component the index lists (exact, case-sensitive id)
// when that file exists as a regular file; nullopt otherwise. Only listed ids
// ever become file names.
std::optional<std::filesystem::path> text_path(std::string_view id, const Paths& p = paths());

}  // namespace app::third_party

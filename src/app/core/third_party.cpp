/*
 * Finds the licence files of an app folder and reads their index. paths_for works out the
 * locations, and load_index turns a file it can't use into an empty array, so callers see no
 * entries instead of an exception. grouped and text_path read the index anew on each call and skip
 * entries of the wrong shape.
 */
#include "app/core/third_party.h"

#include <fstream>
#include <iterator>

#include "app/core/config.h"
#include "support/encoding.h"
#include "web/context.h"

namespace app::third_party {

namespace fs = std::filesystem;

namespace {
constexpr const char* NOTICES_NAME = "THIRD_PARTY_NOTICES.txt";
}  // namespace

Paths paths_for(const fs::path& app_folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(app_folder, ec);
  if (ec) resolved = fs::absolute(app_folder);
  Paths p;
  p.LICENSE_DIR = resolved / "licenses";
  p.TEXT_DIR = p.LICENSE_DIR / "texte";
  // Beside app/ in a program folder; inside share/norvelka once installed.
  p.NOTICES_FILE = resolved / NOTICES_NAME;
  // For `/opt/x/app` the file inside the folder is tried first, then
  // `/opt/x/THIRD_PARTY_NOTICES.txt`. The second path is returned unchecked, so callers must
  // expect it to be missing.
  if (!fs::is_regular_file(p.NOTICES_FILE, ec)) p.NOTICES_FILE = resolved.parent_path() / NOTICES_NAME;
  return p;
}

const Paths& paths() {
  static const Paths p = paths_for(config::FILES_DIR());
  return p;
}

Paths app_paths() {
  if (!web::has_app_context()) return paths();
  return paths_for(root_path(web::current_app()));
}

nlohmann::ordered_json load_index(const Paths& p) {
  std::ifstream in(p.LICENSE_DIR / "index.json", std::ios::binary);
  if (!in) return nlohmann::ordered_json::array();
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nlohmann::ordered_json::array();
  // Checked before parsing because the JSON parser itself would skip a byte-order mark.
  if (bytes.rfind(support::encoding::utf8_bom, 0) == 0 || !support::encoding::is_valid_utf8(bytes))
    return nlohmann::ordered_json::array();
  try {
    return nlohmann::ordered_json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::ordered_json::array();
  }
}

std::vector<Group> grouped(const Paths& p) {
  std::vector<Group> groups;
  const auto index = load_index(p);
  if (!index.is_array()) return groups;
  for (const auto& entry : index) {
    if (!entry.is_object() || !entry.contains("group") || !entry["group"].is_string()) continue;
    const std::string name = entry["group"].get<std::string>();
    // Only the last group is compared, so entries of groups A, A, B, A give three groups, A
    // appearing twice.
    if (groups.empty() || groups.back().first != name) groups.emplace_back(name, std::vector<nlohmann::ordered_json>{});
    groups.back().second.push_back(entry);
  }
  return groups;
}

std::optional<fs::path> text_path(std::string_view id, const Paths& p) {
  const auto index = load_index(p);
  if (!index.is_array()) return std::nullopt;
  for (const auto& entry : index) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    // The first entry with this id decides: if its text file is missing, later entries aren't
    // tried.
    if (entry["id"].get<std::string>() != id) continue;
    fs::path path = p.TEXT_DIR / (std::string(id) + ".txt");
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace app::third_party

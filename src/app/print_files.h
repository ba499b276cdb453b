#pragma once
// Summary of a sliced 3MF print project (a ZIP archive written by the slicer)
// for the order page: how many build plates, which objects with how many
// copies, and one plate picture as an inline image. Reads only; keeps no state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/files.h"
#include "sql/row.h"
#include "support/json.h"

namespace app::print_files {

// Largest entry read from an archive (slice information, plate picture). A
// larger one, whatever the archive claims, makes the file count as broken.
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 16ull * 1024 * 1024;

struct ObjectCount {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const ObjectCount&) const = default;
};

// The result of read_3mf.
struct PrintSummary {
  std::int64_t plates = 0;
  std::vector<ObjectCount> objects;  // by first occurrence of each name
  std::int64_t object_count = 0;     // sum of the counts
  std::optional<std::string> thumb;  // "data:image/png;base64,..." or none
  bool operator==(const PrintSummary&) const = default;
};

// {"plates", "objects": [{"name", "count"}], "object_count", "thumb"} in this order.
support::json::Value to_json(const PrintSummary& summary);

// The summary of one project file, or nullopt when it cannot be read as a
// sliced project: missing or unreadable file, not a ZIP archive or a damaged
// one (checksum), an entry above MAX_ENTRY_BYTES, slice information that is
// not well-formed XML, or no slice information.
std::optional<PrintSummary> read_3mf(const std::filesystem::path& path);

// For each part id (in order), the summary of the first of its files whose
// name ends in ".3mf" (any case) that read_3mf can read; parts without one
// have no entry. `folder_for` gives a part's folder and is called once per
// project file tried.
std::map<std::int64_t, PrintSummary> print_info_for_items(
    const std::vector<std::int64_t>& item_ids, const std::map<std::int64_t, std::vector<files::FileEntry>>& item_files,
    const std::function<std::filesystem::path(std::int64_t)>& folder_for);

// The same for part records, each giving its id under "id".
std::map<std::int64_t, PrintSummary> print_info_for_items(
    const std::vector<sql::Row>& items, const std::map<std::int64_t, std::vector<files::FileEntry>>& item_files,
    const std::function<std::filesystem::path(std::int64_t)>& folder_for);

}  // namespace app::print_files

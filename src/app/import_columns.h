#pragma once
// What the CSV imports (customers, articles) share: the verdicts of an
// analysed row and their counts, the key a header is known by, the mapping
// of an import's fields to the file's columns with its guess from the
// header, the column choice posted by the preview form and the mapping as
// the templates read it. Each import keeps its own fields and aliases.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/value.h"

namespace app::import_columns {

// Verdicts of an analysed row.
inline constexpr const char* NEW = "neu";
inline constexpr const char* UPDATE = "ergaenzen";
inline constexpr const char* EXISTS = "vorhanden";
inline constexpr const char* DUPLICATE = "doppelt";
inline constexpr const char* SKIP = "ueberspringen";
// The five verdicts in the order of the counts.
const std::vector<std::string>& STATUSES();

// Verdict -> count of `entries` (each with its `status`), every verdict
// present, in the order of STATUSES().
template <class Entry>
std::vector<std::pair<std::string, int>> status_counts(const std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, int>> counts;
  for (const std::string& status : STATUSES()) counts.emplace_back(status, 0);
  for (const Entry& e : entries)
    for (auto& [status, n] : counts)
      if (status == e.status) ++n;
  return counts;
}
// The count of one verdict, 0 when it is not among the counts.
int count_of(const std::vector<std::pair<std::string, int>>& counts, const std::string& status);

// Field key -> 0-based column, or none. Holds every field key.
using ColumnMapping = std::map<std::string, std::optional<std::size_t>>;
// An import's fields (key, German label) in the order of its mapping form.
using Fields = std::vector<std::pair<std::string, std::string>>;
// The header keys that feed each field, most preferred first, fields in the
// order they choose their column.
using Aliases = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Normalised header key: lower case, umlauts and ß written out, only a-z and 0-9.
std::string key_for(std::string_view header);

// Every field set to none.
ColumnMapping empty_mapping(const Fields& fields);
// Each field of `aliases` in its order mapped to the leftmost column not
// taken yet whose key equals the key of one of its aliases, aliases in their
// order of preference; every other field of `fields` none.
ColumnMapping guess_mapping(const std::vector<std::string>& header, const Fields& fields, const Aliases& aliases);

// A position or column index posted as digits (leading zeros are fine);
// none for anything else and for more than nine digits, too large to mean
// anything.
std::optional<std::size_t> posted_index(std::string_view value);
// The columns posted by the mapping form: each field's "map_<field>" that
// names one of the header's `columns`; a field without one is none.
// `posted` answers the value posted under a name, "" when there is none.
ColumnMapping posted_mapping(const Fields& fields, std::size_t columns,
                             const std::function<std::string(const std::string& name)>& posted);

// The mapping as the templates read it: field -> column index or None.
jinja::Value mapping_value(const Fields& fields, const ColumnMapping& mapping);

}  // namespace app::import_columns

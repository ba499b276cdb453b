/*
 * Matches the columns of an imported table to an import's fields, either by guessing from the
 * header or from the indexes a form posted. Headers and aliases go through the same normalisation
 * before they are compared. Both ways start from a mapping in which each field is none, so a field
 * that finds no column still has its entry.
 */
#include "app/import_columns.h"

#include <algorithm>

#include "support/text.h"

namespace app::import_columns {

namespace text = support::text;

const std::vector<std::string>& STATUSES() {
  static const std::vector<std::string> statuses = {NEW, UPDATE, EXISTS, DUPLICATE, SKIP};
  return statuses;
}

int count_of(const std::vector<std::pair<std::string, int>>& counts, const std::string& status) {
  for (const auto& [s, n] : counts)
    if (s == status) return n;
  return 0;
}

std::string key_for(std::string_view header) {
  // Lower case comes first because the filter below drops capitals. An umlaut becomes its bare
  // vowel and ß becomes ss: "Größe (cm)" gives "grossecm".
  std::string s = text::lower(text::strip(header));
  s = text::replace_all(s, "ß", "ss");
  s = text::replace_all(s, "ä", "a");
  s = text::replace_all(s, "ö", "o");
  s = text::replace_all(s, "ü", "u");
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

ColumnMapping empty_mapping(const Fields& fields) {
  ColumnMapping mapping;
  for (const auto& [key, label] : fields) mapping[key] = std::nullopt;
  return mapping;
}

ColumnMapping guess_mapping(const std::vector<std::string>& header, const Fields& fields, const Aliases& aliases) {
  std::vector<std::string> keys;
  keys.reserve(header.size());
  for (const std::string& h : header) keys.push_back(key_for(h));
  ColumnMapping mapping = empty_mapping(fields);
  std::vector<bool> taken(keys.size(), false);
  for (const auto& [field, wanted_keys] : aliases) {
    bool found = false;
    // Aliases are the outer loop, so preference beats position: with the aliases "name", "firma"
    // and the header "Firma", "Name", column 1 is chosen over column 0.
    for (const std::string& alias : wanted_keys) {
      const std::string wanted = key_for(alias);
      for (std::size_t i = 0; i < keys.size() && !found; ++i) {
        if (!taken[i] && keys[i] == wanted) {
          mapping[field] = i;
          taken[i] = true;
          found = true;
        }
      }
      if (found) break;
    }
  }
  return mapping;
}

std::optional<std::size_t> posted_index(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Drops leading zeros but keeps one digit: "007" becomes "7"; for "000" the search answers npos,
  // which min turns into the last position, leaving "0".
  const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
  if (digits.size() > 9) return std::nullopt;
  std::size_t index = 0;
  for (const char c : digits) index = index * 10 + static_cast<std::size_t>(c - '0');
  return index;
}

ColumnMapping posted_mapping(const Fields& fields, std::size_t columns,
                             const std::function<std::string(const std::string& name)>& posted) {
  ColumnMapping mapping = empty_mapping(fields);
  for (const auto& [key, label] : fields) {
    const auto index = posted_index(posted("map_" + key));
    // Indexes are 0-based, so with 3 columns a posted 3 leaves the field at none.
    if (index && *index < columns) mapping[key] = *index;
  }
  return mapping;
}

jinja::Value mapping_value(const Fields& fields, const ColumnMapping& mapping) {
  jinja::Dict d;
  for (const auto& [key, label] : fields) {
    const auto it = mapping.find(key);
    d.set(key, it != mapping.end() && it->second ? jinja::Value(static_cast<unsigned long long>(*it->second))
                                                 : jinja::Value::none());
  }
  return jinja::Value(std::move(d));
}

}  // namespace app::import_columns

// The filament list: typed prices, the sorted list, picker entries and the
// map from colour names to colour codes.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "app/db/rows.h"
#include "app/core/numbers.h"
#include "app/costing/filaments.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::costing::filaments {

namespace {

// Reads a column whatever type SQLite stored in it: an integer 6 in a text column gives "6". NULL
// stays apart from empty text, and a value that is neither text nor number also gives nullopt.
std::optional<std::string> optional_text(const sql::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_text()) return value.as_text();
  if (value.is_int()) return support::int_str(value.as_int());
  if (value.is_double()) return support::float_str(value.as_double());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_hex_multi(std::optional<std::string_view> value) {
  const auto codes = parse_hex_list(value);
  // A list that does not read and one without codes both end as nullopt here. A caller that must
  // tell them apart, as save_filament does for its message, asks parse_hex_list itself.
  if (!codes || codes->empty()) return std::nullopt;
  std::string joined;
  for (const auto& code : *codes) {
    if (!joined.empty()) joined += ';';
    joined += code;
  }
  return joined;
}

std::optional<double> parse_price(std::optional<std::string_view> value) {
  const std::string_view stripped = support::text::strip(value.value_or(std::string_view()));
  std::string text;
  static constexpr std::string_view euro = "\u20ac";
  // The euro sign takes several bytes in UTF-8, so it is matched and skipped as a whole. It and
  // spaces may stand anywhere: "1 234,50 €" becomes "1234,50" before the number is read.
  for (std::size_t i = 0; i < stripped.size();) {
    if (stripped.compare(i, euro.size(), euro) == 0) {
      i += euro.size();
    } else if (stripped[i] == ' ') {
      ++i;
    } else {
      text += stripped[i++];
    }
  }
  const auto number = numbers::read_german_decimal(text);
  // NaN would pass the test for negative numbers, since comparisons with it are false; the finite
  // check stops it along with infinity.
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  return *number + 0.0;  // -0 reads as 0
}

namespace {

// Names equal but for case follow their ids. The index
// idx_filaments_list_order holds every column in this order, so the list is
// read without a sort.
constexpr const char* LIST_SQL =
    "SELECT * FROM filaments ORDER BY manufacturer COLLATE NOCASE, material COLLATE NOCASE, color COLLATE NOCASE, id";

}  // namespace

std::vector<sql::Row> list_filaments(sql::Connection& db) {
  return db.query(LIST_SQL);
}

void for_each_filament(sql::Connection& db, const std::function<void(const sql::Row&)>& each) {
  // The row lives for one turn of the loop only, so a callback must copy what it wants to keep.
  sql::Cursor cursor = db.execute(LIST_SQL);
  while (const std::optional<sql::Row> row = cursor.fetchone()) each(*row);
}

nlohmann::ordered_json PickerEntry::to_json() const {
  // An absent value becomes JSON null rather than a missing key, so an entry has the same six keys
  // for every filament.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["id"] = id;
  entry["manufacturer"] = opt(manufacturer);
  entry["material"] = opt(material);
  entry["color"] = opt(color);
  entry["hex"] = opt(hex);
  entry["price"] = price ? nlohmann::ordered_json(*price) : nullptr;
  return entry;
}

PickerEntry picker_entry(const sql::Row& row) {
  PickerEntry entry;
  entry.id = row["id"].as_int();
  entry.manufacturer = optional_text(row["manufacturer"]);
  entry.material = optional_text(row["material"]);
  entry.color = optional_text(row["color"]);
  entry.hex = optional_text(row["color_hex"]);
  // A NULL price, or one stored as text, leaves the entry without a price; it does not become 0.
  if (row["price_per_kg"].is_number()) entry.price = row["price_per_kg"].as_double();
  return entry;
}

std::vector<PickerEntry> filaments_for_form(sql::Connection& db) {
  std::vector<PickerEntry> entries;
  for_each_filament(db, [&](const sql::Row& row) { entries.push_back(picker_entry(row)); });
  return entries;
}

std::vector<std::pair<std::string, std::string>> color_hex_by_name(sql::Connection& db) {
  std::vector<std::pair<std::string, std::string>> listed;
  for_each_filament(db, [&](const sql::Row& row) {
    listed.emplace_back(db::shown_text(row, "color"), db::shown_text(row, "color_hex"));
  });
  return color_hex_by_name(listed);
}

std::vector<std::pair<std::string, std::string>> color_hex_by_name(
    const std::vector<std::pair<std::string, std::string>>& listed) {
  std::vector<std::pair<std::string, std::string>> result;
  // Remembers where each basic word stands in the result, so that a filament's code replaces the
  // basic one in place and the order stays.
  std::unordered_map<std::string, std::size_t> basic_position;
  for (const auto& [word, code] : BASIC_COLOR_HEX) {
    basic_position.emplace(word, result.size());
    result.emplace_back(word, code);
  }
  // The first listed filament of each colour name decides its code.
  std::unordered_set<std::string> claimed;
  for (const auto& [color, hex] : listed) {
    // Skipped before the name is claimed: a filament without a code leaves its colour name free
    // for a later one that has a code.
    if (color.empty() || hex.empty()) continue;
    std::string key = support::text::lower(support::text::strip(color));
    // With "Rot" #AA0000 listed before "rot " #BB0000, both give the key "rot"; the first insert
    // succeeds and sets the code at the basic word's position, the second fails and is passed
    // over.
    if (!claimed.insert(key).second) continue;
    const auto basic = basic_position.find(key);
    if (basic != basic_position.end())
      result[basic->second].second = hex;
    else
      result.emplace_back(std::move(key), hex);
  }
  return result;
}

}  // namespace app::costing::filaments

#pragma once
// The shop's filament list and the vocabulary around it: colour codes ("#"
// and six upper-case hex digits; a list of up to four codes is stored joined
// by ";"), swatches, typed prices, the sorted list, picker entries, the map
// from colour names to codes, the CSV exchange of the list, and the list's
// own saves and deletions with the usage counts its page shows. No state of
// its own; the database functions use the caller's connection and never
// commit, except the saves and deletions of the list, one transaction each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/outcome.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::costing::filaments {

inline constexpr size_t MAX_COLORS = 4;

// "#ff8800 " or "FF8800" -> "#FF8800"; nullopt for anything else.
std::optional<std::string> normalize_hex(std::optional<std::string_view> value);
// Codes separated by white space, ";", ",", "/" or "|": distinct, in input
// order, at most MAX_COLORS; nullopt when any piece is no colour code.
std::optional<std::vector<std::string>> parse_hex_list(std::optional<std::string_view> value);
// A CSS background that paints the list: "transparent", the one code, or
// hard diagonal bands of equal width.
std::string swatch_css(std::optional<std::string_view> value);

// The stored form of a typed list: the codes of parse_hex_list joined by
// ";"; nullopt when the list is empty or any piece is no colour code.
std::optional<std::string> normalize_hex_multi(std::optional<std::string_view> value);

// A typed price per kilogram: "24,99 €", "1.234,50" (German, when a comma
// occurs) or "12.5"; nullopt for empty text, text that is no decimal number
// and negative numbers. Zero is a price.
std::optional<double> parse_price(std::optional<std::string_view> value);

// German colour words (lower case) with one code each, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> BASIC_COLOR_HEX = {{
    {"schwarz", "#1F1F1F"}, {"weiß", "#F5F5F5"},  {"weiss", "#F5F5F5"},   {"grau", "#9CA3AF"},   {"silber", "#C0C0C0"},
    {"rot", "#DC2626"},     {"blau", "#2563EB"},  {"grün", "#16A34A"},    {"gruen", "#16A34A"},  {"gelb", "#FACC15"},
    {"orange", "#F97316"},  {"lila", "#9333EA"},  {"violett", "#7C3AED"}, {"pink", "#EC4899"},   {"rosa", "#F9A8D4"},
    {"braun", "#92400E"},   {"beige", "#E7D8B9"}, {"gold", "#D4A017"},    {"türkis", "#14B8A6"},
}};

// A filament's text columns are read by db::shown_text: a NULL (rows seeded
// by an old migration have no manufacturer or colour) reads as empty text.

// All filaments ordered by manufacturer, material and colour, each ignoring
// the case of A-Z. The one order of the filament list.
std::vector<sql::Row> list_filaments(sql::Connection& db);
// Calls `each` with every filament in the same order, one row at a time, so
// that a long list is never held as rows.
void for_each_filament(sql::Connection& db, const std::function<void(const sql::Row&)>& each);

// One filament as the pickers of forms see it; values unchanged.
struct PickerEntry {
  std::int64_t id = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> material;
  std::optional<std::string> color;
  std::optional<std::string> hex;
  std::optional<double> price;

  // {"id", "manufacturer", "material", "color", "hex", "price"} in this order.
  nlohmann::ordered_json to_json() const;
};
// One row of list_filaments as a picker entry.
PickerEntry picker_entry(const sql::Row& row);
std::vector<PickerEntry> filaments_for_form(sql::Connection& db);

// Lower-case colour name to stored code list: BASIC_COLOR_HEX, overridden and
// extended by the first listed filament of each colour name that has a code.
std::vector<std::pair<std::string, std::string>> color_hex_by_name(sql::Connection& db);
// The same of the colour texts and code lists (db::shown_text of "color" and
// "color_hex") of the filaments in list order.
std::vector<std::pair<std::string, std::string>> color_hex_by_name(
    const std::vector<std::pair<std::string, std::string>>& listed);

// ---- CSV exchange ----

// Header of the export, one column per field: manufacturer, material,
// color, color_hex, price_per_kg.
inline constexpr std::array<std::string_view, 5> CSV_COLUMNS = {"Hersteller", "Material", "Farbe", "Farbcode",
                                                                "Preis pro kg"};

// The whole list as semicolon CSV with a leading U+FEFF and CR LF line ends;
// the name cells guarded against spreadsheet formulas. Reads only.
std::string export_csv(sql::Connection& db);

struct ImportResult {
  int added = 0;
  int updated = 0;
  int skipped = 0;  // rows with content but no material
  bool operator==(const ImportResult&) const = default;
};

// The largest file the import takes, in bytes: far more than any real list.
inline constexpr std::uintmax_t MAX_IMPORT_BYTES = 20 * 1024 * 1024;

// Reads a CSV file as a stream that can seek (UTF-8, Windows-1252 or UTF-16
// with its byte-order mark; ";", "," or tab; German or English headers) and
// writes row by row: known filaments (manufacturer, material and colour
// without regard to case) get the file's colour codes and prices where the
// file has valid ones, the others are added. Does not commit. A file larger
// than MAX_IMPORT_BYTES, an unreadable one (unknown encoding, NUL bytes) or
// one without a material column throws support::UserError before anything
// is written; a lone CR further down throws after the rows before it were
// written, so the caller rolls back.
ImportResult import_csv(sql::Connection& db, std::istream& in);
// The same for bytes in memory, and for a file read as a stream (an upload's
// temporary file), never whole into memory.
ImportResult import_csv(sql::Connection& db, std::string_view content);
ImportResult import_csv_file(sql::Connection& db, const std::filesystem::path& path);

// ---- The list's page ----

// The fields of the filament form, as posted and as kept after a refusal.
inline constexpr std::array<const char*, 6> FORM_FIELDS = {"id",    "manufacturer", "material",
                                                           "color", "color_hex",    "price_per_kg"};
// Field name to its trimmed text; a missing field reads as empty text.
using FilamentForm = std::map<std::string, std::string>;

enum class FilamentSaved { added, updated };

// Adds the filament of the form (no id, an unreadable one or 0) or changes
// the one of its id. Refused with the German message for a missing
// material, colour codes or a price that do not read, another filament of
// the same manufacturer, material and colour (without regard to case), and a
// filament removed meanwhile; then `form`'s id is emptied, so that saving
// the kept input again adds it anew.
support::Outcome<FilamentSaved> save_filament(sql::Connection& db, FilamentForm& form);
// Removes one filament; whether it was there.
bool delete_filament(sql::Connection& db, std::int64_t id);
// Removes the filaments of `ids`; the number actually removed.
std::int64_t delete_filaments(sql::Connection& db, const std::vector<std::int64_t>& ids);

// Calls `each` with every filament in list order and the number of order
// parts that use it: same manufacturer and material, and the same colour
// unless the filament has none (all without regard to case).
void for_each_filament_with_usage(sql::Connection& db,
                                  const std::function<void(const sql::Row&, std::int64_t uses)>& each);

}  // namespace app::costing::filaments

// CSV exchange of the filament list: the export as semicolon CSV for
// spreadsheets, and the import of almost any common shape of filament list.
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <tuple>

#include "app/db/rows.h"
#include "app/costing/filaments.h"
#include "app/core/formatting.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/csv.h"
#include "support/encoding.h"
#include "support/errors.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::costing::filaments {

namespace {

// Accepted header texts per field, after normalisation.
struct HeaderAliases {
  std::string_view field;
  // Places without a name hold empty views, which is why _column_map must not let an empty header
  // match.
  std::array<std::string_view, 8> names;
};
// The names are compared exactly with the normalised header, so they have to be written in lower
// case and without white space.
constexpr std::array<HeaderAliases, 5> HEADER_ALIASES = {{
    {"manufacturer", {"hersteller", "manufacturer", "brand", "marke", "vendor"}},
    {"material", {"material", "typ", "type", "sorte"}},
    {"color", {"farbe", "color", "colour", "farbname", "name"}},
    {"color_hex", {"farbcode", "hex", "hexcode", "colorhex", "rgb", "farbe(hex)"}},
    {"price_per_kg",
     {"preisprokg", "preis", "preis/kg", "preis(\u20ac/kg)", "price", "priceperkg", "\u20ac/kg", "eur/kg"}},
}};

// Two decimals with a decimal comma: 24.9 becomes "24,90". Anything that is not a number leaves
// the cell empty.
std::string price_cell(const sql::Value& price) {
  if (!price.is_number()) return {};
  std::string text = support::format_fixed(price.as_double(), 2);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string join_codes(const std::optional<std::vector<std::string>>& codes, std::string_view separator) {
  std::string out;
  if (!codes) return out;
  for (const auto& code : *codes) {
    if (!out.empty()) out += separator;
    out += code;
  }
  return out;
}

// Identifies a filament during the import. The ordering over all three parts is what std::map
// needs.
struct Key {
  std::string manufacturer, material, color;
  bool operator<(const Key& other) const {
    return std::tie(manufacturer, material, color) < std::tie(other.manufacturer, other.material, other.color);
  }
};

// Lower-casing makes "PLA" and "pla" the same filament. Both the stored rows and the imported
// records must go through here, or they would not find each other.
Key key_of(std::string_view manufacturer, std::string_view material, std::string_view color) {
  return {support::text::lower(manufacturer), support::text::lower(material), support::text::lower(color)};
}

}  // namespace

std::string export_csv(sql::Connection& db) {
  support::csv::Dialect dialect;
  // A semicolon leaves the decimal comma of the prices free. The byte order mark put in front
  // below lets spreadsheets recognise the text as UTF-8.
  dialect.delimiter = ';';
  dialect.lineterminator = "\r\n";
  std::string out(support::encoding::utf8_bom);
  support::csv::append_row(out, support::csv::Row(CSV_COLUMNS.begin(), CSV_COLUMNS.end()), dialect);
  for (const sql::Row& row : list_filaments(db)) {
    const auto stored = row["color_hex"];
    // The stored codes are parsed again, so a text that is no valid code list is exported as an
    // empty cell.
    const auto codes = stored.is_text() ? parse_hex_list(stored.as_text()) : std::nullopt;
    auto safe = [&row](std::string_view column) {
      const std::string text = db::shown_text(row, column);
      return formatting::csv_safe(std::string_view(text));
    };
    support::csv::append_row(out,
                             support::csv::Row{safe("manufacturer"), safe("material"), safe("color"),
                                               join_codes(codes, "; "), price_cell(row["price_per_kg"])},
                             dialect);
  }
  return out;
}

namespace {
// Field name to the index of the leftmost column whose header (trimmed,
// lower-cased, inner white space removed) is one of the field's names.
std::map<std::string, std::size_t> _column_map(const std::vector<std::string>& header) {
  std::map<std::string, std::size_t> columns;
  for (std::size_t index = 0; index < header.size(); ++index) {
    // The words point into the lowered text, which must outlive the loop.
    const std::string lowered = support::text::lower(header[index]);
    std::string normal;
    // Inner white space vanishes as well, so the header "Preis / kg" becomes "preis/kg" and
    // matches the price column.
    for (std::string_view word : support::text::split_whitespace(lowered)) normal += word;
    for (const auto& aliases : HEADER_ALIASES) {
      const bool known =
          std::find(aliases.names.begin(), aliases.names.end(), normal) != aliases.names.end() && !normal.empty();
      if (known) columns.emplace(std::string(aliases.field), index);  // the leftmost column stays
    }
  }
  return columns;
}
}  // namespace

namespace {

const char* const UNREADABLE = "Die Datei ist leer oder nicht lesbar.";

// Whether the text holds a line boundary as str.splitlines sees one.
bool has_line_break(std::string_view text) {
  // Compares the first line with and without its ending: "abc\n" has 4 and 3 characters, so there
  // is a break. For text without one the lengths are equal.
  const auto lines = support::text::splitlines(text, /*keepends=*/true);
  return !lines.empty() && support::text::splitlines(lines.front()).front().size() < lines.front().size();
}

// Takes the records one by one: the first is the header, every later one is
// written at once, so the file never has to be held in memory.
class RecordImport {
 public:
  explicit RecordImport(sql::Connection& db) : db_(db) {}

  // Empties the caller's vector when done, so that the same vector can go back to the CSV reader
  // without any record being imported twice.
  void take(std::vector<support::csv::Row>& records) {
    for (support::csv::Row& record : records) {
      if (!header_taken_)
        header(record);
      else
        row(record);
    }
    records.clear();
  }

  ImportResult finish() {
    // If no record arrived at all, an empty header is processed, which ends in the error about the
    // missing material column.
    if (!header_taken_) header({});
    return result_;
  }

 private:
  // Must run before any call of row, which relies on the width, the columns and the known
  // filaments set here. Only the material column is required.
  void header(const support::csv::Row& header) {
    header_taken_ = true;
    width_ = header.size();
    columns_ = _column_map(header);
    if (!columns_.count("material")) {
      std::string message = "Keine Spalte \u201eMaterial\u201c gefunden \u2013 erwartet werden: ";
      for (std::size_t i = 0; i < CSV_COLUMNS.size(); ++i) {
        if (i) message += ", ";
        message += CSV_COLUMNS[i];
      }
      throw support::UserError(message + ".");
    }
    // Loaded once, so that each record needs only a map lookup and no query. If stored filaments
    // share a key, the last one listed receives the updates.
    for (const sql::Row& row : list_filaments(db_))
      known_[key_of(db::shown_text(row, "manufacturer"), db::shown_text(row, "material"),
                    db::shown_text(row, "color"))] = row["id"].as_int();
  }

  std::string cell(const support::csv::Row& record, std::string_view field) const {
    const auto it = columns_.find(std::string(field));
    // A field without a column and a record too short to reach its column both count as an empty
    // cell.
    if (it == columns_.end() || it->second >= record.size()) return {};
    return std::string(support::text::strip(record[it->second]));
  }

  void row(support::csv::Row& record) {
    const auto hex_column = columns_.find("color_hex");
    if (hex_column != columns_.end()) {
      // A code list written with the file's own delimiter and no quotes
      // spills into the next columns: join the pieces back.
      const std::size_t h = hex_column->second;
      // With five columns, "Acme;PLA;Rot;#FF0000;#00FF00;24,90" arrives as six fields. Joining the
      // second code to the first moves the price back to its own column. The loop ends once the
      // record is as wide as the header or the next field is no colour code, so a price such as
      // "24,90" is not absorbed.
      while (record.size() > width_ && h + 1 < record.size() && normalize_hex(record[h + 1])) {
        record[h] += ";" + record[h + 1];
        record.erase(record.begin() + static_cast<std::ptrdiff_t>(h + 1));
      }
    }
    const std::string material = cell(record, "material");
    if (material.empty()) {
      // Only a record that holds some text counts as skipped; blank lines are passed over without
      // being counted.
      const bool has_content = std::any_of(
          record.begin(), record.end(), [](const std::string& field) { return !support::text::strip(field).empty(); });
      if (has_content) ++result_.skipped;
      return;
    }
    const std::string manufacturer = cell(record, "manufacturer");
    const std::string color = cell(record, "color");
    const auto codes = normalize_hex_multi(cell(record, "color_hex"));
    const auto price = parse_price(cell(record, "price_per_kg"));
    Key key = key_of(manufacturer, material, color);
    const auto found = known_.find(key);
    if (found != known_.end()) {
      // COALESCE keeps the stored colour code or price where the import supplies NULL. The names
      // stay as stored, even if the file writes them in another letter case.
      db_.execute(
          "UPDATE filaments SET color_hex = COALESCE(?, color_hex), price_per_kg = COALESCE(?, price_per_kg) "
          "WHERE id = ?",
          {codes, price, found->second});
      ++result_.updated;
    } else {
      const auto cursor = db_.execute(
          "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?)",
          {manufacturer, material, color, codes, price});
      // Remembering the new id makes a later record with the same key update this filament instead
      // of inserting it a second time.
      known_[std::move(key)] = cursor.lastrowid();
      ++result_.added;
    }
  }

  // Borrowed from the caller and used by every write, so the connection must outlive this object.
  sql::Connection& db_;
  bool header_taken_ = false;
  // Number of fields in the header; a record with more may contain a spilled code list.
  std::size_t width_ = 0;
  std::map<std::string, std::size_t> columns_;
  // Ids of the stored filaments, and of those added during this import, by their lower-cased key.
  std::map<Key, std::int64_t> known_;
  ImportResult result_;
};

// Reads the start of the file to choose the delimiter, then feeds that text and the remaining
// pieces through the CSV reader into RecordImport. Rows are written as they are parsed, so an
// error further down the file appears after earlier rows were executed; nothing here commits or
// rolls back.
ImportResult import_records(sql::Connection& db, std::istream& in) {
  support::encoding::TextReader reader(in, MAX_IMPORT_BYTES);

  // The text up to the end of its first line and its first character that
  // is not white space: the first line gives the delimiter, and a file of
  // nothing but white space is refused.
  std::string head, piece;
  bool line_ended = false;
  bool blank = true;
  bool more = true;
  // Reading goes on until a line has ended and some visible text was seen, or the input is
  // finished. In that last case more becomes false, which the later loop relies on.
  while ((!line_ended || blank) && (more = reader.next(piece))) {
    line_ended = line_ended || has_line_break(piece);
    blank = blank && support::text::strip(piece).empty();
    head += piece;
  }
  if (blank) throw support::UserError(UNREADABLE);

  // The delimiter that occurs most often in the first line.
  const auto lines = support::text::splitlines(head);
  const char delimiter = support::csv::most_frequent_delimiter(lines.empty() ? std::string_view() : lines.front());

  support::csv::Dialect dialect;
  dialect.delimiter = delimiter;
  dialect.lines = support::csv::Lines::LfOnly;
  support::csv::Reader csv(dialect);
  RecordImport import(db);
  std::vector<support::csv::Row> records;
  try {
    csv.feed(head, records);
    import.take(records);
    // Swapping with an empty string gives the memory back, whereas clear would usually keep it
    // allocated for the rest of the import.
    std::string().swap(head);
    // Testing more first avoids asking the reader again when the start of the file was already all
    // of it.
    while (more && (more = reader.next(piece))) {
      csv.feed(piece, records);
      import.take(records);
    }
    // The reader may hand over a last record only now, so the records are taken once more before
    // the import is closed.
    csv.finish(records);
    import.take(records);
  } catch (const support::csv::Error&) {
    throw support::UserError(
        "Die Datei lässt sich nicht als CSV lesen: Sie enthält einen einzelnen Zeilenumbruch (CR) "
        "außerhalb von Anführungszeichen.");
  }
  return import.finish();
}

}  // namespace

// Turns the two encoding errors into messages for the user. A UserError from the import itself,
// such as a missing material column, passes through unchanged.
ImportResult import_csv(sql::Connection& db, std::istream& in) {
  try {
    return import_records(db, in);
  } catch (const support::encoding::TooLarge&) {
    throw support::UserError("Die Datei ist zu groß – höchstens " + std::to_string(MAX_IMPORT_BYTES / (1024 * 1024)) +
                             " MB auf einmal.");
  } catch (const support::encoding::UnknownEncoding&) {
    throw support::UserError(UNREADABLE);
  }
}

ImportResult import_csv(sql::Connection& db, std::string_view content) {
  // The content is copied into a stream, so text in memory takes the same path as a file, with the
  // same size limit and messages.
  std::istringstream in{std::string(content)};
  return import_csv(db, in);
}

ImportResult import_csv_file(sql::Connection& db, const std::filesystem::path& path) {
  // Binary mode keeps the platform from translating line ends, so the decoder sees the bytes as
  // they are stored.
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened raises a plain runtime_error, unlike unreadable content, which
  // becomes a UserError.
  if (!in) throw std::runtime_error("Importdatei nicht lesbar: " + path.string());
  return import_csv(db, in);
}

}  // namespace app::costing::filaments

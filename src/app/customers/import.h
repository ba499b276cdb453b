#pragma once
// Customer lists from CSV files (address books, mail programs, shop systems,
// spreadsheets): reading the uploaded bytes, guessing which column feeds which
// customer field, building one customer's data from a row, matching the rows
// against the stored customers, the import run and the CSV export.
//
// The reader and the mapping are pure; the matching reads the database; the
// run writes without committing (the caller commits once).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/import_columns.h"
#include "sql/connection.h"

namespace app::customers::csv_import {

// The importable fields (key, German label) in the order of the mapping guess
// and of the assignment controls.
const std::vector<std::pair<std::string, std::string>>& FIELDS();
const std::map<std::string, std::string>& FIELD_LABELS();

// The most data rows one file may hold.
inline constexpr std::size_t MAX_ROWS = 5000;
// The longest cell the reader accepts, in characters.
inline constexpr std::size_t MAX_CELL_CHARS = 131072;
// The largest file the reader takes, in bytes: a shop's or mail program's
// export of a few thousand customers stays far below.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 20 * 1024 * 1024;

using import_columns::ColumnMapping;

struct ReadFile {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> body;
};

struct ImportedCustomer {
  std::string name, street, zip_code, city, email, phone;
  bool operator==(const ImportedCustomer&) const = default;
};

using import_columns::key_for;

// Reads an uploaded file from a stream that can seek (UTF-8, Windows-1252,
// or UTF-16 with its byte-order mark as Excel's "Unicode-Text" writes it).
// Throws support::UserError with the finished German message for an empty
// file, one larger than MAX_FILE_BYTES (before reading it), an unknown
// encoding or NUL bytes, a file without customers, more than MAX_ROWS rows
// (as soon as the first row too many is read), or a cell longer than
// MAX_CELL_CHARS. Records end at LF, CR LF or a lone CR (old Mac exports).
ReadFile read_csv(std::istream& in);
// The same for bytes in memory.
ReadFile read_csv(std::string_view raw);

ColumnMapping guess_mapping(const std::vector<std::string>& header);
// A mapping with every field set to none.
ColumnMapping empty_mapping();

ImportedCustomer build_customer(const std::vector<std::string>& row, const ColumnMapping& mapping);

// ---- matching, run, export ----

using import_columns::DUPLICATE;
using import_columns::EXISTS;
using import_columns::NEW;
using import_columns::SKIP;
using import_columns::STATUSES;
using import_columns::UPDATE;

struct ImportEntry {
  int line = 0;
  ImportedCustomer data;
  std::string status;
  std::string note;
  std::optional<sql::Row> existing;
  std::vector<std::string> fill;
};

struct ExistingIndex {
  std::map<std::string, std::vector<sql::Row>> by_email;
  std::map<std::pair<std::string, std::string>, sql::Row> by_name_zip;
  std::map<std::string, sql::Row> by_name;
};

// One entry per body row, in order. An address that an earlier row of the
// same file already brought in is never filled into a stored customer, so one
// import never gives two customers the same address.
std::vector<ImportEntry> analyze(sql::Connection& db, const std::vector<std::vector<std::string>>& body,
                                 const ColumnMapping& mapping);

// Status -> count, every status present, in the order of STATUSES().
std::vector<std::pair<std::string, int>> summary(const std::vector<ImportEntry>& entries);
using import_columns::count_of;

struct ImportResult {
  int added = 0;
  int updated = 0;
  std::vector<std::int64_t> numbers;
};

using NumberSource = std::function<std::int64_t(sql::Connection&)>;
// Inserts the new rows (a number from `next_number` each) and fills the empty
// fields of matched ones. Does not commit.
ImportResult import_rows(sql::Connection& db, const std::vector<ImportEntry>& entries, const NumberSource& next_number);

// Byte-order mark, then ";"-separated records with CR LF; every regular
// customer by number; cells guarded against spreadsheet formulas.
std::string export_csv(sql::Connection& db);

}  // namespace app::customers::csv_import

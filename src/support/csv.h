#pragma once
// CSV records read and written (by default: comma, double quotes, quotes
// doubled inside a field, CRLF line ends), and a guess of a text's delimiter.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support::csv {

enum class Quoting { Minimal, All };

// How the text is cut into lines before the record parser sees it.
enum class Lines {
  Universal,  // \n, \r\n and a lone \r end a line (a file opened with newline="")
  LfOnly,     // only \n ends a line; a lone \r outside quotes is an error (io.StringIO(text))
};

struct Dialect {
  char delimiter = ',';
  char quotechar = '"';
  bool doublequote = true;
  bool skipinitialspace = false;
  bool strict = false;
  Quoting quoting = Quoting::Minimal;
  std::string lineterminator = "\r\n";  // writer only
  Lines lines = Lines::Universal;       // reader only
  std::size_t field_size_limit = 0;     // 0: no limit
};

using Row = std::vector<std::string>;

// csv.Error: text the reader cannot parse.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// All records of the text, as list(csv.reader(...)) gives them; an empty line
// is a record without fields. Throws Error.
std::vector<Row> read(std::string_view text, const Dialect& dialect = {});

// The same records from text handed over in pieces (cut anywhere): a record
// is appended to `out` as soon as the line that ends it has arrived, so a
// caller can stop reading at any record. Throws Error.
class Reader {
 public:
  explicit Reader(const Dialect& dialect = {});
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  void feed(std::string_view text, std::vector<Row>& out);
  // The end of the text: its last record, if unfinished, is appended.
  void finish(std::vector<Row>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One record as csv.writer(...).writerow(row) writes it, line terminator included.
void append_row(std::string& out, const Row& row, const Dialect& dialect = {});
std::string write_rows(const std::vector<Row>& rows, const Dialect& dialect = {});

// The delimiter csv.Sniffer().sniff(sample, delimiters).delimiter gives, or
// nullopt where sniff raises "Could not determine delimiter". An empty
// `delimiters` allows any character.
std::optional<char32_t> sniff_delimiter(std::string_view sample, std::string_view delimiters = {});

// Of ";", "," and tab the one that occurs most often in `text`; ties go in
// that order, and ";" when none occurs. The spreadsheet exports the imports
// read use one of these three.
char most_frequent_delimiter(std::string_view text);

}  // namespace support::csv

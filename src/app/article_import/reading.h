#pragma once
// The article import's vocabulary and the pure steps before the analysis:
// reading the uploaded bytes into a header and rows, recognising the file's
// format (Etsy, Shopify, our own export, any other table), guessing which
// column feeds which field, finding the image and option columns, reading
// cells (numbers, yes/no words, HTML-laden texts) and gathering the rows
// into products. Nothing here keeps state, reads the database or writes.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/import_columns.h"

namespace app::article_import {

// The twelve import fields (key, German label) in the order of the mapping
// form and of the column guess.
const std::vector<std::pair<std::string, std::string>>& FIELDS();
const std::map<std::string, std::string>& FIELD_LABELS();

// Format key -> label shown by the preview ("etsy", "shopify", "norvelka", "csv").
const std::map<std::string, std::string>& FORMAT_LABELS();

// The verdicts of the analysis are import_columns::NEW, UPDATE, EXISTS,
// DUPLICATE and SKIP.

// The most image addresses taken per article.
inline constexpr std::size_t MAX_IMAGES = 4;

using import_columns::ColumnMapping;
using Row = std::vector<std::string>;

struct ReadFile {
  std::vector<std::string> header;
  std::vector<Row> body;
};

// The customer import's reader with the articles' wording. Throws
// support::UserError with the finished German message.
ReadFile read_csv(std::string_view raw);
// The same from a stream that can seek: a file over the reader's size limit
// is refused before it is read.
ReadFile read_csv(std::istream& in);

// "shopify", "etsy", "norvelka" or "csv".
std::string detect_format(const std::vector<std::string>& header);

// Every field mapped to the leftmost free column whose key equals one of its
// aliases, aliases in their order of preference, fields in FIELDS order.
ColumnMapping guess_mapping(const std::vector<std::string>& header);
// Every field unmapped.
ColumnMapping empty_mapping();

// Indexes of the image columns, ascending.
std::vector<std::size_t> image_columns(const std::vector<std::string>& header);

// One product option: its digit, its name column (none) and its value column.
struct OptionColumns {
  std::string digit;
  std::optional<std::size_t> name;
  std::size_t value = 0;
  bool operator==(const OptionColumns&) const = default;
};
// The options that have a value column, ascending by digit.
std::vector<OptionColumns> option_columns(const std::vector<std::string>& header);

// A price or quantity in German or English notation, rounded to four
// places; none when the text holds no number.
std::optional<double> parse_number(std::optional<std::string_view> text);
// true / false for the yes and no words, none otherwise.
std::optional<bool> _flag(std::optional<std::string_view> text);
// Tags replaced by a blank, then character references decoded (a shop's
// "Mom&#39;s Vase" is "Mom's Vase"), white space collapsed.
std::string _clean(std::optional<std::string_view> text);
// The stripped cell of the field's column; empty when unmapped or missing.
std::string _cell(const Row& row, const ColumnMapping& mapping, const std::string& field);

// One product of the file: the line of its first row (the first body row is
// line 2), its group value and its rows in file order.
struct Product {
  int line = 0;
  std::string group;
  std::vector<Row> rows;
};
// The rows gathered by the `group` field; a row without group value is a
// product of its own. The header is not used.
std::vector<Product> group_products(const std::vector<std::string>& header, const std::vector<Row>& body,
                                    const ColumnMapping& mapping);

}  // namespace app::article_import

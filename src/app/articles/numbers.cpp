/*
 * Gives out, formats and reads article numbers, and splits, tidies and compares SKU lists.
 * sku_tokens defines what counts as one SKU; clean_skus and sku_conflict both build on it, so
 * stored and typed lists are split alike. Parsing and formatting touch no database, while
 * next_number, draw_number and sku_conflict read the articles table and write nothing.
 */
#include "app/articles/numbers.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <limits>
#include <unordered_set>

#include "app/print_data/util.h"
#include "app/db/connection.h"
#include "support/text.h"

namespace app::articles {

// On an empty table MAX yields NULL, which counts as 0, so the first number is 1.
std::int64_t next_number(sql::Connection& db) {
  const sql::Value highest = db.scalar("SELECT MAX(article_number) FROM articles");
  return (highest.is_number() ? highest.as_int() : 0) + 1;
}

// Nothing is stored here: until an article with the number is written, another call returns the
// same one.
std::int64_t draw_number(sql::Connection& db) {
  std::int64_t number = 0;
  db.transaction([&] { number = next_number(db); });
  return number;
}

std::string number_label(std::optional<std::int64_t> number) {
  if (!number || *number == 0) return std::string();
  char buf[32];
  // Four digits is a minimum width: 7 gives ART-0007 and 12345 gives ART-12345.
  std::snprintf(buf, sizeof buf, "ART-%04lld", static_cast<long long>(*number));
  return buf;
}

// Accepts "ART-0042", "ART 42" and "ART42" as 42, with space around them. "ART--42" fails because
// the second hyphen is not a digit, and so does anything after the digits.
std::optional<std::int64_t> parse_number(std::optional<std::string_view> text) {
  const std::u32string s = app::print_data::util::to_u32(text.value_or(std::string_view()));
  std::size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < s.size() && support::text::is_space(s[pos])) ++pos;
  };
  skip_space();
  if (!app::print_data::util::ci_literal(s, pos, "ART")) return std::nullopt;
  // At most one separator. Backtracking never needs to give it back: the
  // next element must be a digit, which neither separator is.
  if (pos < s.size() && (s[pos] == U'-' || support::text::is_space(s[pos]))) ++pos;
  const std::size_t digits_start = pos;
  while (pos < s.size() && app::print_data::util::is_decimal_digit(s[pos])) ++pos;
  if (pos == digits_start) return std::nullopt;
  const std::size_t digits_end = pos;
  skip_space();
  if (pos != s.size()) return std::nullopt;

  // The zeros in front are dropped; the value is that of all the digits.
  std::int64_t value = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = digits_start; i < digits_end; ++i) {
    const std::int64_t d = u_charDigitValue(static_cast<UChar32>(s[i]));
    // Tests for overflow before multiplying, since signed overflow is undefined. A number too
    // large for 64 bits is refused, not cut.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::vector<std::string> sku_tokens(std::optional<std::string_view> text) {
  std::vector<std::string> tokens;
  const std::string_view t = text.value_or(std::string_view());
  std::size_t start = 0;
  // The last piece sets start to one past the size, which ends the loop. "A, B;;C" gives A, B and
  // C, the empty piece being dropped.
  while (start <= t.size()) {
    std::size_t end = t.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view piece = support::text::strip(t.substr(start, end - start));
    if (!piece.empty()) tokens.emplace_back(piece);
    start = end + 1;
  }
  return tokens;
}

// Keeps the first of equal tokens in their order. The comparison is exact, so "A1, a1, A1" becomes
// "A1, a1".
std::optional<std::string> clean_skus(std::optional<std::string_view> text) {
  std::unordered_set<std::string> seen;
  std::string joined;
  for (std::string& token : sku_tokens(text)) {
    if (!seen.insert(token).second) continue;
    if (!joined.empty()) joined += ", ";
    joined += token;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::pair<std::string, sql::Row>> sku_conflict(sql::Connection& db, std::optional<std::string_view> text,
                                                             std::optional<std::int64_t> exclude_id) {
  std::unordered_set<std::string> wanted;
  // Lowered here and again for the stored tokens, so "ab-1" conflicts with a stored "AB-1".
  for (const std::string& token : sku_tokens(text)) wanted.insert(support::text::lower(token));
  if (wanted.empty()) return std::nullopt;
  for (sql::Row& article :
       db.query("SELECT * FROM articles WHERE sku IS NOT NULL AND id != ? ORDER BY id", {exclude_id.value_or(0)})) {
    const sql::Value& sku = article["sku"];
    if (!sku.is_text()) continue;
    for (std::string& token : sku_tokens(sku.as_text())) {
      // The token is a copy of its own, so it stays valid when the row is moved out. It is
      // returned as stored, not in lower case.
      if (wanted.count(support::text::lower(token))) return std::make_pair(std::move(token), std::move(article));
    }
  }
  return std::nullopt;
}

}  // namespace app::articles

/*
 * Turns typed colour entries into "#RRGGBB" codes and a CSS background. parse_hex_list cuts the
 * text at separators and sends each piece through normalize_hex; swatch_css draws the resulting
 * list. One bad piece voids the whole list, while empty text gives an empty list.
 */
#include "app/costing/filaments.h"

#include <algorithm>
#include <cctype>

#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::costing::filaments {

namespace {

bool hex_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool separator(char32_t cp) {
  return cp == ';' || cp == ',' || cp == '/' || cp == '|' || support::text::is_space(cp);
}

}  // namespace

// At most one "#" is removed and exactly six digits must remain: "a1b2c3" gives "#A1B2C3", but
// "#abc" gives no value.
std::optional<std::string> normalize_hex(std::optional<std::string_view> value) {
  std::string_view text = support::text::strip(value.value_or(std::string_view()));
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6 || !std::all_of(text.begin(), text.end(), hex_char)) return std::nullopt;
  std::string code = "#";
  for (char c : text) code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

std::optional<std::vector<std::string>> parse_hex_list(std::optional<std::string_view> value) {
  const std::string_view text = support::text::strip(value.value_or(std::string_view()));
  std::vector<std::string> codes;
  size_t pos = 0;
  std::string piece;
  auto take = [&]() -> bool {
    // Neighbouring separators, as in "; ", leave empty pieces, which are no error.
    if (piece.empty()) return true;
    const auto code = normalize_hex(piece);
    piece.clear();
    if (!code) return false;
    if (std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.push_back(*code);
    return true;
  };
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = support::encoding::next_code_point(text, pos);
    if (cp != support::encoding::invalid_code_point && separator(cp)) {
      if (!take()) return std::nullopt;
    } else {
      // Invalid bytes join the piece too, so that normalize_hex refuses it.
      piece.append(text.substr(start, pos - start));
    }
  }
  if (!take()) return std::nullopt;
  // Cut only after every piece was checked, so a bad code beyond the limit still fails.
  if (codes.size() > MAX_COLORS) codes.resize(MAX_COLORS);
  return codes;
}

std::string swatch_css(std::optional<std::string_view> value) {
  const auto codes = parse_hex_list(value).value_or(std::vector<std::string>{});
  if (codes.empty()) return "transparent";
  if (codes.size() == 1) return codes.front();
  // Each colour gets an equal hard-edged stripe: three codes meet at 33% and 67%.
  const double n = static_cast<double>(codes.size());
  std::string css = "linear-gradient(135deg, ";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) css += ", ";
    css += codes[i] + " " + support::format_fixed(static_cast<double>(i) * (100 / n), 0) + "% " +
           support::format_fixed(static_cast<double>(i + 1) * (100 / n), 0) + "%";
  }
  return css + ")";
}

}  // namespace app::costing::filaments

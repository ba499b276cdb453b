#pragma once
// German display of amounts, CSV cells safe against spreadsheet formulas and
// the label in front of the shop's tax identifier. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.h"

namespace app::formatting {

// German money notation with two decimals and no currency sign:
// 1234.5 -> "1.234,50", -0.001 -> "-0,00", nan -> "nan", inf -> "inf".
std::string format_money_de(double value);

// The same for text: read as Python's float() reads it ("12.5", " 7 ",
// "1e3", "1_000"); the empty text counts as 0. nullopt when the text is no
// such number ("1,5", "abc"): callers then show the text as it is.
std::optional<std::string> format_money_de(std::string_view text);

// The template filter `de_money`: any value; a value without a numeric value
// comes back unchanged, of its own type.
jinja::Value format_money_de(const jinja::Value& value);

// A number as the forms take it, without spaces: with a comma, the comma is
// the decimal mark and points group thousands ("1.234,5"); without one, a
// point is the decimal mark ("1234.5", "1e3"). Only plain decimal text
// counts (sign, digits, point, exponent): no "inf", "nan" or underscores,
// which Python's float() would take. nullopt for anything else.
std::optional<double> parse_decimal_de(std::string_view text);

// A CSV cell that a spreadsheet will not run as a formula: text beginning
// with "=", "@", tab or CR, and text beginning with "+" or "-" that is no
// number-like text, gets a leading apostrophe.
std::string csv_safe(std::string_view text);
std::string csv_safe(std::nullopt_t);
std::string csv_safe(double value);  // Python's float text, "-1.5"
std::string csv_safe(std::int64_t value);
std::string csv_safe(const jinja::Value& value);

// "USt-IdNr. DE123456789" for a VAT identification number, "St.-Nr. ..." for
// a national tax number, "" when there is nothing to label.
std::string tax_id_label(std::string_view value);
jinja::Value tax_id_label(const jinja::Value& value);

}  // namespace app::formatting

#pragma once
// Numbers as people type and read them in the shop: the two readings of
// typed decimal text and the German money notation. Every module that reads
// a typed number or shows an amount goes through here, so that one text is
// read the same way wherever it is typed. Stateless; any thread.
//
// The two readings differ on purpose and must stay apart:
//
//   text        read_form_number   read_german_decimal
//   "12,5"      12.5               12.5
//   "1.234,50"  nothing            1234.5
//   "1.234"     1.234              1.234
//   "1,234.5"   nothing            1.2345
//   " 3 "       3                  nothing
//
// Other readings that belong to one place stay there under their own names:
// the article import's cells (`article_import::parse_number`), the slicer's
// attribute texts (`print_data::attribute_number`), the cancellation rules'
// stored values (`storno::stored_number`).

#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.h"

namespace app::numbers {

// ---- reading ----

// A number typed into a form field (formerly `settings::_to_float`): white
// space at both ends is dropped, a comma counts as the decimal point, then
// only a plain decimal is taken (sign, digits with at most one point,
// exponent). nullopt for nothing, empty text, anything unreadable, text with
// a thousands separator ("1.234,50", "1,234.5"), "inf", "nan", underscores
// and values beyond the range of a double.
std::optional<double> read_form_number(std::optional<std::string_view> value);

// German decimal text without spaces, as the quick calculator and the
// filament list take it (formerly `formatting::parse_decimal_de`): with a
// comma, the comma is the decimal mark and every point is dropped as a
// thousands point ("1.234,5" -> 1234.5, and so "1,234.5" -> 1.2345);
// without one, a point is the decimal mark ("1234.5", "1e3"). Only plain
// decimal text counts (sign, digits, point, exponent): no blanks, "inf",
// "nan" or underscores. nullopt for anything else.
std::optional<double> read_german_decimal(std::string_view text);

// ---- writing ----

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

// An amount in euros as texts show it: format_money_de and the euro sign,
// "1.234,50 €" (formerly `storno::_money`).
std::string format_euro_de(double value);

}  // namespace app::numbers

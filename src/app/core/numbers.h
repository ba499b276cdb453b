#pragma once
// Numbers as people type and read them in the shop: the two readings of
// typed decimal text, the reading of typed money (whole cents within
// bounds) with the rounding of document amounts to cents, the reading of
// costs that are never booked as such (up to four decimals), and the German
// money notation, with thousands points for pages, papers and mails
// (format_money_de) and without for form fields and CSV
// (format_money_field). Every module that reads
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

#include "app/core/money.h"
#include "jinja/value.h"
#include "support/outcome.h"

namespace app::numbers {

// ---- reading ----

// A number typed into a form field: white
// space at both ends is dropped, a comma counts as the decimal point, then
// only a plain decimal is taken (sign, digits with at most one point,
// exponent). nullopt for nothing, empty text, anything unreadable, text with
// a thousands separator ("1.234,50", "1,234.5"), "inf", "nan", underscores
// and values beyond the range of a double.
std::optional<double> read_form_number(std::optional<std::string_view> value);

// German decimal text without spaces, as the quick calculator and the
// filament list take it: with a
// comma, the comma is the decimal mark and every point is dropped as a
// thousands point ("1.234,5" -> 1234.5, and so "1,234.5" -> 1.2345);
// without one, a point is the decimal mark ("1234.5", "1e3"). Only plain
// decimal text counts (sign, digits, point, exponent): no blanks, "inf",
// "nan" or underscores. nullopt for anything else.
std::optional<double> read_german_decimal(std::string_view text);

// A number typed into a form field that is no amount of money (a quantity,
// grams, hours, a percentage): read as read_form_number reads it, and
// refused when text was typed that it cannot read, with
// THOUSANDS_POINT_MESSAGE for text written with thousands points
// ("1.234,5"), NUMBER_TOO_LARGE_MESSAGE beyond the range of a double
// ("1e309") and else `unreadable` (NUMBER_UNREADABLE_MESSAGE without one).
// ok(nullopt) only for a missing or blank field. Limits of the field are
// the caller's.
support::Outcome<std::optional<double>> read_number_field(std::optional<std::string_view> value,
                                                          const char* unreadable = nullptr);

// ---- money ----

// The largest amount in euros any money field, document line or document
// total takes: far above what a small shop turns over, far below where
// doubles stop counting whole cents.
inline constexpr double MONEY_MAX = 10'000'000.0;

inline constexpr const char* MONEY_DECIMALS_MESSAGE = "Bitte höchstens zwei Nachkommastellen angeben.";
inline constexpr const char* MONEY_TOO_LARGE_MESSAGE = "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben.";
inline constexpr const char* MONEY_NEGATIVE_MESSAGE = "Bitte keinen negativen Betrag angeben.";
inline constexpr const char* MONEY_UNREADABLE_MESSAGE = "Bitte den Betrag als Zahl angeben, z. B. 12,50.";
// Text written with thousands points ("1.234,56", "1.234", "1,234.56"):
// the form reads a point as the decimal mark, so it says how to write it.
inline constexpr const char* THOUSANDS_POINT_MESSAGE = "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.";
inline constexpr const char* NUMBER_UNREADABLE_MESSAGE = "Bitte eine Zahl angeben, z. B. 2 oder 1,5.";
inline constexpr const char* NUMBER_TOO_LARGE_MESSAGE = "Die Zahl ist zu groß.";

// How one money field is read.
struct MoneyRule {
  // The message for text that is no number; without one it is
  // MONEY_UNREADABLE_MESSAGE. Text that is no number is never taken as
  // nothing typed: a field left as it was typed is refused, not emptied.
  const char* unreadable = nullptr;
  // A deduction may be below zero, down to -MONEY_MAX.
  bool deduction = false;
};

// An amount in euros typed into a form: read as read_form_number reads it
// ("12,34", " 3 ", "1e3"; a euro sign after the number is dropped,
// "12,50 €"), then refused when it has more than two decimals
// ("12,345", "1e-320"; trailing zeros do not count), when it is below zero
// outside a deduction, or beyond MONEY_MAX ("1e309" too). Text written with
// thousands points ("1.234,56", and "1.234" or "1.500", which a German
// reader takes for thousands) is refused with THOUSANDS_POINT_MESSAGE,
// other text that is no number ("zwölf", "NaN", "€ 12") with the rule's
// message. ok(nullopt) only for a missing or blank field; the refusal
// carries the one message to show. The amount read is whole cents; its
// to_real() is the double the typed text reads as.
support::Outcome<std::optional<Cents>> read_money(std::optional<std::string_view> value, MoneyRule rule = {});

// The price of one piece typed into a form for `quantity` pieces: the price
// and the line amount (price times quantity) stay within the bounds. A
// price in whole cents takes any quantity, and its line is rounded to the
// cent where it becomes an amount (1,5 × 0,99 € gives 1,49 €); a finer
// price is taken only where its line comes to whole cents, so that the
// price of one piece of a stored total (10,00 € for 3 pieces) reads back.
// For one piece (or no quantity) it is read_money. The result is the price
// of one piece as typed, which need not be whole cents (3.3333333333333335
// for 10,00 € for 3 pieces).
support::Outcome<std::optional<double>> read_piece_price(std::optional<std::string_view> value,
                                                         std::optional<double> quantity, MoneyRule rule = {});

// A cost typed into a form that is never booked as such: the price of one
// piece of an accessory (screws bought by the thousand at 0,035 €), a
// filament's price per kilogram. Read as read_money reads an amount, with
// its refusals and bounds, but with up to COST_DECIMALS decimals (more are
// refused with COST_DECIMALS_MESSAGE), and the number as typed, not cents:
// "0,035" gives 0.035. Where such a cost enters a document it becomes Cents.
inline constexpr int COST_DECIMALS = 4;
inline constexpr const char* COST_DECIMALS_MESSAGE = "Bitte höchstens vier Nachkommastellen angeben.";
support::Outcome<std::optional<double>> read_cost(std::optional<std::string_view> value, MoneyRule rule = {});

// Whether a derived amount (a sum, a product) is one a document may carry:
// finite and within MONEY_MAX either side.
bool within_money_bounds(double euros);

// An amount rounded to whole cents, a half cent away from zero, as the
// amount reads in decimal (1.005 -> 1.01, 0.335 -> 0.34, -2.675 -> -2.68),
// as a double: Cents::from_real(euros).to_real(), the rounding the document
// lines and totals take as Cents. Values that are not finite, or too large
// to have cents, come back unchanged.
double round_cents(double euros);

// ---- writing ----

// German money notation with two decimals and no currency sign:
// 1234.5 -> "1.234,50", -0.001 -> "-0,00", nan -> "nan", inf -> "inf".
std::string format_money_de(double value);
// The same for an amount in cents: 123450 cents -> "1.234,50".
std::string format_money_de(Cents value);

// The same for text: read as a decimal number with optional exponent, as
// typed ("12.5", " 7 ", "1e3", "1_000"); the empty text counts as 0. nullopt when the text is no
// such number ("1,5", "abc"): callers then show the text as it is.
std::optional<std::string> format_money_de(std::string_view text);

// The template filter `de_money`: any value; a value without a numeric value
// comes back unchanged, of its own type.
jinja::Value format_money_de(const jinja::Value& value);

// A stored amount as a money field shows it for editing: two decimals and a
// decimal comma, no thousands point, so that the field reads back as it
// was stored (1234.5 -> "1234,50"). The template filter `money_field`:
// none and undefined give the empty text, a text (what was typed into a
// refused form) comes back unchanged. The same notation is the CSV's, which
// spreadsheets read as a number: 123450 cents -> "1234,50", -1250 cents ->
// "-12,50".
std::string format_money_field(double value);
std::string format_money_field(Cents value);
jinja::Value format_money_field(const jinja::Value& value);

// A stored rate in money per unit (machine or labour €/h) or a stored cost
// (read_cost) as a form field shows it: like format_number_de with up to
// four places, but never fewer than two, so that it reads as money (0.5 ->
// "0,50", 12 -> "12,00") while a finer one keeps its places (0.125 ->
// "0,125", 0.1235 -> "0,1235"), and the field reads back as stored. The
// template filter `rate_field`, with format_money_field's rules for none
// and text.
std::string format_rate_field(double value);
jinja::Value format_rate_field(const jinja::Value& value);

// A stored number that is no amount of money (a quantity, grams, hours) as
// a form field and a page show it: a decimal comma, at most `decimals`
// places, no trailing zeros and no thousands point (1 -> "1", 2.5 -> "2,5",
// 19.990000000000002 -> "19,99" with two places). The template filter
// `de_number` (places as its argument, 4 without one): none gives the
// empty text, a text comes back unchanged.
std::string format_number_de(double value, int decimals = 4);
jinja::Value format_number_de(const jinja::Value& value, int decimals);

// A stored cost (read_cost) as pages show it: German money notation with
// thousands points and at least two, at most COST_DECIMALS places (0.035 ->
// "0,035", 1234.5 -> "1.234,50"), so that a page shows the cost as it is
// kept. The template filter `de_cost`: a value without a numeric value
// comes back unchanged, none gives the empty text.
std::string format_cost_de(double value);
jinja::Value format_cost_de(const jinja::Value& value);

// A percentage as pages show it: format_number_de with two places
// (42.857 -> "42,86", 40 -> "40"). The template filter `de_percent`.
std::string format_percent_de(double value);
jinja::Value format_percent_de(const jinja::Value& value);

// An amount in euros as texts show it: format_money_de and the euro sign,
// "1.234,50 €".
std::string format_euro_de(double value);
std::string format_euro_de(Cents value);

}  // namespace app::numbers

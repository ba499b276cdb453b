#pragma once
// The German notation of dates and amounts that pages, papers and mails
// share, the label of an order, CSV cells safe against spreadsheet formulas
// and the label in front of the shop's tax identifier. Stateless; any thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/numbers.h"
#include "jinja/value.h"
#include "sql/value.h"

namespace app::formatting {

// ---- dates: day, month and year as "DD.MM.YYYY" ----

// "2026-03-10" (or a text that begins so, "2026-03-10 12:00:00") as
// "10.03.2026"; any other text unchanged, a day that is none
// ("2025-02-30") too. Every page, paper, mail and CSV writes a day so.
std::string german_date(std::string_view iso);
// The day of a broken-down time as "DD.MM.YYYY".
std::string german_date(const std::tm& tm);
// A moment in local time: "DD.MM.YYYY", "DD.MM.YYYY HH:MM" and
// "DD.MM.YYYY HH:MM:SS".
std::string local_date(std::chrono::system_clock::time_point when);
std::string local_date_time(std::chrono::system_clock::time_point when);
std::string local_date_time_seconds(std::chrono::system_clock::time_point when);

// ---- money ----

// German money notation with two decimals and no currency sign,
// "1.234,50" (see numbers.h for its texts and template filter).
using numbers::format_money_de;
// Two decimals and a decimal comma without thousands points, "1234,50":
// a form field's notation (the template filter `money_field`).
using numbers::format_money_field;
// "1.234,50 €".
using numbers::format_euro_de;

// ---- orders ----

// "A-0007", "A-12345": "A-" and the order number with at least four digits
// ("A--007" for a negative one). NULL and text that is no whole number count
// as 0 ("A-0000"), a real is cut toward zero.
std::string order_label(const sql::Value& order_number);

// A CSV cell that a spreadsheet will not run as a formula: text beginning
// with "=", "@", tab or CR, and text beginning with "+" or "-" that is no
// number-like text, gets a leading apostrophe.
std::string csv_safe(std::string_view text);
std::string csv_safe(std::nullopt_t);
std::string csv_safe(double value);  // the shortest text of the double, "-1.5"
std::string csv_safe(std::int64_t value);
std::string csv_safe(const jinja::Value& value);

// "USt-IdNr. DE123456789" for a VAT identification number, "St.-Nr. ..." for
// a national tax number, "" when there is nothing to label.
std::string tax_id_label(std::string_view value);
jinja::Value tax_id_label(const jinja::Value& value);

}  // namespace app::formatting

#pragma once
// The dates a new invoice may carry. Its issue date picks its number series
// (the year) and its place in it, so it has to be a date the shop can issue
// on now: from the first day of last year on (an invoice for last year's
// work written in January), never before the newest invoice of its year
// (numbers and dates of a year run in the same order), and never after
// today: an invoice is issued when it is made, and one dated ahead would
// hold back every invoice of the days before it until its date has passed.

#include <optional>
#include <string>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::invoices {

inline constexpr int BOOKING_DATE_DAYS_AHEAD = 31;
// The longest payment term a new invoice may give.
inline constexpr int DUE_DATE_DAYS_AFTER_ISSUE = 365;

// The window of dates the shop books money on `today` (YYYY-MM-DD): from
// the first day of last year to BOOKING_DATE_DAYS_AHEAD days after today.
// A payment, an expense or a paid date outside it is a slip of the keyboard
// (0001-01-01, 9999-12-31) that would open a number series and a year of
// its own in the books.
std::string earliest_booking_date(const std::string& today);
std::string latest_booking_date(const std::string& today);

// Refused with why the valid ISO day `date` lies outside that window.
// `what` names the date in the message ("Das Zahlungsdatum").
support::Outcome<> booking_date_error(const std::string& date, const std::string& today, const std::string& what);

// Refused with why `due_date` (a valid ISO day) cannot be the due date of an
// invoice issued on `issue_date`: before the issue date (it would be overdue
// at once) or more than DUE_DATE_DAYS_AFTER_ISSUE days after it.
support::Outcome<> due_date_error(const std::string& due_date, const std::string& issue_date);

// Refused with why `issue_date` (a valid ISO day) cannot be the issue date of
// a new invoice made `today` (YYYY-MM-DD). Correction invoices are not
// counted: they have a series of their own and are always dated today.
support::Outcome<> issue_date_error(sql::Connection& db, const std::string& issue_date, const std::string& today);

}  // namespace app::invoices

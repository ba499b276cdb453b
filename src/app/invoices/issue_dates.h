#pragma once
// The dates a new invoice may carry. Its issue date picks its number series
// (the year) and its place in it, so it has to be a date the shop can issue
// on now: from the first day of last year on (an invoice for last year's
// work written in January), never before the newest invoice of its year
// (numbers and dates of a year run in the same order), and at most
// ISSUE_DATE_DAYS_AHEAD days after today.

#include <optional>
#include <string>

namespace sql {
class Connection;
}

namespace app::invoices {

inline constexpr int ISSUE_DATE_DAYS_AHEAD = 31;

// Why `issue_date` (a valid ISO day) cannot be the issue date of a new
// invoice made `today` (YYYY-MM-DD); none when it can. Correction invoices
// are not counted: they have a series of their own and are always dated today.
std::optional<std::string> issue_date_error(sql::Connection& db, const std::string& issue_date,
                                            const std::string& today);

}  // namespace app::invoices

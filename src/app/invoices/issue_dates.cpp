/*
 * Checks the dates of invoices and bookings and words the German refusal for those out of range.
 * Each check returns ok or the first refusal that applies. Dates are compared as text, which
 * follows the calendar only because they are written YYYY-MM-DD, so callers must pass them in that
 * form.
 */
#include "app/invoices/issue_dates.h"

#include "app/core/formatting.h"
#include "app/invoices/pages.h"
#include "sql/connection.h"

namespace app::invoices {

using formatting::german_date;

// The first of January of the previous year: 2024-05-10 gives 2023-01-01. stoi throws when `today`
// does not start with a number.
std::string earliest_booking_date(const std::string& today) {
  return std::to_string(std::stoi(today.substr(0, 4)) - 1) + "-01-01";
}

std::string latest_booking_date(const std::string& today) {
  return add_days(today, BOOKING_DATE_DAYS_AHEAD);
}

// `what` opens the message, so it has to be the German subject of the sentence. Both limits are
// themselves allowed.
support::Outcome<> booking_date_error(const std::string& date, const std::string& today, const std::string& what) {
  const std::string earliest = earliest_booking_date(today);
  if (date < earliest)
    return support::Outcome<>::refused(what + " darf nicht vor dem " + german_date(earliest) + " liegen.");
  const std::string latest = latest_booking_date(today);
  // Cut to the day, because a date with a time sorts after the same bare date and would be refused
  // on the last allowed day.
  if (date.substr(0, 10) > latest)
    return support::Outcome<>::refused(what + " darf höchstens " + std::to_string(BOOKING_DATE_DAYS_AHEAD) +
                                       " Tage nach heute liegen (spätestens " + german_date(latest) + ").");
  return support::Outcome<>::ok({});
}

// A due date on the issue date itself passes, as does the last day of the window.
support::Outcome<> due_date_error(const std::string& due_date, const std::string& issue_date) {
  if (due_date < issue_date)
    return support::Outcome<>::refused("Das Fälligkeitsdatum darf nicht vor dem Rechnungsdatum (" +
                                       german_date(issue_date) + ") liegen.");
  const std::string latest = add_days(issue_date, DUE_DATE_DAYS_AFTER_ISSUE);
  if (due_date > latest)
    return support::Outcome<>::refused(
        "Das Fälligkeitsdatum darf höchstens " + std::to_string(DUE_DATE_DAYS_AFTER_ISSUE) +
        " Tage nach dem Rechnungsdatum liegen (spätestens " + german_date(latest) + ").");
  return support::Outcome<>::ok({});
}

// Only invoices of the same year that are no corrections count for the order of dates, so the
// first invoice of a year is not held back by the previous one.
support::Outcome<> issue_date_error(sql::Connection& db, const std::string& issue_date, const std::string& today) {
  if (issue_date > today)
    return support::Outcome<>::refused("Das Rechnungsdatum " + german_date(issue_date) + " liegt nach heute (" +
                                       german_date(today) +
                                       "): Eine Rechnung ist an dem Tag ausgestellt, an dem du sie erstellst.");
  const std::string earliest = earliest_booking_date(today);
  if (issue_date < earliest)
    return support::Outcome<>::refused("Das Rechnungsdatum darf nicht vor dem " + german_date(earliest) + " liegen.");
  // Dates beyond the booking window (stored before any window existed)
  // would otherwise lock their year for good; they are left out.
  const sql::Value newest = db.scalar(
      "SELECT MAX(issue_date) FROM invoices WHERE credit_for_invoice_id IS NULL AND substr(issue_date, 1, 4) = ? "
      "AND issue_date <= ?",
      {issue_date.substr(0, 4), latest_booking_date(today)});
  // Without an invoice in that year MAX is NULL, which is no text, and the check passes. With
  // 2024-03-10 as the newest, 2024-03-09 is refused and 2024-03-10 is accepted.
  if (newest.is_text() && newest.as_text().size() >= 10 && issue_date < newest.as_text().substr(0, 10))
    return support::Outcome<>::refused(
        "Das Rechnungsdatum darf nicht vor dem Datum der letzten Rechnung dieses Jahres liegen (" +
        german_date(newest.as_text()) + ").");
  return support::Outcome<>::ok({});
}

}  // namespace app::invoices

#include "app/invoices/issue_dates.h"

#include "app/invoices/pages.h"
#include "sql/connection.h"

namespace app::invoices {

namespace {

// "2026-03-10" as "10.03.2026".
std::string german_date(const std::string& iso) {
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

}  // namespace

std::optional<std::string> issue_date_error(sql::Connection& db, const std::string& issue_date,
                                            const std::string& today) {
  const std::string latest = add_days(today, ISSUE_DATE_DAYS_AHEAD);
  if (issue_date > latest)
    return "Das Rechnungsdatum darf höchstens " + std::to_string(ISSUE_DATE_DAYS_AHEAD) +
           " Tage nach heute liegen (spätestens " + german_date(latest) + ").";
  const std::string earliest = std::to_string(std::stoi(today.substr(0, 4)) - 1) + "-01-01";
  if (issue_date < earliest) return "Das Rechnungsdatum darf nicht vor dem " + german_date(earliest) + " liegen.";
  // Dates beyond the window (from before it existed) would otherwise lock
  // their year for good; they are left out.
  const sql::Value newest = db.scalar(
      "SELECT MAX(issue_date) FROM invoices WHERE credit_for_invoice_id IS NULL AND substr(issue_date, 1, 4) = ? "
      "AND issue_date <= ?",
      {issue_date.substr(0, 4), latest});
  if (newest.is_text() && newest.as_text().size() >= 10 && issue_date < newest.as_text().substr(0, 10))
    return "Das Rechnungsdatum darf nicht vor dem Datum der letzten Rechnung dieses Jahres liegen (" +
           german_date(newest.as_text()) + ").";
  return std::nullopt;
}

}  // namespace app::invoices

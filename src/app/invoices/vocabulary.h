#pragma once
// The shared ground of the invoices: the three statuses with their labels and
// status dots, the default payment term, the error of a failed invoice mail,
// the yearly invoice and correction-invoice numbers and the overdue marking.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/db/settings.h"
#include "support/errors.h"

namespace sql {
class Connection;
}

namespace app::invoices {

// (key, label) in display order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> STATUSES{{
    {"offen", "Offen"},
    {"ueberfaellig", "Überfällig"},
    {"bezahlt", "Bezahlt"},
}};

const std::set<std::string, std::less<>>& STATUS_VALUES();

// Key to the CSS classes of the small status dot beside an invoice.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> STATUS_DOTS{{
    {"offen", "bg-amber-500 shadow-[0_0_8px_2px_rgba(245,158,11,0.55)]"},
    {"ueberfaellig", "bg-amber-500 pulse-dot shadow-[0_0_8px_2px_rgba(245,158,11,0.55)]"},
    {"bezahlt", "bg-emerald-500 shadow-[0_0_8px_2px_rgba(16,185,129,0.55)]"},
}};

inline constexpr int DEFAULT_PAYMENT_TERM_DAYS = 14;

// An invoice or correction-invoice mail that could not be sent; the text is a
// finished German message that the pages show unchanged.
class InvoiceSendError : public support::UserError {
 public:
  using support::UserError::UserError;
};

// "2026-0001": the next number of the invoice counter of `year`, whose
// counter is advanced. The counter is drawn in db.transaction(): inside the
// caller's, which inserts the invoice, both are committed together.
// A stored counter that is no whole number throws and hands out nothing.
std::string next_invoice_number(sql::Connection& db, std::string_view year);
// "RK-2026-0001": the same with the correction-invoice counter of `year`.
std::string _next_correction_number(sql::Connection& db, std::string_view year);

// Moves every open invoice whose due date lies before `today` (ISO date;
// none: the PC's local date) to "ueberfaellig" and commits. When no
// transaction is open and no invoice is due, it writes nothing and takes no
// write lock.
void mark_overdue(sql::Connection& db, std::optional<std::string> today = std::nullopt);

// The company fields of the settings, as the invoice document prints them.
using app::settings::company_settings;

}  // namespace app::invoices

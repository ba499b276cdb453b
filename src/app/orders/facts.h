#pragma once
// Facts about an order that the pages and flows of orders ask the workflow:
// whether money has been recorded for it, whether a contract with the
// customer has come about, when production started and when the order was
// completed, whether it may still be deleted, and which legal documents go
// with its offer. Reads only; nothing here writes or commits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/outcome.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::workflow {

// Whether a payments row of the order exists.
bool order_has_payment(sql::Connection& db, std::int64_t order_id);

// Whether a contract with the customer exists: the card payment was found
// paid, the offer accepted, an outside invoice recorded, the order shipped or
// completed, a payment recorded, or any invoice made for it.
bool standard_contract_exists(sql::Connection& db, const sql::Row& order);

// The time of the order's earliest production_started event, or none.
std::optional<std::string> production_started_at(sql::Connection& db, std::int64_t order_id);
// The time of the order's earliest shipped or completed event, or none:
// shipping counts as completion.
std::optional<std::string> completed_at(sql::Connection& db, std::int64_t order_id);
// The same, counting only events recorded no later than `not_after` (a
// timestamp as the database writes them): what was known at that moment.
std::optional<std::string> completed_at_by(sql::Connection& db, std::int64_t order_id, const std::string& not_after);

inline constexpr const char* DELETE_BLOCKED_MESSAGE =
    "Löschen nicht möglich, da bereits eine Zahlung oder Rechnung vorliegt.";

// Whether the order may be deleted (an own order always; another one only
// in angefragt, abgebrochen or abgelaufen without payment and invoice);
// refused with DELETE_BLOCKED_MESSAGE.
support::Outcome<> may_delete_order(sql::Connection& db, const sql::Row& order);

// The legal PDFs that go with the order's offer, as (label, path).
std::vector<std::pair<std::string, std::filesystem::path>> order_offer_legal_docs(sql::Connection& db,
                                                                                  const sql::Row& order);

}  // namespace app::workflow

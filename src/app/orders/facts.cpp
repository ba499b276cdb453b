/*
 * Answers questions about one order from two sources: columns of an order row the caller has
 * already loaded, and single-row SELECTs on payments, invoices and order_status_history. Status
 * and timestamps are therefore as old as the passed row, while payments and invoices are looked up
 * at the moment of the call. The contract and deletion checks combine both sources, and the time
 * lookups read the status history alone.
 */
#include "app/orders/facts.h"

#include <string_view>

#include "app/db/rows.h"
#include "app/db/settings.h"
#include "app/orders/own_orders.h"
#include "sql/connection.h"
#include "sql/row.h"

namespace app::workflow {

// Any row counts, whatever its amount, so a payment refunded later still makes this true.
bool order_has_payment(sql::Connection& db, std::int64_t order_id) {
  return db.query_one("SELECT 1 FROM payments WHERE order_id = ? LIMIT 1", {order_id}).has_value();
}

namespace {

using db::is_set;

using db::text_only;

// Neither status nor kind is filtered, so a correction invoice counts as well.
bool has_invoice(sql::Connection& db, std::int64_t order_id) {
  return db.query_one("SELECT 1 FROM invoices WHERE order_id = ? LIMIT 1", {order_id}).has_value();
}

// `sql` must select `created_at` and take the order id as its one parameter. A row whose time is
// not text gives none, just like no row.
std::optional<std::string> first_time(sql::Connection& db, const char* sql, std::int64_t order_id) {
  const auto row = db.query_one(sql, {order_id});
  if (!row || !(*row)["created_at"].is_text()) return std::nullopt;
  return (*row)["created_at"].as_text();
}

}  // namespace

bool standard_contract_exists(sql::Connection& db, const sql::Row& order) {
  // The columns at hand are tested first; the two queries below run only when neither they nor the
  // status settle it.
  if (is_set(order, "stripe_paid_at") || is_set(order, "offer_accepted_at") || is_set(order, "external_invoice_at"))
    return true;
  const std::string status = text_only(order, "status");
  if (status == "versendet" || status == "fertig") return true;
  const std::int64_t order_id = order["id"].as_int();
  return order_has_payment(db, order_id) || has_invoice(db, order_id);
}

// The id breaks ties between equal times, and a repeated event does not move the result.
std::optional<std::string> production_started_at(sql::Connection& db, std::int64_t order_id) {
  return first_time(db,
                    "SELECT created_at FROM order_status_history WHERE order_id = ? "
                    "AND event_type = 'production_started' ORDER BY created_at, id LIMIT 1",
                    order_id);
}

// Shipped on the 3rd and completed on the 5th gives the 3rd.
std::optional<std::string> completed_at(sql::Connection& db, std::int64_t order_id) {
  return first_time(db,
                    "SELECT created_at FROM order_status_history WHERE order_id = ? "
                    "AND event_type IN ('shipped', 'completed') ORDER BY created_at, id LIMIT 1",
                    order_id);
}

std::optional<std::string> completed_at_by(sql::Connection& db, std::int64_t order_id, const std::string& not_after) {
  // With events at 10:00 and 12:00, a limit of 11:00 gives 10:00 and one of 09:00 gives none; an
  // event exactly at the limit counts.
  const auto row = db.query_one(
      "SELECT created_at FROM order_status_history WHERE order_id = ? "
      "AND event_type IN ('shipped', 'completed') AND created_at <= ? ORDER BY created_at, id LIMIT 1",
      {order_id, not_after});
  if (!row || !(*row)["created_at"].is_text()) return std::nullopt;
  return (*row)["created_at"].as_text();
}

support::Outcome<> may_delete_order(sql::Connection& db, const sql::Row& order) {
  // Own orders return before any lookup, so payments and invoices do not hold them back.
  if (app::orders::own::is_own(order)) return support::Outcome<>::ok({});
  const std::int64_t order_id = order["id"].as_int();
  const bool invoice = has_invoice(db, order_id);
  const std::string status = text_only(order, "status");
  const bool deletable_status = status == "angefragt" || status == "abgebrochen" || status == "abgelaufen";
  // All three conditions must hold: an "angefragt" order with an invoice is refused. The payment
  // query is skipped when the status already rules deletion out.
  if (deletable_status && !order_has_payment(db, order_id) && !invoice) return support::Outcome<>::ok({});
  return support::Outcome<>::refused(DELETE_BLOCKED_MESSAGE);
}

std::vector<std::pair<std::string, std::filesystem::path>> order_offer_legal_docs(sql::Connection& db,
                                                                                  const sql::Row& order) {
  const std::string type = text_only(order, "order_type");
  // An empty order type is looked up as "individual".
  return settings::offer_legal_docs(db, type.empty() ? "individual" : type);
}

}  // namespace app::workflow

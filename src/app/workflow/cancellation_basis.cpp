/*
 * Reads what a cancellation is reckoned from: the amount to correct, the stage the order has
 * reached and the fee of each stage still open. The derived stage is the floor for the posted one,
 * and the stage chosen by the caller is the floor for the fee list.
 */
#include "app/workflow/cancellation_basis.h"

#include "app/core/money.h"
#include "app/packages.h"
#include "app/orders/facts.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::workflow {

std::optional<StornoBasis> storno_basis(sql::Connection& db, const sql::Row& order) {
  const std::int64_t order_id = order["id"].as_int();
  if (auto invoice =
          db.query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id})) {
    StornoBasis basis;
    basis.id = (*invoice)["id"].as_int();
    // An amount that is not a number counts as 0.
    basis.amount = (*invoice)["amount"].is_number() ? (*invoice)["amount"].as_double() : 0.0;
    if ((*invoice)["invoice_number"].is_text()) basis.invoice_number = (*invoice)["invoice_number"].as_text();
    // Moved last, because the lines above still read from the row.
    basis.invoice = std::move(invoice);
    return basis;
  }
  // When the program makes the invoices, payments alone are no basis; the caller refuses and
  // explains.
  if (packages::own_invoices(db)) return std::nullopt;
  const double sum =
      db.scalar("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE order_id = ?", {order_id}).as_double();
  if (sum == 0) return std::nullopt;
  StornoBasis basis;
  basis.amount = Cents::from_real(sum).to_real();
  const sql::Value& number = order["external_invoice_number"];
  if (number.is_text()) basis.invoice_number = number.as_text();
  basis.external = true;
  return basis;
}

StornoStages _storno_stages(sql::Connection& db, const sql::Row& order, const StornoBasis& invoice, int minimum) {
  StornoStages out;
  out.rule = storno::get_rule(db);
  const sql::Value& shipping = order["shipping_cost"];
  out.goods = storno::goods_value(invoice.amount, shipping.is_number() ? shipping.as_double() : 0.0);
  out.costs = storno::order_print_costs(db, order["id"].as_int());
  for (const auto& [stufe, title] : storno::STAGE_TITLES) {
    // Keeps the minimum as the map's first key, which callers look up directly.
    if (stufe < minimum) continue;
    StornoStage stage;
    stage.stufe = stufe;
    stage.title = std::string(title);
    stage.fee = storno::fee(out.rule, stufe, out.goods, out.costs);
    // With goods worth 50, a raw fee of 60 is capped, while 50.004 is within rounding and is not.
    stage.capped = storno::raw_fee(out.rule, stufe, out.goods, out.costs) > out.goods + 0.005;
    stage.text = storno::rule_text(out.rule, stufe, out.costs);
    out.stages.emplace(stufe, std::move(stage));
  }
  return out;
}

int _derive_storno_stufe(sql::Connection& db, std::int64_t order_id) {
  // The furthest stage is tested first, as a completed order may also have a production start.
  if (completed_at(db, order_id)) return 3;
  if (production_started_at(db, order_id)) return 2;
  return 1;
}

int _chosen_storno_stufe(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& posted) {
  const int derived = _derive_storno_stufe(db, order_id);
  if (!posted) return derived;
  const auto chosen = support::parse_int(*posted);
  // A posted 3 on an order at stage 1 is taken; a posted 1 on an order at stage 2 gives 2.
  if (chosen && *chosen >= 1 && *chosen <= 3 && *chosen >= derived) return static_cast<int>(*chosen);
  return derived;
}

bool _completed_custom_order(const sql::Row& order) {
  const sql::Value& type = order["order_type"];
  const sql::Value& status = order["status"];
  // A missing type counts as not standard, so such an order is refused once finished.
  const bool standard = type.is_text() && type.as_text() == "standard";
  const bool finished = status.is_text() && (status.as_text() == "versendet" || status.as_text() == "fertig");
  return !standard && finished;
}

}  // namespace app::workflow

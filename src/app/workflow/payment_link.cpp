#include "app/workflow/payment_link.h"

#include <exception>
#include <string>

#include "app/payments/order_payments.h"
#include "app/stripe_client.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/log.h"

namespace app::workflow {

LinkSwitchOff switch_off_payment_link(sql::Connection& db, const sql::Row& order) {
  LinkSwitchOff result;
  const sql::Value& link = order["stripe_payment_link_id"];
  if (!link.is_text() || link.as_text().empty()) return result;
  if (!stripe_client::is_configured(db)) return result;
  try {
    if (!stripe_client::deactivate_payment_link(db, link.as_text())) return result;
  } catch (const stripe_client::NotConfiguredError&) {
    return result;  // the key went meanwhile
  }
  try {
    const payments::OrderPaymentResult found = payments::check_order_payment(db, order);
    result.clear_columns = true;
    result.payment_found = found != payments::OrderPaymentResult::none;
  } catch (const std::exception&) {
    // Whether the link took a payment in its last moments is not known: the
    // link stays on the order, so that the poller still books such a payment,
    // and the flow goes on. The provider's text is not logged: it can quote
    // the key.
    support::log::get_logger("app.workflow.payment_link")
        .warning("Zahlungspruefung nach Abschalten des Zahlungslinks von Auftrag " +
                 std::to_string(order["id"].as_int()) + " fehlgeschlagen");
  }
  return result;
}

void _clear_payment_link(sql::Connection& db, std::int64_t order_id, const LinkSwitchOff& link) {
  if (!link.clear_columns) return;
  orders::records::clear_payment_link(db, order_id);
}

}  // namespace app::workflow

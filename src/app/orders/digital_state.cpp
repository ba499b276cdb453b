/*
 * Decides from stored payment facts whether an order counts as paid, and carries the payer's email
 * and consent from a checkout session into the order, customer and event rows. The two functions
 * do not call each other.
 */
#include "app/orders/digital_state.h"

#include <optional>

#include "app/packages.h"
#include "app/customers/records.h"
#include "app/db/rows.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "app/stripe_client.h"
#include "sql/connection.h"
#include "support/json.h"

namespace app::orders {

bool is_paid(sql::Connection& db, const sql::Row& order) {
  if (db::is_set(order["stripe_paid_at"])) return true;
  const std::int64_t id = order["id"].as_int();
  if (db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL AND status = 'bezahlt'",
                   {id}))
    return true;
  // With own invoices, a payment row alone is not enough: an order with one payment and no paid
  // invoice gives false here, and true otherwise.
  if (packages::own_invoices(db)) return false;
  return db.query_one("SELECT 1 FROM payments WHERE order_id = ?", {id}).has_value();
}

void record_stripe_consent(sql::Connection& db, const sql::Row& order, const nlohmann::json& session,
                           const std::string& paid_at_utc) {
  const std::int64_t order_id = order["id"].as_int();
  // A missing address becomes empty text and skips both email updates; the consent is still
  // handled.
  const std::string email = stripe_client::extract_customer_details(session).email.value_or("");
  if (!email.empty()) {
    records::set_delivery_email(db, order_id, email);
    const std::optional<std::int64_t> customer_id =
        order["customer_id"].is_int() ? std::optional<std::int64_t>(order["customer_id"].as_int()) : std::nullopt;
    // The customer gets the address only if email_owner finds no holder, and the WHERE clause
    // keeps one already there. Without a customer id, the comparison with NULL matches no row.
    if (!customers::email_owner(db, email, customer_id))
      db.execute("UPDATE customers SET email = ? WHERE id = ? AND (email IS NULL OR email = '')", {email, customer_id});
  }
  const std::optional<std::string> consent = stripe_client::consent_from_session(session);
  // An order with a consent time keeps it and gets no second event. The test sees the row as
  // passed in, so a repeated call needs a freshly read one.
  if (consent && !db::is_set(order["digital_consent_at"])) {
    std::string session_id;
    if (session.is_object() && session.contains("id") && session["id"].is_string())
      session_id = session["id"].get<std::string>();
    records::record_checkout_consent(
        db, order_id, paid_at_utc.empty() ? std::nullopt : std::optional<std::string>(paid_at_utc), *consent,
        session_id.empty() ? std::nullopt : std::optional<std::string>(session_id));
    workflow::log_status_event(db, order_id, "digital_consent", std::nullopt, std::nullopt,
                               support::json::Value{{"source", "stripe"}});
  }
}

}  // namespace app::orders

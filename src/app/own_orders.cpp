#include "app/own_orders.h"

#include <set>
#include <string>

#include "app/db/connection.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"
#include "web/request.h"
#include "web/session.h"

namespace app::own_orders {

namespace {

const std::set<std::string, std::less<>> _BLOCKED_ENDPOINTS = {
    "invoices.form_preview",      "invoices.new",
    "orders.accept_offer",        "orders.cancel_form",
    "orders.cancel_start",        "orders.cancel_submit",
    "orders.deliver_digital",     "orders.external_invoice",
    "orders.fetch_refund_reference", "orders.late_payment_accept",
    "orders.late_payment_refund", "orders.mark_digital_delivered",
    "orders.mark_offer_sent",     "orders.note_external_offer",
    "orders.offer_pdf",           "orders.offer_preview",
    "orders.record_digital_consent", "orders.save_tracking",
    "orders.send_pickup_email",   "orders.send_tracking_email",
    "orders.set_payment_choice",  "orders.ship",
    "orders.stripe_refund_submit", "orders.update_delivery",
    "orders.update_refund_reference", "orders.upload_digital_file",
    "orders.withdrawal_finalize_form", "orders.withdrawal_finalize_submit",
    "orders.withdrawal_form",     "orders.withdrawal_submit",
    "payments.cancel_link",       "payments.check_link",
    "payments.create_invoice",    "payments.create_link",
    "payments.invoice_preview",   "payments.send_offer",
};

std::optional<std::int64_t> order_id_of(const web::Request& request) {
  if (const auto it = request.view_args.find("order_id"); it != request.view_args.end())
    return support::parse_int(it->second);
  if (const auto v = request.args.get("order_id")) return support::parse_int(*v);
  if (const auto v = request.form.get("order_id")) return support::parse_int(*v);
  return std::nullopt;
}

}  // namespace

std::optional<web::Response> block_customer_flows() {
  const web::Request& request = web::request();
  if (!request.endpoint || !_BLOCKED_ENDPOINTS.count(*request.endpoint)) return std::nullopt;
  const auto order_id = order_id_of(request);
  if (!order_id) return std::nullopt;
  const auto row = db::get_db().query_one("SELECT own_order FROM orders WHERE id = ?", {*order_id});
  if (!row) return std::nullopt;
  const sql::Value& own = (*row)["own_order"];
  if (own.is_null() || (own.is_number() && own.as_double() == 0)) return std::nullopt;
  web::flash("Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand.", "error");
  return web::redirect(web::url_for("orders.show", {{"order_id", *order_id}}));
}

}  // namespace app::own_orders

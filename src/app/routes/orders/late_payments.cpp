// The decision about a payment that arrived after the offer expired.
#include "app/db/connection.h"
#include "app/routes/orders/views.h"
#include "app/workflow/late_payments.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

using namespace app::workflow;

namespace {

// Both decisions end here, whether they succeeded or not. The unnamed namespace keeps this helper
// apart from those of the same name in the other order views.
web::Response to_order_page(std::int64_t order_id) {
  return web::redirect(web::url_for("orders.show", {{"order_id", order_id}}));
}

}  // namespace

// Accepts the late payment, so the order goes on. get_late_payment_order runs first as a gate: its
// error is shown and nothing is booked. The row it returns is not used further, as
// accept_late_payment works from the id.
web::Response late_payment_accept(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  if (const auto order = get_late_payment_order(db, order_id); !order) {
    web::flash(order.error(), "error");
    return to_order_page(order_id);
  }
  const auto accepted = accept_late_payment(db, order_id);
  if (accepted)
    web::flash("Zahlung angenommen – der Auftrag läuft normal weiter.", "success");
  else
    web::flash(accepted.error(), "error");
  return to_order_page(order_id);
}

// Refunds the late payment behind the same gate as late_payment_accept, but keeps the loaded
// order, because refund_late_payment needs it.
web::Response late_payment_refund(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto order = get_late_payment_order(db, order_id);
  if (!order) {
    web::flash(order.error(), "error");
    return to_order_page(order_id);
  }
  // The result carries a text both ways: its value is the success message and its error the reason
  // for a failure, so this view words neither itself.
  const auto refunded = refund_late_payment(db, order_id, order.value());
  if (refunded)
    web::flash(refunded.value(), "success");
  else
    web::flash(refunded.error(), "error");
  return to_order_page(order_id);
}

}  // namespace app::routes::order_pages

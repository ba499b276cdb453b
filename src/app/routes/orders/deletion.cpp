// Deleting an order from its page.
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/payments/order_links.h"
#include "app/stripe_client.h"
#include "app/routes/orders/views.h"
#include "app/workflow/deletion.h"
#include "app/orders/facts.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
namespace payments = app::payments;
namespace stripe_client = app::stripe_client;
using namespace app::workflow;

web::Response delete_order(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(web::url_for("orders.index"));
  }
  if (const auto deletable = may_delete_order(db, *order); !deletable) {
    web::flash(deletable.error(), "error");
    return web::redirect(web::url_for("orders.show", {{"order_id", order_id}}));
  }
  // A customer must not be able to pay an order that is gone: its open
  // payment link is switched off first, and a payment made just before
  // keeps the order.
  if (!order->get<std::optional<std::string>>("stripe_payment_link_id").value_or("").empty() &&
      stripe_client::is_configured(db)) {
    if (const auto stop = payments::retire_link(db, *order, DELETE_BLOCKED_MESSAGE)) {
      web::flash(stop->message, stop->category);
      return web::redirect(web::url_for("orders.show", {{"order_id", order_id}}));
    }
  }
  const auto deleted = app::workflow::delete_order(db, order_id);
  if (deleted)
    web::flash("Auftrag wurde gelöscht.", "success");
  else
    web::flash(deleted.error(), "error");
  return web::redirect(web::url_for("orders.index"));
}

}  // namespace app::routes::order_pages

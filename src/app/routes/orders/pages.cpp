// The order list and the order page.
#include <utility>

#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/offers/numbers.h"
#include "app/order_pages/list.h"
#include "app/order_pages/page.h"
#include "app/orders/loaders.h"
#include "app/routes/orders/views.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;

// Passes the query arguments on as they came; how they shape the list is decided in
// order_list_context.
web::Response index(web::Request& request) {
  return render_page("orders/list.html", app::order_pages::order_list_context(request.args));
}

web::Response show(web::Request& request) {
  sql::Connection& db = db::get_db();
  auto [order, customer] = orders::get_order_and_customer(db, request.view_arg_int("order_id"));
  // Stops an unknown id before the row is dereferenced. A missing customer is not refused here but
  // handed to show_context as an empty value.
  if (!order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(web::url_for("orders.index"));
  }
  // The page is built from the row this check returns, not from the one loaded above; `order` is
  // moved from here and must not be read afterwards.
  const sql::Row current = offers::check_and_apply_offer_expiry(db, std::move(*order));
  return render_page("orders/show.html", app::order_pages::show_context(db, current, customer));
}

}  // namespace app::routes::order_pages

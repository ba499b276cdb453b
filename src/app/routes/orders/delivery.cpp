// The order page's delivery deadline and tracking number.
#include <string>

#include "app/core/nav.h"
#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/workflow/delivery.h"
#include "support/text.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::workflow;

namespace {

// Returns where the browser goes after a delivery or tracking post. The posted `back` counts only
// when nav::is_local_target accepts it, because the form value comes from outside and must not
// lead to a foreign address. In all other cases the order's own page is the target.
std::string return_target(const web::Request& request, std::int64_t order_id) {
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : order_page(order_id);
}

}  // namespace

// Sets or removes the manual delivery time. The order's status is checked before the form is read,
// so a locked order is left untouched whatever was posted. After that an empty field removes the
// override, a valid number of working days stores it, and other input leaves the stored value as
// it was.
web::Response update_delivery(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(web::url_for("orders.index"));
  }
  // The status may be something other than text, such as NULL, so is_text() has to come before
  // as_text(). Such a status counts as not locked.
  const sql::Value& status = (*order)["status"];
  if (status.is_text() && orders::contains(orders::LOCKED_STATUSES, status.as_text())) {
    web::flash("Auftrag befindet sich in einem abgeschlossenen Zustand - Lieferung kann nicht mehr geändert werden.",
               "error");
    return web::redirect(order_page(order_id));
  }
  const std::string target = return_target(request, order_id);
  // Stripping comes first, so a field holding only spaces is treated like an empty one and removes
  // the override instead of being refused as a bad number.
  const std::string field(support::text::strip(request.form.get("delivery_override_days", "")));
  if (field.empty()) {
    // The previous value from the loaded row goes along with the new one; std::nullopt stands for
    // no override.
    set_delivery_override(db, order_id, (*order)["delivery_override_days"], std::nullopt);
    web::flash("Manuelle Lieferung wurde entfernt.", "success");
  } else {
    const std::optional<std::int64_t> days = parse_working_days(field);
    if (!days) {
      web::flash("Bitte eine gültige Anzahl Werktage angeben.", "error");
      return web::redirect(target);
    }
    set_delivery_override(db, order_id, (*order)["delivery_override_days"], days);
    web::flash("Lieferung wurde aktualisiert.", "success");
  }
  return web::redirect(target);
}

// An unknown order answers 404 here instead of a message. The status is not looked at, so unlike
// update_delivery this view takes a number for a locked order too.
web::Response save_tracking(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) web::abort(404);
  save_tracking_number(db, order_id, request.form.get("tracking_number", ""));
  web::flash("Sendungsnummer gespeichert.", "success");
  return web::redirect(return_target(request, order_id));
}

}  // namespace app::routes::order_pages

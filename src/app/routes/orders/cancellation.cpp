// Cancelling a paid or invoiced order with a fee: the page and its submission.
#include <optional>
#include <string>
#include <variant>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/workflow/cancellation.h"
#include "app/workflow/payment_link.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::workflow;

namespace {

std::string form_page(std::int64_t order_id) {
  return web::url_for("orders.cancel_form", {{"order_id", order_id}});
}

web::Response refuse(const CancelRefusal& refusal, std::int64_t order_id) {
  web::flash(refusal.message, "error");
  switch (refusal.back) {
    case CancelBack::form:
      return web::redirect(form_page(order_id));
    case CancelBack::order_list:
      return web::redirect(web::url_for("orders.index"));
    case CancelBack::order_page:
      break;
  }
  return web::redirect(order_page(order_id));
}

CancelForm posted_form(const web::Request& request) {
  CancelForm form;
  if (request.method == "POST") form.stage = request.form.get("storno_stufe", "");
  form.reason = request.form.get("storno_grund", "");
  form.retained = request.form.get("retained_amount", "");
  form.goodwill_reason = request.form.get("kulanz_grund", "");
  form.note = request.form.get("note", "");
  return form;
}

}  // namespace

web::Response cancel_form(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return web::redirect(web::url_for("orders.index"));
  }
  const std::string back = request.args.get("back", "");
  const auto context =
      cancel_page_context(db, *order, customer, nav::is_local_target(back) ? back : order_page(order_id));
  if (!context) return refuse({context.error()}, order_id);
  return render_page("orders/cancel.html", context.value());
}

web::Response cancel_submit(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto loaded = orders::get_order_and_customer(db, order_id);
  if (!loaded.order) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return web::redirect(web::url_for("orders.index"));
  }
  const CancelForm form = posted_form(request);
  if (const auto refusal = check_cancellation(db, *loaded.order, form)) return refuse(*refusal, order_id);

  // The card payment link goes off before the write lock is taken.
  const LinkSwitchOff link = switch_off_payment_link(db, *loaded.order);

  auto cancelled = cancel_order(db, order_id, form, link);
  if (std::holds_alternative<CancelRefusal>(cancelled)) return refuse(std::get<CancelRefusal>(cancelled), order_id);
  const auto finished = finish_cancellation(db, order_id, std::get<Cancelled>(cancelled));
  if (finished)
    web::flash(finished.value(), "success");
  else
    web::flash(finished.error(), "error");
  return web::redirect(order_page(order_id));
}

}  // namespace app::routes::order_pages

// Cancelling a paid or invoiced order with a fee: the page and its submission.
#include <optional>
#include <string>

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

web::Response order_gone() {
  web::flash(MSG_ORDER_NOT_FOUND, "error");
  return web::redirect(web::url_for("orders.index"));
}

// A refusal of the order itself goes to the order page.
template <class T>
web::Response refuse(const support::Outcome<T>& refused, std::int64_t order_id) {
  web::flash(refused.error(), "error");
  return web::redirect(order_page(order_id));
}

// A refused submission: a typed value refused shows the form again with
// everything typed and the message above it; any other refusal goes to the
// order page.
template <class T>
web::Response refuse_submission(sql::Connection& db, const orders::OrderAndCustomer& loaded,
                                const support::Outcome<T>& refused, const CancelForm& form,
                                const std::string& back_url) {
  const std::int64_t order_id = (*loaded.order)["id"].as_int();
  if (refused.field().empty()) return refuse(refused, order_id);
  const auto context = cancel_page_context(db, *loaded.order, loaded.customer, back_url, &form);
  if (!context) return refuse(context, order_id);
  web::flash(refused.error(), "error");
  return render_page("orders/cancel.html", context.value());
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
  if (!order) return order_gone();
  const std::string back = request.args.get("back", "");
  const auto context =
      cancel_page_context(db, *order, customer, nav::is_local_target(back) ? back : order_page(order_id));
  if (!context) return refuse(context, order_id);
  return render_page("orders/cancel.html", context.value());
}

web::Response cancel_submit(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto loaded = orders::get_order_and_customer(db, order_id);
  if (!loaded.order) return order_gone();
  const CancelForm form = posted_form(request);
  const std::string back = request.form.get("back", "");
  const std::string back_url = nav::is_local_target(back) ? back : order_page(order_id);
  if (const auto checked = check_cancellation(db, *loaded.order, form); !checked)
    return refuse_submission(db, loaded, checked, form, back_url);

  // The card payment link goes off before the write lock is taken.
  const LinkSwitchOff link = switch_off_payment_link(db, *loaded.order);

  const auto cancelled = cancel_order(db, order_id, form, link);
  if (!cancelled) return order_gone();
  if (!*cancelled) {
    // Read again: the refusal came from the order as it stands under the lock.
    const auto now = orders::get_order_and_customer(db, order_id);
    if (!now.order) return order_gone();
    return refuse_submission(db, now, *cancelled, form, back_url);
  }
  const auto finished = finish_cancellation(db, order_id, cancelled->value());
  if (finished)
    web::flash(finished.value(), "success");
  else
    web::flash(finished.error(), "error");
  return web::redirect(order_page(order_id));
}

}  // namespace app::routes::order_pages

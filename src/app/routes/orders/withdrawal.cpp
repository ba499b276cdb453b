// A customer's withdrawal from a purchase of standard goods: registration and completion.
#include <optional>
#include <string>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/workflow/payment_link.h"
#include "app/workflow/withdrawal.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::workflow;

namespace {

// Leads back to the completion form; used after a refused completion so that the deduction can be
// entered again.
std::string deduction_form(std::int64_t order_id) {
  return web::url_for("orders.withdrawal_finalize_form", {{"order_id", order_id}});
}

// The order of a withdrawal page with its customer, or where the request
// goes instead: the order list for an unknown order, the order page with
// the refusal when the order's state does not fit the page.
struct PageOrder {
  // Filled exactly when `elsewhere` is empty, so callers may dereference it once they have ruled
  // out the redirect.
  std::optional<sql::Row> order;
  // Can be empty even beside a loaded order, since page_order does not refuse a missing customer;
  // it is passed on as an optional.
  std::optional<sql::Row> customer;
  // When set, the view must return it at once; its messages are already flashed.
  std::optional<web::Response> elsewhere;
};
// The state check comes in as a function pointer, so the form and the submit of one step share a
// rule: withdrawal_refusal for registering, finalize_refusal for completing.
PageOrder page_order(sql::Connection& db, std::int64_t order_id, support::Outcome<> (*refusal_of)(const sql::Row&)) {
  auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return {std::nullopt, std::nullopt, to_order_list()};
  }
  // A refusal can carry several messages, and each one is flashed separately.
  if (const auto taken = refusal_of(*order); !taken) {
    for (const std::string& message : taken.errors()) web::flash(message, "error");
    return {std::nullopt, std::nullopt, web::redirect(order_page(order_id))};
  }
  return {std::move(order), std::move(customer), std::nullopt};
}

// Reports a step that went through. Errors and the success message are independent, so both can
// appear together, for instance when the step succeeded but something beside it did not.
web::Response show_done(const WithdrawalDone& done, std::int64_t order_id) {
  for (const std::string& error : done.errors) web::flash(error, "error");
  if (done.message) web::flash(*done.message, "success");
  return web::redirect(order_page(order_id));
}

}  // namespace

web::Response withdrawal_form(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  auto [order, customer, elsewhere] = page_order(db, order_id, withdrawal_refusal);
  // Must come before `*order` is used, because the order is empty whenever a redirect is set.
  if (elsewhere) return std::move(*elsewhere);
  return web::html(
      render_template("orders/withdrawal.html",
                      withdrawal_form_context(db, *order, customer, nav::resolve_back(order_page(order_id)))));
}

// Repeats the check of the form page, since the order may have changed between showing the form
// and posting it.
web::Response withdrawal_submit(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  auto [loaded, customer, elsewhere] = page_order(db, order_id, withdrawal_refusal);
  if (elsewhere) return std::move(*elsewhere);
  // The payment link is switched off before the withdrawal is registered, because
  // register_withdrawal takes the result of the switch-off as input.
  const LinkSwitchOff link = switch_off_payment_link(db, *loaded);
  const auto registered = register_withdrawal(db, order_id, customer, link);
  // A refused registration goes to the order page with its error, so show_done sees only
  // registered withdrawals.
  if (!registered) {
    web::flash(registered.error(), "error");
    return web::redirect(order_page(order_id));
  }
  return show_done(registered.value(), order_id);
}

web::Response withdrawal_finalize_form(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  auto [order, customer, elsewhere] = page_order(db, order_id, finalize_refusal);
  if (elsewhere) return std::move(*elsewhere);
  return web::html(render_template("orders/withdrawal_finalize.html",
                                   finalize_context(db, *order, customer, nav::resolve_back(order_page(order_id)))));
}

// Completes a registered withdrawal from the posted form. It applies the same finalize_refusal as
// the form page, then leaves judging the typed values to finalize_withdrawal.
web::Response withdrawal_finalize_submit(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  auto [loaded, customer, elsewhere] = page_order(db, order_id, finalize_refusal);
  if (elsewhere) return std::move(*elsewhere);

  WithdrawalReturn form;
  // Passed on as typed text; a missing field becomes an empty string and is not told apart from an
  // empty entry.
  form.deduction = request.form.get("wertverlust_abzug", "");
  form.reason = request.form.get("wertverlust_grund", "");
  // A missing field counts as goods received through the default; a value other than
  // "ware_erhalten" makes this false.
  form.goods_back = request.form.get("ruecksendung_art", "ware_erhalten") == "ware_erhalten";
  const auto finalized = finalize_withdrawal(db, order_id, customer, form);
  if (!finalized) {
    web::flash(finalized.error(), "error");
    // The deduction is typed again on its form; an order without an open
    // return by now goes back to its page.
    return web::redirect(finalized.error() == WITHDRAWAL_NO_RETURN_MESSAGE ? order_page(order_id)
                                                                           : deduction_form(order_id));
  }
  // Reached only after a successful completion; errors listed in the result are shown beside its
  // message and do not undo it.
  return show_done(finalized.value(), order_id);
}

}  // namespace app::routes::order_pages

// Refunds through the payment provider and refund references on the order page.
#include <exception>
#include <optional>
#include <string>

#include "app/errors.h"
#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/stripe_client.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/workflow/provider_refunds.h"
#include "support/text.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::workflow;

namespace {

namespace sc = app::stripe_client;

// The text of a provider error as the user sees it.
std::string provider_text(const sc::ProviderError& error) {
  return error.display_text();
}

// The order of a refund view, or the redirect to the order list for an unknown one.
std::optional<sql::Row> view_order(sql::Connection& db, std::int64_t order_id) {
  // The lookup loads the customer as well, but only the order is handed on, so a missing customer
  // does not stop the refund views.
  auto found = orders::get_order_and_customer(db, order_id);
  // The message is set here, so an empty result means it is already waiting and the caller only
  // has to redirect.
  if (!found.order) web::flash("Auftrag wurde nicht gefunden.", "error");
  return std::move(found.order);
}

web::Response to_list() {
  return web::redirect(web::url_for("orders.index"));
}

}  // namespace

// Saves or clears the reference typed by hand. The order is looked up first, so an unknown id
// never reaches save_refund_reference.
web::Response update_refund_reference(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  if (!view_order(db, order_id)) return to_list();
  // Stripping comes before the empty test, so a field holding only blanks clears the reference,
  // while " abc " is saved as "abc".
  const std::string reference(support::text::strip(request.form.get("stripe_refund_id", "")));
  save_refund_reference(db, order_id, reference.empty() ? std::nullopt : std::optional<std::string>(reference));
  web::flash(
      reference.empty() ? "Rückerstattungsreferenz wurde entfernt." : "Rückerstattungsreferenz wurde gespeichert.",
      "success");
  return web::redirect(order_page(order_id));
}

web::Response fetch_refund_reference(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  // The row is kept here, unlike in the other two views, because the provider lookup takes the
  // order itself and not its id.
  const std::optional<sql::Row> order = view_order(db, order_id);
  if (!order) return to_list();
  // Tested before the lookup so that a missing setup gets its own message instead of looking like
  // a failed query or a payment without a refund.
  if (!sc::is_enabled(db)) {
    web::flash("Stripe ist nicht eingerichtet.", "error");
    return web::redirect(order_page(order_id));
  }
  // Declared outside the try block because the result is read after it; both handlers leave the
  // function or rethrow, so the code below sees only a finished lookup.
  std::optional<std::string> reference;
  try {
    reference = check_and_apply_refund_reference(db, *order);
  } catch (const sc::ProviderError& error) {
    // A provider error is shown through its display text; the general handler below falls back on
    // what().
    web::flash("Rückerstattung konnte nicht abgefragt werden: " + provider_text(error), "error");
    return web::redirect(order_page(order_id));
  } catch (const std::exception& error) {
    // The bare throw passes on the same exception object, so the outer handling still sees its
    // real type.
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    web::flash(std::string("Rückerstattung konnte nicht abgefragt werden: ") + error.what(), "error");
    return web::redirect(order_page(order_id));
  }
  // An empty result without an exception means the lookup ran but found no refund, so the user is
  // pointed to the entry by hand.
  if (!reference)
    web::flash(
        "Bei Stripe wurde noch keine Rückerstattung zu dieser Zahlung gefunden (oder es liegt keine "
        "Stripe-Zahlung vor) - Referenz notfalls manuell eintragen.",
        "error");
  else
    web::flash("Rückerstattungsreferenz " + *reference + " wurde von Stripe übernommen.", "success");
  return web::redirect(order_page(order_id));
}

// Runs the refund for a known order. stripe_refund_order returns the flash category together with
// the text, so success and failure share one path and both end on the order page.
web::Response stripe_refund_submit(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  if (!view_order(db, order_id)) return to_list();
  const auto [category, message] = stripe_refund_order(db, order_id);
  web::flash(message, category);
  return web::redirect(order_page(order_id));
}

}  // namespace app::routes::order_pages

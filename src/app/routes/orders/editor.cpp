// The order form: the new-order page and the edit page of an order.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/costing/quick_calc.h"
#include "app/db/connection.h"
#include "app/offers/numbers.h"
#include "app/order_editor/form.h"
#include "app/order_editor/pages.h"
#include "app/order_pages/editor.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/routes/orders/views.h"
#include "app/workflow/order_actions.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::order_editor;

namespace {

// The order list's address: new_order uses it as the default way back, edit_order as the target
// when the order does not exist.
std::string order_list_url() {
  return nav::url_or("orders.index", {}, "/auftraege/");
}

// The files chosen in a refused post, by their input's name; a message
// says plainly that they were not stored and must be chosen again.
app::order_pages::ChosenFiles chosen_files(const web::Request& request) {
  // A browser also sends an entry with an empty filename for a file input left blank, so those are
  // skipped. Several files of one input gather under its name: two files in one field give one key
  // with two names, while `names` collects all of them for the message.
  app::order_pages::ChosenFiles chosen;
  std::vector<std::string> names;
  for (const auto& [field, file] : request.files) {
    if (file.filename().empty()) continue;
    chosen[field].push_back(file.filename());
    names.push_back(file.filename());
  }
  if (!names.empty())
    web::flash("Die gewählten Dateien wurden nicht gespeichert (" + support::text::join(names, ", ") +
                   ") – bitte vor dem nächsten Speichern erneut auswählen.",
               "info");
  return chosen;
}

}  // namespace

// Shows the empty form on GET and creates the order on POST. A refused post is rendered again from
// the posted data, not redirected, so that the user's entries are not lost.
web::Response new_order(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string back_url = nav::resolve_back(order_list_url());

  if (request.method != "POST") {
    namespace calc = app::costing::quick_calc;
    // The calculator's items are taken only when the link says so. pop removes them from the
    // session, so loading the page again does not fill them in a second time.
    std::optional<nlohmann::json> handed;
    if (request.args.get("aus") == std::optional<std::string>("preisrechner"))
      handed = calc::order_items(web::session().pop(std::string(calc::SESSION_KEY)));
    std::optional<std::int64_t> preselect;
    // A customer_id that is not a number leaves `preselect` empty, and the form opens without a
    // chosen customer.
    if (const auto posted = request.args.get("customer_id")) preselect = support::parse_int(*posted);
    return render_page("orders/form.html", app::order_pages::new_order_context(db, back_url, handed, preselect));
  }

  // The form is read before the parts, because read_order_items needs the finished `data`.
  const OrderForm data = read_form(request.form, db);
  std::vector<OrderPart> items = read_order_items(request.form, data, db);
  const auto created = create_order(db, data, items, request.files);
  // A refusal can carry several messages; each is shown on its own. chosen_files adds one more,
  // and as an argument it runs before render_page, so its message is queued before the form is
  // rendered.
  if (!created) {
    for (const std::string& message : created.errors()) web::flash(message, "error");
    return render_page("orders/form.html",
                       app::order_pages::refused_new_order_context(db, back_url, data, items, chosen_files(request)));
  }
  // With two uploads the text becomes "Auftrag wurde angelegt. 2 Datei(en) hochgeladen."; with
  // none the second sentence is left out.
  std::string message = "Auftrag wurde angelegt.";
  if (created.value().uploaded != 0)
    message += " " + support::int_str(created.value().uploaded) + " Datei(en) hochgeladen.";
  web::flash(message, "success");
  // The way back is handed on to the new order's page, so the user can still return to where the
  // form was opened.
  return web::redirect(web::url_for("orders.show", {{"order_id", created.value().order_id}, {"back", back_url}}));
}

// Shows and saves the edit form of an order that is not locked. The lock check runs for GET and
// POST alike, so a form opened before the order was closed cannot be saved afterwards.
web::Response edit_order(web::Request& request) {
  sql::Connection& db = db::get_db();
  // An id that is not a number becomes 0 and is then looked up like any other.
  const std::int64_t order_id = support::parse_int(request.view_arg("order_id")).value_or(0);
  const orders::OrderAndCustomer found = orders::get_order_and_customer(db, order_id);
  if (!found.order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(order_list_url());
  }
  // This must come before the lock check, since applying the expiry can change the order. From
  // here on the returned row counts, not the one loaded above.
  const sql::Row stored = offers::check_and_apply_offer_expiry(db, *found.order);
  // A status that is not text becomes an empty string, so as_text() is never called on NULL.
  const std::string stored_status = stored["status"].is_text() ? stored["status"].as_text() : std::string();
  const std::string order_url = web::url_for("orders.show", {{"order_id", order_id}});
  if (orders::contains(orders::LOCKED_STATUSES, stored_status)) {
    web::flash("Auftrag befindet sich in einem abgeschlossenen Zustand und kann nicht mehr bearbeitet werden.",
               "error");
    return web::redirect(order_url);
  }
  // Built once from the stored row and shared by the GET form, the saving and the refused form, so
  // all three start from the same state of the order.
  const EditPage page(db, stored, found.customer);
  const std::string back_url = nav::resolve_back(order_url);

  if (request.method != "POST")
    return render_page("orders/form.html", app::order_pages::edit_order_context(db, page, back_url));

  const OrderForm data = read_form(request.form, db);
  std::vector<OrderPart> items = read_order_items(request.form, data, db);
  // Whether the status may move is worked out from the stored order and the posted status, and
  // passed in as a flag. The override is cleared only when the form posts exactly "1"; a missing
  // field keeps it false.
  const auto saved = save_order_edit(db, page, data, items,
                                     request.form.get("delivery_override_clear") == std::optional<std::string>("1"),
                                     workflow::may_step_status(db, page.stored, data.status), request.files);
  if (!saved) {
    for (const std::string& message : saved.errors()) web::flash(message, "error");
    return render_page("orders/form.html",
                       app::order_pages::refused_edit_context(db, page, back_url, data, items, chosen_files(request)));
  }
  std::string message = "Auftrag wurde aktualisiert.";
  if (saved.value().uploaded > 0) message += " " + support::int_str(saved.value().uploaded) + " Datei(en) hochgeladen.";
  web::flash(message, "success");
  // Unlike new_order, this returns to the page the user came from; the order's page is only the
  // default.
  return web::redirect(back_url);
}

}  // namespace app::routes::order_pages

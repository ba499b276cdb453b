// Blueprint `orders` under /auftraege: every page and action of an order, in
// one route table. The endpoint names are an interface of their own: links
// are built from them, and the own-order guard and the document-mode guard
// refuse requests by them. The views live in routes/orders/, one file per
// area of the order page.
#include <string>

#include "app/routes/form_tokens.h"
#include "app/routes/blueprints.h"
#include "app/routes/orders/views.h"
#include "app/routes/route_table.h"

namespace app::routes::orders {

namespace {

// In registration order. Matching goes by rule weight, not by this order.
const std::vector<Route>& route_table() {
  namespace v = order_pages;
  // Built on the first call and kept until the program ends, so the wrappers made by once_view
  // exist once per route. Where a page and its submission share an address, two rows give them
  // separate endpoints: stornieren is cancel_form for GET and cancel_submit for POST. The row for
  // neu serves both methods under one endpoint. Some addresses fit several rules, because a path
  // part may hold slashes: /7/dateien/a.stl/loeschen also fits the download rule with the file
  // name a.stl/loeschen. There the method separates them, GET for the download and POST for the
  // removal, so keep the methods apart when adding a row.
  static const std::vector<Route> table = {
      {"/<int:order_id>/angebot/bestaetigt", POST, "accept_offer", v::accept_offer},
      {"/<int:order_id>/zahlungsart", POST, "set_payment_choice", v::set_payment_choice},
      {"/<int:order_id>/angebot/vermerken", POST, "note_external_offer", v::note_external_offer},
      {"/<int:order_id>/zahlung-erfassen", GET_POST, "external_invoice", v::external_invoice},
      {"/<int:order_id>/angebot/verschickt", POST, "mark_offer_sent", v::mark_offer_sent},
      {"/<int:order_id>/angebot/vorschau", GET, "offer_preview", v::offer_preview},
      {"/<int:order_id>/angebot/erstellen", POST, "create_offer", v::create_offer},
      {"/<int:order_id>/angebot/pdf", GET, "offer_pdf", v::offer_pdf},
      {"/", GET, "index", v::index},
      {"/neu", GET_POST, "new", form_tokens::once_view(v::new_order)},
      {"/<int:order_id>", GET, "show", v::show},
      {"/<int:order_id>/bearbeiten", GET_POST, "edit", v::edit_order},
      {"/druckdaten-lesen", POST, "read_print_data", v::read_print_data_upload},
      {"/<int:order_id>/dateien/hochladen", POST, "upload_file", v::upload_file},
      {"/<int:order_id>/dateien/<path:filename>", GET, "download_file", v::download_file},
      {"/<int:order_id>/dateien/<path:filename>/loeschen", POST, "delete_file", v::delete_file},
      {"/<int:order_id>/teile/<int:item_id>/dateien/hochladen", POST, "upload_item_file", v::upload_item_file},
      {"/<int:order_id>/teile/<int:item_id>/dateien/<path:filename>", GET, "download_item_file", v::download_item_file},
      {"/<int:order_id>/teile/<int:item_id>/dateien/<path:filename>/loeschen", POST, "delete_item_file",
       v::delete_item_file},
      {"/<int:order_id>/teile/<int:item_id>/gedruckt", POST, "toggle_item_printed", v::toggle_item_printed},
      {"/<int:order_id>/lieferung/hochladen", POST, "upload_digital_file", v::upload_digital_file},
      {"/<int:order_id>/lieferung/<path:filename>", GET, "download_digital_file", v::download_digital_file},
      {"/<int:order_id>/lieferung/<path:filename>/loeschen", POST, "delete_digital_file", v::delete_digital_file},
      {"/<int:order_id>/zustimmung", POST, "record_digital_consent", v::record_digital_consent},
      {"/<int:order_id>/liefern", POST, "deliver_digital", v::deliver_digital},
      {"/<int:order_id>/als-geliefert", POST, "mark_digital_delivered", v::mark_digital_delivered},
      // A POST: it creates a folder and opens a window on the server PC, so
      // a link on another site must not trigger it.
      {"/<int:order_id>/ordner-oeffnen", POST, "open_folder", v::open_folder},
      {"/<int:order_id>/status", POST, "update_status", v::update_status},
      {"/status/rueckgaengig", POST, "undo_status", v::undo_status},
      {"/<int:order_id>/lieferfrist", POST, "update_delivery", v::update_delivery},
      {"/<int:order_id>/sendungsnummer", POST, "save_tracking", v::save_tracking},
      {"/<int:order_id>/sendungsverfolgung", POST, "send_tracking_email", v::send_tracking_email},
      {"/<int:order_id>/abholbereit", POST, "send_pickup_email", v::send_pickup_email},
      {"/<int:order_id>/versenden", POST, "ship", v::ship},
      {"/<int:order_id>/abbrechen", POST, "cancel_start", form_tokens::once_view(v::cancel_start)},
      {"/<int:order_id>/stornieren", GET, "cancel_form", v::cancel_form},
      {"/<int:order_id>/stornieren", POST, "cancel_submit", form_tokens::once_view(v::cancel_submit)},
      {"/<int:order_id>/rueckerstattungsreferenz", POST, "update_refund_reference", v::update_refund_reference},
      {"/<int:order_id>/rueckerstattung-abrufen", POST, "fetch_refund_reference", v::fetch_refund_reference},
      {"/<int:order_id>/stripe-erstatten", POST, "stripe_refund_submit",
       form_tokens::once_view(v::stripe_refund_submit)},
      {"/<int:order_id>/zahlung-nach-fristablauf/annehmen", POST, "late_payment_accept",
       form_tokens::once_view(v::late_payment_accept)},
      {"/<int:order_id>/zahlung-nach-fristablauf/erstatten", POST, "late_payment_refund",
       form_tokens::once_view(v::late_payment_refund)},
      {"/<int:order_id>/widerrufen", GET, "withdrawal_form", v::withdrawal_form},
      {"/<int:order_id>/widerrufen", POST, "withdrawal_submit", form_tokens::once_view(v::withdrawal_submit)},
      {"/<int:order_id>/widerruf/abschliessen", GET, "withdrawal_finalize_form", v::withdrawal_finalize_form},
      {"/<int:order_id>/widerruf/abschliessen", POST, "withdrawal_finalize_submit",
       form_tokens::once_view(v::withdrawal_finalize_submit)},
      {"/<int:order_id>/loeschen", POST, "delete", v::delete_order},
  };
  // The reference stays valid because the table is static. A local table would be gone before
  // add_routes reads it.
  return table;
}

}  // namespace

// Hands out the same blueprint on every call. The routes are added during the first call only,
// since the initializer of a static runs once, also when several threads arrive together.
web::Blueprint& bp() {
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    // The name is the first half of each endpoint: the row cancel_form is linked as
    // orders.cancel_form in abort.cpp. The prefix goes before each path, so the row for abbrechen
    // answers /auftraege/7/abbrechen for order 7. The fallback address /auftraege/ in common.h and
    // abort.cpp is written out by hand and has to follow a change of this prefix.
    static web::Blueprint b("orders", "/auftraege");
    // Runs before the reference leaves the lambda, so no caller gets the blueprint without its
    // routes.
    add_routes(b, route_table());
    // The written return type matters: without it the lambda would return by value, and callers
    // would not get the object that the routes were added to.
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::orders

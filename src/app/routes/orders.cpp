// Blueprint `orders` under /auftraege: every page and action of an order, in
// one route table. The endpoint names are an interface of their own: links
// are built from them, and the own-order guard and the document-mode guard
// refuse requests by them.
#include <string>

#include "app/form_tokens.h"
#include "app/offers/answers.h"
#include "app/offers/outside.h"
#include "app/order_editor/pages.h"
#include "app/orders/digital_panel.h"
#include "app/orders/files.h"
#include "app/orders/list.h"
#include "app/orders/page.h"
#include "app/routes/blueprints.h"
#include "app/routes/orders/views.h"
#include "app/routes/route_table.h"
#include "app/workflow/cancellation.h"
#include "app/workflow/withdrawal.h"

namespace app::routes::orders {

namespace {

// In registration order. Matching goes by rule weight, not by this order.
const std::vector<Route>& route_table() {
  namespace o = app::orders;
  namespace v = order_pages;
  static const std::vector<Route> table = {
      {"/<int:order_id>/angebot/bestaetigt", POST, "accept_offer", app::offers::accept_offer},
      {"/<int:order_id>/zahlungsart", POST, "set_payment_choice", app::offers::set_payment_choice},
      {"/<int:order_id>/angebot/vermerken", POST, "note_external_offer", app::offers::note_external_offer},
      {"/<int:order_id>/zahlung-erfassen", GET_POST, "external_invoice", app::offers::external_invoice},
      {"/<int:order_id>/angebot/verschickt", POST, "mark_offer_sent", app::offers::mark_offer_sent},
      {"/<int:order_id>/angebot/vorschau", GET, "offer_preview", app::offers::offer_preview},
      {"/<int:order_id>/angebot/erstellen", POST, "create_offer", app::offers::create_offer},
      {"/<int:order_id>/angebot/pdf", GET, "offer_pdf", app::offers::offer_pdf},
      {"/", GET, "index", o::index},
      {"/neu", GET_POST, "new", form_tokens::once_view(app::order_editor::new_order)},
      {"/<int:order_id>", GET, "show", o::show},
      {"/<int:order_id>/bearbeiten", GET_POST, "edit", app::order_editor::edit_order},
      {"/druckdaten-lesen", POST, "read_print_data", app::order_editor::read_print_data_upload},
      {"/<int:order_id>/dateien/hochladen", POST, "upload_file", o::upload_file},
      {"/<int:order_id>/dateien/<path:filename>", GET, "download_file", o::download_file},
      {"/<int:order_id>/dateien/<path:filename>/loeschen", POST, "delete_file", o::delete_file},
      {"/<int:order_id>/teile/<int:item_id>/dateien/hochladen", POST, "upload_item_file", o::upload_item_file},
      {"/<int:order_id>/teile/<int:item_id>/dateien/<path:filename>", GET, "download_item_file", o::download_item_file},
      {"/<int:order_id>/teile/<int:item_id>/dateien/<path:filename>/loeschen", POST, "delete_item_file",
       o::delete_item_file},
      {"/<int:order_id>/teile/<int:item_id>/gedruckt", POST, "toggle_item_printed", o::toggle_item_printed},
      {"/<int:order_id>/lieferung/hochladen", POST, "upload_digital_file", o::upload_digital_file},
      {"/<int:order_id>/lieferung/<path:filename>", GET, "download_digital_file", o::download_digital_file},
      {"/<int:order_id>/lieferung/<path:filename>/loeschen", POST, "delete_digital_file", o::delete_digital_file},
      {"/<int:order_id>/zustimmung", POST, "record_digital_consent", o::record_digital_consent},
      {"/<int:order_id>/liefern", POST, "deliver_digital", o::deliver_digital},
      {"/<int:order_id>/als-geliefert", POST, "mark_digital_delivered", o::mark_digital_delivered},
      // A POST: it creates a folder and opens a window on the server PC, so
      // a link on another site must not trigger it.
      {"/<int:order_id>/ordner-oeffnen", POST, "open_folder", o::open_folder},
      {"/<int:order_id>/status", POST, "update_status", v::update_status},
      {"/status/rueckgaengig", POST, "undo_status", v::undo_status},
      {"/<int:order_id>/lieferfrist", POST, "update_delivery", v::update_delivery},
      {"/<int:order_id>/sendungsnummer", POST, "save_tracking", v::save_tracking},
      {"/<int:order_id>/sendungsverfolgung", POST, "send_tracking_email", v::send_tracking_email},
      {"/<int:order_id>/abholbereit", POST, "send_pickup_email", v::send_pickup_email},
      {"/<int:order_id>/versenden", POST, "ship", v::ship},
      {"/<int:order_id>/abbrechen", POST, "cancel_start", form_tokens::once_view(v::cancel_start)},
      {"/<int:order_id>/stornieren", GET, "cancel_form", app::workflow::cancel_form},
      {"/<int:order_id>/stornieren", POST, "cancel_submit", form_tokens::once_view(app::workflow::cancel_submit)},
      {"/<int:order_id>/rueckerstattungsreferenz", POST, "update_refund_reference",
       v::update_refund_reference},
      {"/<int:order_id>/rueckerstattung-abrufen", POST, "fetch_refund_reference",
       v::fetch_refund_reference},
      {"/<int:order_id>/stripe-erstatten", POST, "stripe_refund_submit",
       form_tokens::once_view(v::stripe_refund_submit)},
      {"/<int:order_id>/zahlung-nach-fristablauf/annehmen", POST, "late_payment_accept",
       form_tokens::once_view(v::late_payment_accept)},
      {"/<int:order_id>/zahlung-nach-fristablauf/erstatten", POST, "late_payment_refund",
       form_tokens::once_view(v::late_payment_refund)},
      {"/<int:order_id>/widerrufen", GET, "withdrawal_form", app::workflow::withdrawal_form},
      {"/<int:order_id>/widerrufen", POST, "withdrawal_submit",
       form_tokens::once_view(app::workflow::withdrawal_submit)},
      {"/<int:order_id>/widerruf/abschliessen", GET, "withdrawal_finalize_form",
       app::workflow::withdrawal_finalize_form},
      {"/<int:order_id>/widerruf/abschliessen", POST, "withdrawal_finalize_submit",
       form_tokens::once_view(app::workflow::withdrawal_finalize_submit)},
      {"/<int:order_id>/loeschen", POST, "delete", v::delete_order},
  };
  return table;
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    static web::Blueprint b("orders", "/auftraege");
    add_routes(b, route_table());
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::orders

#pragma once
// The views of the order page's actions, one file per area, listed in the
// route table of the `orders` blueprint (routes/orders.cpp).

#include "web/request.h"
#include "web/response.h"

namespace app::routes::order_pages {

// GET /auftraege/ and GET /auftraege/<order_id>.
web::Response index(web::Request& request);
web::Response show(web::Request& request);

// GET and POST /auftraege/neu and /auftraege/<order_id>/bearbeiten.
web::Response new_order(web::Request& request);
web::Response edit_order(web::Request& request);

// POST /auftraege/druckdaten-lesen: the form-ready print data of an uploaded
// sliced 3MF file as JSON, or {"ok": false, "message": ...} with the reason.
web::Response read_print_data_upload(web::Request& request);

// The offer of the order page: confirmation, payment way, sent mark,
// preview, making it and the stored PDF.
web::Response accept_offer(web::Request& request);
web::Response set_payment_choice(web::Request& request);
web::Response mark_offer_sent(web::Request& request);
web::Response offer_preview(web::Request& request);
web::Response create_offer(web::Request& request);
web::Response offer_pdf(web::Request& request);

// Offers and invoices made outside: the note of the outside offer, and the
// page that notes the outside invoice and captures the payment by hand.
web::Response note_external_offer(web::Request& request);
web::Response external_invoice(web::Request& request);

// The order's and its parts' files, the printed switch of a part and the
// folder opener.
web::Response upload_file(web::Request& request);
web::Response download_file(web::Request& request);
web::Response delete_file(web::Request& request);
web::Response upload_item_file(web::Request& request);
web::Response download_item_file(web::Request& request);
web::Response delete_item_file(web::Request& request);
web::Response toggle_item_printed(web::Request& request);
web::Response open_folder(web::Request& request);

// The delivery panel of a digital order.
web::Response upload_digital_file(web::Request& request);
web::Response download_digital_file(web::Request& request);
web::Response delete_digital_file(web::Request& request);
web::Response record_digital_consent(web::Request& request);
web::Response deliver_digital(web::Request& request);
web::Response mark_digital_delivered(web::Request& request);

// POST /auftraege/<order_id>/status and POST /auftraege/status/rueckgaengig.
web::Response update_status(web::Request& request);
web::Response undo_status(web::Request& request);

// POST /auftraege/<order_id>/lieferfrist and /auftraege/<order_id>/sendungsnummer.
web::Response update_delivery(web::Request& request);
web::Response save_tracking(web::Request& request);

// POST /auftraege/<order_id>/loeschen.
web::Response delete_order(web::Request& request);

// POST /auftraege/<order_id>/zahlung-nach-fristablauf/annehmen and .../erstatten.
web::Response late_payment_accept(web::Request& request);
web::Response late_payment_refund(web::Request& request);

// POST /auftraege/<order_id>/rueckerstattungsreferenz: the hand entry
// (form field `stripe_refund_id`; blank clears the reference).
web::Response update_refund_reference(web::Request& request);
// POST /auftraege/<order_id>/rueckerstattung-abrufen: the lookup on demand.
web::Response fetch_refund_reference(web::Request& request);
// POST /auftraege/<order_id>/stripe-erstatten: the refund through the provider.
web::Response stripe_refund_submit(web::Request& request);

// POST /auftraege/<order_id>/versenden, .../sendungsverfolgung, .../abholbereit.
web::Response ship(web::Request& request);
web::Response send_tracking_email(web::Request& request);
web::Response send_pickup_email(web::Request& request);

// GET and POST /auftraege/<order_id>/stornieren.
web::Response cancel_form(web::Request& request);
web::Response cancel_submit(web::Request& request);

// GET and POST /auftraege/<order_id>/widerrufen.
web::Response withdrawal_form(web::Request& request);
web::Response withdrawal_submit(web::Request& request);
// GET and POST /auftraege/<order_id>/widerruf/abschliessen.
web::Response withdrawal_finalize_form(web::Request& request);
web::Response withdrawal_finalize_submit(web::Request& request);

// POST /auftraege/<order_id>/abbrechen.
web::Response cancel_start(web::Request& request);

}  // namespace app::routes::order_pages

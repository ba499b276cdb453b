#pragma once
// The views of the order page's actions, one file per area, listed in the
// route table of the `orders` blueprint (routes/orders.cpp).

#include "web/request.h"
#include "web/response.h"

namespace app::routes::order_pages {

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

// POST /auftraege/<order_id>/abbrechen.
web::Response cancel_start(web::Request& request);

}  // namespace app::routes::order_pages

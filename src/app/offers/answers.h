#pragma once
// What the order page does with an offer made in the program: record the
// customer's confirmation of an offer paid at pickup (production starts),
// choose the payment way the offer names while it is unsent, mark it sent by
// hand, make the offer, show a preview and hand out the stored offer PDF. Views of the
// blueprint `orders`; the own-order guard and the document-mode guard answer
// before them.

#include "web/request.h"
#include "web/response.h"

namespace app::offers {

// POST /auftraege/<id>/angebot/bestaetigt (form field `back`).
web::Response accept_offer(web::Request& request);
// POST /auftraege/<id>/zahlungsart (form fields `offer_payment_choice`, `back`).
web::Response set_payment_choice(web::Request& request);
// POST /auftraege/<id>/angebot/verschickt (query parameter `back`, handed on
// to the order page).
web::Response mark_offer_sent(web::Request& request);
// GET /auftraege/<id>/angebot/vorschau: the offer as it would go out, inline.
web::Response offer_preview(web::Request& request);
// POST /auftraege/<id>/angebot/erstellen: numbers the offer when it has no
// number yet (not for an ended order), prints and stores it, then sends the
// browser to its download.
web::Response create_offer(web::Request& request);
// GET /auftraege/<id>/angebot/pdf (query parameter `download` "1": as an
// attachment): the stored offer; for an order without offer number the
// preview. Writes nothing.
web::Response offer_pdf(web::Request& request);

}  // namespace app::offers

#pragma once
// Offers and invoices made in an outside program: the order notes the
// outside offer's number (which also counts as the offer going out), and a
// page of its own notes the outside invoice's number and captures the
// customer's payment by hand. Views of the blueprint `orders`; each checks
// the document mode itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/row.h"
#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::offers {

// Outside numbers keep at most this many characters.
inline constexpr std::size_t OUTSIDE_NUMBER_MAX = 60;

// POST /auftraege/<id>/angebot/vermerken (form fields
// `external_offer_number`, `back`).
web::Response note_external_offer(web::Request& request);

// GET and POST /auftraege/<id>/zahlung-erfassen (query parameter `back`;
// form fields `external_invoice_number`, `already_paid`, `paid_date`,
// `payment_method`).
web::Response external_invoice(web::Request& request);

// What a post of the capture page asks for, read and trimmed.
struct OutsideInvoicePost {
  std::string number;       // at most OUTSIDE_NUMBER_MAX characters
  bool box_ticked = false;  // `already_paid` is exactly "on"
  std::string paid_date;    // empty: today
  std::string method;       // empty: "other"
};

// What the post did.
struct OutsideInvoiceOutcome {
  std::vector<std::string> errors;  // nothing stored when there are any
  bool captured = false;
  double amount = 0;
  std::string paid_date;   // as worked out (today for an empty field)
  std::string method;      // as worked out ("other" for an unknown key)
  bool link_kept = false;  // a card payment link stays on the order for the poller
};

// Stores the outside invoice and, while the order has no payment, the
// captured payment. The payment link of a captured order is switched off
// before the write transaction, and its columns are cleared only when the
// provider confirmed the switch-off and knows no paid checkout of it. "No
// payment yet" is checked again inside the write transaction, so two posts
// capture one payment.
OutsideInvoiceOutcome save_outside_invoice(sql::Connection& db, const sql::Row& order, const OutsideInvoicePost& post);

}  // namespace app::offers

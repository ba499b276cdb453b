#pragma once
// Offers and invoices made in an outside program: the order notes the
// outside offer's number (which also counts as the offer going out), and a
// page of its own notes the outside invoice's number and captures the
// customer's payment by hand. The views are the `orders` blueprint's; each
// checks the document mode itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::offers {

// Outside numbers keep at most this many characters.
inline constexpr std::size_t OUTSIDE_NUMBER_MAX = 60;

// An outside number as typed: white space around it dropped, at most
// OUTSIDE_NUMBER_MAX characters kept.
std::string outside_number(std::string_view typed);

// Notes the outside offer's number (`typed`, empty for none), which counts
// as the offer going out; the number noted. Refused while offers are made
// in the program and for an ended order.
support::Outcome<std::string> note_outside_offer(sql::Connection& db, const sql::Row& order, std::string_view typed);

// The context of orders/external_invoice.html; `state` is what the form shows.
jinja::Dict outside_invoice_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                                    const std::string& back_url, const jinja::Value& state);

// What a post of the capture page asks for, read and trimmed.
struct OutsideInvoicePost {
  std::string number;       // at most OUTSIDE_NUMBER_MAX characters
  bool box_ticked = false;  // `already_paid` is exactly "on"
  std::string paid_date;    // empty: today
  std::string method;       // empty: "other"
};

// The post with the values as worked out: today for an empty date, "other"
// for an empty method, and for an unknown one when a payment is captured.
OutsideInvoicePost worked_out(sql::Connection& db, const sql::Row& order, const OutsideInvoicePost& post);

// What the post did.
struct OutsideInvoice {
  bool captured = false;
  double amount = 0;
  bool link_kept = false;  // a card payment link stays on the order for the poller
};

// Stores the outside invoice and, while the order has no payment, the
// captured payment; refused with every reason at once, and then nothing
// is stored. The payment link of a captured order is switched off
// before the write transaction, and its columns are cleared only when the
// provider confirmed the switch-off and knows no paid checkout of it. "No
// payment yet" is checked again inside the write transaction, so two posts
// capture one payment.
support::Outcome<OutsideInvoice> save_outside_invoice(sql::Connection& db, const sql::Row& order,
                                                      const OutsideInvoicePost& post);

}  // namespace app::offers

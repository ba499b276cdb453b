#pragma once
// Cancelling a paid or invoiced order with a fee: the page that offers the
// stages with their fees, and its submission, which stores the cancellation
// whole (order columns, event, correction invoice, refund marks, payment-link
// columns) in one transaction, then writes the correction invoice's PDF and
// mails the customer. The refund is only recorded; no money moves here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/workflow/payment_link.h"
#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// What the cancellation form posts, as typed.
struct CancelForm {
  std::optional<std::string> stage;  // `storno_stufe`; none on every request but a POST
  std::string reason;                // `storno_grund`
  std::string retained;              // `retained_amount`
  std::string goodwill_reason;       // `kulanz_grund`
  std::string note;
};

// The context of the cancellation page (orders/cancel.html) of `order`;
// refused with why for an order that can no longer be cancelled or has
// neither an invoice nor payments to cancel from. With `typed` (a refused
// submission) the form shows what was typed and the stage chosen.
support::Outcome<jinja::Dict> cancel_page_context(sql::Connection& db, const sql::Row& order,
                                                  const std::optional<sql::Row>& customer, const std::string& back_url,
                                                  const CancelForm* typed = nullptr);

// The checks of a posted cancellation against the order as it stands; ok
// when it may go ahead. A refusal of a typed value (a bad amount, a missing
// reason) names its form field. Made before the payment link is switched
// off.
support::Outcome<> check_cancellation(sql::Connection& db, const sql::Row& order, const CancelForm& form);

// A cancellation stored: the correction invoice made, if any, and the
// message with its hint for invoices made outside the program.
struct Cancelled {
  std::optional<std::int64_t> credit_note_id;
  std::string outcome;
  std::string hint;
};

// Stores the cancellation whole in one transaction, after the order has been
// read and checked again under the write lock (refused as check_cancellation
// refuses); none when the order is gone.
std::optional<support::Outcome<Cancelled>> cancel_order(sql::Connection& db, std::int64_t order_id,
                                                        const CancelForm& form, const LinkSwitchOff& link);

// What follows a stored cancellation and cannot undo it: the correction
// invoice's PDF and the customer's confirmation. The message to show;
// refused with it when the PDF or the mail failed.
support::Outcome<std::string> finish_cancellation(sql::Connection& db, std::int64_t order_id,
                                                  const Cancelled& cancelled);

// The path of the stored PDF of the correction invoice `credit_note_id`,
// written first when missing; fails as the invoice PDF service does.
std::filesystem::path _credit_note_pdf(sql::Connection& db, std::int64_t credit_note_id);

}  // namespace app::workflow

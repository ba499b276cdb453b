#pragma once
// Calling off an order: the one entry for every state. An unpaid order is
// aborted at once ("abgebrochen"): an open invoice is set aside by a
// correction invoice, the card payment link switched off, the customer told.
// Standard goods with a concluded contract go to the withdrawal, paid or
// invoiced orders to the cancellation, finished individual and digital
// orders are refused.
//
// The abort is one transaction (BEGIN IMMEDIATE) after its checks, with the
// status checked again inside, so that a repeated post never aborts twice
// nor makes a second correction invoice. The payment link is switched off
// before it; a payment found in the link's last moments sends the order the
// way of a paid order. The correction invoice's PDF and the mail follow the
// commit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/workflow/payment_link.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// The customer mail: the name of its template (core/templating render_mail).
extern const std::string ABORT_BEFORE_PAYMENT_EMAIL_TEMPLATE;

// The abort's transaction: written (with the correction invoice of an open
// invoice, if one was made), or not, when the order is gone, in an end
// state or paid by now; then `order` is the order as it now stands (none
// when gone), for the caller to decide its way again.
struct AbortResult {
  bool aborted = false;
  std::optional<sql::Row> order;
  std::optional<std::int64_t> credit_note_id;
};
AbortResult abort_order(sql::Connection& db, std::int64_t order_id, const LinkSwitchOff& link);

// What follows a committed abort and cannot undo it: the correction
// invoice's PDF and the customer's mail. The messages of what failed.
std::vector<std::string> finish_abort(sql::Connection& db, std::int64_t order_id,
                                      std::optional<std::int64_t> credit_note_id);

}  // namespace app::workflow

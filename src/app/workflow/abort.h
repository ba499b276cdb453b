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

#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// The customer mail: the name of its template (core/templating render_mail).
extern const std::string ABORT_BEFORE_PAYMENT_EMAIL_TEMPLATE;

// Mails the abort to the customer, with the correction invoice's PDF when
// one was made. Skipped without a word while sender address, password or
// the customer's address is missing; a failed sending or PDF is flashed.
void _send_abort_before_payment_notice(sql::Connection& db, std::int64_t order_id,
                                       std::optional<std::int64_t> credit_note_id = std::nullopt);

// POST /auftraege/<order_id>/abbrechen.
web::Response cancel_start(web::Request& request);

}  // namespace app::workflow

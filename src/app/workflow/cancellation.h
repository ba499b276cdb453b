#pragma once
// Cancelling a paid or invoiced order with a fee: the page that offers the
// stages with their fees, and its submission, which stores the cancellation
// whole (order columns, event, correction invoice, refund marks, payment-link
// columns) in one transaction, then writes the correction invoice's PDF and
// mails the customer. The refund is only recorded; no money moves here.

#include <cstdint>
#include <filesystem>

#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// GET /auftraege/<order_id>/stornieren.
web::Response cancel_form(web::Request& request);
// POST /auftraege/<order_id>/stornieren.
web::Response cancel_submit(web::Request& request);

// The path of the stored PDF of the correction invoice `credit_note_id`,
// written first when missing; fails as the invoice PDF service does.
std::filesystem::path _credit_note_pdf(sql::Connection& db, std::int64_t credit_note_id);

}  // namespace app::workflow

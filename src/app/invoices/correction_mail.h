#pragma once
// The mails that send a correction invoice: the cancellation confirmation,
// whose body is the shop's own editable cancellation text filled with the
// order's cancellation figures, and the withdrawal mail in its two
// scenarios. Both are sent with no transaction open; they read, fetch the
// stored PDF, send, and only after the mail service took the mail record
// the sending (invoice_sent_at, event "credit_note_sent") and commit. Every
// foreseen failure throws InvoiceSendError and writes nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::invoices {

// Records that a mail the mail service took carried the correction invoice
// `credit_note_id` (invoice_sent_at, and the event "credit_note_sent" of the
// order `order_id` when it is one) and commits. Every mail that carries a
// correction invoice calls it once sent.
void record_correction_sent(sql::Connection& db, std::int64_t credit_note_id, const sql::Value& order_id);

// The HTML body of the cancellation confirmation of `order` (a row of
// orders). Reads only.
std::string cancellation_mail_html(sql::Connection& db, const sql::Row& order);

// Mails the cancellation confirmation of the order `order_id`, with the PDF
// of `credit_note_id` when one was made. Returns the recipient's address.
// Without correction invoice nothing is written.
std::string send_cancellation_email(sql::Connection& db, std::int64_t order_id,
                                    std::optional<std::int64_t> credit_note_id);

// Mails the withdrawal correction invoice `credit_note_id` in the scenario
// "not_shipped" (confirmed before shipping) or "finalize" (the return is
// completed). Returns the recipient's address.
std::string send_withdrawal_credit_note_email(sql::Connection& db, std::int64_t credit_note_id,
                                              const std::string& scenario);

// Mails the set-aside correction invoice `credit_note_id` of an invoice made
// without an order (set_aside_free_invoice), with its PDF: the invoice is
// set aside, and what was paid for it goes back. Returns the recipient's
// address.
std::string send_set_aside_credit_note_email(sql::Connection& db, std::int64_t credit_note_id);

}  // namespace app::invoices

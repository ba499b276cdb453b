#pragma once
// Sending an invoice to its customer: the checks that the mail can go out,
// the body from the invoice mail template, the stored invoice PDF and the
// shop's legal documents as attachments, and the record of the sending.
// Every failure the user can mend comes back as InvoiceSendError with a
// finished German message, and then nothing is recorded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jinja/value.h"
#include "sql/row.h"
#include "support/json.h"

namespace sql {
class Connection;
}

namespace app::invoices {

inline constexpr const char* NO_RECIPIENT_MESSAGE =
    "Keine E-Mail-Adresse für diesen Kunden hinterlegt - bitte zuerst im Kundenstamm ergänzen.";
inline constexpr const char* MAIL_NOT_SET_UP_MESSAGE =
    "E-Mail-Versand ist noch nicht eingerichtet - bitte zuerst unter Einstellungen -> Firma & E-Mail "
    "Absenderadresse und Passwort hinterlegen.";

// Mails the invoice `invoice_id` and returns the recipient's address; on
// success sets invoice_sent_at, logs "invoice_sent" for its order and
// commits. Throws InvoiceSendError (nothing written) for a customer without
// address, mail not set up, a missing legal document or a failed delivery;
// other errors (printing, database) pass unchanged.
std::string send_invoice_email(sql::Connection& db, std::int64_t invoice_id);

namespace detail {
// The payment request of the mail: only `open_until` (none) for a paid
// invoice, one without due date or a correction invoice; else open_until
// (DD.MM.YYYY), payment_sentence, pay_where and payment_html.
jinja::Dict _open_invoice_mail_context(sql::Connection& db, const sql::Row& invoice,
                                       const std::optional<sql::Row>& order);

// "versandt wird" or "abholbereit ist" while the order is being made; none
// without order, for a digital order or one past making.
std::optional<std::string> _invoice_mail_follow_up(const std::optional<sql::Row>& order);
}  // namespace detail

// {"invoice_id": id, "invoice_number": its number or null}.
support::json::Value _credit_note_meta(sql::Connection& db, std::int64_t credit_note_id);

// The mails that send correction invoices from the sending route. A member
// left empty takes the program's own (correction_mail.h); tests put their
// own in place. Each returns the recipient's address or throws
// InvoiceSendError.
struct CorrectionMailSenders {
  // (db, correction invoice id, scenario "not_shipped" or "finalize")
  std::function<std::string(sql::Connection&, std::int64_t, const std::string&)> withdrawal;
  // (db, order id, correction invoice id)
  std::function<std::string(sql::Connection&, std::int64_t, std::int64_t)> cancellation;
};
void set_correction_mail_senders(CorrectionMailSenders senders);

inline constexpr const char* CREDIT_ORDER_MISSING_MESSAGE = "Der zugehörige Auftrag wurde nicht gefunden.";

// Mails the invoice or correction invoice `invoice` (a row of invoices):
// a correction invoice by the mail its order's type calls for (one without
// order: send_set_aside_credit_note_email), any other
// invoice by send_invoice_email. Returns the recipient's address; throws
// InvoiceSendError.
std::string send_any_invoice(sql::Connection& db, const sql::Row& invoice);

}  // namespace app::invoices

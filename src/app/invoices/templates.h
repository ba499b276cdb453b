#pragma once
// The invoice module's own customer texts: the invoice mail, the two mails
// that send the correction invoice of a withdrawal, and the page footer of
// every printed invoice and correction invoice. They are templates of the
// page template engine (values HTML-escaped, the signature arrives as safe
// HTML), rendered by the senders and the PDF printing. The mails are named
// by their template under the templates folder (core/templating render_mail);
// the footer is the template's text.

#include <map>
#include <string>

namespace app::invoices {

// Values: customer_name, invoice_number, open_until (none when nothing is
// to be paid), payment_sentence, pay_where, payment_html, follow_up,
// signature, sie, wir, w.
extern const std::string INVOICE_EMAIL_TEMPLATE;

// By scenario: "not_shipped" (goods not yet sent) and "finalize" (the goods
// came back). Values: customer_name, order_label, erstattung_betrag, unpaid,
// signature, sie, wir, w.
extern const std::map<std::string, std::string, std::less<>> WITHDRAWAL_CREDIT_NOTE_EMAIL_TEMPLATES;

// The mail of the set-aside correction invoice of an invoice made without an
// order. Values: customer_name, invoice_number, credit_note_number, refunded
// (the amount paid back in German notation, none when nothing was paid),
// signature, sie, wir, w.
extern const std::string SET_ASIDE_CREDIT_NOTE_EMAIL_TEMPLATE;

// The page footer: owner, email, tax_number and the legal links (terms_url,
// withdrawal_url, privacy_url, separate); the browser fills the spans of the
// classes pageNumber and totalPages.
extern const std::string INVOICE_FOOTER_TEMPLATE;

}  // namespace app::invoices

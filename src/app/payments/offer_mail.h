#pragma once
// The offer mail: the customer's offer as an HTML mail with the offer PDF
// and, for standard and digital goods, the shop's legal PDFs. An order to be
// paid through a card payment link gets its link first, so that the PDF
// and the mail point to it. The text comes from one of three templates by
// order type, rendered from the string.

#include <optional>
#include <string>
#include <vector>

#include "app/payments/order_links.h"
#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::payments {

extern const char* const OFFER_EMAIL_TEMPLATE_INDIVIDUAL;
extern const char* const OFFER_EMAIL_TEMPLATE_STANDARD;
extern const char* const OFFER_EMAIL_TEMPLATE_DIGITAL;

// The template of the order's type ("standard", "digital", any other: individual).
const char* offer_mail_template(const std::string& order_type);

// Everything the templates are rendered with: `sie`, `wir`, `w` and the
// values worked out from the order's payment choice (customer_name,
// offer_number, payment_link, pay_where, pickup, pickup_text, cash_only,
// has_cash, pickup_how, pickup_word, payment_html, consent_text, signature).
// `order` must carry its offer number. Reads only.
jinja::Dict offer_mail_values(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer);

struct OfferMail {
  std::string subject;
  std::string html;
};
// The subject ("Dein Angebot <nr> von <Firma>") and the rendered body.
// Needs an application context (the template engine).
OfferMail render_offer_mail(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer);

inline constexpr const char* OFFER_ORDER_MISSING_MESSAGE = "Auftrag wurde nicht gefunden.";

// How a sending of the offer ended that was not refused: sent to
// `recipient`, or the order is gone (go to the order list). `warnings` are
// shown first, as errors: the card payment link that could not be made.
struct OfferSent {
  enum Kind { Sent, OrderMissing } kind = Sent;
  std::vector<std::string> warnings;
  std::string recipient;
};
// The whole sending of the offer of order `order_id`. A refusal's messages
// (the warnings first) are shown as errors.
support::Outcome<OfferSent> send_offer(sql::Connection& db, std::int64_t order_id);

}  // namespace app::payments

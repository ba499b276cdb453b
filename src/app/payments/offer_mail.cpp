/*
 * Turns an order into a sent offer. send_offer runs a fixed sequence: refusals that need no
 * writing, then a card payment link if one is due, the legal PDFs, the stored offer PDF, the mail,
 * and last the record that it went out. The order is read again after the steps that may change
 * its row, so later steps work on current values. render_offer_mail builds subject and body from
 * offer_mail_values, which derives the payment wording from the same choice that decides whether a
 * link is made.
 */
#include "app/payments/offer_mail.h"

#include <algorithm>

#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/db/digital_texts.h"
#include "app/db/rows.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/offers/document.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/payment_info.h"
#include "app/db/settings.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "jinja/environment.h"
#include "sql/connection.h"
#include "web/app.h"

namespace app::payments {

namespace sc = app::stripe_client;

// The templates of the mail bodies. Each text begins with a line break;
// paragraphs end with "<br><br>" and the signature closes the text.
const char* const OFFER_EMAIL_TEMPLATE_INDIVIDUAL = "mails/offer_individual.html";
const char* const OFFER_EMAIL_TEMPLATE_STANDARD = "mails/offer_standard.html";
const char* const OFFER_EMAIL_TEMPLATE_DIGITAL = "mails/offer_digital.html";

namespace {

using db::text_of;

bool is_locked(const sql::Row& order) {
  return orders::contains(orders::LOCKED_STATUSES, text_of(order, "status"));
}

// The payment methods the mail names: none when a payment link is shown,
// else those of the order's choice (the card link's choice counting as all).
std::vector<std::string> mail_methods(sql::Connection& db, const sql::Row& order, const std::string& choice,
                                      bool has_link) {
  // With a link the list stays empty, and so do the pickup values worked out from it. A card
  // choice without a stored link, for example after the link could not be made, falls back to
  // every method, so the customer still learns how to pay.
  if (has_link) return {};
  const payment_info::OrderFacts facts = payment_info::OrderFacts::of(order);
  return payment_info::methods_for(db, choice == payment_info::STRIPE ? payment_info::ALL : choice, &facts);
}

// Asked both when send_offer decides on making a link and when offer_mail_values decides on
// showing it; the two must agree, or a link would be made that the mail leaves out.
std::string payment_choice(sql::Connection& db, const sql::Row& order) {
  return payment_info::order_choice(db, payment_info::OrderFacts::of(order), sc::links_enabled(db));
}

}  // namespace

const char* offer_mail_template(const std::string& order_type) {
  if (order_type == "standard") return OFFER_EMAIL_TEMPLATE_STANDARD;
  if (order_type == "digital") return OFFER_EMAIL_TEMPLATE_DIGITAL;
  return OFFER_EMAIL_TEMPLATE_INDIVIDUAL;
}

// Starts from the shared mail context and adds the offer's own values on top, so a key set here
// wins over one of the same name from mail_context.
jinja::Dict offer_mail_values(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  jinja::Dict values = app::mail::style::mail_context(db);
  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  const std::map<std::string, std::string> w = app::mail::style::words(style.sie, style.wir);

  const std::string choice = payment_choice(db, order);
  const std::string link_url = text_of(order, "stripe_payment_link_url");
  // Both halves are needed: an order may still hold the address of an earlier link while its
  // choice is now another method, and then the methods are named instead.
  const bool has_link = choice == payment_info::STRIPE && !link_url.empty();
  const std::vector<std::string> methods = mail_methods(db, order, choice, has_link);
  // The subset of `methods` paid at pickup; its size against that of `methods` decides the wording
  // further down.
  std::vector<std::string> pickup_methods;
  for (const std::string& key : methods)
    if (payment_info::is_pickup(db, key)) pickup_methods.push_back(key);

  const std::string offer_number = text_of(order, "offer_number");
  values.set("customer_name", customer ? template_value((*customer)["name"]) : jinja::Value::none());
  values.set("offer_number", offer_number);
  values.set("payment_link", has_link ? jinja::Value(link_url) : jinja::Value::none());
  values.set("pay_where", payment_info::pdf_reference(db, methods));
  values.set("pickup", text_of(order, "shipping_method").empty());
  // Begins with a lower-case verb because it continues a sentence. The verbs follow `wir` (sender)
  // and `sie` (customer) separately: with both false it reads "mache ich ... fertig und melde
  // mich, sobald ... kannst".
  values.set("pickup_text", std::string(style.wir ? "machen wir " : "mache ich ") + w.at("deine") +
                                " Bestellung fertig und " + (style.wir ? "melden uns" : "melde mich") + ", sobald " +
                                w.at("du") + " sie abholen " + (style.sie ? "können" : "kannst"));
  // The test for empty matters: with a link there are no methods, and 0 == 0 would otherwise count
  // as pickup payment only.
  values.set("cash_only", !methods.empty() && pickup_methods.size() == methods.size());
  values.set("has_cash", !pickup_methods.empty());
  // One pickup method "cash" gives "bar" and "Barzahlung"; one other gives "per" and its label
  // with "Zahlung"; none or several give "vor Ort" with "Zahlung".
  const bool cash_alone = pickup_methods.size() == 1 && pickup_methods[0] == "cash";
  std::string pickup_how = "vor Ort";
  if (cash_alone)
    pickup_how = "bar";
  else if (pickup_methods.size() == 1)
    pickup_how = "per " + payment_info::label(db, pickup_methods[0]);
  values.set("pickup_how", pickup_how);
  values.set("pickup_word", cash_alone ? "Barzahlung" : "Zahlung");
  // The offer number goes in as the payment reference, for example "Angebot 17" for number 17,
  // which is why the order must have its number by now.
  values.set("payment_html", payment_info::blocks_html(payment_info::blocks(db, methods, "Angebot " + offer_number,
                                                                            order_editor::order_amount(db, order))));
  values.set("consent_text", text_of(order, "order_type") == "digital"
                                 ? jinja::Value(app::db::digital_texts::get_consent_text(db))
                                 : jinja::Value::none());
  // Already HTML, so it is marked as such to keep the template engine from escaping its tags.
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  return values;
}

OfferMail render_offer_mail(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  const jinja::Dict values = offer_mail_values(db, order, customer);
  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  // A missing and an empty setting are treated alike: the application's name takes the company's
  // place in the subject.
  std::string company = db::get_setting(db, "company_name").value_or("");
  if (company.empty()) company = version::APP_NAME;
  OfferMail mail;
  mail.subject = app::mail::style::words(style.sie, style.wir).at("Dein") + " Angebot " +
                 text_of(order, "offer_number") + " von " + company;
  mail.html = render_mail(offer_mail_template(text_of(order, "order_type")), values);
  return mail;
}

support::Outcome<OfferSent> send_offer(sql::Connection& db, std::int64_t order_id) {
  OfferSent outcome;
  // Puts the message after the warnings gathered so far, so a failed link is still reported when a
  // later step refuses. `outcome` itself stays unchanged.
  auto refuse = [&](std::string message) {
    std::vector<std::string> messages = outcome.warnings;
    messages.push_back(std::move(message));
    return support::Outcome<OfferSent>::refused(std::move(messages));
  };
  // Not a refusal: the caller gets an ok outcome and must look at `kind` before using `recipient`.
  auto order_missing = [&] {
    outcome.kind = OfferSent::OrderMissing;
    return support::Outcome<OfferSent>::ok(outcome);
  };
  auto read = [&] { return orders::get_order_and_customer(db, order_id); };

  // `order` and `customer` are references into `found`. Each later `found = read()` therefore
  // renews what they show, and anything kept from the old rows must be a copy, as `email` is.
  orders::OrderAndCustomer found = read();
  std::optional<sql::Row>& order = found.order;
  std::optional<sql::Row>& customer = found.customer;
  if (!order) return order_missing();
  if (is_locked(*order)) return refuse("Auftrag ist abgelaufen - Angebot kann nicht erneut gesendet werden.");
  // Before any link is made and any number drawn.
  if (const auto priced = offers::check_offer_priced(db, *order); !priced) return refuse(priced.error());
  const std::string email = customer ? text_of(*customer, "email") : "";
  if (email.empty())
    return refuse("Keine E-Mail-Adresse für diesen Kunden hinterlegt - bitte zuerst im Kundenstamm ergänzen.");
  // Checked ahead of the link and the PDF, so a shop without mail access leaves neither behind.
  const std::optional<app::mail::client::MailSender> sender = app::mail::client::mail_sender(db);
  if (!sender)
    return refuse(
        "E-Mail-Versand ist noch nicht eingerichtet - bitte zuerst unter Einstellungen -> Firma & E-Mail "
        "Absenderadresse und Passwort hinterlegen.");

  // A card payment link on the way, so that the PDF and the mail show it.
  if (payment_choice(db, *order) == payment_info::STRIPE && sc::links_enabled(db) &&
      text_of(*order, "stripe_payment_link_id").empty() && order_editor::order_amount(db, *order) > 0) {
    // A provider error or a missing key only adds a warning, and the offer goes out without a
    // link. Link and event are written in one transaction, the event only if the link was stored.
    // A refusal further down leaves the stored link in place; the next attempt finds its id and
    // makes no second one.
    try {
      const auto [link_id, link_url] = make_order_link(db, *order, customer);
      bool stored = false;
      db.transaction([&, id = link_id, url = link_url] {
        stored = orders::records::set_payment_link_if_none(db, order_id, id, url);
        if (stored) workflow::log_status_event(db, order_id, "payment_pending");
      });
      // Another request gave the order its link meanwhile; this one is not needed.
      if (!stored) sc::deactivate_payment_link(db, link_id);
    } catch (const sc::ProviderError& e) {
      outcome.warnings.push_back("Zahlungslink konnte nicht miterstellt werden: " + e.display_text());
    } catch (const sc::NotConfiguredError& e) {
      outcome.warnings.push_back(std::string("Zahlungslink konnte nicht miterstellt werden: ") + e.what());
    }
  }
  // Brings in the link just stored, or the one another request stored first; the PDF and the mail
  // are both built from this row.
  found = read();
  if (!order) return order_missing();

  // The digital mail says that the terms and the withdrawal instructions
  // are attached: it gets both, as an invoice does.
  const std::string order_type = text_of(*order, "order_type");
  const settings::LegalAttachments legal =
      settings::resolve_legal_attachments(db, order_type, order_type == "digital" ? "invoice" : "offer");
  // Stands before store_offer, so a missing legal text stops the sending before an offer is
  // stored.
  if (legal.missing_label)
    return refuse("Angebot konnte nicht gesendet werden: " + *legal.missing_label +
                  " ist im Reiter „Einstellungen > Rechtliches“ nicht hinterlegt.");

  // An offer that went out and has changed since goes out under a new number.
  std::optional<offers::StoredOffer> stored;
  // Failure comes in two forms, a refused outcome with its own messages and an exception; both end
  // here, before any mail is sent. `stored` is declared outside the block because its path, number
  // and fingerprint are used to the end.
  try {
    auto written = offers::store_offer(db, *order, customer);
    if (!written) return refuse(written.error());
    stored = std::move(written.value());
  } catch (const std::exception& e) {
    return refuse(std::string("PDF konnte nicht erstellt werden: ") + e.what());
  }
  const std::filesystem::path& pdf = stored->path;
  // Storing may have given the order a new number, and the subject, the body and the payment
  // reference must name the one on the PDF.
  found = read();
  if (!order) return order_missing();

  const OfferMail mail = render_offer_mail(db, *order, customer);
  std::vector<std::filesystem::path> attachments{pdf};
  attachments.insert(attachments.end(), legal.paths.begin(), legal.paths.end());
  // A failed sending returns before the transaction below, so the order is not marked as sent and
  // the user can try again.
  try {
    app::mail::client::send_mail(sender->email, sender->password, email, mail.subject, mail.html, attachments);
  } catch (const std::exception& e) {
    return refuse(std::string("E-Mail konnte nicht gesendet werden: ") + e.what());
  }
  // Runs only once send_mail has returned without throwing. The mark and the event succeed or fail
  // together, and the event takes number and fingerprint from `stored`, the offer that was
  // attached, not from the order row.
  db.transaction([&] {
    orders::records::mark_offer_sent(db, order_id);
    workflow::log_status_event(db, order_id, "offer_sent", std::nullopt, std::nullopt,
                               offers::sent_metadata(stored->number, stored->fingerprint, false));
  });
  outcome.recipient = email;
  return support::Outcome<OfferSent>::ok(std::move(outcome));
}

}  // namespace app::payments

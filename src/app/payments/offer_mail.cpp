#include "app/payments/offer_mail.h"

#include <algorithm>

#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/digital.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/offers/document.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/payments/details.h"
#include "app/settings/store.h"
#include "app/payments/stripe.h"
#include "app/workflow/event_log.h"
#include "jinja/environment.h"
#include "sql/connection.h"
#include "web/app.h"

namespace app::payments {

namespace sc = app::stripe_client;

// The mail bodies. Each begins with a line break; paragraphs end with
// "<br><br>" and the signature closes the text.
const char* const OFFER_EMAIL_TEMPLATE_INDIVIDUAL = R"(
{{ w.hallo }} {{ customer_name }},<br><br>
vielen Dank für {{ w.deine }} Anfrage. Anbei {{ w.findest }} {{ w.dein }} persönliches Angebot {{ offer_number }} mit allen Details zu Positionen, Preis und Zahlung.<br><br>
{% if payment_link %}
Den Zahlungslink und den QR-Code {{ w.findest }} direkt im PDF. Mit der Zahlung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot an – danach {{ 'starten wir' if wir else 'starte ich' }} mit der Fertigung.<br><br>
{% else %}
{% if payment_html and cash_only %}
Bitte {{ 'bestätigen Sie' if sie else 'bestätige' }} das Angebot kurz per Antwort auf diese E-Mail – damit {{ 'nehmen Sie' if sie else 'nimmst du' }} es verbindlich an und der Vertrag kommt zustande. Bezahlt wird {{ pickup_how }} bei der Abholung.<br><br>
{% elif payment_html %}
{{ pay_where }} {{ w.findest }} direkt im PDF. Mit der Zahlung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot verbindlich an – der Vertrag kommt mit {{ 'Ihrer' if sie else 'deiner' }} Zahlung zustande.<br><br>
{% if has_cash %}
Bei {{ pickup_word }} bei der Abholung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot stattdessen durch eine kurze Antwort auf diese E-Mail an.<br><br>
{% endif %}
{% endif %}
{% if payment_html %}
Nach {{ ('Ihrer' if sie else 'deiner') ~ ' Bestätigung' if cash_only else 'Zahlungseingang' }} {{ 'starten wir' if wir else 'starte ich' }} mit der Fertigung.<br><br>
{% endif %}
{% endif %}
Da es sich um eine Einzelanfertigung nach {{ w.deinen }} Vorgaben handelt, besteht kein Widerrufsrecht (§ 312g Abs. 2 Nr. 1 BGB). Der Hinweis dazu steht auch im PDF.<br><br>
Wenn etwas am Angebot nicht passt oder {{ w.du }} noch etwas ändern {{ 'möchten' if sie else 'möchtest' }}, {{ 'antworten Sie' if sie else 'antworte' }} einfach auf diese E-Mail.<br><br>
{{ signature }}
)";

const char* const OFFER_EMAIL_TEMPLATE_STANDARD = R"(
{{ w.hallo }} {{ customer_name }},<br><br>
vielen Dank für {{ w.deine }} Anfrage. Anbei {{ w.findest }} {{ w.dein }} persönliches Angebot {{ offer_number }} mit allen Details zu Positionen, Preis und Zahlung.<br><br>
{% if payment_link %}
Den Zahlungslink und den QR-Code {{ w.findest }} direkt im PDF. Mit der Zahlung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot an – danach {{ pickup_text if pickup else 'geht ' ~ w.dein ~ ' Paket in den Versand' }}.<br><br>
{% else %}
{% if payment_html and cash_only %}
Bitte {{ 'bestätigen Sie' if sie else 'bestätige' }} das Angebot kurz per Antwort auf diese E-Mail – damit {{ 'nehmen Sie' if sie else 'nimmst du' }} es verbindlich an und der Vertrag kommt zustande. Bezahlt wird {{ pickup_how }} bei der Abholung.<br><br>
{% elif payment_html %}
{{ pay_where }} {{ w.findest }} direkt im PDF. Mit der Zahlung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot verbindlich an – der Vertrag kommt mit {{ 'Ihrer' if sie else 'deiner' }} Zahlung zustande.<br><br>
{% if has_cash %}
Bei {{ pickup_word }} bei der Abholung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot stattdessen durch eine kurze Antwort auf diese E-Mail an.<br><br>
{% endif %}
{% endif %}
{% if payment_html %}
Nach {{ ('Ihrer' if sie else 'deiner') ~ ' Bestätigung' if cash_only else 'Zahlungseingang' }} {{ pickup_text if pickup else 'geht ' ~ w.dein ~ ' Paket in den Versand' }}.<br><br>
{% endif %}
{% endif %}
{{ 'Sie haben' if sie else 'Du hast' }} bei diesem Auftrag ein 14-tägiges Widerrufsrecht. Die vollständige Widerrufsbelehrung mit Muster-Widerrufsformular {{ w.findest }} im Anhang dieser E-Mail.<br><br>
Wenn etwas am Angebot nicht passt oder {{ w.du }} noch etwas ändern {{ 'möchten' if sie else 'möchtest' }}, {{ 'antworten Sie' if sie else 'antworte' }} einfach auf diese E-Mail.<br><br>
{{ signature }}
)";

const char* const OFFER_EMAIL_TEMPLATE_DIGITAL = R"(
{{ w.hallo }} {{ customer_name }},<br><br>
vielen Dank für {{ w.deine }} Anfrage. Anbei {{ w.findest }} {{ w.dein }} persönliches Angebot {{ offer_number }} mit allen Details zu Positionen, Preis und Zahlung.<br><br>
{% if payment_link %}
Den Zahlungslink und den QR-Code {{ w.findest }} direkt im PDF. Vor dem Bezahlen {{ 'bestätigen Sie' if sie else 'bestätigst du' }}, dass die digitalen Inhalte direkt nach erfolgreicher Zahlung per E-Mail bereitgestellt werden dürfen.<br><br>
{% else %}
{% if payment_html and cash_only %}
Bitte {{ 'bestätigen Sie' if sie else 'bestätige' }} das Angebot kurz per Antwort auf diese E-Mail – damit {{ 'nehmen Sie' if sie else 'nimmst du' }} es verbindlich an und der Vertrag kommt zustande. Bezahlt wird {{ pickup_how }} bei der Abholung.<br><br>
{% elif payment_html %}
{{ pay_where }} {{ w.findest }} direkt im PDF. Mit der Zahlung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot verbindlich an – der Vertrag kommt mit {{ 'Ihrer' if sie else 'deiner' }} Zahlung zustande.<br><br>
{% if has_cash %}
Bei {{ pickup_word }} bei der Abholung {{ 'nehmen Sie' if sie else 'nimmst du' }} das Angebot stattdessen durch eine kurze Antwort auf diese E-Mail an.<br><br>
{% endif %}
{% endif %}
{% if consent_text %}
Damit {{ 'wir Ihnen' if wir and sie else ('wir dir' if wir else ('ich Ihnen' if sie else 'ich dir')) }} die Dateien direkt nach Zahlungseingang senden {{ 'können' if wir else 'kann' }}, {{ 'antworten Sie' if sie else 'antworte' }} bitte vor dem Bezahlen kurz auf diese E-Mail mit: „{{ consent_text }}“<br><br>
{% endif %}
{% endif %}
Die AGB und die Widerrufsbelehrung {{ w.findest }} im Anhang dieser E-Mail.<br><br>
Wenn etwas am Angebot nicht passt oder {{ w.du }} noch etwas ändern {{ 'möchten' if sie else 'möchtest' }}, {{ 'antworten Sie' if sie else 'antworte' }} einfach auf diese E-Mail.<br><br>
{{ signature }}
)";

namespace {

using db::text_of;

bool is_locked(const sql::Row& order) {
  return orders::contains(orders::LOCKED_STATUSES, text_of(order, "status"));
}

// The payment methods the mail names: none when a payment link is shown,
// else those of the order's choice (the card link's choice counting as all).
std::vector<std::string> mail_methods(sql::Connection& db, const sql::Row& order, const std::string& choice,
                                      bool has_link) {
  if (has_link) return {};
  const payment_info::OrderFacts facts = payment_info::OrderFacts::of(order);
  return payment_info::methods_for(db, choice == payment_info::STRIPE ? payment_info::ALL : choice, &facts);
}

std::string payment_choice(sql::Connection& db, const sql::Row& order) {
  return payment_info::order_choice(db, payment_info::OrderFacts::of(order), sc::links_enabled(db));
}

}  // namespace

const char* offer_mail_template(const std::string& order_type) {
  if (order_type == "standard") return OFFER_EMAIL_TEMPLATE_STANDARD;
  if (order_type == "digital") return OFFER_EMAIL_TEMPLATE_DIGITAL;
  return OFFER_EMAIL_TEMPLATE_INDIVIDUAL;
}

jinja::Dict offer_mail_values(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  jinja::Dict values = mail_style::mail_context(db);
  const mail_style::MailStyle style = mail_style::get_mail_style(db);
  const std::map<std::string, std::string> w = mail_style::words(style.sie, style.wir);

  const std::string choice = payment_choice(db, order);
  const std::string link_url = text_of(order, "stripe_payment_link_url");
  const bool has_link = choice == payment_info::STRIPE && !link_url.empty();
  const std::vector<std::string> methods = mail_methods(db, order, choice, has_link);
  std::vector<std::string> pickup_methods;
  for (const std::string& key : methods)
    if (payment_info::is_pickup(db, key)) pickup_methods.push_back(key);

  const std::string offer_number = text_of(order, "offer_number");
  values.set("customer_name", customer ? template_value((*customer)["name"]) : jinja::Value::none());
  values.set("offer_number", offer_number);
  values.set("payment_link", has_link ? jinja::Value(link_url) : jinja::Value::none());
  values.set("pay_where", payment_info::pdf_reference(db, methods));
  values.set("pickup", text_of(order, "shipping_method").empty());
  values.set("pickup_text", std::string(style.wir ? "machen wir " : "mache ich ") + w.at("deine") +
                                " Bestellung fertig und " + (style.wir ? "melden uns" : "melde mich") + ", sobald " +
                                w.at("du") + " sie abholen " + (style.sie ? "können" : "kannst"));
  values.set("cash_only", !methods.empty() && pickup_methods.size() == methods.size());
  values.set("has_cash", !pickup_methods.empty());
  const bool cash_alone = pickup_methods.size() == 1 && pickup_methods[0] == "cash";
  std::string pickup_how = "vor Ort";
  if (cash_alone)
    pickup_how = "bar";
  else if (pickup_methods.size() == 1)
    pickup_how = "per " + payment_info::label(db, pickup_methods[0]);
  values.set("pickup_how", pickup_how);
  values.set("pickup_word", cash_alone ? "Barzahlung" : "Zahlung");
  values.set("payment_html", payment_info::blocks_html(payment_info::blocks(db, methods, "Angebot " + offer_number,
                                                                            order_editor::_order_amount(db, order))));
  values.set("consent_text", text_of(order, "order_type") == "digital" ? jinja::Value(digital::get_consent_text(db))
                                                                       : jinja::Value::none());
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  return values;
}

OfferMail render_offer_mail(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  const jinja::Dict values = offer_mail_values(db, order, customer);
  const mail_style::MailStyle style = mail_style::get_mail_style(db);
  std::string company = db::get_setting(db, "company_name").value_or("");
  if (company.empty()) company = version::APP_NAME;
  OfferMail mail;
  mail.subject = mail_style::words(style.sie, style.wir).at("Dein") + " Angebot " + text_of(order, "offer_number") +
                 " von " + company;
  mail.html = jinja_env(web::current_app())
                  .from_string(offer_mail_template(text_of(order, "order_type")), "", true)
                  .render(values);
  return mail;
}

support::Outcome<OfferSent> send_offer(sql::Connection& db, std::int64_t order_id) {
  OfferSent outcome;
  auto refuse = [&](std::string message) {
    std::vector<std::string> messages = outcome.warnings;
    messages.push_back(std::move(message));
    return support::Outcome<OfferSent>::refused(std::move(messages));
  };
  auto order_missing = [&] {
    outcome.kind = OfferSent::OrderMissing;
    return support::Outcome<OfferSent>::ok(outcome);
  };
  auto read = [&] { return orders::_get_order_and_customer(db, order_id); };

  orders::OrderAndCustomer found = read();
  std::optional<sql::Row>& order = found.order;
  std::optional<sql::Row>& customer = found.customer;
  if (!order) return order_missing();
  if (is_locked(*order)) return refuse("Auftrag ist abgelaufen - Angebot kann nicht erneut gesendet werden.");
  const std::string email = customer ? text_of(*customer, "email") : "";
  if (email.empty())
    return refuse("Keine E-Mail-Adresse für diesen Kunden hinterlegt - bitte zuerst im Kundenstamm ergänzen.");
  const std::optional<email_client::MailSender> sender = email_client::mail_sender(db);
  if (!sender)
    return refuse(
        "E-Mail-Versand ist noch nicht eingerichtet - bitte zuerst unter Einstellungen -> Firma & E-Mail "
        "Absenderadresse und Passwort hinterlegen.");

  // A card payment link on the way, so that the PDF and the mail show it.
  if (payment_choice(db, *order) == payment_info::STRIPE && sc::links_enabled(db) &&
      text_of(*order, "stripe_payment_link_id").empty() && order_editor::_order_amount(db, *order) > 0) {
    try {
      const auto [link_id, link_url] = make_order_link(db, *order, customer);
      bool stored = false;
      db.transaction([&, id = link_id, url = link_url] {
        db.execute(
            "UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = ? "
            "WHERE id = ? AND stripe_payment_link_id IS NULL",
            {id, url, order_id});
        stored = db.changes() != 0;
        if (stored) workflow::_log_status_event(db, order_id, "payment_pending");
      });
      // Another request gave the order its link meanwhile; this one is not needed.
      if (!stored) sc::deactivate_payment_link(db, link_id);
    } catch (const sc::ProviderError& e) {
      outcome.warnings.push_back("Zahlungslink konnte nicht miterstellt werden: " + e.display_text());
    } catch (const sc::NotConfiguredError& e) {
      outcome.warnings.push_back(std::string("Zahlungslink konnte nicht miterstellt werden: ") + e.what());
    }
  }
  found = read();
  if (!order) return order_missing();

  // The digital mail says that the terms and the withdrawal instructions
  // are attached: it gets both, as an invoice does.
  const std::string order_type = text_of(*order, "order_type");
  const settings::LegalAttachments legal =
      settings::resolve_legal_attachments(db, order_type, order_type == "digital" ? "invoice" : "offer");
  if (legal.missing_label)
    return refuse("Angebot konnte nicht gesendet werden: " + *legal.missing_label +
                  " ist im Reiter „Einstellungen > Rechtliches“ nicht hinterlegt.");

  std::filesystem::path pdf;
  try {
    pdf = offers::_write_offer_pdf_file(db, *order, customer);
  } catch (const std::exception& e) {
    return refuse(std::string("PDF konnte nicht erstellt werden: ") + e.what());
  }
  found = read();
  if (!order) return order_missing();

  const OfferMail mail = render_offer_mail(db, *order, customer);
  std::vector<std::filesystem::path> attachments{pdf};
  attachments.insert(attachments.end(), legal.paths.begin(), legal.paths.end());
  try {
    email_client::send_mail(sender->email, sender->password, email, mail.subject, mail.html, attachments);
  } catch (const std::exception& e) {
    return refuse(std::string("E-Mail konnte nicht gesendet werden: ") + e.what());
  }
  db.transaction([&] {
    db.execute("UPDATE orders SET offer_sent_at = datetime('now') WHERE id = ?", {order_id});
    workflow::_log_status_event(db, order_id, "offer_sent");
  });
  outcome.recipient = email;
  return support::Outcome<OfferSent>::ok(std::move(outcome));
}

}  // namespace app::payments

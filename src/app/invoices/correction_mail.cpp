/*
 * Builds and sends the mails that go with a correction invoice and books the sending afterwards.
 * The senders load their rows, let mail_access check the recipient and the mail set-up, fetch the
 * PDF, render the body, send, and book the sending through record_correction_sent. That order is
 * needed: what can refuse the mail comes before the work on the PDF, and the booking comes last,
 * so a failed sending is not recorded as sent. The functions share no state beyond the database
 * connection they are given.
 */
#include "app/invoices/correction_mail.h"

#include <exception>
#include <filesystem>
#include <vector>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/corrections.h"
#include "app/invoices/mail.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/records.h"
#include "app/invoices/templates.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/db/settings.h"
#include "app/storno.h"
#include "app/orders/event_log.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/app.h"

namespace app::invoices {

namespace {

using db::amount_of;
using db::number_of;
using db::text_of;

// NULL (and an unreadable text) is none.
struct MailAccess {
  std::string recipient;
  std::string sender;
  std::string password;
};

// The recipient first, then the mail set-up, each with its own message.
MailAccess mail_access(sql::Connection& db, const std::optional<sql::Row>& customer) {
  MailAccess access;
  // A missing customer row and a customer without an address end in the same message. Once this
  // function has returned, the customer row is therefore known to exist, and the senders below
  // dereference it without a further test.
  access.recipient = customer ? text_of((*customer)["email"]) : "";
  if (access.recipient.empty()) throw InvoiceSendError(NO_RECIPIENT_MESSAGE);
  const std::optional<app::mail::client::MailSender> sender = app::mail::client::mail_sender(db);
  if (!sender) throw InvoiceSendError(MAIL_NOT_SET_UP_MESSAGE);
  access.sender = sender->email;
  access.password = sender->password;
  return access;
}

// To be called from inside a catch block: std::throw_with_nested attaches the exception being
// handled as the nested cause, and outside a handler there would be none to attach.
[[noreturn]] void send_failed(const std::exception& error) {
  std::throw_with_nested(InvoiceSendError(std::string("E-Mail konnte nicht gesendet werden: ") + error.what()));
}

// Sends a correction invoice's mail with its PDF and records it as sent; the
// recipient it went to.
std::string send_correction(sql::Connection& db, const MailAccess& access, const std::string& subject,
                            const std::string& body, const std::filesystem::path& pdf, std::int64_t credit_note_id,
                            const sql::Value& order_id) {
  // Only the sending stands in the try block. The booking stays outside it, so that a database
  // error there is not reported as a mail that could not be sent.
  try {
    app::mail::client::send_mail(access.sender, access.password, access.recipient, subject, body, pdf);
  } catch (const std::exception& error) {
    send_failed(error);
  }
  record_correction_sent(db, credit_note_id, order_id);
  return access.recipient;
}

}  // namespace

// Marks the row and logs the event in one transaction, so that the invoice and the order's log
// agree about the sending.
void record_correction_sent(sql::Connection& db, std::int64_t credit_note_id, const sql::Value& order_id) {
  db.transaction([&] {
    records::mark_sent(db, credit_note_id);
    // A correction of an invoice without an order arrives with NULL here: it is marked as sent,
    // but there is no order whose log could take the event.
    if (order_id.is_int())
      workflow::log_status_event(db, order_id.as_int(), "credit_note_sent", std::nullopt, std::nullopt,
                                 _credit_note_meta(db, credit_note_id));
  });
}

std::string cancellation_mail_html(sql::Connection& db, const sql::Row& order) {
  const std::optional<sql::Row> customer = db.query_one("SELECT * FROM customers WHERE id = ?", {order["customer_id"]});
  // Correction invoices carry the order's id too, so the condition on credit_for_invoice_id is
  // what picks the original invoice. An order may have none, which the goods value below allows
  // for.
  const std::optional<sql::Row> invoice =
      db.query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order["id"]});

  const std::optional<double> stored_stage = number_of(order["storno_stufe"]);
  // The cast cuts fractions off, so a stored 2.5 is tested as 2; the comparison with trunc then
  // rejects it. NULL, an unknown stage and a fraction fall back to stage 1.
  const int stage = stored_stage && storno::is_stage(static_cast<long long>(*stored_stage)) &&
                            *stored_stage == std::trunc(*stored_stage)
                        ? static_cast<int>(*stored_stage)
                        : 1;
  const Cents retained = Cents::from_real(amount_of(order["einbehalt_betrag"]));
  const Cents refunded = Cents::from_real(amount_of(order["erstattung_betrag"]));
  const Cents shipping = Cents::from_real(amount_of(order["shipping_cost"]));
  // Without an invoice the total is rebuilt from its two parts: 20.00 retained and 80.00 refunded
  // stand for an order of 100.00.
  const Cents goods =
      Cents::from_real(invoice ? storno::goods_value(amount_of((*invoice)["amount"]), shipping.to_real())
                               : storno::goods_value((retained + refunded).to_real(), shipping.to_real()));
  // The fee is looked for in three steps: the stored fee, then the stored percentage of the goods
  // value, then the amount retained. With goods of 80.00 and 25 percent the second step gives
  // 80.00 * 25 / 100 = 20.00.
  Cents rule_fee = retained;
  if (const std::optional<Cents> stored_fee = from_real(number_of(order["storno_regel_entgelt"])))
    rule_fee = *stored_fee;
  else if (const auto percent = number_of(order["storno_stufe_prozent"]))
    rule_fee = Cents::from_real_half_even(goods.to_real() * *percent / 100.0);

  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  const storno::Words w = storno::mail_words(style.sie, style.wir);
  std::map<std::string, storno::MailValue, std::less<>> values;
  values["Kunde"] = {customer ? text_of((*customer)["name"]) : ""};
  values["Auftrag"] = {correction_order_label(order)};
  values["Stand"] = {storno::stand_sentence(stage, w)};
  values["Ergebnis"] = {storno::result_sentences(stage, retained.to_real(), refunded.to_real(), rule_fee.to_real(),
                                                 goods.to_real(), shipping.to_real(),
                                                 settings::get_cancel_legal_reference(db), w, invoice.has_value())};
  // The same style chooses the "sie" or "du" version of the text and the words used in the
  // sentences above, so the form of address does not change within the mail.
  return storno::render_mail_html(storno::get_mail_text(db, style.sie ? "sie" : "du"), values,
                                  settings::get_email_signature_html(db));
}

std::string send_cancellation_email(sql::Connection& db, std::int64_t order_id,
                                    std::optional<std::int64_t> credit_note_id) {
  const std::optional<sql::Row> order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
  if (!order) throw InvoiceSendError(CREDIT_ORDER_MISSING_MESSAGE);
  const std::optional<sql::Row> customer =
      db.query_one("SELECT * FROM customers WHERE id = ?", {(*order)["customer_id"]});
  const MailAccess access = mail_access(db, customer);

  std::vector<std::filesystem::path> attachments;
  // Fetched outside the try block, so an error from here reaches the caller as it is and not as a
  // failed sending. Without a correction invoice the list stays empty and the mail goes out with
  // no attachment.
  if (credit_note_id) attachments.push_back(ensure_invoice_pdf_file(db, *credit_note_id));
  // The rendering is inside the try block too: if it fails, nothing has been sent, and the caller
  // gets the same kind of error as for a failed sending.
  try {
    const std::string body = cancellation_mail_html(db, *order);
    app::mail::client::send_mail(access.sender, access.password, access.recipient,
                                 "Bestätigung der Stornierung – Auftrag " + correction_order_label(*order), body,
                                 attachments);
  } catch (const std::exception& error) {
    send_failed(error);
  }
  if (credit_note_id) record_correction_sent(db, *credit_note_id, sql::Value(order_id));
  return access.recipient;
}

std::string send_withdrawal_credit_note_email(sql::Connection& db, std::int64_t credit_note_id,
                                              const std::string& scenario) {
  const std::optional<sql::Row> credit_note = db.query_one("SELECT * FROM invoices WHERE id = ?", {credit_note_id});
  if (!credit_note) throw InvoiceSendError("Rechnung wurde nicht gefunden.");
  const std::optional<sql::Row> order = db.query_one("SELECT * FROM orders WHERE id = ?", {(*credit_note)["order_id"]});
  if (!order) throw InvoiceSendError(CREDIT_ORDER_MISSING_MESSAGE);
  const std::optional<sql::Row> customer =
      db.query_one("SELECT * FROM customers WHERE id = ?", {(*order)["customer_id"]});
  const MailAccess access = mail_access(db, customer);
  // An unknown scenario is an error in the calling code and nothing the user can put right, hence
  // std::invalid_argument and not InvoiceSendError.
  const auto template_it = WITHDRAWAL_CREDIT_NOTE_EMAIL_TEMPLATES.find(scenario);
  if (template_it == WITHDRAWAL_CREDIT_NOTE_EMAIL_TEMPLATES.end())
    throw std::invalid_argument("Unbekannter Anlass der Widerrufs-Mail: " + scenario);

  const std::filesystem::path pdf = ensure_invoice_pdf_file(db, credit_note_id);

  // After a partial payment only what was paid goes back: the order's
  // refund when the withdrawal stored one, else the correction amount.
  const std::optional<Cents> stored_refund = from_real(number_of((*order)["erstattung_betrag"]));
  // The amount of a correction invoice is stored negative, so the fallback turns the sign: -119.00
  // in the row becomes a refund of 119.00. A stored refund is taken as it stands.
  const Cents refund = stored_refund ? *stored_refund : -Cents::from_real(amount_of((*credit_note)["amount"]));
  // A single payment row is enough for the order not to count as unpaid, whatever its amount.
  const bool unpaid =
      db.query_one("SELECT 1 FROM payments WHERE order_id = ?", {(*credit_note)["order_id"]}) == std::nullopt;

  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value((*customer)["name"]));
  values.set("order_label", correction_order_label(*order));
  values.set("erstattung_betrag", numbers::format_money_de(refund));
  values.set("unpaid", unpaid);
  // The signature is HTML already and is marked as such, so that it enters the body as markup and
  // not as escaped text.
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  const std::string body = render_mail(template_it->second, values);

  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  const std::string subject =
      (scenario == "finalize"
           ? "Erstattung zu " + app::mail::style::words(style.sie, style.wir).at("deinem") + " Widerruf"
           : std::string("Bestätigung des Widerrufs")) +
      " – Auftrag " + correction_order_label(*order);
  return send_correction(db, access, subject, body, pdf, credit_note_id, (*credit_note)["order_id"]);
}

std::string send_set_aside_credit_note_email(sql::Connection& db, std::int64_t credit_note_id) {
  const std::optional<sql::Row> credit_note = db.query_one("SELECT * FROM invoices WHERE id = ?", {credit_note_id});
  if (!credit_note) throw InvoiceSendError("Rechnung wurde nicht gefunden.");
  // The original only supplies its number for the text and the subject; both do without it when
  // the row is not found.
  const std::optional<sql::Row> original =
      db.query_one("SELECT * FROM invoices WHERE id = ?", {(*credit_note)["credit_for_invoice_id"]});
  const std::optional<sql::Row> customer =
      db.query_one("SELECT * FROM customers WHERE id = ?", {(*credit_note)["customer_id"]});
  const MailAccess access = mail_access(db, customer);
  const std::filesystem::path pdf = ensure_invoice_pdf_file(db, credit_note_id);

  // Adds up what set_aside_free_invoice marked as refunded under this correction invoice. COALESCE
  // turns the NULL that SUM gives for no rows into 0.
  const Cents refunded = db::summed_cents(db.scalar(
      "SELECT COALESCE(SUM(" + db::cents_sql("refunded_amount") + "), 0) FROM payments WHERE credit_note_id = ?",
      {credit_note_id}));
  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value((*customer)["name"]));
  values.set("invoice_number", original ? text_of((*original)["invoice_number"]) : std::string());
  values.set("credit_note_number", text_of((*credit_note)["invoice_number"]));
  // When nothing was refunded the template gets none instead of an amount of zero, so it can tell
  // the two cases apart.
  values.set("refunded", refunded > Cents() ? jinja::Value(numbers::format_money_de(refunded)) : jinja::Value::none());
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  const std::string body = render_mail(SET_ASIDE_CREDIT_NOTE_EMAIL_TEMPLATE, values);
  const std::string subject = "Korrekturrechnung " + text_of((*credit_note)["invoice_number"]) +
                              (original ? " zur Rechnung " + text_of((*original)["invoice_number"]) : std::string());
  return send_correction(db, access, subject, body, pdf, credit_note_id, (*credit_note)["order_id"]);
}

}  // namespace app::invoices

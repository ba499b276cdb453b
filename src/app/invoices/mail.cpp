/*
 * Sends invoices and correction invoices by mail and picks the right mail for each.
 * send_any_invoice is the switch: an ordinary invoice goes to send_invoice_email, a correction to
 * one of three correction mails, depending on its order. send_invoice_email checks first, then
 * prepares the PDF and the body, delivers, and only then records the sending. The replaceable
 * correction senders are one object for the whole process, guarded by a mutex that is held just
 * while they are set or copied.
 */
#include "app/invoices/mail.h"

#include <mutex>
#include <vector>

#include "app/core/formatting.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/correction_mail.h"
#include "app/invoices/document.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/records.h"
#include "app/invoices/templates.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/payment_info.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "sql/connection.h"
#include "web/app.h"

namespace app::invoices {
using detail::_invoice_mail_follow_up;
using detail::_open_invoice_mail_context;

namespace {

std::mutex senders_mutex;
// Takes no lock itself: a caller holds senders_mutex for as long as it uses the reference.
CorrectionMailSenders& senders() {
  static CorrectionMailSenders current;
  return current;
}

using db::text_of;

using db::id_set;

// An invoice without an order and one whose order row is gone look the same to the caller.
std::optional<sql::Row> order_of(sql::Connection& db, const sql::Row& invoice) {
  if (invoice["order_id"].is_null()) return std::nullopt;
  return db.query_one("SELECT * FROM orders WHERE id = ?", {invoice["order_id"]});
}

}  // namespace

// Replaces both senders at once; passing an empty struct brings the program's own mails back.
void set_correction_mail_senders(CorrectionMailSenders s) {
  std::lock_guard lock(senders_mutex);
  senders() = std::move(s);
}

namespace detail {
jinja::Dict _open_invoice_mail_context(sql::Connection& db, const sql::Row& invoice,
                                       const std::optional<sql::Row>& order) {
  jinja::Dict ctx;
  const std::string due = text_of(invoice["due_date"]);
  // In these cases the other keys are not set at all, so a template has to test open_until before
  // it uses them.
  if (text_of(invoice["status"]) == "bezahlt" || due.empty() || id_set(invoice["credit_for_invoice_id"])) {
    ctx.set("open_until", jinja::Value::none());
    return ctx;
  }
  std::optional<payment_info::OrderFacts> facts;
  if (order) facts = payment_info::OrderFacts::of(*order);
  // Points into `facts`, which therefore has to live until the last methods_for call below.
  const payment_info::OrderFacts* f = facts ? &*facts : nullptr;
  const std::string way = _invoice_payment_way(db, invoice, order);
  std::vector<std::string> keys = payment_info::methods_for(db, way, f);
  // When the invoice's own payment way yields no method, the methods for ALL are asked for
  // instead.
  if (keys.empty()) keys = payment_info::methods_for(db, payment_info::ALL, f);
  const Cents amount = db::stored_cents(invoice, "amount");
  // Only the day is formatted: a stored "2024-03-05 00:00:00" is cut to "2024-03-05" and shown as
  // 05.03.2024.
  ctx.set("open_until", formatting::german_date(due.substr(0, 10)));
  ctx.set("payment_sentence", payment_info::methods_sentence(keys, &db));
  ctx.set("pay_where", payment_info::pdf_reference(db, keys));
  ctx.set("payment_html", payment_info::blocks_html(payment_info::blocks(
                              db, keys, "Rechnung " + text_of(invoice["invoice_number"]), amount.to_real())));
  return ctx;
}

std::optional<std::string> _invoice_mail_follow_up(const std::optional<sql::Row>& order) {
  if (!order) return std::nullopt;
  const std::string status = text_of((*order)["status"]);
  if (status != "angefragt" && status != "in_arbeit") return std::nullopt;
  if (text_of((*order)["order_type"]) == "digital") return std::nullopt;
  // An order without a shipping method is taken as one the customer picks up.
  return text_of((*order)["shipping_method"]).empty() ? "abholbereit ist" : "versandt wird";
}
}  // namespace detail

support::json::Value _credit_note_meta(sql::Connection& db, std::int64_t credit_note_id) {
  support::json::Value meta = support::json::Value::object();
  meta["invoice_id"] = credit_note_id;
  const auto row = db.query_one("SELECT invoice_number FROM invoices WHERE id = ?", {credit_note_id});
  // A row that is not found and a number that is not text both give null; the id is set either
  // way.
  meta["invoice_number"] = row && (*row)["invoice_number"].is_text()
                               ? support::json::Value((*row)["invoice_number"].as_text())
                               : support::json::Value(nullptr);
  return meta;
}

std::string send_invoice_email(sql::Connection& db, std::int64_t invoice_id) {
  const std::optional<sql::Row> invoice = db.query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
  if (!invoice) throw InvoiceSendError("Rechnung wurde nicht gefunden.");
  const std::optional<sql::Row> customer =
      db.query_one("SELECT * FROM customers WHERE id = ?", {(*invoice)["customer_id"]});
  const std::optional<sql::Row> order = order_of(db, *invoice);

  const std::string recipient = customer ? text_of((*customer)["email"]) : "";
  // A customer who is not found has an empty address and is refused here as well. That is why
  // `*customer` can be read further down without another test.
  if (recipient.empty()) throw InvoiceSendError(NO_RECIPIENT_MESSAGE);
  const std::optional<app::mail::client::MailSender> sender = app::mail::client::mail_sender(db);
  if (!sender) throw InvoiceSendError(MAIL_NOT_SET_UP_MESSAGE);

  std::vector<std::filesystem::path> legal;
  if (order) {
    const settings::LegalAttachments found =
        settings::resolve_legal_attachments(db, text_of((*order)["order_type"]), "invoice");
    if (found.missing_label)
      throw InvoiceSendError("Rechnung konnte nicht gesendet werden: " + *found.missing_label +
                             " ist im Reiter „Einstellungen > Rechtliches“ nicht hinterlegt.");
    legal = found.paths;
  }
  // Comes after the checks, so a refused mail does not get as far as the PDF. It stands outside
  // the try block: its errors are not turned into a delivery failure.
  const std::filesystem::path pdf = ensure_invoice_pdf_file(db, invoice_id);

  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value((*customer)["name"]));
  values.set("invoice_number", text_of((*invoice)["invoice_number"]));
  // These values are set over the general mail context, so a key of the same name replaces the one
  // from there.
  for (const auto& [key, value] : _open_invoice_mail_context(db, *invoice, order)) values.set(key, value);
  const std::optional<std::string> follow_up = _invoice_mail_follow_up(order);
  values.set("follow_up", follow_up ? jinja::Value(*follow_up) : jinja::Value::none());
  // The signature is HTML already and is passed on as markup, so that its tags are not escaped.
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  const std::string body = render_mail(INVOICE_EMAIL_TEMPLATE, values);

  std::vector<std::filesystem::path> attachments{pdf};
  attachments.insert(attachments.end(), legal.begin(), legal.end());
  try {
    app::mail::client::send_mail(sender->email, sender->password, recipient,
                                 "Rechnung " + text_of((*invoice)["invoice_number"]), body, attachments);
  } catch (const std::exception& error) {
    // The nested throw can still be caught as InvoiceSendError, which mail_invoice relies on, and
    // keeps the cause attached.
    std::throw_with_nested(InvoiceSendError(std::string("E-Mail konnte nicht gesendet werden: ") + error.what()));
  }

  // The sent mark and the order's log entry are written together or not at all.
  db.transaction([&] {
    records::mark_sent(db, invoice_id);
    if (id_set((*invoice)["order_id"])) workflow::log_status_event(db, (*invoice)["order_id"].as_int(), "invoice_sent");
  });
  return recipient;
}

std::string send_any_invoice(sql::Connection& db, const sql::Row& invoice) {
  if (!id_set(invoice["credit_for_invoice_id"])) return send_invoice_email(db, invoice["id"].as_int());
  // A correction without an order of an invoice without one sets aside an
  // invoice made by hand.
  if (!id_set(invoice["order_id"])) {
    // The correction names no order, so the invoice it corrects is asked. If that one does have an
    // order, the code goes on, order_of finds nothing for the null key, and the missing order is
    // reported.
    const sql::Value original_order =
        db.scalar("SELECT order_id FROM invoices WHERE id = ?", {invoice["credit_for_invoice_id"]});
    if (!id_set(original_order)) return send_set_aside_credit_note_email(db, invoice["id"].as_int());
  }
  const std::optional<sql::Row> order = order_of(db, invoice);
  if (!order) throw InvoiceSendError(CREDIT_ORDER_MISSING_MESSAGE);
  CorrectionMailSenders current;
  {
    // The senders are copied under the lock and called after its release, so a slow delivery does
    // not block others.
    std::lock_guard lock(senders_mutex);
    current = senders();
  }
  if (text_of((*order)["order_type"]) == "standard") {
    const std::string returned = text_of((*order)["ruecksendung_status"]);
    // Any return status other than these two, an empty one included, gives "not_shipped".
    const std::string scenario =
        returned == "nachweis_erhalten" || returned == "ware_erhalten" ? "finalize" : "not_shipped";
    if (current.withdrawal) return current.withdrawal(db, invoice["id"].as_int(), scenario);
    return send_withdrawal_credit_note_email(db, invoice["id"].as_int(), scenario);
  }
  // The order id comes first here and the correction's id second. Both have the same type, so the
  // compiler would not notice a swap.
  if (current.cancellation) return current.cancellation(db, (*order)["id"].as_int(), invoice["id"].as_int());
  return send_cancellation_email(db, (*order)["id"].as_int(), invoice["id"].as_int());
}

}  // namespace app::invoices

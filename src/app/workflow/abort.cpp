#include "app/workflow/abort.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/core/templating.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/correction_mail.h"
#include "app/invoices/corrections.h"
#include "app/invoices/pdf_file.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/db/settings.h"
#include "app/workflow/cancellation.h"
#include "app/orders/event_log.h"
#include "app/orders/facts.h"
#include "app/orders/records.h"
#include "app/workflow/payment_link.h"
#include "jinja/environment.h"
#include "sql/connection.h"
#include "web/app.h"

namespace app::workflow {
namespace {
support::Outcome<> _send_abort_before_payment_notice(sql::Connection& db, std::int64_t order_id,
                                                     std::optional<std::int64_t> credit_note_id = std::nullopt);
}  // namespace

const std::string ABORT_BEFORE_PAYMENT_EMAIL_TEMPLATE = "mails/abort_before_payment.html";

namespace {

using db::text_of;

bool in_end_state(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order["status"]));
}

}  // namespace

namespace {
// Mails the abort to the customer, with the correction invoice's PDF when
// one was made. Skipped without a word while sender address, password or
// the customer's address is missing; refused with the message to show when
// the sending or the PDF failed.
support::Outcome<> _send_abort_before_payment_notice(sql::Connection& db, std::int64_t order_id,
                                                     std::optional<std::int64_t> credit_note_id) {
  const std::optional<app::mail::client::MailSender> sender = app::mail::client::mail_sender(db);
  if (!sender) return support::Outcome<>::ok({});
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order || !customer || text_of((*customer)["email"]).empty()) return support::Outcome<>::ok({});
  const std::string label = formatting::order_label((*order)["order_number"]);
  jinja::Value invoice_number = jinja::Value::none();
  if (credit_note_id) {
    const sql::Value number = db.scalar(
        "SELECT o.invoice_number FROM invoices c JOIN invoices o ON "
        "o.id = c.credit_for_invoice_id WHERE c.id = ?",
        {*credit_note_id});
    if (number.is_text()) invoice_number = number.as_text();
  }
  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value((*customer)["name"]));
  values.set("order_label", label);
  values.set("invoice_number", invoice_number);
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  const std::string body = render_mail(ABORT_BEFORE_PAYMENT_EMAIL_TEMPLATE, values);
  try {
    std::vector<std::filesystem::path> attachments;
    if (credit_note_id) attachments.push_back(_credit_note_pdf(db, *credit_note_id));
    app::mail::client::send_mail(sender->email, sender->password, text_of((*customer)["email"]),
                                 "Bestätigung zum Auftrag " + label, body, attachments);
  } catch (const std::exception& error) {
    return support::Outcome<>::refused(
        std::string("Auftrag wurde abgebrochen, Benachrichtigung per E-Mail schlug aber fehl: ") + error.what());
  }
  // The mail carried the correction invoice: it is sent, as one a
  // cancellation or withdrawal mail carries.
  if (credit_note_id) invoices::record_correction_sent(db, *credit_note_id, sql::Value(order_id));
  return support::Outcome<>::ok({});
}
}  // namespace

AbortResult abort_order(sql::Connection& db, std::int64_t order_id, const LinkSwitchOff& link) {
  AbortResult result{false, std::nullopt, std::nullopt};
  db.transaction([&] {
    // Read again under the write lock: a second post finds the end state, a
    // payment booked meanwhile is no longer an abort.
    const std::optional<sql::Row> order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    if (!order || in_end_state(*order) || order_has_payment(db, order_id)) {
      result.order = order;
      throw sql::Rollback{};
    }
    const std::optional<sql::Row> invoice =
        db.query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id});
    if (invoice && text_of((*invoice)["status"]) != "bezahlt") {
      orders::records::set_cancellation_rule_text(db, order_id, "Auftrag vor der Zahlung abgebrochen");
      result.credit_note_id = invoices::cancel_unpaid_invoice(db, *order, *invoice);
    }
    const std::string old_status = text_of((*order)["status"]);
    orders::records::mark_aborted(db, order_id);
    log_status_event(db, order_id, "order_aborted", old_status, std::string("abgebrochen"));
    _clear_payment_link(db, order_id, link);
    result.aborted = true;
  });
  return result;
}

std::vector<std::string> finish_abort(sql::Connection& db, std::int64_t order_id,
                                      std::optional<std::int64_t> credit_note_id) {
  std::vector<std::string> errors;
  // The correction invoice's PDF is printed now; should that fail, the abort
  // stays and the invoice page prints it at its next opening.
  if (credit_note_id) {
    try {
      invoices::ensure_invoice_pdf_file(db, *credit_note_id);
    } catch (const std::exception& error) {
      errors.push_back(
          std::string("Auftrag wurde abgebrochen, das PDF der Korrekturrechnung konnte aber nicht erstellt "
                      "werden: ") +
          error.what());
    }
  }
  if (const auto told = _send_abort_before_payment_notice(db, order_id, credit_note_id); !told)
    errors.push_back(told.error());
  return errors;
}

}  // namespace app::workflow

/*
 * Handles a customer's withdrawal from an order, in one step or two. `register_withdrawal` closes
 * an unshipped order at once, with refund marks and, where there is an invoice, a correction
 * invoice; a shipped order only moves to "widerruf_offen". `finalize_withdrawal` completes that
 * second case when the return is settled, with an optional deduction for lost value. Both read the
 * order again inside their transaction, commit the data, and only afterwards create the PDF and
 * send mails, so a failure there is reported but does not undo the withdrawal. The two context
 * functions supply the matching forms.
 */
#include "app/workflow/withdrawal.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/correction_mail.h"
#include "app/invoices/corrections.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "app/orders/facts.h"
#include "app/orders/records.h"
#include "app/workflow/payment_link.h"
#include "app/workflow/refunds.h"
#include "jinja/environment.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"

namespace app::workflow {
using detail::_return_address_html;

namespace {
// The default amount is given in this declaration because a default argument may be stated only
// once; the definition further down has to leave it out.
support::Outcome<> _send_withdrawal_no_invoice_notice(sql::Connection& db, const sql::Row& order,
                                                      const sql::Row& customer, double refund_amount = 0.0);
}  // namespace

const std::string WITHDRAWAL_RECEIVED_EMAIL_TEMPLATE = "mails/withdrawal_received.html";

const std::string WITHDRAWAL_NO_INVOICE_EMAIL_TEMPLATE = "mails/withdrawal_no_invoice.html";

const std::string WITHDRAWAL_FINALIZED_EMAIL_TEMPLATE = "mails/withdrawal_finalized.html";

namespace {

// Half a cent, in euros. Amounts pass through here as doubles, so a difference below this counts
// as nothing: 0.004 is no refund, 0.01 is one.
constexpr double EPS = 0.005;
constexpr const char* MSG_END_STATE = "Auftrag befindet sich bereits in einem abgeschlossenen Zustand.";
// Starts with a space because it is appended to a finished sentence.
constexpr const char* MSG_EXTERNAL = " Korrekturrechnung in deinem Rechnungsprogramm erstellen.";

using db::stored_amount;
using db::text_of;

std::string order_label(const sql::Row& order) {
  return formatting::order_label(order["order_number"]);
}

// Guards `register_withdrawal` against running twice on one order.
bool in_end_state(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order["status"]));
}

// In both states the goods count as having left the shop, so a withdrawal has to wait for the
// return instead of closing the order directly.
bool shipped(const sql::Row& order) {
  const std::string status = text_of(order["status"]);
  return status == "versendet" || status == "fertig";
}

using Sender = app::mail::client::MailSender;

std::string render(const std::string& name, const jinja::Dict& values) {
  return render_mail(name, values);
}

// The base of the three confirmation mails; each sender adds its own amounts or address. The
// signature is HTML already and therefore marked safe.
jinja::Dict mail_values(sql::Connection& db, const sql::Row& order, const sql::Row& customer) {
  jinja::Dict values = app::mail::style::mail_context(db);
  values.set("customer_name", template_value(customer["name"]));
  values.set("order_label", order_label(order));
  values.set("signature", jinja::Value::safe(settings::get_email_signature_html(db)));
  return values;
}

// Sends a confirmation; refused with `failed` before the error.
support::Outcome<> send_notice(const Sender& sender, const sql::Row& customer, const std::string& subject,
                               const std::string& body, const std::string& failed) {
  // By this time the withdrawal is committed, so an error is turned into text for the user;
  // `failed` says what was stored despite it.
  try {
    app::mail::client::send_mail(sender.email, sender.password, text_of(customer["email"]), subject, body);
  } catch (const std::exception& error) {
    return support::Outcome<>::refused(failed + error.what());
  }
  return support::Outcome<>::ok({});
}

// A correction invoice refers to its original through `credit_for_invoice_id`, so this condition
// leaves the order's original invoice.
std::optional<sql::Row> order_invoice(sql::Connection& db, std::int64_t order_id) {
  return db.query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id});
}

// The only state from which `finalize_withdrawal` proceeds; once the order leaves it, a repeated
// post is refused.
bool return_open(const sql::Row& order) {
  return text_of(order["status"]) == "widerruf_offen";
}

// The local calendar date of a UTC time stamp "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> local_date_of(const std::string& utc) {
  std::tm tm{};
  // The three date parts are enough. Missing time parts stay zero, so "2024-03-05" counts as
  // midnight UTC.
  if (utc.size() < 10 || std::sscanf(utc.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                     &tm.tm_hour, &tm.tm_min, &tm.tm_sec) < 3)
    return std::nullopt;
  // `std::tm` counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // `timegm` reads the parts as UTC and the formatting moves them to local time, which can change
  // the date: in a zone one hour ahead, "2024-03-05 23:30:00" gives 2024-03-06.
  return support::format_local(std::chrono::system_clock::from_time_t(timegm(&tm)), "%Y-%m-%d");
}

// Whole days between two ISO dates.
long days_between(const std::string& from, const std::string& to) {
  // Both dates are taken as midnight UTC, where each day has 86400 seconds, so a change to summer
  // time cannot shift the count. From 2024-02-28 to 2024-03-01 it gives 2. Both strings must be
  // ISO dates; an earlier `to` gives a negative number.
  const auto day = [](const std::string& iso) {
    std::tm tm{};
    std::sscanf(iso.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm) / 86400;
  };
  return static_cast<long>(day(to) - day(from));
}

// A missing customer or invoice reaches the template as none, so the key is there in either case.
jinja::Value value_or_none(const std::optional<sql::Row>& row) {
  return row ? template_row(*row) : jinja::Value::none();
}

// After the commit: the correction invoice's PDF, and its mail when mail is
// set up. `done` opens every message ("Widerruf wurde erfasst").
WithdrawalDone finish_with_credit_note(sql::Connection& db, std::int64_t credit_note_id, const std::string& scenario,
                                       const std::string& done) {
  WithdrawalDone result;
  try {
    invoices::ensure_invoice_pdf_file(db, credit_note_id);
  } catch (const std::exception& error) {
    // The withdrawal is stored; the invoice page prints the PDF later.
    result.errors.push_back(
        done + ", Korrekturrechnung gespeichert, ihr PDF konnte aber nicht erstellt werden: " + error.what());
    // Without the PDF the mail step is skipped, and the error is the whole result.
    return result;
  }
  // Mail that is not set up is no error here: the message just does not mention a sending.
  if (!app::mail::client::mail_sender(db)) {
    result.message = done + ", Korrekturrechnung gespeichert.";
    return result;
  }
  try {
    const std::string address = invoices::send_withdrawal_credit_note_email(db, credit_note_id, scenario);
    result.message = done + ", Korrekturrechnung an " + address + " gesendet.";
  } catch (const invoices::InvoiceSendError& error) {
    // Only an InvoiceSendError is turned into a message; other exceptions of the mail step go on
    // to the caller.
    result.errors.push_back(done + ", Korrekturrechnung aber nicht versendet: " + error.what());
  }
  return result;
}

// What both withdrawal forms show of the order.
jinja::Dict form_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                         const std::optional<sql::Row>& invoice, const std::string& back_url) {
  const std::int64_t order_id = order["id"].as_int();
  jinja::Dict ctx;
  ctx.set("order", template_row(order));
  ctx.set("customer", value_or_none(customer));
  ctx.set("invoice", value_or_none(invoice));
  // The title is worked out from the order's items, not read from a column.
  ctx.set("order_title", order_editor::order_title_of(order_editor::order_items(db, order_id)));
  ctx.set("back_url", back_url);
  ctx.set("stripe_refund_available", _stripe_refund_available(db, order_id));
  ctx.set("email_configured", app::mail::client::mail_sender(db).has_value());
  ctx.set("external_invoices", !packages::own_invoices(db));
  return ctx;
}

// The deduction posted, checked against the refund base; refused with why
// when it cannot be taken.
struct Deduction {
  // In euros; 0 means no deduction. The reason can be filled even when the amount is 0.
  double amount = 0.0;
  std::string reason;
};
support::Outcome<Deduction> read_deduction(const WithdrawalReturn& form, double base) {
  Deduction d;
  const std::string typed(support::text::strip(form.deduction));
  d.reason = std::string(support::text::strip(form.reason));
  // An empty field leaves the amount at 0, so a return without a deduction needs no entry.
  if (!typed.empty()) {
    // Negative amounts reach the check below, with its own message.
    const auto value = numbers::read_money(typed, {"Bitte beim Wertverlustabzug eine Zahl angeben, z. B. 5,00.", true});
    // Text that is no amount is refused with the message passed to `read_money`.
    if (!value) return support::Outcome<Deduction>::refused(value.error());
    d.amount = value.value().value_or(Cents()).to_real();
  }
  if (d.amount < 0) return support::Outcome<Deduction>::refused("Wertverlustabzug darf nicht negativ sein.");
  // The tolerance keeps rounding noise from refusing a deduction of the full base: with a base of
  // 50.00, 50.00 passes and 50.01 is refused.
  if (d.amount > base + EPS)
    return support::Outcome<Deduction>::refused("Der Wertverlustabzug darf höchstens " +
                                                numbers::format_money_de(base) + " € betragen.");
  // A reason is demanded only for a real deduction. A reason typed without an amount is accepted
  // and handed back.
  if (d.amount > 0 && d.reason.empty())
    return support::Outcome<Deduction>::refused("Bitte einen Grund für den Wertverlustabzug angeben.");
  return support::Outcome<Deduction>::ok(std::move(d));
}

}  // namespace

namespace detail {
// A return address stored in the settings is used alone; only when it is empty is one put together
// from the company data. The result is HTML with its text escaped, so callers can insert it as
// safe.
std::string _return_address_html(sql::Connection& db) {
  std::vector<std::string> lines;
  const std::string stored = settings::get_return_address(db);
  if (!stored.empty()) {
    // Windows line ends are reduced to "\n" first, so that no "\r" is left at the end of a line.
    const std::string text = support::text::replace_all(stored, "\r\n", "\n");
    std::size_t start = 0;
    // Cuts the text at each line break and keeps blank lines: "A\n\nB" gives "A<br><br>B". A break
    // at the very end adds no line, because `start` then equals the text's size and the loop ends.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(
          jinja::escape_html(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return support::text::join(lines, "<br>");
  }
  // A setting that is not stored counts as empty and its line is left out.
  const auto field = [&](const char* key) { return db::get_setting(db, key).value_or(""); };
  // A parcel goes to the shop by its name; the owner's name follows, as the
  // person it is for (once, where both are the same).
  const std::string company = field("company_name");
  std::string owner = field("company_owner_name");
  if (owner == company) owner.clear();
  // Zip code and city form one line; with both missing, the joined text is empty and is dropped
  // below.
  std::vector<std::string> place;
  for (const std::string& part : {field("company_zip_code"), field("company_city")})
    if (!part.empty()) place.push_back(part);
  for (const std::string& line : {company, owner, field("company_street"), support::text::join(place, " ")})
    if (!line.empty()) lines.push_back(jinja::escape_html(line));
  return support::text::join(lines, "<br>");
}
}  // namespace detail

namespace {
// What a withdrawal refunds: 0 without payment; the invoice amount at most
// the sum of the order's payments; without invoice that sum; in cents.
double _withdrawal_refund_base(sql::Connection& db, std::int64_t order_id, const std::optional<sql::Row>& invoice) {
  // An order without payments sums to nothing paid, and so to no refund.
  const Cents paid = Cents::from_real(
      stored_amount(db.scalar("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE order_id = ?", {order_id})));
  // A negative sum of payments gives 0, not a negative refund.
  if (!invoice) return std::max(paid, Cents()).to_real();
  // The comparison is made in cents, so binary fractions cannot decide it. An invoice of 100.00
  // with 60.00 paid gives 60.00; an invoice of 80.00 with 100.00 paid gives 80.00.
  return std::max(Cents(), std::min(Cents::from_real(stored_amount((*invoice)["amount"])), paid)).to_real();
}

// The confirmation mails. Skipped without a word while sender address,
// password or the customer's address is missing; refused with the message
// to show when the sending failed. The address the mail went to, else none.
support::Outcome<std::optional<std::string>> _send_withdrawal_received_notice(sql::Connection& db,
                                                                              const sql::Row& order,
                                                                              const sql::Row& customer) {
  const std::optional<Sender> sender = app::mail::client::mail_sender(db);
  if (!sender || text_of(customer["email"]).empty())
    return support::Outcome<std::optional<std::string>>::ok(std::nullopt);
  jinja::Dict values = mail_values(db, order, customer);
  // `_return_address_html` escapes its lines, so the address goes in as safe and keeps its line
  // breaks.
  values.set("return_address_html", jinja::Value::safe(_return_address_html(db)));
  const std::string body = render(WITHDRAWAL_RECEIVED_EMAIL_TEMPLATE, values);
  if (auto sent = send_notice(*sender, customer, "Bestätigung des Widerrufs – Auftrag " + order_label(order), body,
                              "Widerruf wurde erfasst, Benachrichtigung per E-Mail schlug aber fehl: ");
      !sent)
    return support::Outcome<std::optional<std::string>>::refused(sent.error());
  // The address is returned so that the caller can name it in its message; none tells it that no
  // mail was sent.
  return support::Outcome<std::optional<std::string>>::ok(text_of(customer["email"]));
}

support::Outcome<> _send_withdrawal_no_invoice_notice(sql::Connection& db, const sql::Row& order,
                                                      const sql::Row& customer, double refund_amount) {
  const std::optional<Sender> sender = app::mail::client::mail_sender(db);
  // A skipped mail and a sent one give the same answer here, so the caller cannot claim that a
  // confirmation went out.
  if (!sender || text_of(customer["email"]).empty()) return support::Outcome<>::ok({});
  jinja::Dict values = mail_values(db, order, customer);
  values.set("refund_amount", refund_amount);
  // True only for a shop that does not write its invoices here, and then only if the order has an
  // external invoice time or something is refunded. With neither, there is nothing for the mail to
  // say about an outside invoice.
  values.set("external",
             !packages::own_invoices(db) && (!text_of(order["external_invoice_at"]).empty() || refund_amount != 0.0));
  const std::string body = render(WITHDRAWAL_NO_INVOICE_EMAIL_TEMPLATE, values);
  return send_notice(*sender, customer, "Bestätigung des Widerrufs – Auftrag " + order_label(order), body,
                     "Widerruf wurde erfasst, Benachrichtigung per E-Mail schlug aber fehl: ");
}

support::Outcome<std::optional<std::string>> _send_withdrawal_finalized_notice(sql::Connection& db,
                                                                               const sql::Row& order,
                                                                               const sql::Row& customer, double refund,
                                                                               double deduction,
                                                                               const std::string& reason) {
  const std::optional<Sender> sender = app::mail::client::mail_sender(db);
  if (!sender || text_of(customer["email"]).empty())
    return support::Outcome<std::optional<std::string>>::ok(std::nullopt);
  jinja::Dict values = mail_values(db, order, customer);
  values.set("refund", refund);
  values.set("deduction", deduction);
  values.set("reason", reason);
  // Here the flag depends only on the shop's setting, not on an amount or an invoice time as in
  // the mail without invoice.
  values.set("external", !packages::own_invoices(db));
  const std::string body = render(WITHDRAWAL_FINALIZED_EMAIL_TEMPLATE, values);
  if (auto sent = send_notice(*sender, customer, "Rücksendung eingegangen – Auftrag " + order_label(order), body,
                              "Widerruf abgeschlossen, Bestätigung per E-Mail schlug aber fehl: ");
      !sent)
    return support::Outcome<std::optional<std::string>>::refused(sent.error());
  return support::Outcome<std::optional<std::string>>::ok(text_of(customer["email"]));
}
}  // namespace

// Judges only the row it is given and writes nothing. `register_withdrawal` makes the same check
// again on a fresh row, so an answer from here may be outdated by then.
support::Outcome<> withdrawal_refusal(const sql::Row& order) {
  if (in_end_state(order)) return support::Outcome<>::refused(MSG_END_STATE);
  return support::Outcome<>::ok({});
}

// The matching check for the second step; `finalize_withdrawal` repeats it inside its transaction.
support::Outcome<> finalize_refusal(const sql::Row& order) {
  if (!return_open(order)) return support::Outcome<>::refused(WITHDRAWAL_NO_RETURN_MESSAGE);
  return support::Outcome<>::ok({});
}

jinja::Dict withdrawal_form_context(sql::Connection& db, const sql::Row& order_row,
                                    const std::optional<sql::Row>& customer, const std::string& back_url) {
  const std::optional<sql::Row> order = order_row;
  const std::int64_t order_id = order_row["id"].as_int();
  const std::optional<sql::Row> invoice = order_invoice(db, order_id);
  // The shipping event's time is UTC; the days count from its local date.
  std::optional<std::string> shipped_at;
  // The newest shipping event counts if there are several. Without one, both the date and the
  // number of days are none.
  if (const auto row = db.query_one("SELECT created_at FROM order_status_history WHERE order_id = ? AND "
                                    "event_type = 'shipped' ORDER BY created_at DESC LIMIT 1",
                                    {order_id}))
    shipped_at = local_date_of(text_of((*row)["created_at"]));
  jinja::Dict ctx = form_context(db, *order, customer, invoice, back_url);
  // Taken from the order's status, not from the event read above, so it can be true while
  // `shipped_at` is none.
  ctx.set("already_shipped", shipped(*order));
  ctx.set("shipped_at", shipped_at ? jinja::Value(*shipped_at) : jinja::Value::none());
  // Today's date is local as well, so both ends come from the same calendar: shipped on 2024-03-01
  // and viewed on 2024-03-11 gives 10.
  ctx.set("shipped_days", shipped_at ? jinja::Value(static_cast<std::int64_t>(
                                           days_between(*shipped_at, support::format_local_now("%Y-%m-%d"))))
                                     : jinja::Value::none());
  // No shipping method means pickup, the same rule by which the shipping mails are chosen.
  ctx.set("pickup", text_of((*order)["shipping_method"]).empty());
  ctx.set("order_amount", order_editor::order_amount(db, *order));
  return ctx;
}

support::Outcome<WithdrawalDone> register_withdrawal(sql::Connection& db, std::int64_t order_id,
                                                     const std::optional<sql::Row>& customer,
                                                     const LinkSwitchOff& link) {
  // Remembers which way the transaction went, since the mails may go out only after it. It is
  // changed at the end of each path, so a rollback leaves it at Refused.
  enum class Taken { Refused, Shipped, NoInvoice, CreditNote } taken = Taken::Refused;
  // Declared outside the transaction because the mails after the commit still need them. `order`
  // keeps the values read before the update, including the old status.
  std::optional<sql::Row> order;
  double refund = 0;
  std::int64_t credit_note_id = 0;
  db.transaction([&] {
    // Read again under the write lock: a second post finds the end state.
    order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    // An order that does not exist ends the same way as one already closed: nothing is written and
    // the post is refused.
    if (!order || in_end_state(*order)) throw sql::Rollback{};
    const std::string old_status = text_of((*order)["status"]);
    const std::optional<sql::Row> invoice = order_invoice(db, order_id);

    // While the goods are still with the customer, no refund is noted and no correction invoice is
    // written; both wait for `finalize_withdrawal`, where a deduction can still lower the amount.
    if (shipped(*order)) {
      orders::records::open_withdrawal_return(db, order_id);
      log_status_event(db, order_id, "withdrawal_received", old_status, std::string("widerruf_offen"));
      // Old and new state are the same on purpose: the entry records that a return is awaited, not
      // another change of state.
      log_status_event(db, order_id, "return_pending", std::string("widerruf_offen"), std::string("widerruf_offen"));
      _clear_payment_link(db, order_id, link);
      taken = Taken::Shipped;
      return;
    }

    orders::records::mark_withdrawn(db, order_id);
    log_status_event(db, order_id, "withdrawal_received", old_status, std::string("widerrufen"));
    // These two entries also keep the state; they put the completion and the refund into the
    // history as steps of their own.
    log_status_event(db, order_id, "withdrawal_completed", std::string("widerrufen"), std::string("widerrufen"));
    log_status_event(db, order_id, "refund_issued", std::string("widerrufen"), std::string("widerrufen"));
    _clear_payment_link(db, order_id, link);
    // The refund is worked out before the correction invoice and the payment marks are written,
    // and the same amount goes onto the order and its payments.
    refund = _withdrawal_refund_base(db, order_id, invoice);
    if (refund > EPS) orders::records::set_refund_amount(db, order_id, refund);

    if (!invoice) {
      // Without an invoice there is nothing to correct, so the payments are marked with amount and
      // reason only.
      if (refund > EPS)
        _apply_refund_to_payment(db, order_id, {.refunded_amount = refund, .refund_reason = std::string("widerruf")});
      taken = Taken::NoInvoice;
      return;
    }

    // The goods have not left the shop, so the correction is made with a deduction of zero and no
    // reason. It has to exist before the payments are marked, because they store its id.
    credit_note_id = invoices::create_withdrawal_credit_note(db, *order, *invoice, Cents(), std::nullopt);
    // With no payment on the order there is no refund to mark, so the original invoice is settled
    // against its correction instead.
    if (!order_has_payment(db, order_id)) invoices::settle_unpaid_original(db, *invoice, credit_note_id);
    if (refund > EPS)
      _apply_refund_to_payment(
          db, order_id,
          {.refunded_amount = refund, .refund_reason = std::string("widerruf"), .credit_note_id = credit_note_id});
    taken = Taken::CreditNote;
  });
  if (taken == Taken::Refused) return support::Outcome<WithdrawalDone>::refused(MSG_END_STATE);

  // Everything is committed from here on; a mail that fails only adds an error beside the success
  // message.
  if (taken == Taken::Shipped) {
    WithdrawalDone done;
    std::optional<std::string> sent;
    if (customer) {
      auto notice = _send_withdrawal_received_notice(db, *order, *customer);
      if (notice)
        sent = notice.value();
      else
        done.errors.push_back(notice.error());
    }
    std::string message = "Widerruf wurde erfasst – Rücksendung ausstehend.";
    // Added only when a mail really went out. A missing address or mail account leaves the
    // sentence off without an error.
    if (sent) message += " Bestätigung mit der Rücksendeadresse an " + *sent + " wurde gesendet.";
    done.message = message;
    return support::Outcome<WithdrawalDone>::ok(std::move(done));
  }

  if (taken == Taken::NoInvoice) {
    WithdrawalDone done;
    // Without a customer row the withdrawal still succeeds; just the mail is left out.
    if (customer)
      if (auto notice = _send_withdrawal_no_invoice_notice(db, *order, *customer, refund); !notice)
        done.errors.push_back(notice.error());
    std::string message = "Widerruf wurde erfasst.";
    // The hint to correct the invoice elsewhere is for shops that do not write invoices here, and
    // only when money goes back.
    if (!packages::own_invoices(db) && refund > EPS) message += MSG_EXTERNAL;
    done.message = message;
    return support::Outcome<WithdrawalDone>::ok(std::move(done));
  }

  // `customer` is not used on this path: the correction invoice's id is all that the PDF and mail
  // steps are given.
  return support::Outcome<WithdrawalDone>::ok(
      finish_with_credit_note(db, credit_note_id, "not_shipped", "Widerruf wurde erfasst"));
}

jinja::Dict finalize_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                             const std::string& back_url) {
  const std::int64_t order_id = order["id"].as_int();
  const std::optional<sql::Row> invoice = order_invoice(db, order_id);
  jinja::Dict ctx = form_context(db, order, customer, invoice, back_url);
  // The form shows the base as it stands now; `finalize_withdrawal` works it out again and checks
  // the deduction against that newer value.
  ctx.set("refund_base_amount", _withdrawal_refund_base(db, order_id, invoice));
  return ctx;
}

support::Outcome<WithdrawalDone> finalize_withdrawal(sql::Connection& db, std::int64_t order_id,
                                                     const std::optional<sql::Row>& customer,
                                                     const WithdrawalReturn& form) {
  // Carries the reason for a refusal out of the transaction, since sql::Rollback brings no message
  // along. It is set just before each throw.
  std::optional<support::Outcome<WithdrawalDone>> refused;
  std::optional<sql::Row> order;
  Deduction deduction;
  double refund = 0;
  std::optional<std::int64_t> credit_note_id;
  db.transaction([&] {
    // Read again under the write lock: a second post finds the return closed,
    // and a payment booked meanwhile changes the base the deduction is held to.
    order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    if (!order || !return_open(*order)) {
      refused = support::Outcome<WithdrawalDone>::refused(std::string(WITHDRAWAL_NO_RETURN_MESSAGE));
      throw sql::Rollback{};
    }
    const std::optional<sql::Row> invoice = order_invoice(db, order_id);
    const double base = _withdrawal_refund_base(db, order_id, invoice);
    const auto read = read_deduction(form, base);
    if (!read) {
      // Passes on the message from `read_deduction`, only in this function's own result type.
      refused = support::Outcome<WithdrawalDone>::refused_as(read);
      throw sql::Rollback{};
    }
    deduction = read.value();
    const bool goods_back = form.goods_back;
    // Going through cents removes the noise of the subtraction: 59.90 less 9.95 gives exactly
    // 49.95 worth of cents. Both amounts are whole cents, so the half-cent tolerance in
    // `read_deduction` admits nothing above the base and the refund cannot fall below 0.
    refund = Cents::from_real(base - deduction.amount).to_real();
    // An empty reason is stored as none, not as an empty text.
    const std::optional<std::string> reason =
        deduction.reason.empty() ? std::nullopt : std::optional<std::string>(deduction.reason);

    if (invoice) {
      // The correction invoice takes the deduction and its reason into account. Its id is needed
      // for the payment marks further down, so it is created first.
      credit_note_id =
          invoices::create_withdrawal_credit_note(db, *order, *invoice, Cents::from_real(deduction.amount), reason);
      if (!order_has_payment(db, order_id)) invoices::settle_unpaid_original(db, *invoice, *credit_note_id);
    }
    const std::string old_status = text_of((*order)["status"]);
    // A deduction of 0 is stored as none, while the refund is written even when it is 0, so a
    // deduction of the whole amount still leaves a recorded result.
    orders::records::complete_withdrawal_return(
        db, order_id,
        {.goods_back = goods_back,
         .deduction = deduction.amount != 0.0 ? std::optional<double>(deduction.amount) : std::nullopt,
         .deduction_reason = reason,
         .refund = refund});
    log_status_event(db, order_id, "withdrawal_completed", old_status, std::string("widerrufen"));
    log_status_event(db, order_id, "refund_issued", std::string("widerrufen"), std::string("widerrufen"));
    // The refund is spread over the payments, newest first: 49.95 against a newest payment of
    // 40.00 and an older one of 30.00 marks 40.00 and 9.95. The correction invoice and the note
    // are named even when there is none, whereas `register_withdrawal` leaves out the fields it
    // has no value for.
    if (refund > 0)
      _apply_refund_to_payment(
          db, order_id,
          {.refunded_amount = refund,
           .refund_reason = std::string("widerruf"),
           .credit_note_id =
               credit_note_id ? RefundField<std::int64_t>(*credit_note_id) : RefundField<std::int64_t>(nullptr),
           .refund_note = reason ? RefundField<std::string>(*reason) : RefundField<std::string>(nullptr)});
  });
  // Nothing was written in this case, so the refusal can be returned as it is.
  if (refused) return std::move(*refused);

  // With an invoice, the mail with the correction invoice takes the place of the confirmation
  // below, so the customer does not get both.
  if (credit_note_id)
    return support::Outcome<WithdrawalDone>::ok(
        finish_with_credit_note(db, *credit_note_id, "finalize", "Widerruf abgeschlossen"));
  WithdrawalDone done;
  std::optional<std::string> sent;
  if (customer) {
    // Reached only without an invoice; the mail itself states the refund, the deduction and the
    // reason.
    auto notice = _send_withdrawal_finalized_notice(db, *order, *customer, refund, deduction.amount, deduction.reason);
    if (notice)
      sent = notice.value();
    else
      done.errors.push_back(notice.error());
  }
  std::string message = "Widerruf abgeschlossen.";
  if (sent) message += " Bestätigung an " + *sent + " wurde gesendet.";
  // Shown only if money goes back: a deduction of the full base leaves a refund of 0 and the hint
  // is left out.
  if (!packages::own_invoices(db) && refund > 0) message += MSG_EXTERNAL;
  done.message = message;
  return support::Outcome<WithdrawalDone>::ok(std::move(done));
}

}  // namespace app::workflow

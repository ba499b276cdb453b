/*
 * Takes payments and refunds entered by hand and supplies the choices for the payment form. Both
 * recording paths first collect the messages for wrong fields, so the user sees them together, and
 * write in a transaction only when there are none. They share the amount reader and the trimming
 * helpers, while the actual writing is left to payment_records. Refunds also pass tests on the
 * stored payment before the form is looked at.
 */
#include "app/payments/manual.h"

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/issue_dates.h"
#include "app/payment_methods.h"
#include "app/payment_records.h"
#include "app/payments/ledger.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/numbers.h"
#include "support/outcome.h"
#include "support/text.h"

namespace app::payments {

namespace {

// A missing field and a blank one both give an empty text, so callers need a single test.
std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(support::text::strip(*value)) : std::string();
}

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& value) {
  std::string text = trimmed(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// A real calendar day written YYYY-MM-DD: its first four characters are the
// year that numbers the payment and names its receipt folder.
bool is_paid_at_date(std::string_view text) {
  // The length test must come first, as it makes positions 4 and 7 valid to read. "2024-2-5" fails
  // on its length, while "2024-02-30" has the right shape and is left to the calendar check.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  return support::parse_iso_date(text).has_value();
}

// A typed amount: the amount, or the message why it is refused; nothing
// typed, no number and no amount above zero (negative ones too) are
// refused with `bad`.
support::Outcome<Cents> amount_of(const std::optional<std::string>& value, const std::string& bad) {
  const auto read =
      numbers::read_money(value ? std::optional<std::string_view>(*value) : std::nullopt, {bad.c_str(), true});
  if (!read) return support::Outcome<Cents>::refused(read.error());
  // The order of the tests matters: an empty field reads successfully but holds no value, so it
  // must be caught before the amount is compared. Zero is refused as well, because it is not
  // greater than Cents().
  if (!read.value() || !(*read.value() > Cents())) return support::Outcome<Cents>::refused(bad);
  return support::Outcome<Cents>::ok(*read.value());
}

}  // namespace

// Checks all fields before refusing, so one answer can name a bad amount, a missing description
// and a wrong date together. Nothing is written while there is an error.
support::Outcome<RecordedManualPayment> record_manual_payment(sql::Connection& db, const ManualPaymentForm& form,
                                                              const std::string& today) {
  std::vector<std::string> errors;
  const support::Outcome<Cents> amount = amount_of(form.amount, MSG_BAD_AMOUNT);
  const std::string method = form.payment_method_type.value_or("");
  const std::string description = trimmed(form.description);
  std::string paid_at = trimmed(form.paid_at);
  // A blank date means today; the filled-in value goes through the same date checks as a typed
  // one.
  if (paid_at.empty()) paid_at = today;

  if (!amount) errors.push_back(amount.error());
  if (!payment_methods::is_active(db, method)) errors.emplace_back(MSG_NO_METHOD);
  if (description.empty()) errors.emplace_back(MSG_NO_DESCRIPTION);
  // The booking rules are asked only about a well-formed date, so the date adds at most one
  // message.
  if (!is_paid_at_date(paid_at))
    errors.emplace_back(MSG_BAD_PAID_AT);
  else if (const auto checked = invoices::booking_date_error(paid_at, today, "Das Zahlungsdatum"); !checked)
    errors.push_back(checked.error());
  // Past this point the amount is known to hold a value, since a failed one has added its error
  // above.
  if (!errors.empty()) return support::Outcome<RecordedManualPayment>::refused(std::move(errors));

  RecordedManualPayment outcome;
  db.transaction([&] {
    const payment_records::Recorded recorded =
        payment_records::record_direct_payment(db, {.amount = amount.value(),
                                                    .method = method,
                                                    .customer_name = trimmed_or_null(form.customer_name),
                                                    .customer_email = trimmed_or_null(form.customer_email),
                                                    .description = description,
                                                    .provider_reference = trimmed_or_null(form.provider_reference),
                                                    .paid_at = paid_at});
    outcome.payment_number = recorded.number;
    outcome.payment_id = recorded.id;
  });
  return support::Outcome<RecordedManualPayment>::ok(std::move(outcome));
}

// None means that no such payment exists, which a caller can tell apart from a refusal. An order's
// payment is refused here, and so is one that already carries a refunded amount, even a partial
// one.
std::optional<support::Outcome<>> record_refund(sql::Connection& db, std::int64_t payment_id, const RefundForm& form) {
  const std::optional<sql::Row> payment = db.query_one("SELECT * FROM payments WHERE id = ?", {payment_id});
  if (!payment) return std::nullopt;
  if (!(*payment)["order_id"].is_null()) return support::Outcome<>::refused(MSG_ORDER_REFUND);
  if (db::stored_cents(*payment, "refunded_amount") != Cents())
    return support::Outcome<>::refused(MSG_ALREADY_REFUNDED);
  std::vector<std::string> errors;

  const Cents paid = db::stored_cents(*payment, "amount");
  // One message serves an unreadable amount, zero and an amount above the payment. For a payment
  // of 10.00, a refund of 12.00 is refused and 10.00 passes.
  const std::string bad_amount = "Bitte einen gültigen Betrag bis " + numbers::format_money_de(paid) + " € angeben.";
  const support::Outcome<Cents> amount = amount_of(form.refunded_amount, bad_amount);
  const std::string reason = form.refund_reason.value_or("");
  if (!amount)
    errors.push_back(amount.error());
  else if (amount.value() > paid)
    errors.push_back(bad_amount);
  // The set-aside of an invoice marks its payments itself.
  if (!refund_reason_label(reason) || reason == "storno") errors.emplace_back(MSG_NO_REASON);
  if (!errors.empty()) return support::Outcome<>::refused(std::move(errors));

  // The payment was read before this transaction began, so another refund may have been entered
  // since. The result of mark_first_refund therefore decides, and false gives the same message as
  // the earlier test.
  bool applied = false;
  db.transaction([&] {
    applied =
        payment_records::mark_first_refund(db, payment_id, amount.value(), reason,
                                           trimmed_or_null(form.stripe_refund_id), trimmed_or_null(form.refund_note));
  });
  if (!applied) return support::Outcome<>::refused(MSG_ALREADY_REFUNDED);
  return support::Outcome<>::ok({});
}

// Offers the active payment methods, in line with the is_active test in record_manual_payment. A
// method switched off after the form was shown is refused when the form is sent.
jinja::Dict manual_form_context(sql::Connection& db) {
  jinja::List customers;
  for (const sql::Row& row :
       db.query("SELECT id, name, email, city FROM customers WHERE internal = 0 ORDER BY name COLLATE NOCASE"))
    customers.push_back(template_row(row));
  jinja::List methods;
  for (const payment_methods::Method& m : payment_methods::active_methods(db)) {
    jinja::Dict d;
    d.set("key", jinja::Value(m.key));
    d.set("label", jinja::Value(m.label));
    d.set("active", jinja::Value(m.active));
    d.set("custom", jinja::Value(m.custom));
    d.set("pickup", jinja::Value(m.pickup));
    d.set("note", jinja::Value(m.note));
    // The icon is looked up by the method's key, unlike the other entries, which are taken from
    // the method itself.
    d.set("icon", jinja::Value(std::string(payment_methods::icon(m.key))));
    methods.push_back(jinja::Value(std::move(d)));
  }
  jinja::Dict ctx;
  ctx.set("customers", jinja::Value(std::move(customers)));
  ctx.set("methods", jinja::Value(std::move(methods)));
  return ctx;
}

}  // namespace app::payments

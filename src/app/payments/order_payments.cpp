/*
 * Turns a paid checkout session of an order's payment link into stored records, and makes the paid
 * invoice that may follow. The recording asks the provider first, then writes payment, status and
 * events in one immediate transaction; switching the link off and booking the fee come after the
 * commit. The invoice path runs its readiness checks, then repeats the duplicate check under the
 * lock before it draws a number and links the order's payments. Both paths read the order again
 * inside the transaction, because the caller's row may be stale. Preview and real invoice take the
 * paid time from the same helper.
 */
#include "app/payments/order_payments.h"

#include <memory>
#include <vector>

#include "app/core/money.h"
#include "app/packages.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/creation.h"
#include "app/invoices/records.h"
#include "app/invoices/vocabulary.h"
#include "app/offers/numbers.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/document_lines.h"
#include "app/orders/digital_state.h"
#include "app/payment_records.h"
#include "app/payments/checkout.h"
#include "app/payments/fees.h"
#include "app/readiness.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/local_time.h"

namespace app::payments {

namespace sc = app::stripe_client;

namespace {

using db::text_of;

// An absent column, NULL and any value that is no integer all give nullopt, so a row without the
// column can be passed too.
std::optional<std::int64_t> id_of(const sql::Row& row, std::string_view column) {
  const auto index = row.index_of(column);
  if (!index || !row[*index].is_int()) return std::nullopt;
  return row[*index].as_int();
}

// The local calendar day, not the UTC one; around midnight the two can differ, and invoices are
// dated with this one.
std::string today() {
  return support::format_local_now("%Y-%m-%d");
}

// The status the order had before its offer expired: the old status of the
// newest "offer_expired" event, "angefragt" without one.
std::string status_before_expiry(sql::Connection& db, std::int64_t order_id) {
  const auto row = db.query_one(
      "SELECT old_status FROM order_status_history WHERE order_id = ? AND event_type = 'offer_expired' "
      "ORDER BY id DESC LIMIT 1",
      {order_id});
  // An event whose old status is NULL or empty counts like a missing one, so a restored order does
  // not end up with an empty status.
  if (row && (*row)["old_status"].is_text() && !(*row)["old_status"].as_text().empty())
    return (*row)["old_status"].as_text();
  return "angefragt";
}

}  // namespace

OrderPaymentResult check_order_payment(sql::Connection& db, const sql::Row& order) {
  const std::string link_id = text_of(order, "stripe_payment_link_id");
  // Without a link there is nothing to ask about, and an order with a paid time is settled;
  // leaving here spares the provider call. The row may be outdated, so mark_card_paid decides
  // again under the lock.
  if (link_id.empty() || !text_of(order, "stripe_paid_at").empty()) return OrderPaymentResult::none;

  // Ask first: a slow provider must not hold the write lock.
  const std::optional<sc::Json> session = sc::find_paid_session(db, link_id);
  if (!session) return OrderPaymentResult::none;
  const sc::PaymentDetails details = sc::extract_payment_details(*session);
  // The provider's date wins, and today's local date stands in when it is missing or empty. The
  // same string dates the payment, the expiry comparison and the fee expense.
  const std::string paid_date = details.paid_date && !details.paid_date->empty() ? *details.paid_date : today();
  // Empty text becomes nullopt, so mark_card_paid gets one form of an unknown time instead of two.
  const std::optional<std::string> paid_at_utc =
      details.paid_at_utc && !details.paid_at_utc->empty() ? details.paid_at_utc : std::nullopt;
  // The type is tested before the value is taken, because taking a string from a JSON value of
  // another type throws. A session without a usable id goes on with empty text.
  const std::string session_id =
      session->contains("id") && (*session)["id"].is_string() ? (*session)["id"].get<std::string>() : std::string();
  const std::int64_t order_id = order["id"].as_int();

  // Both are set inside the transaction and read after it: a payment left empty means that this
  // call recorded nothing, and late picks the result value.
  std::optional<RecordedPayment> payment;
  bool late = false;
  // Immediate mode takes the write lock at the start, so no other writer can come between the
  // reads in this body and the writes that depend on them.
  db.transaction(
      [&] {
        // Of two checks at once only the one that sets the paid time records
        // the payment; a link replaced meanwhile is not this payment's order link.
        if (!orders::records::mark_card_paid(db, order_id, paid_at_utc, link_id)) return;
        // The order as it stands now, under the lock (its status may have
        // changed since the caller read it).
        const sql::Row current = *db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
        PaidCheckout checkout;
        checkout.order_id = order_id;
        checkout.customer_id = current["customer_id"];
        // The amount is worked out from the order row just read, not from the total of the
        // provider's session.
        checkout.amount = order_editor::order_amount(db, current);
        // An unknown session id is passed on as NULL, not as empty text.
        checkout.checkout_session_id = session_id.empty() ? sql::Value(nullptr) : sql::Value(session_id);
        checkout.paid_date = paid_date;
        payment = record_paid_checkout(db, checkout, details);

        // Provisional: the order counts as late only until the payment date has been compared with
        // the last valid day below. Without a known last day it stays late.
        late = text_of(current, "status") == "abgelaufen";
        if (late) {
          const std::optional<std::string> valid_until = offers::offer_valid_until_text(db, current);
          // Compared as text, which gives the right order as long as both are YYYY-MM-DD. The last
          // day still counts: with 2026-03-10 as valid_until, a payment of 2026-03-10 revives the
          // order and one of 2026-03-11 leaves it expired.
          if (valid_until && paid_date <= *valid_until) {
            // The order was marked expired although it had been paid in time, so it goes back to
            // its earlier status, and an event of its own keeps that step visible in the history.
            const std::string restored = status_before_expiry(db, order_id);
            orders::records::set_status(db, order_id, restored);
            workflow::log_status_event(db, order_id, "offer_expiry_revoked", std::string("abgelaufen"), restored);
            // Skips the flag and the metadata below and makes the function return recorded.
            late = false;
          }
        }
        // Stays nullopt for a payment in time, so after_expiry appears only on the event of a late
        // one.
        std::optional<support::json::Value> metadata;
        if (late) {
          orders::records::flag_payment_after_expiry(db, order_id);
          metadata = support::json::Value::object();
          (*metadata)["after_expiry"] = true;
        }
        // No old or new status is passed: the payment itself moves none, and a revoked expiry has
        // already logged its own change.
        workflow::log_status_event(db, order_id, "payment_received", std::nullopt, std::nullopt, metadata);
        // Runs in the same transaction, so what it writes is committed together with the payment.
        if (text_of(current, "order_type") == "digital")
          orders::record_stripe_consent(db, current, *session, details.paid_at_utc.value_or(""));
      },
      sql::TransactionMode::Immediate);
  // Empty when mark_card_paid refused, because another check came first or the link was replaced.
  // Leaving here keeps the fee from being booked a second time.
  if (!payment) return OrderPaymentResult::none;

  // The link took its one checkout; a failed switch-off changes nothing, and
  // the payment is recorded whatever the provider answers now.
  try {
    sc::deactivate_payment_link(db, link_id);
  } catch (const sc::NotConfiguredError&) {
  }
  // Needs the id and number of the recorded payment and therefore comes last, outside the
  // transaction above.
  _create_stripe_fee_expense(db, payment->id, payment->number, from_real(details.fee_amount), paid_date);
  return late ? OrderPaymentResult::after_expiry : OrderPaymentResult::recorded;
}

std::optional<std::int64_t> order_invoice_id(sql::Connection& db, std::int64_t order_id) {
  const auto row = db.query_one(
      "SELECT id FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL ORDER BY id LIMIT 1", {order_id});
  if (!row) return std::nullopt;
  return (*row)["id"].as_int();
}

// Two facts choose the sentence: whether the order's newest payment points at the invoice, and
// whether that invoice has the status "bezahlt". Not linked means the invoice had been settled
// before, linked and paid means this payment settled it, linked alone means a balance is left.
std::string paid_order_next_step(sql::Connection& db, std::int64_t order_id) {
  const auto invoice_id = order_invoice_id(db, order_id);
  if (!invoice_id)
    return packages::own_invoices(db) ? "bitte Rechnung erstellen." : "Rechnung im externen Programm erstellen.";
  // A link made after the invoice pays that invoice; there is none to make.
  const auto invoice = db.query_one("SELECT invoice_number, status FROM invoices WHERE id = ?", {*invoice_id});
  const std::string invoice_number =
      invoice && (*invoice)["invoice_number"].is_text() ? (*invoice)["invoice_number"].as_text() : std::string();
  const bool paid = invoice && (*invoice)["status"].is_text() && (*invoice)["status"].as_text() == "bezahlt";
  // The newest row is taken for the payment just recorded, so call this before another payment of
  // the order is stored.
  const auto newest =
      db.query_one("SELECT invoice_id FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {order_id});
  const bool linked = newest && (*newest)["invoice_id"].is_int() && (*newest)["invoice_id"].as_int() == *invoice_id;
  if (!linked) return "Rechnung " + invoice_number + " war schon bezahlt – bitte prüfen.";
  if (paid) return "Rechnung " + invoice_number + " ist damit bezahlt.";
  return "der Rechnung " + invoice_number + " zugeordnet, sie ist noch nicht ganz bezahlt.";
}

namespace {
// The paid time an invoice of the order shows: `paid_at` of the newest
// payment of the order without invoice, else the order's `stripe_paid_at`;
// empty when both are empty.
std::string _invoice_paid_time(sql::Connection& db, const sql::Row& order) {
  const sql::Value order_id = order["id"];
  // Payments that already have an invoice are left out, so the payment of an earlier invoice does
  // not date a new one.
  const auto payment = db.query_one(
      "SELECT paid_at FROM payments WHERE order_id = ? AND invoice_id IS NULL ORDER BY id DESC LIMIT 1", {order_id});
  if (payment && (*payment)["paid_at"].is_text() && !(*payment)["paid_at"].as_text().empty())
    return (*payment)["paid_at"].as_text();
  return text_of(order, "stripe_paid_at");
}
}  // namespace

sql::Row stripe_invoice_preview_record(sql::Connection& db, const sql::Row& order, const std::string& today_date) {
  const std::string paid_time = _invoice_paid_time(db, order);
  // Built once and shared by the rows of later calls. The values below are matched to these names
  // by position, so a column added or moved here has to be added or moved there as well.
  static const auto columns = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"id", "invoice_number", "order_id", "customer_id", "issue_date", "due_date", "status",
                               "amount", "paid_date", "note", "credit_for_invoice_id", "retained_amount"});
  // An empty paid time gives "offen" and an empty paid date; otherwise substr cuts the time to its
  // day, 2026-03-05T14:07 to 2026-03-05. The note depends on stripe_paid_at alone, so an order
  // whose paid time comes only from the payments table shows as paid without the note.
  return sql::Row(
      columns, {nullptr, PREVIEW_INVOICE_NUMBER, order["id"], order["customer_id"], today_date, "",
                paid_time.empty() ? "offen" : "bezahlt", order_editor::order_amount(db, order), paid_time.substr(0, 10),
                text_of(order, "stripe_paid_at").empty() ? "" : STRIPE_INVOICE_NOTE, nullptr, nullptr});
}

// Lines, address and company are checked in this order, and the first failure's text becomes the
// exception, so the user reads one reason at a time.
std::pair<std::int64_t, std::string> create_stripe_invoice(sql::Connection& db, const sql::Row& order) {
  if (const auto priced = order_editor::check_lines_priced(db, order); !priced)
    throw InvoiceCreateError(priced.error());
  const Cents amount = Cents::from_real(order_editor::order_amount(db, order));
  // The amount goes through Cents first, so this check judges the same cent value that the invoice
  // stores.
  if (const auto ready = readiness::invoice_address_error(db, id_of(order, "customer_id"), amount.to_real()); !ready)
    throw InvoiceCreateError(ready.error());
  if (const auto ready = readiness::invoice_company_error(db); !ready) throw InvoiceCreateError(ready.error());

  const std::int64_t order_id = order["id"].as_int();
  std::int64_t invoice_id = 0;
  std::string number;
  db.transaction(
      [&] {
        // Checked again under the lock: two clicks at once make one invoice.
        if (db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL LIMIT 1",
                         {order_id}))
          throw InvoiceCreateError(invoices::ALREADY_INVOICED_MESSAGE);
        // Read again so that paid date and customer are those of this moment and not of the
        // caller's row.
        const sql::Row current = *db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
        const std::string paid_date = _invoice_paid_time(db, current).substr(0, 10);
        const std::string issue_date = today();
        // The year is cut from the issue date, "2026" from "2026-03-05", instead of asking the
        // clock again; number and date thus agree even at the turn of the year.
        number = invoices::next_invoice_number(db, std::string_view(issue_date).substr(0, 4));
        invoice_id = invoices::records::record_paid_invoice(db, {.number = number,
                                                                 .order_id = order_id,
                                                                 .customer_id = db::stored_id(current["customer_id"]),
                                                                 .issue_date = issue_date,
                                                                 .amount = amount,
                                                                 .paid_date = paid_date,
                                                                 .note = STRIPE_INVOICE_NOTE});
        // Has to follow _invoice_paid_time, which looks for payments without an invoice; linked
        // earlier, they would be passed over there.
        payment_records::link_order_payments_to_invoice(db, order_id, invoice_id);
        support::json::Value metadata = support::json::Value::object();
        metadata["invoice_number"] = number;
        workflow::log_status_event(db, order_id, "invoice_created", std::nullopt, std::nullopt, metadata);
      },
      sql::TransactionMode::Immediate);
  return {invoice_id, number};
}

void install_order_payment_check() {
  // The result is dropped, since the hook is there for the recording; exceptions of the check
  // still reach whoever calls the hook.
  invoices::set_order_payment_check([](sql::Connection& db, const sql::Row& order) { check_order_payment(db, order); });
}

}  // namespace app::payments

/*
 * Writes correction invoices, which reverse an earlier invoice in whole or in part, and brings the
 * original and its payments into line with them. The functions that create one work out the
 * refund, insert the invoice row, add its lines and then settle the original or mark its payments
 * as refunded. The row has to come first, because the lines and the refund marks need its id and
 * the settling adds up the corrections already stored. These steps share one transaction, so a
 * correction does not appear without its lines. Refunds are positive in the code and negative in
 * the stored invoice amount.
 */
#include "app/invoices/corrections.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/document.h"
#include "app/invoices/pages.h"
#include "app/invoices/records.h"
#include "app/invoices/vocabulary.h"
#include "app/order_editor/amounts.h"
#include "app/form_support.h"
#include "app/payment_records.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::invoices {

namespace {

using db::amount_of;
using db::stored_id;
using db::text_of;

// A stored amount (a number, or text that reads as one) in whole cents.
Cents cents_of(const sql::Value& v) {
  return Cents::from_real(amount_of(v));
}

// The price keeps its sign: what goes back to the customer is negative, a deduction from the
// refund is positive.
void insert_line(sql::Connection& db, std::int64_t invoice_id, const std::string& description, Cents price,
                 int sort_order) {
  db.execute("INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (?, ?, ?, ?)",
             {invoice_id, description, price.to_real(), sort_order});
}

// Runs `write` in db.transaction(): committed when no transaction was open,
// else joined to the caller's transaction.
std::int64_t in_write_transaction(sql::Connection& db, const std::function<std::int64_t()>& write) {
  std::int64_t id = 0;
  db.transaction([&] { id = write(); });
  return id;
}

}  // namespace

std::string correction_order_label(const sql::Row& order) {
  return formatting::order_label(order["order_number"]);
}

namespace {

// The correction-invoice row of `original_invoice`, of the order `order_id`
// (NULL for an invoice without order).
std::int64_t insert_credit_row(sql::Connection& db, const sql::Value& order_id, const sql::Row& original_invoice,
                               Cents refund_amount, Cents retained_amount, const std::optional<std::string>& note) {
  // One reading of the date serves both the number and the issue date, so the two cannot fall into
  // different years around midnight on New Year's Eve. From "2025-03-04" the first four characters
  // give the year "2025" for the number.
  const std::string today = support::format_local_now("%Y-%m-%d");
  const std::string number = _next_correction_number(db, today.substr(0, 4));
  // The refund changes its sign here, so callers pass it positive: a refund of 80.00 is stored as
  // -80.00. The retained amount keeps its sign, and an empty note is stored like a missing one.
  return records::record_credit_note(db, {.number = number,
                                          .order_id = stored_id(order_id),
                                          .customer_id = stored_id(original_invoice["customer_id"]),
                                          .issue_date = today,
                                          .amount = -refund_amount,
                                          .retained_amount = retained_amount,
                                          .note = note && !note->empty() ? note : std::nullopt,
                                          .credit_for_invoice_id = stored_id(original_invoice["id"])});
}

using db::id_set;

}  // namespace

// Opens no transaction of its own and adds no lines; the callers below do both. The lines must add
// up to the negative refund for the invoice to match its total.
std::int64_t _insert_credit_note(sql::Connection& db, const sql::Row& order, const sql::Row& original_invoice,
                                 Cents refund_amount, Cents retained_amount, const std::optional<std::string>& note) {
  return insert_credit_row(db, order["id"], original_invoice, refund_amount, retained_amount, note);
}

// Tells whether an invoice may be set aside, with the reason for the user when it may not. The
// first test that applies decides the message, so a correction invoice that belongs to an order is
// refused as a correction, not because of its order. It only reads, and set_aside_free_invoice
// repeats it inside its transaction.
support::Outcome<> set_aside_block(sql::Connection& db, const sql::Row& invoice) {
  if (id_set(invoice["credit_for_invoice_id"]))
    return support::Outcome<>::refused(std::string("Eine Korrekturrechnung lässt sich nicht noch einmal aufheben."));
  if (id_set(invoice["order_id"]))
    return support::Outcome<>::refused(
        std::string("Rechnungen eines Auftrags werden im Auftrag aufgehoben („Auftrag abbrechen“ bzw. „stornieren“)."));
  if (invoice_delete_block(db, invoice))
    return support::Outcome<>::refused(
        std::string("Diese Rechnung ist noch nicht ausgegeben: Lösche sie, dann wird ihre Nummer wieder frei."));
  // One correction of whatever amount is enough to refuse; if there are several, the oldest is
  // named.
  if (const std::optional<sql::Row> credit = db.query_one(
          "SELECT invoice_number FROM invoices WHERE credit_for_invoice_id = ? ORDER BY id LIMIT 1", {invoice["id"]}))
    return support::Outcome<>::refused("Diese Rechnung ist bereits durch die Korrekturrechnung " +
                                       text_of((*credit)["invoice_number"]) + " aufgehoben.");
  return support::Outcome<>::ok({});
}

support::Outcome<SetAside> set_aside_free_invoice(sql::Connection& db, std::int64_t invoice_id,
                                                  const std::string& reason) {
  using Result = support::Outcome<SetAside>;
  // The reason is stripped first, so one made of blanks counts as missing and blanks at the ends
  // do not count toward the limit. Both tests run before the transaction, so a bad reason never
  // opens one.
  const std::string why(support::text::strip(reason));
  if (why.empty()) return Result::refused(SET_ASIDE_NO_REASON_MESSAGE);
  if (settings::form_support::characters(why) > SET_ASIDE_REASON_MAX)
    return Result::refused("Der Grund darf höchstens " + std::to_string(SET_ASIDE_REASON_MAX) + " Zeichen lang sein.");
  // A return inside the lambda only leaves the transaction body, so a refusal is carried out
  // through this variable. It is set before the first write, which means a refused call changes
  // nothing.
  std::optional<Result> refused;
  SetAside done;
  db.transaction([&] {
    // Looked at under the write lock: two posts never make two corrections.
    const std::optional<sql::Row> invoice = db.query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
    if (!invoice) {
      refused = Result::refused("Rechnung wurde nicht gefunden.");
      return;
    }
    if (const support::Outcome<> allowed = set_aside_block(db, *invoice); !allowed) {
      refused = Result::refused(allowed.errors());
      return;
    }
    const Cents amount = cents_of((*invoice)["amount"]);
    const bool paid = text_of((*invoice)["status"]) == "bezahlt";
    const std::string number = text_of((*invoice)["invoice_number"]);
    // The full amount is reversed and nothing is retained. The order is NULL, as set_aside_block
    // has already turned away invoices that belong to one.
    const std::int64_t id = insert_credit_row(db, sql::Value(nullptr), *invoice, amount, Cents(), why);
    insert_line(db, id, "Aufhebung Rechnung Nr. " + number + (paid ? "" : " (nicht bezahlt)"), -amount, 0);
    if (paid) {
      // The money paid for it goes back as far as payments carry it.
      Cents left = amount;
      Cents refunded;
      for (const sql::Row& payment : db.query(
               "SELECT id, amount FROM payments WHERE invoice_id = ? ORDER BY paid_at DESC, id DESC", {invoice_id})) {
        // Each payment takes as much of the rest as it can carry, the newest first. For an invoice
        // of 100.00 with a newest payment of 30.00 and an older one of 80.00, the shares are 30.00
        // and 70.00. A negative amount is raised to zero and then skipped.
        const Cents share = std::min(left, std::max(cents_of(payment["amount"]), Cents()));
        if (share <= Cents()) continue;
        // The link to the correction invoice matters beyond this function:
        // send_set_aside_credit_note_email adds up the refunded amounts by credit_note_id to tell
        // the customer what goes back.
        payment_records::mark_refund(db, payment["id"].as_int(),
                                     {.refunded_amount = share.to_real(),
                                      .refund_reason = std::string(SET_ASIDE_REFUND_REASON),
                                      .credit_note_id = id,
                                      .refund_note = why});
        left -= share;
        refunded += share;
        if (left <= Cents()) break;
      }
      // This can be less than the invoice amount when the payments linked to the invoice do not
      // cover it.
      done.refunded = refunded;
    } else {
      // Nothing was paid, so no payment is marked; the original is closed instead, so that it no
      // longer stands open.
      settle_unpaid_original(db, *invoice, id);
    }
    done.credit_note_id = id;
    done.credit_note_number = text_of(db.scalar("SELECT invoice_number FROM invoices WHERE id = ?", {id}));
    done.invoice_number = number;
  });
  if (refused) return *refused;
  return Result::ok(std::move(done));
}

std::int64_t create_cancellation_credit_note(sql::Connection& db, const sql::Row& order,
                                             const sql::Row& original_invoice, Cents retained_amount,
                                             const std::string& note) {
  return in_write_transaction(db, [&] {
    // Whatever is not retained goes back: an invoice of 100.00 with 20.00 retained gives a refund
    // of 80.00, and both the row and its one line carry -80.00.
    const Cents refund = cents_of(original_invoice["amount"]) - retained_amount;
    const std::int64_t id = _insert_credit_note(db, order, original_invoice, refund, retained_amount, note);
    insert_line(db, id, "Erstattung Auftrag " + correction_order_label(order), -refund, 0);
    // Settles only if nothing of the invoice is left. With 20.00 retained, 100.00 - 80.00 leaves
    // 20.00 and the original stays as it is; with nothing retained the rest is 0.00 and an unpaid
    // original is settled.
    settle_cancelled_original(db, original_invoice["id"].as_int(), id);
    return id;
  });
}

// Expects an invoice that has not been paid: the line text says so without a look at the status.
// As the whole amount is reversed, the original is settled directly, without adding up its
// corrections first.
std::int64_t cancel_unpaid_invoice(sql::Connection& db, const sql::Row& order, const sql::Row& original_invoice) {
  return in_write_transaction(db, [&] {
    const Cents amount = cents_of(original_invoice["amount"]);
    const std::int64_t id = _insert_credit_note(db, order, original_invoice, amount, Cents(), std::nullopt);
    insert_line(db, id, "Aufhebung Rechnung Nr. " + text_of(original_invoice["invoice_number"]) + " (nicht bezahlt)",
                -amount, 0);
    settle_unpaid_original(db, original_invoice, id);
    return id;
  });
}

// Returns whether the original was settled; a paid one keeps its status. The status is taken from
// the row passed in and not read again, so that row has to be current.
bool settle_unpaid_original(sql::Connection& db, const sql::Row& original_invoice, std::int64_t credit_note_id) {
  if (text_of(original_invoice["status"]) == "bezahlt") return false;
  const sql::Value number = db.scalar("SELECT invoice_number FROM invoices WHERE id = ?", {credit_note_id});
  records::settle_unpaid(db, original_invoice["id"].as_int(),
                         "Nicht bezahlt – aufgehoben durch Korrekturrechnung " + text_of(number));
  return true;
}

bool settle_cancelled_original(sql::Connection& db, std::int64_t original_id, std::int64_t credit_note_id) {
  // Read again: the row a caller holds may be older than its corrections.
  const std::optional<sql::Row> original = db.query_one("SELECT * FROM invoices WHERE id = ?", {original_id});
  if (!original) return false;
  // The new correction must already be inserted when this runs, or it would be missing from the
  // sum. Earlier partial corrections count as well: for an invoice of 100.00, corrections of
  // -60.00 and -40.00 together leave nothing.
  const Cents corrected = db::summed_cents(db.scalar(
      "SELECT COALESCE(SUM(" + db::cents_sql("amount") + "), 0) FROM invoices WHERE credit_for_invoice_id = ?",
      {original_id}));
  // The corrections are negative: together they cancel the invoice when
  // nothing of it is left.
  if (cents_of((*original)["amount"]) + corrected > Cents()) return false;
  return settle_unpaid_original(db, *original, credit_note_id);
}

std::int64_t create_withdrawal_credit_note(sql::Connection& db, const sql::Row& order, const sql::Row& original_invoice,
                                           std::optional<Cents> wertverlust_abzug,
                                           const std::optional<std::string>& wertverlust_grund) {
  return in_write_transaction(db, [&] {
    // Every line to the cent, as printed; the refund is what the lines
    // add up to.
    const Cents standardversand = cents_of(order["shipping_cost"]);
    // The goods are what the invoice holds beyond shipping: 106.90 less 6.90 shipping gives
    // 100.00.
    const Cents warenbetrag = cents_of(original_invoice["amount"]) - standardversand;
    const Cents deduction = wertverlust_abzug.value_or(Cents());

    struct Line {
      std::string description;
      Cents price;
    };
    std::vector<Line> lines;
    const std::string source = "aus Rechnung " + text_of(original_invoice["invoice_number"]);
    const std::vector<sql::Row> parts = order_editor::order_items(db, order["id"].as_int());
    Cents parts_sum;
    for (const sql::Row& part : parts) parts_sum += cents_of(part["item_price"]);
    // The parts are listed one by one only if they add up exactly to the goods on the invoice.
    // With goods of 100.00, parts of 60.00 and 40.00 are listed, while parts of 60.00 and 50.00
    // give way to a single line of -100.00, so the refund follows the invoice in both cases.
    if (!parts.empty() && parts_sum == warenbetrag) {
      for (const sql::Row& part : parts) {
        double qty = amount_of(part["quantity"]);
        // A quantity of zero counts as one, since the price is divided by it below.
        if (qty == 0.0) qty = 1.0;
        // The part's price as the order holds it, before it is booked.
        const double price = amount_of(part["item_price"]);
        // item_price covers the whole quantity. The unit price is worked out for the text only and
        // may be rounded: 3 pieces for 10.00 are shown at 3.33 each, but the line is still booked
        // with -10.00.
        lines.push_back({text_of(part["description"]) + " · " + support::format_general(qty, 6) + " × " +
                             numbers::format_money_de(Cents::from_real(price / qty)) + " € (" + source + ")",
                         -Cents::from_real(price)});
      }
    } else {
      lines.push_back({"Ware (" + source + ")", -warenbetrag});
    }
    if (standardversand != Cents()) {
      const std::string method = text_of(order["shipping_method"]);
      lines.push_back({method.empty() ? "Versand" : "Versand (" + method + ")", -standardversand});
    }
    // Positive among negative lines, so it lowers the refund.
    if (deduction != Cents()) lines.push_back({"Wertverlustabzug", deduction});
    Cents lines_sum;
    for (const Line& line : lines) lines_sum += line.price;
    // Lines of -60.00, -40.00 and -6.90 with a deduction of 10.00 add up to -96.90, a refund of
    // 96.90. Together with the deduction, stored as the retained amount, this gives the 106.90 of
    // the invoice again.
    const Cents refund = -lines_sum;
    const std::int64_t id = _insert_credit_note(db, order, original_invoice, refund, deduction, wertverlust_grund);
    for (std::size_t i = 0; i < lines.size(); ++i)
      insert_line(db, id, lines[i].description, lines[i].price, static_cast<int>(i));
    // Comes after the insert so that this correction is counted. A deduction leaves a rest on the
    // invoice, and an original with a rest is not settled.
    settle_cancelled_original(db, original_invoice["id"].as_int(), id);
    return id;
  });
}

}  // namespace app::invoices

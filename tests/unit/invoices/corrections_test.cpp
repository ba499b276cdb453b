// Correction invoices: the rows and lines of a cancellation, an abort before
// payment and a withdrawal, the settling of the corrected invoice, the
// yearly numbers, and the one transaction that a creating function either
// commits itself or leaves to the caller who opened it.
#include <gtest/gtest.h>

#include "app/accounting/figures.h"
#include "app/invoices/corrections.h"
#include "support/local_time.h"
#include "unit/invoices/fixture.h"

namespace invoices_test {
namespace {

namespace inv = app::invoices;

// Creates correction invoices from stored orders and invoices and checks the new rows and lines,
// the state of the corrected invoice and the transaction afterwards. Each test adds an order and
// an invoice, hands their freshly read rows to a creating function and reads the results back by
// id. What has really been committed is asked through a second connection, since the fixture's own
// connection also sees its pending changes. Numbers and dates are built from the current day, so
// the tests hold in any year.
class Corrections : public DbTest {
 protected:
  std::int64_t anna = 0;
  std::string today, year;
  void SetUp() override {
    // The base setup comes first, because adding the customer needs its database.
    DbTest::SetUp();
    anna = add_customer("Anna Beispiel");
    today = support::format_local_now("%Y-%m-%d");
    year = today.substr(0, 4);
  }
  // Sets the order number, which appears in invoice lines padded to four digits, 42 as A-0042, and
  // commits, so that no transaction is open when a creating function is called.
  std::int64_t numbered_order(int number, sql::Value shipping_method = nullptr, sql::Value shipping_cost = nullptr) {
    const auto id = add_order(anna, shipping_method, shipping_cost, "standard");
    db->execute("UPDATE orders SET order_number = ? WHERE id = ?", {number, id});
    db->commit();
    return id;
  }
  // (description, price) by sort_order
  std::vector<std::pair<std::string, double>> lines(std::int64_t invoice_id) {
    std::vector<std::pair<std::string, double>> out;
    for (const sql::Row& r : db->query("SELECT description, price FROM invoice_items WHERE invoice_id = ? "
                                       "ORDER BY sort_order, id",
                                       {invoice_id}))
      out.emplace_back(r["description"].as_text(), r["price"].as_double());
    return out;
  }
  // Seen from a second connection: only what was committed.
  std::int64_t committed(const std::string& sql) {
    sql::Connection other = app::db::open_connection(config.DATABASE);
    return other.scalar(sql).as_int();
  }
};

TEST_F(Corrections, CancellationAndAbort) {
  const auto order = numbered_order(42);
  const auto paid = add_invoice(anna, year + "-0001", order, "", "bezahlt", 100.0);
  // 3000 cents are kept as a fee: 100.00 - 30.00 leaves a refund of 70.00, stored as a negative
  // amount, with the fee in retained_amount.
  const auto id =
      inv::create_cancellation_credit_note(*db, order_row(order), invoice_row(paid), app::Cents::of(3000), "");
  const sql::Row rk = invoice_row(id);
  EXPECT_EQ(rk["invoice_number"].as_text(), "RK-" + year + "-0001");
  EXPECT_EQ(rk["amount"].as_double(), -70.0);
  EXPECT_EQ(rk["retained_amount"].as_double(), 30.0);
  EXPECT_EQ(rk["status"].as_text(), "bezahlt");
  EXPECT_EQ(rk["due_date"].as_text(), "");
  EXPECT_EQ(rk["issue_date"].as_text(), today);
  EXPECT_EQ(rk["paid_date"].as_text(), today);
  // The empty note passed above is stored as NULL, not as an empty text.
  EXPECT_TRUE(rk["note"].is_null());
  EXPECT_EQ(rk["credit_for_invoice_id"].as_int(), paid);
  EXPECT_EQ(lines(id), (std::vector<std::pair<std::string, double>>{{"Erstattung Auftrag A-0042", -70.0}}));
  EXPECT_EQ(committed("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 'RK-%'"), 1) << "called alone: commits";

  // Abort before payment: the open invoice is set aside and settled, together.
  const auto other = numbered_order(7);
  const auto open = add_invoice(anna, year + "-0002", other, "2099-01-01", "offen", 59.9, nullptr, "alte Notiz");
  // Nothing was paid, so nothing is retained and the whole 59.90 is cancelled. The same call marks
  // the open invoice as paid.
  const auto aside = inv::cancel_unpaid_invoice(*db, order_row(other), invoice_row(open));
  EXPECT_EQ(invoice_row(aside)["amount"].as_double(), -59.9);
  EXPECT_EQ(invoice_row(aside)["retained_amount"].as_double(), 0.0);
  EXPECT_TRUE(invoice_row(aside)["note"].is_null());
  EXPECT_EQ(lines(aside), (std::vector<std::pair<std::string, double>>{
                              {"Aufhebung Rechnung Nr. " + year + "-0002 (nicht bezahlt)", -59.9}}));
  const sql::Row settled = invoice_row(open);
  EXPECT_EQ(settled["status"].as_text(), "bezahlt");
  // SQLite's date('now') is the UTC date, while today is the local one. Around midnight they can
  // differ, so the expected value comes from the database too.
  EXPECT_EQ(settled["paid_date"].as_text(), db->scalar("SELECT date('now')").as_text());
  // The settlement replaces the note the invoice had before, "alte Notiz".
  EXPECT_EQ(settled["note"].as_text(), "Nicht bezahlt – aufgehoben durch Korrekturrechnung RK-" + year + "-0002");
  // The four are the two originals and their two correction invoices, all visible to the second
  // connection.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM invoices WHERE status = 'bezahlt'"), 4);

  // Settling an invoice that is paid already changes nothing.
  EXPECT_FALSE(inv::settle_unpaid_original(*db, invoice_row(paid), aside));
  const sql::Row untouched = invoice_row(paid);
  EXPECT_TRUE(untouched["note"].is_null());
  EXPECT_TRUE(untouched["paid_date"].is_null());
}

TEST_F(Corrections, WithdrawalLines) {
  using Lines = std::vector<std::pair<std::string, double>>;
  struct Part {
    const char* description;
    sql::Value price;
    sql::Value quantity;
  };
  struct Case {
    const char* name;
    double invoice_amount;
    sql::Value shipping_method, shipping_cost;
    std::vector<Part> parts;
    // No value and 0 both mean that the full amount is refunded; neither adds a deduction line.
    std::optional<double> deduction;
    std::optional<std::string> reason;
    double amount;
    Lines expected;  // "{src}" stands for "aus Rechnung <number>"
  };
  // A part's price covers its whole quantity, so 40.0 for 2 prints as 2 × 20,00. A deduction is a
  // positive line: -64.90 + 5.00 = -59.90. Parts of 59.00 against an invoice of 60.00 do not match
  // and give way to a single goods line, which is the amount less shipping, as in 30.00 - 5.00 =
  // 25.00. Amounts beyond cents are rounded per line: 12.35 + 12.35 + 5.00 = 29.70. A quantity of
  // 0 or NULL counts as one piece.
  const std::vector<Case> cases = {
      {"parts, shipping",
       64.9,
       "DHL",
       4.9,
       {{"Vase", 40.0, 2}, {"Schale", 20.0, 1}},
       std::nullopt,
       std::nullopt,
       -64.9,
       {{"Vase · 2 × 20,00 € ({src})", -40.0}, {"Schale · 1 × 20,00 € ({src})", -20.0}, {"Versand (DHL)", -4.9}}},
      {"with a deduction",
       64.9,
       "DHL",
       4.9,
       {{"Vase", 40.0, 2}, {"Schale", 20.0, 1}},
       5.0,
       "Kratzer",
       -59.9,
       {{"Vase · 2 × 20,00 € ({src})", -40.0},
        {"Schale · 1 × 20,00 € ({src})", -20.0},
        {"Versand (DHL)", -4.9},
        {"Wertverlustabzug", 5.0}}},
      {"parts that do not add up",
       60.0,
       nullptr,
       nullptr,
       {{"Vase", 59.0, 1}},
       0.0,
       std::nullopt,
       -60.0,
       {{"Ware ({src})", -60.0}}},
      {"no parts, shipping without method",
       30.0,
       nullptr,
       5.0,
       {},
       std::nullopt,
       std::nullopt,
       -30.0,
       {{"Ware ({src})", -25.0}, {"Versand", -5.0}}},
      // Stored amounts beyond cents: the lines to the cent as the invoice
      // printed them, the amount their sum.
      {"parts and shipping beyond cents",
       29.7,
       "DHL",
       4.995,
       {{"Vase", 12.345, 1}, {"Schale", 12.345, 1}},
       std::nullopt,
       std::nullopt,
       -29.7,
       {{"Vase · 1 × 12,35 € ({src})", -12.35}, {"Schale · 1 × 12,35 € ({src})", -12.35}, {"Versand (DHL)", -5.0}}},
      {"quantity 0, NULL and a fraction",
       30.0,
       nullptr,
       nullptr,
       {{"A", 10.0, 0}, {"B", 5.0, nullptr}, {"C", 15.0, 1.5}},
       std::nullopt,
       std::nullopt,
       -30.0,
       {{"A · 1 × 10,00 € ({src})", -10.0}, {"B · 1 × 5,00 € ({src})", -5.0}, {"C · 1.5 × 10,00 € ({src})", -15.0}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = numbered_order(++n, c.shipping_method, c.shipping_cost);
    int sort = 0;
    for (const Part& p : c.parts) add_part(order, p.description, p.price, p.quantity, sort++);
    // Gives each case its own invoice number, -0111 for the first and -0112 for the second.
    const std::string number = year + "-01" + std::to_string(10 + n);
    const auto original = add_invoice(anna, number, order, "", "bezahlt", c.invoice_amount);
    const auto id = inv::create_withdrawal_credit_note(*db, order_row(order), invoice_row(original),
                                                       app::from_real(c.deduction), c.reason);
    const sql::Row rk = invoice_row(id);
    EXPECT_EQ(rk["amount"].as_double(), c.amount);
    EXPECT_EQ(rk["retained_amount"].as_double(), c.deduction.value_or(0.0));
    // NULL and a missing reason are both turned into "(null)", so they can be compared as texts.
    EXPECT_EQ(rk["note"].is_null() ? "(null)" : rk["note"].as_text(), c.reason.value_or("(null)"));
    Lines expected = c.expected;
    for (auto& [description, price] : expected)
      if (const auto at = description.find("{src}"); at != std::string::npos)
        description.replace(at, 5, "aus Rechnung " + number);
    EXPECT_EQ(lines(id), expected);
  }
}

// Correction invoices that together cancel the whole invoice settle it, also
// after a partial payment: it no longer shows as owed, the year's income
// nets to nothing in the month, and payment and refund stay as recorded. A
// correction that leaves a fee or a deduction owed settles nothing.
TEST_F(Corrections, FullCorrectionSettlesTheOriginalAfterAPartialPayment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> corrections;  // "fee": cancellation keeping it; "deduction": withdrawal
    bool settled;
    double income_change;  // in the month of today
  };
  // The corrections must reach the full 100 to settle the invoice: keeping 30 refunds 70, keeping
  // 70 refunds 30, and together they do. An unsettled invoice leaves just the correction in the
  // income, -70 or -95; a settled one counts with its 100 and evens out the -100.
  const std::vector<Case> cases = {
      {"withdrawal without deduction", {{"deduction", 0}}, true, 0},
      {"cancellation without fee", {{"fee", 0}}, true, 0},
      {"cancellation keeping a fee", {{"fee", 30}}, false, -70},
      {"withdrawal with a deduction", {{"deduction", 5}}, false, -95},
      {"two cancellations cancelling it together", {{"fee", 30}, {"fee", 70}}, true, 0},
  };
  const int this_year = std::stoi(year);
  // The month is cut out of the YYYY-MM-DD text and counts from 1, while the monthly figures are
  // indexed from 0.
  const int month = std::stoi(today.substr(5, 2));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = numbered_order(++n);
    const auto original =
        add_invoice(anna, year + "-" + std::to_string(1000 + n), order, "2000-01-01", "ueberfaellig", 100.0);
    // A payment of 30 out of 100 that has been refunded in full; the later checks expect this row
    // to stay untouched.
    db->execute(
        "INSERT INTO payments (order_id, invoice_id, customer_id, payment_number, amount, paid_at, refunded_amount) "
        "VALUES (?, ?, ?, ?, 30, ?, 30)",
        {order, original, anna, "PAY-T-" + std::to_string(n), today});
    db->commit();
    // Measured anew for each case, since the invoices of earlier cases stay in the database and
    // count in the same month.
    const double income_before = app::accounting::einnahmen_pro_monat(*db, this_year)[month - 1].to_real();
    std::int64_t last = 0;
    // The original is read again for each correction, and last ends up as the one that completes
    // the cancellation, whose number the note must name.
    for (const auto& [kind, kept] : c.corrections)
      last = kind == "fee" ? inv::create_cancellation_credit_note(*db, order_row(order), invoice_row(original),
                                                                  app::Cents::from_real(kept), "")
                           : inv::create_withdrawal_credit_note(*db, order_row(order), invoice_row(original),
                                                                app::Cents::from_real(kept), std::nullopt);
    const sql::Row after = invoice_row(original);
    if (c.settled) {
      EXPECT_EQ(after["status"].as_text(), "bezahlt");
      EXPECT_EQ(after["paid_date"].as_text(), db->scalar("SELECT date('now')").as_text());
      EXPECT_EQ(after["note"].as_text(),
                "Nicht bezahlt – aufgehoben durch Korrekturrechnung " + invoice_row(last)["invoice_number"].as_text());
    } else {
      EXPECT_EQ(after["status"].as_text(), "ueberfaellig");
      EXPECT_TRUE(after["paid_date"].is_null());
    }
    // A tolerance is needed because the change is a difference of two floating-point sums.
    EXPECT_NEAR(app::accounting::einnahmen_pro_monat(*db, this_year)[month - 1].to_real() - income_before,
                c.income_change, 1e-9);
    const sql::Row payment = *db->query_one("SELECT * FROM payments WHERE order_id = ?", {order});
    EXPECT_EQ(payment["amount"].as_double(), 30.0);
    EXPECT_EQ(payment["refunded_amount"].as_double(), 30.0);
    EXPECT_EQ(payment["invoice_id"].as_int(), original);
    // Called without an open transaction, the creating functions must leave none behind.
    EXPECT_FALSE(db->in_transaction());
  }
}

TEST_F(Corrections, FirstNumberOfAYearIgnoresTheInvoiceSeries) {
  // The invoice series stands at 8; a correction series that borrowed from it would not begin with
  // 0001.
  db->execute("INSERT INTO settings (key, value) VALUES (?, '8')", {"next_invoice_number_" + year});
  db->commit();
  const auto order = numbered_order(1);
  const auto original = add_invoice(anna, year + "-0007", order, "", "offen", 10.0);
  const auto id = inv::cancel_unpaid_invoice(*db, order_row(order), invoice_row(original));
  EXPECT_EQ(invoice_row(id)["invoice_number"].as_text(), "RK-" + year + "-0001");
}

TEST_F(Corrections, JoinsTheCallersTransaction) {
  const auto order = numbered_order(3);
  const auto original = add_invoice(anna, year + "-0001", order, "", "bezahlt", 100.0);
  // Counts the row that holds the year's next correction number: 0 means that no number has been
  // drawn, or that the draw was undone.
  const std::string counter = "SELECT COUNT(*) FROM settings WHERE key = 'next_correction_number_" + year + "'";

  // The workflow's transaction: its own write, the correction invoice, then
  // a later step fails and the caller rolls everything back.
  db->execute("BEGIN IMMEDIATE");
  db->execute("UPDATE orders SET status = 'storniert' WHERE id = ?", {order});
  const auto id =
      inv::create_cancellation_credit_note(*db, order_row(order), invoice_row(original), app::Cents::of(3000), "Notiz");
  EXPECT_TRUE(db->in_transaction()) << "the caller commits, not the function";
  // The second connection still sees the original invoice alone, so nothing was committed midway.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM invoices"), 1);
  db->rollback();
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM invoices WHERE id = ?", {id}).as_int(), 0);
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM invoice_items").as_int(), 0);
  // The drawn number disappears with the rollback, so the series gets no gap.
  EXPECT_EQ(db->scalar(counter).as_int(), 0);
  EXPECT_NE(order_row(order)["status"].as_text(), "storniert");

  // A failure after the number was drawn (the number is taken already):
  // in the caller's transaction the caller's rollback removes the drawn
  // number; called alone, the function rolls back itself.
  add_invoice(anna, "RK-" + year + "-0001", nullptr, "", "bezahlt", -1.0);
  const sql::Row open = invoice_row(add_invoice(anna, year + "-0002", order, "2099-01-01", "offen", 10.0));
  db->execute("BEGIN IMMEDIATE");
  // The exception leaves the transaction open: undoing it belongs to the caller, whose earlier
  // writes may be part of it.
  EXPECT_THROW(inv::cancel_unpaid_invoice(*db, order_row(order), open), std::exception);
  EXPECT_TRUE(db->in_transaction());
  db->rollback();
  // The same failing call without an open transaction: now the function has to undo its own work
  // before the exception leaves it.
  EXPECT_THROW(inv::cancel_unpaid_invoice(*db, order_row(order), open), std::exception);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(committed(counter), 0);
  // The one left is the invoice planted above.
  EXPECT_EQ(committed("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 'RK-%'"), 1);
  // Creating the correction and settling the original stand or fall together, so the original is
  // still open.
  EXPECT_EQ(invoice_row(open["id"].as_int())["status"].as_text(), "offen");
}

}  // namespace
}  // namespace invoices_test

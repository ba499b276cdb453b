// The writers of the payments table on the application's database: the
// payment number each new payment draws from its paid date's year, refund
// marks that write only the fields given, the first refund that never
// overwrites an earlier one, and the link of payments to an invoice.

#include "app/payment_records.h"
#include "common/test_app.h"

namespace {

namespace rec = app::payment_records;

// Holds a connection to the application's database, plus helpers that create a payment or an
// invoice and read a refund back. gtest builds a new fixture object for each case, so ids and
// connections are not carried over in its members.
class PaymentRecords : public test_common::TestApp {
 protected:
  PaymentRecords() : TestApp("norvelka-payment-records") {}
  // An in-memory placeholder, so that the member exists before SetUp. The real connection replaces
  // it once TestApp::SetUp has run.
  sql::Connection db{":memory:"};
  void SetUp() override {
    TestApp::SetUp();
    db = open_db();
  }
  // Closes the connection before the base class takes its part down, the reverse of the order in
  // SetUp.
  void TearDown() override {
    db.close();
    TestApp::TearDown();
  }
  // Books 5000 cents, that is 50.00, in cash and returns only the row id, for cases where the
  // number does not matter.
  std::int64_t booked(const std::string& paid_at = "2026-03-02") {
    return rec::record_booked_payment(db, {.amount = app::Cents::of(5000), .method = "cash", .paid_at = paid_at}).id;
  }
  std::int64_t invoice(const char* number) {
    db.execute("INSERT INTO customers (name) VALUES ('Anna')");
    // The rowid among the parameters is read before this insert runs, so it is still the id of the
    // customer added just above. The call in the return statement comes after it and gives the
    // invoice's id.
    db.execute(
        "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, amount) "
        "VALUES (?, ?, '2026-03-01', '', 50)",
        {number, db.last_insert_rowid()});
    return db.last_insert_rowid();
  }
  // refunded_amount|refunded_at set?|refund_reason|stripe_refund_id|credit_note_id|refund_note of a payment.
  std::string refund(std::int64_t id) {
    // One string covers six columns in a single comparison. COALESCE is needed because in SQLite
    // joining with NULL makes the whole result NULL; a missing value shows as "-". The time
    // appears only as 1 or 0, since its exact value depends on the clock.
    return db
        .scalar(
            "SELECT COALESCE(refunded_amount, '-') || '|' || (refunded_at IS NOT NULL) || '|' || "
            "COALESCE(refund_reason, '-') || '|' || COALESCE(stripe_refund_id, '-') || '|' || "
            "COALESCE(credit_note_id, '-') || '|' || COALESCE(refund_note, '-') FROM payments WHERE id = ?",
            {id})
        .as_text();
  }
};

// The years are mixed on purpose: 2025, 2026, then 2025 again. The third payment gets 0002, which
// shows that the 2026 payment in between neither advanced nor reset the 2025 counter.
TEST_F(PaymentRecords, EveryKindOfPaymentDrawsTheNumberOfItsPaidYear) {
  const rec::Recorded first =
      rec::record_booked_payment(db, {.amount = app::Cents::of(1000), .method = "cash", .paid_at = "2025-12-31"});
  const rec::Recorded second =
      rec::record_card_payment(db, {.amount = 20.0, .checkout_session_id = "cs_1", .paid_at = "2026-01-01"});
  const rec::Recorded third = rec::record_direct_payment(
      db, {.amount = app::Cents::of(3000), .method = "transfer", .description = "Ersatzteil", .paid_at = "2025-06-01"});
  EXPECT_EQ(first.number, "PAY-2025-0001");
  EXPECT_EQ(second.number, "PAY-2026-0001");
  EXPECT_EQ(third.number, "PAY-2025-0002");
  // The number handed back must be the one stored in the row.
  for (const rec::Recorded& r : {first, second, third})
    EXPECT_EQ(db.scalar("SELECT payment_number FROM payments WHERE id = ?", {r.id}).as_text(), r.number);
}

TEST_F(PaymentRecords, ACheckoutSessionIdIsKeptAsGiven) {
  // A standalone link stores a missing session id as "", an order's link as NULL.
  const std::int64_t empty =
      rec::record_card_payment(db, {.amount = 5.0, .checkout_session_id = "", .paid_at = "2026-01-02"}).id;
  const std::int64_t none = rec::record_card_payment(db, {.amount = 5.0, .paid_at = "2026-01-02"}).id;
  // COALESCE turns NULL into the word NULL, which keeps a stored empty string and a missing value
  // apart in the text that is compared.
  EXPECT_EQ(
      db.scalar("SELECT COALESCE(stripe_checkout_session_id, 'NULL') FROM payments WHERE id = ?", {empty}).as_text(),
      "");
  EXPECT_EQ(
      db.scalar("SELECT COALESCE(stripe_checkout_session_id, 'NULL') FROM payments WHERE id = ?", {none}).as_text(),
      "NULL");
}

TEST_F(PaymentRecords, RefundMarksWriteOnlyTheFieldsGiven) {
  // The credit note the last case refers to is a row of the invoices table, so it is created with
  // the same helper.
  const std::int64_t credit = invoice("RK-2026-0001");
  const std::string credit_id = std::to_string(credit);
  // A mark has three states: left out keeps the column, nullptr sets it to NULL, and a value
  // replaces it. Clearing the amount this way leaves refunded_at set, unlike clear_refund.
  struct Case {
    const char* name;
    rec::RefundMarks marks;
    std::string want;
  } cases[] = {
      {"nothing given", {}, "12.5|1|stornierung|re_1|-|alt"},
      {"amount stamps the time", {.refunded_amount = 7.0}, "7.0|1|stornierung|re_1|-|alt"},
      {"amount as nothing", {.refunded_amount = nullptr}, "-|1|stornierung|re_1|-|alt"},
      {"reference only", {.stripe_refund_id = std::string("re_2")}, "12.5|1|stornierung|re_2|-|alt"},
      {"note cleared", {.refund_note = nullptr}, "12.5|1|stornierung|re_1|-|-"},
      {"reason and note",
       {.refund_reason = std::string("widerruf"), .credit_note_id = credit, .refund_note = std::string("neu")},
       "12.5|1|widerruf|re_1|" + credit_id + "|neu"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = booked();
    // Fills five refund columns first, so that a column changed without being asked for shows up
    // in the comparison. Only credit_note_id starts as NULL and reads "-".
    db.execute(
        "UPDATE payments SET refunded_amount = 12.5, refunded_at = '2026-03-03 10:00:00', refund_reason = "
        "'stornierung', "
        "stripe_refund_id = 're_1', refund_note = 'alt' WHERE id = ?",
        {id});
    rec::mark_refund(db, id, c.marks);
    EXPECT_EQ(refund(id), c.want) << c.name;
  }
}

TEST_F(PaymentRecords, TheFirstRefundNeverReplacesAnEarlierOne) {
  // NULL and 0 both count as not refunded, and the 2000 cents are stored as 20.0. With 5 already
  // stored the call returns false and the row stays as it was, without time, reason or note.
  struct Case {
    const char* name;
    const char* stored;  // refunded_amount before, SQL
    bool applied;
    const char* want;
  } cases[] = {
      {"none yet", "NULL", true, "20.0|1|kulanz|-|-|Teil defekt"},
      {"zero counts as none", "0", true, "20.0|1|kulanz|-|-|Teil defekt"},
      {"earlier refund", "5", false, "5.0|0|-|-|-|-"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = booked();
    // The stored value is pasted in as an SQL literal, which lets the table above name NULL as
    // well as a number.
    db.execute(std::string("UPDATE payments SET refunded_amount = ") + c.stored + " WHERE id = ?", {id});
    EXPECT_EQ(rec::mark_first_refund(db, id, app::Cents::of(2000), "kulanz", std::nullopt, std::string("Teil defekt")),
              c.applied)
        << c.name;
    EXPECT_EQ(refund(id), c.want) << c.name;
  }
  // A payment id without a row also reports false instead of throwing.
  EXPECT_FALSE(rec::mark_first_refund(db, 9999, app::Cents::of(2000), "kulanz", std::nullopt, std::nullopt));
}

TEST_F(PaymentRecords, ClearingARefundKeepsItsReferenceAndNote) {
  const std::int64_t id = booked();
  rec::mark_refund(db, id,
                   {.refunded_amount = 3.0,
                    .refund_reason = std::string("storno"),
                    .stripe_refund_id = std::string("re_9"),
                    .refund_note = std::string("n")});
  // Amount, time and reason go back to NULL, while re_9 and the note stay readable in the row.
  rec::clear_refund(db, id);
  EXPECT_EQ(refund(id), "-|0|-|re_9|-|n");
}

TEST_F(PaymentRecords, OnlyTheListedPaymentsJoinTheInvoice) {
  // The local variable hides the method of the same name from its own initializer on, so the call
  // needs this->.
  const std::int64_t invoice = this->invoice("RE-2026-0001");
  const std::int64_t a = booked(), b = booked(), c = booked();
  // An empty list must link no payment at all, rather than drop the condition and link them all.
  rec::link_to_invoice(db, invoice, {});
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM payments WHERE invoice_id IS NOT NULL").as_int(), 0);
  rec::link_to_invoice(db, invoice, {a, c});
  // The inner query sorts before group_concat joins the ids, so the text is a,c in the order of
  // booking. The payment b, booked between them, must stay out.
  EXPECT_EQ(
      db.scalar("SELECT group_concat(id) FROM (SELECT id FROM payments WHERE invoice_id = ? ORDER BY id)", {invoice})
          .as_text(),
      std::to_string(a) + "," + std::to_string(c));
  EXPECT_TRUE(db.scalar("SELECT invoice_id FROM payments WHERE id = ?", {b}).is_null());
}

}  // namespace

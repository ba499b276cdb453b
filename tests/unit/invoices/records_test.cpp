// The writers of the invoices table: every kind of new invoice keeps the
// postal address its customer has when it is made, and the deletion takes
// the invoice's lines with it.

#include <functional>

#include "app/invoices/records.h"
#include "common/test_app.h"

namespace {

namespace rec = app::invoices::records;

// Runs each record writer against a database holding one customer and reads the tables back with
// plain SQL, so the stored rows are checked and not just the returned ids. SetUp opens the
// database and inserts the customer, whose id every test reuses through the shared connection. One
// test makes each kind of invoice between two changes of the customer's address and compares the
// copied recipient columns. The other makes two invoices with a line each, deletes one and looks
// at what is left of both.
class InvoiceRecords : public test_common::TestApp {
 protected:
  InvoiceRecords() : TestApp("norvelka-invoice-records") {}
  // The in-memory connection only fills the member until SetUp assigns the one from open_db(); the
  // tests do not use it.
  sql::Connection db{":memory:"};
  std::int64_t anna = 0;
  void SetUp() override {
    TestApp::SetUp();
    db = open_db();
    db.execute(
        "INSERT INTO customers (name, street, zip_code, city) VALUES ('Anna Alt', 'Weg 1', '12345', 'Altstadt')");
    // Must be read before the next insert on this connection, which would replace the id.
    anna = db.last_insert_rowid();
  }
  void TearDown() override {
    // Closed before the base class tears down, the reverse of the order in SetUp.
    db.close();
    TestApp::TearDown();
  }
  std::string recipient(std::int64_t id) {
    // In SQL, || yields NULL as soon as one operand is NULL, so a single recipient column left
    // unset spoils the whole string and not just its own part.
    return db
        .scalar(
            "SELECT recipient_name || '|' || recipient_street || '|' || recipient_zip_code || '|' || recipient_city "
            "FROM invoices WHERE id = ?",
            {id})
        .as_text();
  }
};

TEST_F(InvoiceRecords, EveryNewInvoiceKeepsTheAddressItWasMadeFor) {
  db.execute("INSERT INTO orders (customer_id) VALUES (?)", {anna});
  const std::int64_t order = db.last_insert_rowid();
  struct Case {
    const char* name;
    // Takes the running number, so the three invoices get different numbers: RE-2026-0001,
    // RE-2026-0002 and RK-2026-0003.
    std::function<std::int64_t(int)> make;
  } cases[] = {
      {"form invoice",
       [&](int n) {
         return rec::record_invoice(db, {.number = "RE-2026-000" + std::to_string(n),
                                         .customer_id = anna,
                                         .issue_date = "2026-03-01",
                                         .due_date = "2026-03-15",
                                         .amount = app::Cents::of(3000)});
       }},
      {"paid order invoice",
       [&](int n) {
         return rec::record_paid_invoice(db, {.number = "RE-2026-000" + std::to_string(n),
                                              .order_id = order,
                                              .customer_id = anna,
                                              .issue_date = "2026-03-01",
                                              .amount = app::Cents::of(3000),
                                              .paid_date = "2026-02-28",
                                              .note = "bezahlt"});
       }},
      {"correction invoice",
       [&](int n) {
         return rec::record_credit_note(db, {.number = "RK-2026-000" + std::to_string(n),
                                             .customer_id = anna,
                                             .issue_date = "2026-03-01",
                                             .amount = app::Cents::of(-3000)});
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Puts the old address back, since the round before left the customer as Anna Neu.
    db.execute("UPDATE customers SET name = 'Anna Alt', street = 'Weg 1', city = 'Altstadt' WHERE id = ?", {anna});
    const std::int64_t id = c.make(++n);
    // The customer changes only after the invoice exists. A recipient looked up through the
    // customer would now read Anna Neu, Gasse 2, Neustadt.
    db.execute("UPDATE customers SET name = 'Anna Neu', street = 'Gasse 2', city = 'Neustadt' WHERE id = ?", {anna});
    EXPECT_EQ(recipient(id), "Anna Alt|Weg 1|12345|Altstadt") << c.name;
  }
}

TEST_F(InvoiceRecords, DeletingAnInvoiceTakesOnlyItsOwnLines) {
  const auto make = [&](const char* number) {
    const std::int64_t id = rec::record_invoice(db, {.number = number,
                                                     .customer_id = anna,
                                                     .issue_date = "2026-03-01",
                                                     .due_date = "",
                                                     .amount = app::Cents::of(1000)});
    db.execute("INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (?, 'Vase', 10, 0)",
               {id});
    // The id was taken from record_invoice; last_insert_rowid() would by now name the invoice
    // line.
    return id;
  };
  const std::int64_t gone = make("RE-2026-0001");
  const std::int64_t kept = make("RE-2026-0002");
  rec::delete_invoice(db, gone);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM invoices WHERE id = ?", {gone}).as_int(), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {gone}).as_int(), 0);
  // The second invoice's line shows that the deletion is limited to one invoice; a delete without
  // that condition would pass the two checks above.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {kept}).as_int(), 1);
}

}  // namespace

// Making a new invoice: the order checks and the form checks with their
// order, what one transaction writes for paid and unpaid, order and free
// invoices, numbers across a year change, the end of the order's payment
// link, the form page's context, and the page as the browser meets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/formatting.h"
#include "app/invoices/creation.h"
#include "app/invoices/pages.h"
#include "app/orders/payment_state.h"
#include "app/payment_methods.h"
#include "app/stripe_client.h"
#include "common/pdf_text.h"
#include "peers/stripe_double.h"
#include "support/local_time.h"
#include "support/text.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"
#include "web/request.h"
#include "web/testing.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;
namespace inv = app::invoices;

// An amount written in euros in the cases.
std::optional<app::Cents> eur(double euros) {
  // The optional result can be used directly as a form line's price, where std::nullopt stands for
  // a line without a price.
  return app::Cents::from_real(euros);
}

// Passed to create() as the current day, so the expected dates don't depend on the clock. The due
// date the tests expect for an unpaid invoice is 14 days later, 2026-03-24. The CreationPage tests
// post through the web client and take the real local date instead.
const std::string TODAY = "2026-03-10";

// The outcome of create_invoice with its ending named, and with a refusal
// the form state the page shows again.
struct Ending {
  // Starts as Refused, so create() can return early on a refusal without setting it.
  enum Kind { Refused, AlreadyInvoiced, Created } kind = Refused;
  // Filled on a refusal and in the order the checks report; empty for the other two endings.
  std::vector<std::string> errors;
  jinja::Dict state;
  // Stays 0 on a refusal. For AlreadyInvoiced it is the id of the invoice that was there before,
  // which the second-post test compares with the first ending.
  std::int64_t invoice_id = 0;
  std::string invoice_number;
};
// Folds the nested result of create_invoice into one flat value. A refusal carries the messages
// and the state the form would be shown with; a success carries the invoice's id and number.
Ending create(sql::Connection& db, const std::optional<sql::Row>& order, const inv::CreationForm& form,
              const std::string& today) {
  const support::Outcome<inv::CreatedInvoice> outcome = inv::create_invoice(db, order, form, today);
  Ending ending;
  if (!outcome) {
    ending.errors = outcome.errors();
    // Built from the same order, form and day as the refused attempt, so the tests can compare the
    // offered values with what was posted.
    ending.state = inv::refused_form_state(order, form, today);
    return ending;
  }
  // A successful outcome has to be told apart further: it also covers an order that had its
  // invoice before this call, in which case nothing new was written.
  ending.kind = outcome.value().kind == inv::CreatedInvoice::Created ? Ending::Created : Ending::AlreadyInvoiced;
  ending.invoice_id = outcome.value().invoice_id;
  ending.invoice_number = outcome.value().invoice_number;
  return ending;
}

class Creation : public DbTest {
 protected:
  // Held for the length of a test, because code under test may use per-context values.
  // FormContext, for example, reaches web::g() directly.
  std::unique_ptr<web::AppContext> app_ctx;
  void SetUp() override {
    // Must run first: the context below is built from the application that the base fixture
    // provides.
    DbTest::SetUp();
    app_ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    // The payment check is set through a free function and would outlive the test. One test
    // installs a lambda that refers to its own local variables, so it must be gone before another
    // test could call it.
    inv::set_order_payment_check({});
    // Some tests point the client at a StripeDouble on their stack. Back to the default address,
    // since that double no longer exists once the test body has ended.
    app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
    // Released before the base fixture takes down the application it was made from.
    app_ctx.reset();
    DbTest::TearDown();
  }
  // Inserts or overwrites, so a test can change a setting halfway, as with invoice_mode. The
  // commit keeps the write from leaving a transaction open: create_invoice treats an open one as
  // its caller's and leaves the commit to it.
  void set(const std::string& key, const std::string& value) {
    db->execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                {key, value});
    db->commit();
  }
  // Stores the six settings an invoice needs from the company, each with a recognisable value such
  // as "x-company_city". The tax number alone satisfies the check that asks for a tax number or a
  // VAT id.
  void company() {
    for (const char* key : {"company_owner_name", "company_street", "company_zip_code", "company_city", "company_email",
                            "company_tax_number"})
      set(key, std::string("x-") + key);
  }
  // Returns the first value of the query as a number, so it suits statements that select a single
  // COUNT(*).
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    return db->scalar(sql, params).as_int();
  }
  // Gives an order's history as "type metadata" strings in the order written, for example
  // payment_received {"manual": true}. Null metadata becomes an empty text, which leaves the type
  // with a trailing space.
  std::vector<std::string> events(std::int64_t order_id) {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT event_type, COALESCE(metadata_json, '') AS m FROM order_status_history "
                                   "WHERE order_id = ? ORDER BY id",
                                   {order_id}))
      out.push_back(r["event_type"].as_text() + " " + r["m"].as_text());
    return out;
  }
  // Books a payment of 29.9 on an order without naming an invoice, which is what makes it
  // "unlinked". The amount equals the 25.0 part plus 4.9 shipping used in several tests. paid_at
  // may be a day or a day with time; both forms occur.
  void payment(std::int64_t order_id, std::int64_t customer, const std::string& number, const std::string& paid_at,
               const std::string& method) {
    db->execute(
        "INSERT INTO payments (order_id, customer_id, payment_number, amount, payment_method_type, paid_at) "
        "VALUES (?, ?, ?, 29.9, ?, ?)",
        {order_id, customer, number, method, paid_at});
    db->commit();
  }
  std::optional<sql::Row> order_of(std::int64_t id) { return order_row(id); }
  // The smallest form that passes the checks once the company data is stored. Its 30 € stay under
  // the 250 € limit, so the customer needs no address. With an order the line is ignored: the
  // order tests below expect 29.9, the order's own sum, although this form says 30.
  static inv::CreationForm form(std::optional<std::int64_t> customer, bool paid = true) {
    inv::CreationForm f;
    f.customer_id = customer;
    f.already_paid = paid;
    f.lines = {{"Vase", eur(30.0)}};
    return f;
  }
};

// ---------------------------------------------------------------------------
// Order checks (step A)

TEST_F(Creation, OrderChecksInOrder) {
  // The orders below differ in just the points the check looks at: an invoice, a correction
  // invoice, a terminal state, or both an invoice and a terminal state.
  const auto anna = add_customer("Anna");
  const auto invoiced = add_order(anna);
  const auto invoice = add_invoice(anna, "2026-0001", invoiced, "", "offen", 5);
  const auto corrected_only = add_order(anna);
  // Belongs to no order, so that the correction invoice added next is the sole row pointing at
  // corrected_only. A correction alone must not count as the order's invoice.
  const auto original = add_invoice(anna, "2026-0002", nullptr, "", "bezahlt", 5);
  add_invoice(anna, "RK-2026-0001", corrected_only, "", "bezahlt", -5, original);
  const auto withdrawing = add_order(anna);
  const auto finished = add_order(anna);
  // Meets two conditions at once, an existing invoice and a state that refuses a new one, and so
  // shows which of them is looked at first.
  const auto invoiced_and_cancelled = add_order(anna);
  add_invoice(anna, "2026-0003", invoiced_and_cancelled, "", "bezahlt", 5);
  db->execute("UPDATE orders SET status = 'widerruf_offen' WHERE id IN (?, ?)", {withdrawing, invoiced_and_cancelled});
  db->execute("UPDATE orders SET status = 'fertig' WHERE id = ?", {finished});
  db->commit();

  // The answers map to the layers of order_for_invoice's result: Missing is an empty optional,
  // Refused an outcome with an error, Invoiced a value with an invoice id, and Allowed a value
  // without one.
  enum Answer { Missing, Refused, Invoiced, Allowed };
  struct Case {
    std::int64_t order_id;
    Answer answer;
    std::int64_t invoice_id = 0;  // Invoiced: the invoice named, when known here
  };
  const Case cases[] = {
      {9999, Missing},
      {invoiced, Invoiced, invoice},
      {corrected_only, Allowed},
      {withdrawing, Refused},
      {finished, Allowed},
      // The existing invoice is named before the terminal state.
      {invoiced_and_cancelled, Invoiced},
  };
  // Unwraps the result layer by layer. A layer is opened after the assertion on it has held, so a
  // wrong answer ends the test instead of reading an empty value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order_id);
    const auto found = inv::order_for_invoice(*db, c.order_id);
    ASSERT_EQ(found.has_value(), c.answer != Missing);
    if (!found) continue;
    ASSERT_EQ(found->ok(), c.answer != Refused);
    if (!found->ok()) {
      EXPECT_EQ(found->error(), "Der Auftrag ist beendet – dafür lässt sich keine Rechnung mehr erstellen.");
      continue;
    }
    EXPECT_EQ(found->value().order["id"].as_int(), c.order_id);
    ASSERT_EQ(found->value().invoice_id.has_value(), c.answer == Invoiced);
    // 0 means the id was not kept when the invoice was added. For that case the presence of an id
    // is checked, not which one it is.
    if (c.invoice_id) {
      EXPECT_EQ(*found->value().invoice_id, c.invoice_id);
    }
  }
}

// ---------------------------------------------------------------------------
// Form checks (step E, then the dates)

TEST_F(Creation, FormChecksCollectAllMessagesInOrderAndWriteNothing) {
  const auto anna = add_customer("Anna");  // no address
  // The messages are spelled out here instead of taken from the program, so a change of wording
  // shows up as a failed test.
  const std::string no_customer = "Bitte einen Kunden auswählen.";
  const std::string no_line = "Bitte mindestens eine Position mit Beschreibung angeben.";
  const std::string no_price = "Bitte mindestens eine Position mit gültigem Preis angeben.";
  // The limit is exclusive, as two cases below show: 250.00 € passes without an address and 250.01
  // € is refused.
  const std::string address =
      "Für Rechnungen über 250 € braucht der Kunde eine vollständige Adresse (Straße, PLZ, Ort) – bitte zuerst beim "
      "Kunden ergänzen.";
  const std::string company_all =
      "Für Rechnungen fehlt in den Firmendaten noch: Name des Inhabers, Straße, PLZ, Ort, E-Mail, Steuernummer oder "
      "USt-IdNr. – bitte zuerst eintragen (Einstellungen → Firma).";

  // An empty message list means that the form is expected to be accepted.
  struct Case {
    const char* name;
    inv::CreationForm form;
    bool with_company;
    std::vector<std::string> messages;
  };
  // Applies one change to a fresh copy of the valid form, so a case lists only what sets it apart
  // and changes don't carry over to the next case.
  auto with = [&](auto change) {
    inv::CreationForm f = form(anna);
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"nothing at all",
       with([](auto& f) {
         // Without lines two messages appear, one for the description and one for the price, after
         // the one for the customer. The checks go on after the first failure.
         f.customer_id.reset();
         f.lines.clear();
       }),
       true,
       {no_customer, no_line, no_price}},
      {"priced line without description",
       with([](auto& f) {
         // The price doesn't count because its line has no description, so the message about a
         // valid price appears as well.
         f.lines = {{"", eur(5.0)}};
       }),
       true,
       {no_line, no_price}},
      {"250 needs no address",
       with([](auto& f) {
         f.lines = {{"Vase", eur(250.0)}};
       }),
       true,
       {}},
      {"250.01 needs one",
       with([](auto& f) {
         f.lines = {{"Vase", eur(250.01)}};
       }),
       true,
       {address}},
      {"company data missing", form(anna), false, {company_all}},
      {"issue date that leaves the folder",
       with([](auto& f) {
         // The missing customer is added to pin the order: the date message comes after those of
         // the form checks. The text isn't a date and holds a path step, which must not reach the
         // year that numbers and folders are named after.
         f.issue_date = "../x";
         f.customer_id.reset();
       }),
       true,
       {no_customer, inv::BAD_ISSUE_DATE_MESSAGE}},
      {"no such day", with([](auto& f) { f.issue_date = "2026-02-30"; }), true, {inv::BAD_ISSUE_DATE_MESSAGE}},
      {"bad due date of an unpaid invoice",
       with([](auto& f) {
         // The due date matters for an unpaid invoice alone. The same text "morgen" passes in the
         // paid case that follows, where no due date is stored.
         f.already_paid = false;
         f.due_date = "morgen";
       }),
       true,
       {inv::BAD_DUE_DATE_MESSAGE}},
      {"bad due date of a paid invoice is not used", with([](auto& f) { f.due_date = "morgen"; }), true, {}},
      {"bad paid date",
       with([](auto& f) { f.paid_date = "2026/03/01"; }),
       true,
       {std::string(inv::BAD_PAID_DATE_MESSAGE)}},
  };
  // The cases share one database. Two of them create an invoice, so the later ones compare counts
  // with the state just before their own attempt.
  for (const Case& c : cases) {
    // The company data of the previous case would otherwise still be there and hide the "company
    // data missing" refusal.
    db->execute("DELETE FROM settings WHERE key LIKE 'company_%'");
    db->commit();
    if (c.with_company) company();
    const auto before = count("SELECT COUNT(*) FROM invoices");
    const auto outcome = create(*db, std::nullopt, c.form, TODAY);
    if (c.messages.empty()) {
      EXPECT_EQ(outcome.kind, Ending::Created) << c.name;
      continue;
    }
    EXPECT_EQ(outcome.kind, Ending::Refused) << c.name;
    EXPECT_EQ(outcome.errors, c.messages) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before) << c.name;
    // The accepted forms are paid ones that write one payment per invoice, so the two counts stay
    // equal as long as a refusal leaves no payment behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), count("SELECT COUNT(*) FROM invoices")) << c.name;
  }
  // A number series is kept under a key that ends in a year. The date "../x" must not have opened
  // one named after its first characters.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'next_invoice_number_..'"), 0);
}

// A refusal must not lose what was typed. Posted choices come back unchanged, while dates left
// empty come back filled with their defaults.
TEST_F(Creation, RefusedFormComesBackAsPosted) {
  const auto anna = add_customer("Anna");
  inv::CreationForm f = form(anna, false);
  // Neither line would count for an invoice, as one has no price and the other no description.
  // Both must still return to the form.
  f.lines = {{"Vase", std::nullopt}, {"", eur(5.0)}};
  // This and send_mail are set to other values than the form prefers, so finding them in the state
  // proves they were taken from the post.
  f.payment_way = "all";
  f.send_mail = false;
  const auto outcome = create(*db, std::nullopt, f, TODAY);  // no company data
  ASSERT_EQ(outcome.kind, Ending::Refused);
  const jinja::Value state(outcome.state);
  EXPECT_EQ(state.getattr("issue_date").to_string(), TODAY);
  // 14 days after TODAY, as no due date was posted.
  EXPECT_EQ(state.getattr("due_date").to_string(), "2026-03-24");
  EXPECT_EQ(state.getattr("paid_date").to_string(), TODAY);
  EXPECT_EQ(state.getattr("payment_method").to_string(), "cash");
  EXPECT_EQ(state.getattr("payment_way").to_string(), "all");
  EXPECT_FALSE(state.getattr("send_mail").truthy());
  // If the length can't be told, value_or gives 99, which matches none of the expected sizes. The
  // comparison then fails instead of passing by accident.
  EXPECT_EQ(state.getattr("items").length().value_or(99), 2u);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(Creation, PaidOrUnpaidWithUnlinkedPaymentsForOrderOrFreeInvoice) {
  company();
  // The three switches are independent: whether an order is given, whether the form says "already
  // paid", and whether payments without an invoice lie on the order. The remaining fields are what
  // the transaction should have written.
  struct Case {
    const char* name;
    bool for_order, switch_on, unlinked;
    std::string status, due_date;
    sql::Value paid_date;
    std::int64_t new_payments;
    std::vector<std::string> events;
  };
  // Left open at the end because the number differs from case to case. The loop compares it as a
  // prefix and looks for the number separately.
  const std::string created_event = R"(invoice_created {"invoice_number": ")";
  // Payments already on the order win over the form's switch: with them the invoice is paid even
  // if the form says unpaid, and no further payment is booked. A paid invoice has an empty due
  // date, an unpaid one a null paid date.
  const Case cases[] = {
      {"order, paid, no payment yet",
       true,
       true,
       false,
       "bezahlt",
       "",
       "2026-03-09",
       1,
       {R"(payment_received {"manual": true})", created_event}},
      {"order, unpaid, payment came in",
       true,
       false,
       true,
       "bezahlt",
       "",
       "2026-02-01",
       0,
       {R"(payment_received {"manual": true})", created_event}},
      {"order, paid, payment came in",
       true,
       true,
       true,
       "bezahlt",
       "",
       "2026-02-01",
       0,
       {R"(payment_received {"manual": true})", created_event}},
      {"order, unpaid", true, false, false, "offen", "2026-03-24", nullptr, 0, {created_event}},
      {"free, paid", false, true, false, "bezahlt", "", "2026-03-09", 1, {}},
      {"free, unpaid", false, false, false, "offen", "2026-03-24", nullptr, 0, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto customer = add_customer(std::string("Kunde ") + c.name);
    std::optional<sql::Row> order;
    if (c.for_order) {
      // Parts and shipping make 25.0 + 4.9 = 29.9, the amount expected for the order cases.
      const auto id = add_order(customer, "DHL", 4.9);
      add_part(id, "Vase", 25.0, 1);
      if (c.unlinked) {
        // The earlier payment carries a time of day, but the invoice's paid date is expected as
        // the bare day 2026-02-01. Adding n keeps the numbers apart between cases, for example 901
        // and 951 for the second.
        payment(id, customer, "PAY-2026-" + std::to_string(900 + n), "2026-02-01 10:00:00", "paypal");
        payment(id, customer, "PAY-2026-" + std::to_string(950 + n), "2026-02-05", "cash");
      }
      order = order_row(id);
    }
    ++n;
    inv::CreationForm f = form(customer, c.switch_on);
    // One day before TODAY, which separates two defaults. With no paid date typed, the invoice
    // counts as paid on its issue date, 2026-03-09. The due date is counted from TODAY and stays
    // 2026-03-24, where counting from the issue date would give 2026-03-23.
    f.issue_date = "2026-03-09";
    // Differs from the methods of the payments booked above, so a new payment's method can be
    // traced to the form.
    f.payment_method = "bank_transfer";
    const auto payments_before = count("SELECT COUNT(*) FROM payments");
    const auto outcome = create(*db, order, f, TODAY);
    ASSERT_EQ(outcome.kind, Ending::Created) << c.name;
    const sql::Row invoice = invoice_row(outcome.invoice_id);
    EXPECT_EQ(invoice["status"].as_text(), c.status) << c.name;
    EXPECT_EQ(invoice["due_date"].as_text(), c.due_date) << c.name;
    EXPECT_EQ(invoice["paid_date"], c.paid_date) << c.name;
    EXPECT_DOUBLE_EQ(invoice["amount"].as_double(), c.for_order ? 29.9 : 30.0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments") - payments_before, c.new_payments) << c.name;
    // Both payments have to be linked to the invoice, not just the earlier one that gave the paid
    // date.
    if (c.unlinked) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ? AND invoice_id = ?",
                      {invoice["order_id"], outcome.invoice_id}),
                2)
          << c.name;
    }
    // A new payment takes its method from the form, its day from the invoice's paid date and its
    // amount from the invoice.
    if (c.new_payments) {
      const auto p = db->query_one("SELECT * FROM payments WHERE invoice_id = ?", {outcome.invoice_id});
      EXPECT_EQ((*p)["payment_method_type"].as_text(), "bank_transfer") << c.name;
      EXPECT_EQ((*p)["paid_at"].as_text(), "2026-03-09") << c.name;
      EXPECT_DOUBLE_EQ((*p)["amount"].as_double(), invoice["amount"].as_double()) << c.name;
    }
    // The history belongs to orders. Where the invoice is paid, the payment event comes before the
    // event of the invoice.
    if (order) {
      std::vector<std::string> got = events((*order)["id"].as_int());
      ASSERT_EQ(got.size(), c.events.size()) << c.name;
      // rfind with position 0 finds the text at the very start or not at all, so this checks a
      // prefix.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.events[i], 0), 0u) << c.name << got[i];
      EXPECT_NE(got.back().find(outcome.invoice_number), std::string::npos) << c.name;
    } else {
      // A free invoice has no order to read its lines from later, so the posted line must be
      // stored with it.
      EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {outcome.invoice_id}), 1) << c.name;
    }
  }
  // Free invoices must not leave history rows without an order.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE order_id IS NULL"), 0);
}

// Two years are in play: the invoice number follows the issue date, the payment number follows the
// day of payment. In the first case an invoice of 2025-12-31 paid on 2026-01-02 gets 2025-0001 and
// PAY-2026-0001.
TEST_F(Creation, NumbersAcrossAYearChangeAndMethodFallbacks) {
  company();
  const auto anna = add_customer("Anna");
  struct Case {
    std::string issue, paid, method;
    std::string number, payment_number, stored_method;
  };
  // The second case types no paid date, so the issue date 2026-01-02 stands in and the payment
  // becomes the second of 2026. The third returns to 2025 and continues that year's invoices with
  // 0002. Unknown and empty methods are stored as "other".
  const Case cases[] = {
      {"2025-12-31", "2026-01-02", "paypal", "2025-0001", "PAY-2026-0001", "paypal"},
      {"2026-01-02", "", "gibtsnicht", "2026-0001", "PAY-2026-0002", "other"},
      {"2025-12-31", "2025-12-30", "", "2025-0002", "PAY-2025-0001", "other"},
  };
  for (const Case& c : cases) {
    inv::CreationForm f = form(anna);
    f.issue_date = c.issue;
    f.paid_date = c.paid;
    f.payment_method = c.method;
    const auto outcome = create(*db, std::nullopt, f, TODAY);
    ASSERT_EQ(outcome.kind, Ending::Created) << c.issue;
    EXPECT_EQ(outcome.invoice_number, c.number);
    const auto p = db->query_one("SELECT * FROM payments WHERE invoice_id = ?", {outcome.invoice_id});
    EXPECT_EQ((*p)["payment_number"].as_text(), c.payment_number) << c.issue;
    EXPECT_EQ((*p)["payment_method_type"].as_text(), c.stored_method) << c.issue;
  }
}

// The issue date picks the number series and the place in it: from the
// first day of last year, not before the newest invoice of its year (its
// correction invoices do not count, nor a date beyond the window stored
// before it existed), never after today: an invoice is issued when it is
// made. A refused date writes nothing.
TEST_F(Creation, IssueDateWindow) {
  company();
  const auto anna = add_customer("Anna Beispiel");
  // Written straight into the table, because creation itself would refuse a date such as
  // 2026-12-01. The correction refers to invoice 2, which relies on the ids starting at 1 in an
  // empty table.
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount, "
      "credit_for_invoice_id) VALUES ('2025-0001', ?, '2025-12-20', '', 'bezahlt', 10, NULL), "
      "('2026-0001', ?, '2026-03-05', '', 'bezahlt', 10, NULL), ('2026-0002', ?, '2026-12-01', '', 'bezahlt', 10, "
      "NULL), ('RK-2026-0001', ?, '2026-03-09', '', 'bezahlt', -10, 2)",
      {anna, anna, anna, anna});
  db->commit();
  set("next_invoice_number_2025", "2");
  set("next_invoice_number_2026", "3");
  // The lower bound depends on the current year: with TODAY in 2026 it is the first day of 2025.
  const std::string early = "Das Rechnungsdatum darf nicht vor dem 01.01.2025 liegen.";
  const auto ahead = [](const std::string& date) {
    return "Das Rechnungsdatum " + date +
           " liegt nach heute (10.03.2026): Eine Rechnung ist an dem Tag ausgestellt, an dem du sie erstellst.";
  };
  // The newest invoice that counts for 2026 is the one of 5 March. The one of 1 December lies
  // after today and the correction of 9 March is no invoice of the series, so both are passed
  // over.
  const std::string before_2026 =
      "Das Rechnungsdatum darf nicht vor dem Datum der letzten Rechnung dieses Jahres liegen (05.03.2026).";
  const std::string before_2025 =
      "Das Rechnungsdatum darf nicht vor dem Datum der letzten Rechnung dieses Jahres liegen (20.12.2025).";
  // Either message or number is filled, depending on whether the date is expected to be accepted.
  struct Case {
    std::string issue;
    std::string message;  // empty: made, with `number`
    std::string number;
  };
  // Accepted dates in rising order, so that each refusal sees the same newest dates.
  const Case cases[] = {
      {"0000-01-01", early, ""},
      {"1999-01-01", early, ""},
      {"2024-12-31", early, ""},
      {"2999-12-31", ahead("31.12.2999"), ""},
      {"2026-04-11", ahead("11.04.2026"), ""},
      {"2026-04-10", ahead("10.04.2026"), ""},
      {"2026-03-11", ahead("11.03.2026"), ""},
      {"2027-01-02", ahead("02.01.2027"), ""},
      {"2025-06-30", before_2025, ""},
      {"2026-03-04", before_2026, ""},
      {"2025-12-20", "", "2025-0002"},
      {"2026-03-06", "", "2026-0003"},
      {"2026-03-10", "", "2026-0004"},
  };
  // The refused dates come first, so the bounds stay as inserted. Then 2025-12-20 is taken, which
  // shows that the newest invoice's own day is allowed. 2026-03-06 passes although the correction
  // is dated the 9th.
  for (const Case& c : cases) {
    const std::int64_t before = count("SELECT COUNT(*) FROM invoices");
    inv::CreationForm f = form(anna);
    f.issue_date = c.issue;
    const auto outcome = create(*db, std::nullopt, f, TODAY);
    if (c.message.empty()) {
      ASSERT_EQ(outcome.kind, Ending::Created) << c.issue;
      EXPECT_EQ(outcome.invoice_number, c.number) << c.issue;
    } else {
      EXPECT_EQ(outcome.kind, Ending::Refused) << c.issue;
      // Compared as a whole list: a date outside the window gives one message, not one for each
      // bound.
      EXPECT_EQ(outcome.errors, std::vector<std::string>{c.message}) << c.issue;
      EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before) << c.issue;
    }
  }
  // Refused years such as 1999 or 2999 must not have opened a number series of their own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_invoice_number_%' AND key NOT IN "
                  "('next_invoice_number_2025', 'next_invoice_number_2026')"),
            0);
}

TEST_F(Creation, FreeInvoiceLinesDueDateAndPaymentWay) {
  company();
  const auto anna = add_customer("Anna");
  set("payment_info_methods", R"(["bank_transfer", "paypal"])");
  // Unpaid, because the due date and the payment way are what this test reads from the stored
  // invoice.
  inv::CreationForm f = form(anna, false);
  // One line of each kind: complete, priced without description, and described without price. The
  // middle one is left out without a message; the last one refuses the form.
  f.lines = {{"Vase", eur(30.0)}, {"", eur(5.0)}, {"Beratung", std::nullopt}};
  f.issue_date = "2026-01-15";
  f.payment_way = "paypal";
  // A described line without a price would print without an amount.
  auto outcome = create(*db, std::nullopt, f, TODAY);
  ASSERT_EQ(outcome.kind, Ending::Refused);
  EXPECT_EQ(outcome.errors,
            std::vector<std::string>{"Position „Beratung“: " + std::string(inv::UNPRICED_LINE_MESSAGE)});
  // A zero amount is a value and differs from the std::nullopt before it, so the same form now
  // passes.
  f.lines[2].price = app::Cents();  // typed 0,00: a price
  outcome = create(*db, std::nullopt, f, TODAY);
  ASSERT_EQ(outcome.kind, Ending::Created);
  sql::Row invoice = invoice_row(outcome.invoice_id);
  // 30 + 0. The 5 € of the line without a description are not charged.
  EXPECT_DOUBLE_EQ(invoice["amount"].as_double(), 30.0);
  EXPECT_EQ(invoice["due_date"].as_text(), "2026-03-24") << "counted from today, not from the issue date";
  EXPECT_EQ(invoice["payment_way"].as_text(), "paypal");
  EXPECT_TRUE(invoice["paid_date"].is_null());
  const auto lines = db->query(
      "SELECT description, price, sort_order FROM invoice_items WHERE invoice_id = ? "
      "ORDER BY sort_order",
      {outcome.invoice_id});
  // Two of the three posted lines are stored. They keep their place in the form, so the second has
  // sort_order 2 and leaves a gap at 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["sort_order"].as_int(), 0);
  EXPECT_EQ(lines[1]["sort_order"].as_int(), 2);
  EXPECT_EQ(lines[1]["price"].as_double(), 0.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);

  f.payment_way = "cash";  // not switched on for payment information
  outcome = create(*db, std::nullopt, f, TODAY);
  // A way that isn't switched on is dropped without refusing the form, and the invoice is stored
  // without one.
  EXPECT_TRUE(invoice_row(outcome.invoice_id)["payment_way"].is_null());
}

// An order's invoice prints every part with its price: while a part has
// none (0,00 € typed is one), no invoice is issued and the refusal names the
// part; a final price prices them all.
TEST_F(Creation, NoOrderInvoiceWhileAPartHasNoPrice) {
  company();
  const auto anna = add_customer("Anna");
  // An empty sql::Value stands for a part or an order without a price, which is not the same as
  // 0.0.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, sql::Value>> parts;  // description, price
    sql::Value final_price;
    std::string message;  // empty: issued
  };
  const std::string start = "Die Rechnung lässt sich noch nicht erstellen: ";
  const std::vector<Case> cases = {
      {"one part unpriced",
       {{"Schlüsselanhänger", sql::Value()}, {"Vase", 20.0}},
       sql::Value(),
       start + "„Schlüsselanhänger“ hat keinen Preis. Bitte im Auftrag den Preis eintragen (auch 0,00 € ist ein "
               "Preis)."},
      // Not the self costs: nobody priced these parts.
      {"no part priced",
       {{"Schlüsselanhänger", sql::Value()}, {"Vase", sql::Value()}},
       sql::Value(),
       start + "„Schlüsselanhänger“, „Vase“ haben keinen Preis. Bitte im Auftrag die Preise eintragen (auch 0,00 € "
               "ist ein Preis)."},
      {"a price of 0,00 is a price", {{"Muster", 0.0}, {"Vase", 20.0}}, sql::Value(), ""},
      {"a final price prices every part", {{"Schlüsselanhänger", sql::Value()}}, 50.0, ""},
  };
  // The cases use separate orders of the same customer, since an order can be invoiced just once.
  for (const Case& c : cases) {
    const auto order_id = add_order(anna);
    db->execute("UPDATE orders SET final_price = ? WHERE id = ?", {c.final_price, order_id});
    db->commit();
    int sort = 0;
    // The parts get rising sort positions, because the message names the unpriced ones in that
    // order, and its wording changes between one part and several.
    for (const auto& [description, price] : c.parts) add_part(order_id, description, price, 5, sort++);
    // A suggestion is present on the parts of every case, so a refusal proves that it isn't used
    // in place of a price.
    db->execute("UPDATE order_items SET price_suggestion = 2.7 WHERE order_id = ?", {order_id});
    db->commit();
    const auto before = count("SELECT COUNT(*) FROM invoices");
    // The order row is read here, after the update above, so that it holds the final price.
    const auto outcome = create(*db, order_of(order_id), form(anna), TODAY);
    if (c.message.empty()) {
      EXPECT_EQ(outcome.kind, Ending::Created) << c.name << ": " << support::text::join(outcome.errors, " | ");
      continue;
    }
    EXPECT_EQ(outcome.kind, Ending::Refused) << c.name;
    EXPECT_EQ(outcome.errors, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before) << c.name;
  }
}

// The due date the form offered follows the issue date: an invoice dated
// back by more than the longest term is saved at the first try. One typed
// by hand stays as typed.
TEST_F(Creation, OfferedDueDateFollowsTheIssueDate) {
  // The form posts two dates: the due date in the field and the one the page had offered. Equal
  // values mean that the field was left alone, and then the due date is worked out again from the
  // issue date.
  company();
  const auto anna = add_customer("Anna");
  inv::CreationForm f = form(anna, false);
  f.issue_date = "2025-01-10";
  // emplace returns the stored value, so both fields are set to the same date and the due date
  // counts as untouched.
  f.due_date = f.offered_due_date.emplace("2026-03-24");
  auto outcome = create(*db, std::nullopt, f, TODAY);
  ASSERT_EQ(outcome.kind, Ending::Created) << support::text::join(outcome.errors, " | ");
  // 14 days after 2025-01-10. The offered 2026-03-24 would lie more than a year after the issue
  // date.
  EXPECT_EQ(invoice_row(outcome.invoice_id)["due_date"].as_text(), "2025-01-24");

  f.issue_date = "2026-03-01";
  // Now differs from the offered date, which marks it as typed, and it must be stored unchanged.
  f.due_date = "2026-04-30";  // changed by hand
  outcome = create(*db, std::nullopt, f, TODAY);
  ASSERT_EQ(outcome.kind, Ending::Created);
  EXPECT_EQ(invoice_row(outcome.invoice_id)["due_date"].as_text(), "2026-04-30");

  // A refused form offers the followed date again.
  f.customer_id.reset();
  f.issue_date = "2026-02-01";
  // Equal to the offered date again, so it follows the issue date: 2026-02-01 plus 14 days is
  // 2026-02-15.
  f.due_date = *f.offered_due_date;
  outcome = create(*db, std::nullopt, f, TODAY);
  ASSERT_EQ(outcome.kind, Ending::Refused);
  const jinja::Value state(outcome.state);
  EXPECT_EQ(state.getattr("due_date").to_string(), "2026-02-15");
  // The offered date moves along with the shown one. If it stayed behind, the two would differ at
  // the next post and the date would count as typed by hand.
  EXPECT_EQ(state.getattr("due_date_auto").to_string(), "2026-02-15");
}

// Whether an invoice exists has to be looked up when writing, not taken from the order row the
// caller holds. The same row is passed twice here to imitate two posts that overlap.
TEST_F(Creation, SecondPostForTheSameOrderMakesNoSecondInvoice) {
  company();
  const auto anna = add_customer("Anna");
  const auto id = add_order(anna);
  add_part(id, "Vase", 25.0, 1);
  const auto order = order_row(id);
  const auto first = create(*db, order, form(anna), TODAY);
  ASSERT_EQ(first.kind, Ending::Created);
  // The page read the order before the first invoice was committed.
  const auto second = create(*db, order, form(anna), TODAY);
  EXPECT_EQ(second.kind, Ending::AlreadyInvoiced);
  // The second call leads to the invoice made by the first, so the page has somewhere to go.
  EXPECT_EQ(second.invoice_id, first.invoice_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
  // The setting holds the next free number. The first invoice took 1, and the second attempt must
  // not have used up 2.
  EXPECT_EQ(db->scalar("SELECT value FROM settings WHERE key = 'next_invoice_number_2026'").as_text(), "2");
}

// create_invoice may be called while a transaction is open. It must then leave both commit and
// rollback to the caller, however the attempt ends.
TEST_F(Creation, InsideACallersTransactionNothingIsCommittedOrRolledBackForIt) {
  company();
  // Stands in for the payment provider, so that switching off the link succeeds and the flow
  // reaches the failing payment check.
  test_peers::StripeDouble peer;
  app::stripe_client::set_api_base(peer.base());
  set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
  const auto anna = add_customer("Anna");
  // Has its invoice from the start, for the ending in which creation finds nothing to do.
  const auto invoiced = add_order(anna);
  add_part(invoiced, "Vase", 25.0, 1);
  add_invoice(anna, "2026-0001", invoiced, "", "offen", 25);
  set("next_invoice_number_2026", "2");
  // An order whose link the provider switches off, but whose payment check fails.
  const auto linked = add_order(anna);
  add_part(linked, "Schale", 40.0, 1);
  // The link must exist at the double, or there would be nothing to switch off before the check.
  db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
              {peer.add_link(), linked});
  db->commit();
  // The check fails after the link is off. The invoice is still expected to be made, so an error
  // of the provider must not end the caller's transaction either.
  inv::set_order_payment_check(
      [](sql::Connection&, const sql::Row&) { throw app::stripe_client::ProviderError("kaputt", "kaputt", 500); });
  // Condenses the affected tables into one text: four row counts, then the number counters and the
  // caller's mark. Comparing two such texts shows an added row, a used number or a mark that was
  // kept.
  const auto written = [&] {
    return db
        ->scalar(
            "SELECT (SELECT COUNT(*) FROM invoices) || '/' || (SELECT COUNT(*) FROM invoice_items) || '/' || "
            "(SELECT COUNT(*) FROM payments) || '/' || (SELECT COUNT(*) FROM order_status_history) || '/' || "
            "(SELECT group_concat(key || '=' || value) FROM settings WHERE key LIKE 'next_%' OR key = "
            "'caller_mark')")
        .as_text();
  };
  // Taken after the setup is committed, as this is the state a rollback has to lead back to.
  const std::string before = written();

  struct Case {
    const char* name;
    std::optional<std::int64_t> order_id;
    Ending::Kind kind;
  };
  const Case cases[] = {
      {"free invoice", std::nullopt, Ending::Created},
      {"order already invoiced", invoiced, Ending::AlreadyInvoiced},
      {"payment check of the switched-off link fails", linked, Ending::Created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller has written without committing yet.
    db->execute("BEGIN IMMEDIATE");
    db->execute("INSERT INTO settings (key, value) VALUES ('caller_mark', '1')");
    // Read inside the open transaction, as a caller in the middle of its work would do.
    const std::optional<sql::Row> order = c.order_id ? order_of(*c.order_id) : std::nullopt;
    const auto outcome = create(*db, order, form(anna), TODAY);
    EXPECT_EQ(outcome.kind, c.kind);
    // Still open, so creation has neither committed nor rolled back, including the case where it
    // wrote no invoice.
    EXPECT_TRUE(db->in_transaction());
    // The caller rolls back: its write and the invoice go, no number is used up.
    db->rollback();
    // The caller's mark is part of the text. Had creation committed on the way, the mark and the
    // invoice would have survived the rollback.
    EXPECT_EQ(written(), before);
  }
}

// ---------------------------------------------------------------------------
// The order's payment link

TEST_F(Creation, PaymentLinkIsSwitchedOffBeforeAndClearedOnlyWhenSafe) {
  // Clearing the link from the order takes two things: the provider confirms that it is off, and a
  // check for a late payment has run. Otherwise the order keeps the link. The invoice is made in
  // every case.
  company();
  test_peers::StripeDouble peer;
  app::stripe_client::set_api_base(peer.base());
  const auto anna = add_customer("Anna");
  // The first three switches set the scene: a stored key, a provider that refuses, and an
  // installed payment check. The other three are the expected results.
  struct Case {
    const char* name;
    bool key, refuse, check;
    bool link_inactive, cleared, check_ran;
  };
  // In the second case the link is off but stays on the order, since nobody looked for a payment.
  // In the third and fourth a check is installed but doesn't run, because the link was never
  // confirmed as off.
  const Case cases[] = {
      {"confirmed, payment checked", true, false, true, true, true, true},
      {"confirmed, no payment check in the program", true, false, false, true, false, false},
      {"provider refuses", true, true, true, false, false, false},
      {"no key stored", false, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    // The key of the previous case is removed first, so that the case without a key really starts
    // without one.
    db->execute("DELETE FROM settings WHERE key = ?", {std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING)});
    db->commit();
    if (c.key) set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
    const std::string link = peer.add_link();
    // Prepares a failure for the next matching request, which is the one that would switch the
    // link off.
    if (c.refuse) peer.refuse_next("POST", "/v1/payment_links/", "kaputt", 500);
    const auto id = add_order(anna);
    add_part(id, "Vase", 25.0, 1);
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
                {link, id});
    db->commit();
    bool ran = false;
    if (c.check) {
      // The lambda refers to variables of this loop pass. It is replaced in the next pass and
      // cleared in TearDown, so it isn't called after they are gone.
      inv::set_order_payment_check([&](sql::Connection& conn, const sql::Row& order) {
        ran = true;
        // A payment of the last moment, booked without invoice.
        conn.execute(
            "INSERT INTO payments (order_id, customer_id, payment_number, amount, payment_method_type, "
            "paid_at) VALUES (?, ?, ?, 25, 'stripe', '2026-03-09')",
            {order["id"], order["customer_id"], std::string("PAY-2026-77") + std::to_string(id)});
        // The check books and commits by itself and names no invoice. Creation then finds the
        // payment like any other that is unlinked on the order.
        conn.commit();
      });
    } else {
      // An empty function stands for a program that has no payment check installed.
      inv::set_order_payment_check({});
    }
    // The form says unpaid, so an invoice that ends up as "bezahlt" can owe it only to the payment
    // the check booked.
    const auto outcome = create(*db, order_row(id), form(anna, false), TODAY);
    ASSERT_EQ(outcome.kind, Ending::Created) << c.name;
    // If the double's link had no "active" field, it would count as still active, so the field
    // must really be there and say false.
    EXPECT_EQ(!peer.link(link).value("active", true), c.link_inactive) << c.name;
    EXPECT_EQ(order_row(id)["stripe_payment_link_id"].is_null(), c.cleared) << c.name;
    EXPECT_EQ(ran, c.check_ran) << c.name;
    // A payment found by the check is taken over: the invoice is paid.
    EXPECT_EQ(invoice_row(outcome.invoice_id)["status"].as_text(), c.check_ran ? "bezahlt" : "offen") << c.name;
  }
}

// Doesn't install a check of its own, unlike the test before, and so depends on the one that comes
// with the application in SetUp.
TEST_F(Creation, PaymentOfTheLinksLastMomentIsBookedByTheProgramsCheckAndPaysTheInvoice) {
  // The program's own check of the order's link (installed with the
  // application), against the provider double: a checkout paid just before
  // the switch-off is recorded and the new invoice is paid by it.
  company();
  test_peers::StripeDouble peer;
  app::stripe_client::set_api_base(peer.base());
  set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
  const auto anna = add_customer("Anna");
  // The two switches are the provider's side of the story: whether a checkout was paid, and
  // whether asking about it fails.
  struct Case {
    const char* name;
    bool paid_at_provider, lookup_fails;
  };
  const Case cases[] = {
      {"paid at the provider", true, false},
      {"nothing paid", false, false},
      // Not known whether it was paid: the link stays on the order for the poller.
      {"look for a payment fails after the switch-off", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool paid_at_provider = c.paid_at_provider;
    const std::string link = peer.add_link();
    const auto id = add_order(anna);
    add_part(id, "Vase", 25.0, 1);
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
                {link, id});
    db->commit();
    // Paid before the invoice is made, so the payment is already at the provider when the link is
    // switched off.
    if (paid_at_provider) peer.pay_link(link);
    // The switch-off itself still succeeds; just the search for paid checkouts gets no answer.
    if (c.lookup_fails) peer.drop_next("GET", "/v1/checkout/sessions");
    const auto outcome = create(*db, order_row(id), form(anna, false), TODAY);
    ASSERT_EQ(outcome.kind, Ending::Created);
    EXPECT_FALSE(peer.link(link).value("active", true));
    // The link is cleared when the provider has answered, whether or not anything was paid.
    // Without an answer it stays.
    EXPECT_EQ(order_row(id)["stripe_payment_link_id"].is_null(), !c.lookup_fails);
    EXPECT_EQ(order_row(id)["stripe_paid_at"].is_text(), paid_at_provider);
    EXPECT_EQ(invoice_row(outcome.invoice_id)["status"].as_text(), paid_at_provider ? "bezahlt" : "offen");
    // The found payment must be booked on the order and linked to this invoice. In the other two
    // cases no payment row may appear.
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ? AND invoice_id = ?", {id, outcome.invoice_id}),
              paid_at_provider ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------
// Form page context

TEST_F(Creation, FormContext) {
  // The names mix upper and lower case on purpose: sorted by bytes, "Bernd" would come before
  // "anna".
  const auto carl = add_customer("carl");
  add_customer("Bernd");
  const auto anna = add_customer("anna");
  const auto shop = add_customer("Werkstatt");
  // An internal customer exists but must not be offered in the form's list.
  db->execute("UPDATE customers SET internal = 1 WHERE id = ?", {shop});
  db->commit();
  set("payment_info_methods", R"(["cash", "bank_transfer"])");

  const auto open_order = add_order(anna, "DHL", 4.9);
  // The two order numbers show the label's padding: 7 becomes A-0007, while 12345 keeps its five
  // digits.
  db->execute("UPDATE orders SET order_number = 7, status = 'in_arbeit' WHERE id = ?", {open_order});
  const auto digital = add_order(carl, nullptr, nullptr, "digital");
  db->execute("UPDATE orders SET order_number = 12345, status = 'fertig' WHERE id = ?", {digital});
  const auto cancelled = add_order(carl);
  db->execute("UPDATE orders SET status = 'storniert' WHERE id = ?", {cancelled});
  // Has a correction invoice and no invoice of its own. OrderChecksInOrder allows invoicing such
  // an order, but it isn't offered in this list.
  const auto corrected = add_order(carl);
  db->execute("UPDATE orders SET status = 'versendet' WHERE id = ?", {corrected});
  db->commit();
  const auto original = add_invoice(carl, "2026-0001", nullptr, "", "bezahlt", 5);
  add_invoice(carl, "RK-2026-0001", corrected, "", "bezahlt", -5, original);

  // Free invoice: customers by name without case, internal left out;
  // available orders in a progress state without any invoice row.
  jinja::Value ctx(inv::invoice_form_context(*db, std::nullopt, "/rechnungen/", jinja::Dict{}, "/rechnungen/neu"));
  std::vector<std::string> names;
  for (const auto& c : ctx.getattr("customers").iterate()) names.push_back(c.getattr("name").to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bernd", "carl"}));
  std::vector<std::string> labels;
  for (const auto& o : ctx.getattr("available_orders").iterate()) labels.push_back(o.getattr("label").to_string());
  // Sorted here because this test is about which orders are offered. Their order is checked in
  // OfferedOrders.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"A-0007", "A-12345"}));
  EXPECT_TRUE(ctx.getattr("send_mail").truthy());
  EXPECT_FALSE(ctx.getattr("digital_order").truthy());
  std::vector<std::string> ways;
  // A way is a sequence whose first entry is its key, and the key is what gets compared.
  for (const auto& w : ctx.getattr("payment_ways").iterate()) ways.push_back(w.iterate()[0].to_string());
  EXPECT_EQ(ways, (std::vector<std::string>{"cash", "bank_transfer"})) << "no order: pickup ways stay";
  // None of the company settings has been stored in this test, so the six required fields are
  // reported.
  EXPECT_EQ(ctx.getattr("company_missing").length().value_or(99), 6u);

  // An order with a shipping method: no pickup way, no list of orders.
  ctx = jinja::Value(inv::invoice_form_context(*db, order_row(open_order), "/x", jinja::Dict{}, "/neu?order_id=1"));
  // With an order given there is nothing left to choose, so the list stays empty.
  EXPECT_EQ(ctx.getattr("available_orders").length().value_or(99), 0u);
  ways.clear();
  for (const auto& w : ctx.getattr("payment_ways").iterate()) ways.push_back(w.iterate()[0].to_string());
  // "cash" is switched on in the settings but falls away here, because the order is shipped.
  EXPECT_EQ(ways, (std::vector<std::string>{"bank_transfer"}));
  EXPECT_EQ(ctx.getattr("order").getattr("label").to_string(), "A-0007");

  // A digital order: no mail preselected, unless the posted state says so.
  ctx = jinja::Value(inv::invoice_form_context(*db, order_row(digital), "/x", jinja::Dict{}, "/neu"));
  EXPECT_FALSE(ctx.getattr("send_mail").truthy());
  EXPECT_TRUE(ctx.getattr("digital_order").truthy());
  // The posted state has the last word over what the context would preselect, here for an order
  // that isn't digital.
  jinja::Dict posted;
  posted.set("send_mail", false);
  posted.set("payment_way", "all");
  ctx = jinja::Value(inv::invoice_form_context(*db, order_row(open_order), "/x", posted, "/neu"));
  EXPECT_FALSE(ctx.getattr("send_mail").truthy());
  EXPECT_EQ(ctx.getattr("payment_way").to_string(), "all");

  // Outside invoices: nothing counts as missing.
  set("invoice_mode", "extern");
  // The document modes are kept in the context's g() once they have been read. Without dropping
  // them the context would still go by the mode from before the change above.
  web::g().pop("document_modes");
  ctx = jinja::Value(inv::invoice_form_context(*db, std::nullopt, "/x", jinja::Dict{}, "/neu"));
  EXPECT_EQ(ctx.getattr("company_missing").length().value_or(99), 0u);
}

// The orders a free invoice may take over: newest first, those of the same
// moment the later one first, each with what its link into the form needs.
TEST_F(Creation, OfferedOrders) {
  const auto anna = add_customer("anna");
  const auto older = add_order(anna);
  const auto same_first = add_order(anna, "DHL", 4.9);
  const auto same_second = add_order(anna);
  const auto newest = add_order(anna);
  const auto done = add_order(anna);
  // created_at is set by hand, as orders added one after the other would not have reliably
  // different or equal times.
  struct Moment {
    std::int64_t id;
    const char* created_at;
    const char* status;
  };
  // The most recent order is "abgebrochen" and has to be left out. The two with the same time are
  // told apart by their id.
  const Moment moments[] = {{older, "2026-02-01 09:00:00", "angefragt"},
                            {same_first, "2026-02-03 12:00:00", "fertig"},
                            {same_second, "2026-02-03 12:00:00", "in_arbeit"},
                            {newest, "2026-02-04 08:00:00", "versendet"},
                            {done, "2026-02-05 08:00:00", "abgebrochen"}};
  for (const Moment& m : moments)
    db->execute("UPDATE orders SET created_at = ?, status = ?, order_number = ? WHERE id = ?",
                {m.created_at, m.status, m.id, m.id});
  // This order has a final price and no parts, so its amount can come from nowhere else.
  db->execute("UPDATE orders SET final_price = 30 WHERE id = ?", {newest});
  db->commit();
  add_part(same_first, "Vase", 25.0, 1);
  // Has no price, to see how an unpriced part shows up in the title, the amount and the items.
  add_part(same_first, "Deckel", nullptr, 1, 1);

  const jinja::Value ctx(
      inv::invoice_form_context(*db, std::nullopt, "/rechnungen/", jinja::Dict{}, "/rechnungen/neu"));
  std::vector<std::int64_t> ids;
  for (const auto& o : ctx.getattr("available_orders").iterate()) ids.push_back(o.getattr("id").as_int());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{newest, same_second, same_first, older}));

  // The third entry of the order checked above, which is same_first.
  const jinja::Value parts = ctx.getattr("available_orders").iterate()[2];
  // Builds the expected label from the id, which was stored as the order number: 2 gives A-0002.
  // It works for ids of up to four digits.
  EXPECT_EQ(parts.getattr("label").to_string(),
            "A-" + std::string(4 - std::to_string(same_first).size(), '0') + std::to_string(same_first));
  EXPECT_EQ(parts.getattr("title").to_string(), "Vase, Deckel");
  EXPECT_DOUBLE_EQ(parts.getattr("amount").to_double(), 29.9) << "parts and shipping";
  EXPECT_EQ(parts.getattr("customer_id").as_int(), anna);
  EXPECT_EQ(parts.getattr("shipping_method").to_string(), "DHL");
  // The way back to the list is carried in the link, with its slashes percent-encoded as a query
  // value.
  EXPECT_EQ(parts.getattr("url").to_string(),
            "/rechnungen/neu?order_id=" + std::to_string(same_first) + "&back=%2Frechnungen%2F");
  const auto items = parts.getattr("items").iterate();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].getattr("description").to_string(), "Vase");
  EXPECT_DOUBLE_EQ(items[0].getattr("price").to_double(), 25.0);
  // Passed on as none, not as 0, since 0,00 € is a valid price elsewhere in these tests.
  EXPECT_TRUE(items[1].getattr("price").is_none());
  EXPECT_DOUBLE_EQ(ctx.getattr("available_orders").iterate()[0].getattr("amount").to_double(), 30.0)
      << "a final price decides alone";
}

TEST_F(Creation, FreshFormState) {
  const auto anna = add_customer("anna");
  // Without an order the form starts with one prepared line, so that there is something to fill
  // in.
  jinja::Value state(inv::fresh_form_state(*db, std::nullopt, TODAY));
  EXPECT_TRUE(state.getattr("customer_id").is_none());
  ASSERT_EQ(state.getattr("items").length().value_or(99), 1u);
  EXPECT_EQ(state.getattr("items").iterate()[0].getattr("description").to_string(), "Leistung nach Auftrag");
  EXPECT_EQ(state.getattr("due_date").to_string(), "2026-03-24");
  EXPECT_EQ(state.getattr("paid_date").to_string(), TODAY);
  EXPECT_TRUE(state.getattr("already_paid").truthy());
  EXPECT_EQ(state.getattr("payment_method").to_string(), "cash");
  EXPECT_TRUE(state.getattr("existing_payment").is_none());

  // With payments on the order the form takes its date and method from the earlier one, 2026-02-01
  // by PayPal, and not from the cash payment four days later.
  const auto id = add_order(anna);
  payment(id, anna, "PAY-2026-0070", "2026-02-01 10:00:00", "paypal");
  payment(id, anna, "PAY-2026-0071", "2026-02-05", "cash");
  state = jinja::Value(inv::fresh_form_state(*db, order_row(id), TODAY));
  // The lines of an order invoice come from the order itself, so the form gets none to edit.
  EXPECT_EQ(state.getattr("items").length().value_or(99), 0u);
  EXPECT_EQ(state.getattr("paid_date").to_string(), "2026-02-01");
  EXPECT_EQ(state.getattr("payment_method").to_string(), "paypal");
  EXPECT_EQ(state.getattr("existing_payment").getattr("payment_method_type").to_string(), "paypal");
  EXPECT_EQ(state.getattr("customer_id").to_string(), std::to_string(anna));
}

TEST_F(Creation, PreselectedMethod) {
  const auto anna = add_customer("anna");
  set("payment_info_methods", R"(["bank_transfer", "paypal"])");
  set("payment_info_default", "paypal");
  // The order names no method of its own here, so the shop's default applies to it.
  const auto id = add_order(anna);
  using M = app::payment_methods::Method;
  const M cash{"cash", "Bar"}, bank{"bank_transfer", "Überweisung"}, paypal{"paypal", "PayPal"};
  struct Case {
    std::vector<M> methods;
    std::string expected;
  };
  // The wanted method is used if it is among those offered, else the first one offered. With an
  // empty list "other" remains, so there is always a value.
  const Case cases[] = {
      {{cash, bank, paypal}, "paypal"},  // the order's choice (the shop's default)
      {{cash, bank}, "cash"},            // choice not offered: the first
      {{}, "other"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::orders::preselected_method(*db, order_row(id), c.methods), c.expected) << c.expected;
}

// ---------------------------------------------------------------------------
// The page as the browser meets it (prints the invoice files)

class CreationPage : public Creation {
 protected:
  // Sends a form through the whole application. In these tests a 302 answer goes with a stored
  // invoice or a message kept for the next page, a 200 answer with the form shown again.
  web::Response post(const std::string& path, web::MultiDict form) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client->open(r);
  }
  // Reads the stored messages and deletes them, so a call returns what came in since the previous
  // one. Calling it without using the result throws away messages a test doesn't care about.
  std::vector<std::string> flashes() {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT category, message FROM notifications ORDER BY id"))
      out.push_back(r["category"].as_text() + ": " + r["message"].as_text());
    db->execute("DELETE FROM notifications");
    db->commit();
    return out;
  }
};

// The order's unpriced part is named on the form before it is posted, and
// the post issues no invoice and names it; once priced, the invoice is issued.
TEST_F(CreationPage, OrderWithAnUnpricedPartIsNotInvoiced) {
  company();
  const auto anna = add_customer("Anna");
  const auto order = add_order(anna);
  add_part(order, "Schlüsselanhänger", sql::Value(), 5);
  const std::string id = std::to_string(order);
  const std::string message = "„Schlüsselanhänger“ hat keinen Preis. Bitte im Auftrag den Preis eintragen";
  EXPECT_NE(client->get("/rechnungen/neu?order_id=" + id).data().find(message), std::string::npos);
  EXPECT_NE(client->get("/auftraege/" + id).data().find(message), std::string::npos) << "the order page says it too";

  // The order is named in the body and not in the address, so this also covers a post without a
  // query part.
  const web::MultiDict posted = {{"order_id", id}, {"customer_id", std::to_string(anna)}, {"already_paid", "on"}};
  auto r = post("/rechnungen/neu", posted);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.data().find(message), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);

  // The price is set directly on the part. The same posted values are then accepted, which shows
  // that nothing else stood in the way.
  db->execute("UPDATE order_items SET item_price = 64.5 WHERE order_id = ?", {order});
  db->commit();
  r = post("/rechnungen/neu", posted);
  EXPECT_EQ(r.status, 302) << r.data().substr(0, 3000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(CreationPage, CreatesFreeAndOrderInvoices) {
  // The pages work with the real date, so the expected numbers, folders and file names are built
  // from the current year.
  const std::string year = support::format_local_now("%Y");
  const auto anna = add_customer("Anna");
  db->execute(
      "UPDATE customers SET street = 'Weg 1', zip_code = '12345', city = 'Ort', email = 'anna@example.org' "
      "WHERE id = ?",
      {anna});
  db->commit();
  const auto order = add_order(anna, "DHL", 4.9);
  db->execute("UPDATE orders SET status = 'in_arbeit' WHERE id = ?", {order});
  db->commit();
  add_part(order, "Vase", 25.0, 1);
  // Booked before the order's invoice exists, and later makes that invoice paid without the form
  // saying so.
  payment(order, anna, "PAY-" + year + "-0070", year + "-01-05", "paypal");

  // Carries no dates, so the defaults apply, and writes the price with a decimal comma as a user
  // would.
  const web::MultiDict free_form = {{"customer_id", std::to_string(anna)},
                                    {"item_description", "Vase"},
                                    {"item_price", "30,00"},
                                    {"already_paid", "on"}};
  auto r = post("/rechnungen/neu", free_form);
  EXPECT_EQ(r.status, 200);
  // A page rendered at once shows its messages itself.
  EXPECT_NE(r.data().find("Für Rechnungen fehlt in den Firmendaten noch: Name des Inhabers, Straße, PLZ, Ort, "
                          "E-Mail, Steuernummer oder USt-IdNr. – bitte zuerst eintragen (Einstellungen → Firma)."),
            std::string::npos);
  EXPECT_NE(r.data().find("value=\"Vase\""), std::string::npos) << "the form comes back as posted";
  // The form's own hint ends the list of missing fields, whose last ends in a dot, with one dot.
  EXPECT_EQ(r.data().find("USt-IdNr.."), std::string::npos);
  EXPECT_NE(r.data().find("Steuernummer oder USt-IdNr. – bitte zuerst eintragen (<a href="), std::string::npos);

  company();
  // A copy, so that the valid form can be posted again below.
  web::MultiDict bad = free_form;
  bad.add("issue_date", "../x");
  r = post("/rechnungen/neu", bad);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.data().find("Bitte ein gültiges Rechnungsdatum angeben."), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  // The two refusals so far must not have drawn a number, or the next invoice could not be 0001.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_%'"), 0);

  r = post("/rechnungen/neu", free_form);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/rechnungen/");
  EXPECT_EQ(flashes(), (std::vector<std::string>{"success: Rechnung „" + year + "-0001“ wurde erstellt."}));
  // The payment number starts at 0001 although 0070 is already on the order: it comes from a
  // counter and isn't derived from the rows in the table.
  EXPECT_EQ(db->scalar("SELECT payment_number FROM payments WHERE invoice_id = 1").as_text(), "PAY-" + year + "-0001");
  EXPECT_TRUE(fs::exists(data_dir / "rechnungen" / year / ("Rechnung-" + year + "-0001.pdf")));

  const std::string with_order = "/rechnungen/neu?order_id=" + std::to_string(order);
  // Without "already_paid" the form asks for an unpaid invoice.
  r = post(with_order, {{"customer_id", std::to_string(anna)}});
  EXPECT_EQ(r.status, 302);
  // An invoice for an order leads back to that order, while the free one above led to the invoice
  // list.
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/auftraege/" + std::to_string(order));
  const sql::Row invoice = *db->query_one("SELECT * FROM invoices WHERE order_id = ?", {order});
  EXPECT_EQ(invoice["invoice_number"].as_text(), year + "-0002");
  EXPECT_EQ(invoice["status"].as_text(), "bezahlt");
  EXPECT_DOUBLE_EQ(invoice["amount"].as_double(), 29.9);
  // One payment was made by the free invoice and one is the order's own, which was linked and not
  // booked a second time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 2);
  // Drops the success message, so the check after the next post sees just the new one.
  flashes();

  r = post(with_order, {{"customer_id", std::to_string(anna)}});
  EXPECT_EQ(r.status, 302);
  // A repeated post ends at the invoice that exists, with a message instead of a second one.
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/rechnungen/" + invoice["id"].repr());
  EXPECT_EQ(flashes(), (std::vector<std::string>{"error: Für diesen Auftrag existiert bereits eine Rechnung."}));

  set("invoice_mode", "extern");
  // With outside invoicing even opening the form is turned away, not just posting it.
  r = client->get("/rechnungen/neu");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(flashes(), (std::vector<std::string>{
                           "error: Rechnungen erstellst du mit deinem eigenen Programm (Einstellungen → Zahlungen)."}));
}

// The form lists an order's lines as its invoice prints them: with a final
// price the parts and the shipping are "im Pauschalpreis" and the total is
// the fixed price; without one each line shows its quantity, unit price and
// amount, and the shipping counts with or without a method named.
TEST_F(CreationPage, OrderFormShowsTheLinesAsTheInvoicePrintsThem) {
  const auto anna = add_customer("Anna");
  const auto flat = add_order(anna, "DHL", 4.9);
  // Far from the sum of the parts, so the table shows clearly which of the two it uses.
  db->execute("UPDATE orders SET final_price = 60 WHERE id = ?", {flat});
  db->commit();
  add_part(flat, "Drache", 9.1, 2);
  add_part(flat, "Sockel", 5.49, 1, 1);
  // Has a shipping cost but no shipping method, which must still give a shipping line.
  const auto priced = add_order(anna, nullptr, 3.5);
  add_part(priced, "Drache", 9.1, 2);

  // Cuts out the table of lines, so that prices elsewhere on the page can't affect the searches.
  // If the table isn't found the result is empty. The checks for absent text would then pass, but
  // those for present text fail.
  const auto rows = [](const std::string& html) {
    const std::size_t from = html.find("<th>Beschreibung</th>");
    const std::size_t to = html.find("</table>", from);
    return from == std::string::npos || to == std::string::npos ? std::string() : html.substr(from, to - from);
  };
  const std::string flat_table = rows(client->get("/rechnungen/neu?order_id=" + std::to_string(flat)).data());
  // The single prices, shipping included, must not show up next to a fixed price.
  EXPECT_EQ(flat_table.find("9,10"), std::string::npos) << flat_table;
  EXPECT_EQ(flat_table.find("5,49"), std::string::npos) << flat_table;
  EXPECT_EQ(flat_table.find("4,90"), std::string::npos) << flat_table;
  std::size_t in_flat = 0;
  // Counts the occurrences by searching on from one place after the last hit.
  for (std::size_t at = flat_table.find("im Pauschalpreis"); at != std::string::npos;
       at = flat_table.find("im Pauschalpreis", at + 1))
    ++in_flat;
  EXPECT_EQ(in_flat, 3u) << "two parts and the shipping";
  EXPECT_NE(flat_table.find("Versand (DHL)"), std::string::npos);
  EXPECT_NE(flat_table.find("<th colspan=\"3\">Pauschalpreis</th><th class=\"num\">60,00 €</th>"), std::string::npos)
      << flat_table;

  const std::string priced_table = rows(client->get("/rechnungen/neu?order_id=" + std::to_string(priced)).data());
  // A part's stored price is for its whole quantity: 9.10 for two pieces gives a unit price of
  // 4.55.
  EXPECT_NE(
      priced_table.find("<td class=\"num\">2</td><td class=\"num\">4,55&nbsp;€</td><td class=\"num\">9,10&nbsp;€</td>"),
      std::string::npos)
      << priced_table;
  EXPECT_NE(priced_table.find("<td>Versand</td>"), std::string::npos) << "a cost without a method is charged too";
  // 9.10 for the parts plus 3.50 shipping.
  EXPECT_NE(priced_table.find("Gesamt</th><th class=\"num\">12,60 €</th>"), std::string::npos) << priced_table;
  EXPECT_EQ(priced_table.find("Pauschalpreis"), std::string::npos);
}

// An invoice is issued when it is made: dated tomorrow, the free form and
// an order's form are refused naming the date, nothing is stored (no
// invoice, no number drawn, no payment), the form comes back as typed, and
// the same form dated today is taken afterwards.
TEST_F(CreationPage, IssueDateAfterTodayIsRefusedAndKept) {
  company();
  // The page compares with the real local date, so the days around it are derived from the clock
  // here.
  const std::string today = support::format_local_now("%Y-%m-%d");
  const std::string tomorrow = inv::add_days(today, 1);
  const std::string yesterday = inv::add_days(today, -1);
  const std::string message = "Das Rechnungsdatum " + app::formatting::german_date(tomorrow) + " liegt nach heute (" +
                              app::formatting::german_date(today) + ")";
  const auto anna = add_customer("Anna");
  db->execute("UPDATE customers SET street = 'Weg 1', zip_code = '12345', city = 'Ort' WHERE id = ?", {anna});
  db->commit();
  const auto order = add_order(anna);
  add_part(order, "Vase", 25.0, 1);
  struct Case {
    std::string path;
    web::MultiDict form;
    std::string kept;  // a typed value the refused page shows again
  };
  const std::string customer = std::to_string(anna);
  // The free form has to keep its typed description, the order's form its selected customer.
  const Case cases[] = {
      {"/rechnungen/neu",
       {{"customer_id", customer}, {"item_description", "Schale aus PETG"}, {"item_price", "30,00"}},
       "value=\"Schale aus PETG\""},
      {"/rechnungen/neu?order_id=" + std::to_string(order),
       {{"order_id", std::to_string(order)}, {"customer_id", customer}},
       "<option value=\"" + customer + "\" selected"},
  };
  // Both forms are refused before either is accepted, so the counts in this loop can be compared
  // with plain zeros.
  for (const Case& c : cases) {
    web::MultiDict ahead = c.form;
    ahead.add("issue_date", tomorrow);
    // Marked as paid the day before, so a payment would be written if the refusal came too late.
    ahead.add("already_paid", "on");
    ahead.add("paid_date", yesterday);
    auto r = post(c.path, ahead);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.data().find(message), std::string::npos) << c.path;
    EXPECT_NE(r.data().find("name=\"issue_date\" value=\"" + tomorrow + "\""), std::string::npos) << c.path;
    EXPECT_NE(r.data().find("name=\"paid_date\" value=\"" + yesterday + "\""), std::string::npos) << c.path;
    EXPECT_NE(r.data().find(c.kept), std::string::npos) << c.path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0) << c.path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0) << c.path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_%'"), 0) << c.path;
  }
  // The same fields pass with today's date, which shows that the date alone had caused the
  // refusals.
  for (const Case& c : cases) {
    web::MultiDict dated_today = c.form;
    dated_today.add("issue_date", today);
    dated_today.add("already_paid", "on");
    EXPECT_EQ(post(c.path, dated_today).status, 302) << c.path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE issue_date = ?", {today}), 2);
}

// A logo file that no longer reads as an image leaves the documents
// without it: the invoice is made and said so, its PDF and the previews
// are served, and the owner is told once.
TEST_F(CreationPage, UnreadableLogoIsLeftOutOfDocumentsAndToldOnce) {
  const std::string year = support::format_local_now("%Y");
  const auto anna = add_customer("Anna");
  db->execute("UPDATE customers SET street = 'Weg 1', zip_code = '12345', city = 'Ort' WHERE id = ?", {anna});
  db->commit();
  const auto order = add_order(anna, "DHL", 4.9);
  add_part(order, "Vase", 25.0, 1);
  company();
  // The unnamed stream closes at the end of the statement, so the file is complete before a page
  // reads it. Its name says JPEG, its content is HTML.
  std::ofstream(data_dir / "logo.jpg") << "<!doctype html><p>kein Bild</p>";
  const web::MultiDict form = {
      {"customer_id", std::to_string(anna)}, {"item_description", "Vase"}, {"item_price", "30,00"}};
  const std::string notice =
      "error: Das Logo l\u00e4sst sich nicht als Bild lesen \u2013 Angebote, Rechnungen und Belege werden ohne Logo "
      "erstellt. Bitte das Logo neu hochladen.";

  auto r = post("/rechnungen/neu", form);
  EXPECT_EQ(r.status, 302);
  // The notice about the logo comes before the success message, and the invoice is made in spite
  // of it.
  EXPECT_EQ(flashes(),
            (std::vector<std::string>{notice, "success: Rechnung \u201e" + year + "-0001\u201c wurde erstellt."}));
  r = client->get("/rechnungen/1/pdf");
  EXPECT_EQ(r.status, 200);
  // The file signature of a PDF, which shows that a document was served and not an error page.
  EXPECT_EQ(r.data().substr(0, 5), "%PDF-");
  EXPECT_EQ(client->get("/rechnungen/1/pdf-vorschau").status, 200);
  // The offer prints the same logo and has to cope with the unreadable file too.
  r = client->get("/auftraege/" + std::to_string(order) + "/angebot/vorschau");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data().substr(0, 5), "%PDF-");
  // The logo is still unreadable, yet the notice isn't repeated for the second invoice.
  r = post("/rechnungen/neu", form);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(flashes(), (std::vector<std::string>{"success: Rechnung \u201e" + year + "-0002\u201c wurde erstellt."}))
      << "told once";
}

// An invoice whose file cannot be written is stored all the same: the page
// says it was made and why its file is missing, and the file is printed at
// its next request.
TEST_F(CreationPage, InvoiceWhoseFileCannotBeWrittenIsToldAsMade) {
  const std::string year = support::format_local_now("%Y");
  const auto anna = add_customer("Anna");
  db->execute("UPDATE customers SET street = 'Weg 1', zip_code = '12345', city = 'Ort' WHERE id = ?", {anna});
  db->commit();
  company();
  // A folder where the file belongs: no file can be moved there.
  const fs::path file = data_dir / "rechnungen" / year / ("Rechnung-" + year + "-0001.pdf");
  // The inner folder keeps the one at the file's path from being empty, so it can't simply be
  // replaced by a file.
  fs::create_directories(file / "belegt");
  auto r = post("/rechnungen/neu",
                {{"customer_id", std::to_string(anna)}, {"item_description", "Vase"}, {"item_price", "30,00"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/rechnungen/");
  const std::string head = "Rechnung \u201e" + year + "-0001\u201c";
  // Success is told first and the missing file second, so the owner doesn't take the invoice for
  // lost and make it again.
  EXPECT_EQ(flashes(), (std::vector<std::string>{"success: " + head + " wurde erstellt.",
                                                 "error: Die PDF-Datei der " + head +
                                                     " fehlt noch: Die Datei konnte nicht geschrieben werden. Sie "
                                                     "wird beim n\u00e4chsten \u00d6ffnen der PDF erneut erstellt."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
  // Clears the obstacle. The next request for the PDF must then print the file from the stored
  // invoice.
  fs::remove_all(file);
  r = client->get("/rechnungen/1/pdf");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::is_regular_file(file));
}

// The invoice keeps the name and address it was issued to: the page and a
// print made again after the customer moved show the invoiced one.
TEST_F(CreationPage, InvoiceShowsTheAddressItWasIssuedTo) {
  // Needed for the folder and file name, which contain the current year.
  const std::string year = support::format_local_now("%Y");
  company();
  const auto anna = add_customer("Anna Alt");
  db->execute("UPDATE customers SET street = 'Weg 1', zip_code = '12345', city = 'Altstadt' WHERE id = ?", {anna});
  db->commit();
  const auto r = post("/rechnungen/neu",
                      {{"customer_id", std::to_string(anna)}, {"item_description", "Vase"}, {"item_price", "30,00"}});
  ASSERT_EQ(r.status, 302);
  const std::int64_t id = db->scalar("SELECT id FROM invoices").as_int();
  const fs::path file = data_dir / "rechnungen" / year / ("Rechnung-" + year + "-0001.pdf");
  ASSERT_TRUE(fs::exists(file));

  // Changes the name and the whole address, so that a value read from the customer's current
  // record can be recognised.
  db->execute(
      "UPDATE customers SET name = 'Anna Neu', street = 'Ring 9', zip_code = '54321', city = 'Neustadt' WHERE id = ?",
      {anna});
  db->commit();
  const std::string page = client->get("/rechnungen/" + std::to_string(id)).data();
  for (const char* invoiced : {"Anna Alt", "Weg 1", "12345 Altstadt"})
    EXPECT_NE(page.find(invoiced), std::string::npos) << invoiced;
  // The new values must not appear at all, not even beside the invoiced ones.
  for (const char* moved : {"Anna Neu", "Ring 9", "Neustadt"}) EXPECT_EQ(page.find(moved), std::string::npos) << moved;
  // The link goes by the customer's id, which the move didn't change.
  EXPECT_NE(page.find("/kunden/" + std::to_string(anna)), std::string::npos) << "still leads to the customer";

  // Printed anew (the stored file lost), the invoice is addressed as issued.
  fs::remove(file);
  // Asking for the PDF writes the file again at the same path, where it is then read.
  ASSERT_EQ(client->get("/rechnungen/" + std::to_string(id) + "/pdf").status, 200);
  const std::string text = test_common::pdf_text(file);
  EXPECT_NE(text.find("Weg 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("Ring 9"), std::string::npos) << text;
}

TEST_F(CreationPage, FormPageShows) {
  const auto anna = add_customer("Anna");
  const auto order = add_order(anna);
  add_part(order, "Vase", 25.0, 1);
  // An order_id that isn't a number is treated like none and shows the form. A number without an
  // order, 999 below, redirects instead.
  for (const std::string& path : {std::string("/rechnungen/neu"), "/rechnungen/neu?order_id=" + std::to_string(order),
                                  std::string("/rechnungen/neu?order_id=abc")}) {
    const auto r = client->get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.data().find("Rechnung erstellen"), std::string::npos) << path;
  }
  EXPECT_EQ(client->get("/rechnungen/neu?order_id=999").status, 302);
}

}  // namespace
}  // namespace invoices_test

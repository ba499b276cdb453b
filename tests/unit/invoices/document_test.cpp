// The document context of invoices and correction invoices, and the HTML
// preview of a stored invoice in any design.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <regex>

#include "app/invoices/document.h"
#include "support/local_time.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"

namespace invoices_test {
namespace {

using app::invoices::_invoice_payment_way;
using app::invoices::pdf_context;

// An absent key and a None value come back as two different texts, so a key dropped from the
// context can't pass for one that is present but empty. Booleans arrive in Python's spelling,
// which is why the cases below compare with "True" and "False".
std::string field(const jinja::Dict& ctx, const char* key) {
  const jinja::Value* v = ctx.find(std::string_view(key));
  if (!v) return "(missing)";
  if (v->is_none()) return "(none)";
  return v->to_string();
}

// Fake payment details: the enabled methods, each block named by method,
// reference and amount.
struct FakePayments {
  std::vector<std::string> enabled;
  std::string order_choice = "bank_transfer";
  // The first two lambdas keep a pointer to this object and read its fields when they are called.
  // A test can therefore change enabled after SetUp without registering again, but the object must
  // stay alive and in place for as long as the neighbours are registered.
  app::invoices::DocumentNeighbours neighbours() const {
    app::invoices::DocumentNeighbours n;
    n.order_choice = [this](sql::Connection&, const sql::Row&) { return order_choice; };
    n.methods_for = [this](sql::Connection&, std::string_view choice, const std::optional<sql::Row>&) {
      // "all" gives the whole list and an enabled method gives just itself. A method that isn't
      // enabled gives the whole list too: "wero" with bank_transfer and paypal enabled yields both
      // of those.
      if (choice == "all") return enabled;
      // The empty answer stands for a choice that has no details to print. Since the fake adds
      // nothing here, the case that expects every enabled method for "stripe" tests the fallback
      // in pdf_context itself.
      if (choice == "stripe") return std::vector<std::string>{};
      for (const auto& m : enabled)
        if (m == choice) return std::vector<std::string>{m};
      return enabled;
    };
    n.blocks = [](sql::Connection&, const std::vector<std::string>& methods, const std::string& reference,
                  app::Cents amount) {
      // std::to_string prints six decimals, so method paypal, reference "Rechnung R" and 30 euros
      // become "paypal|Rechnung R|30.000000". The expected strings below are written in this form.
      jinja::List list;
      for (const auto& m : methods)
        list.push_back(jinja::Value(m + "|" + reference + "|" + std::to_string(amount.to_real())));
      return jinja::Value(std::move(list));
    };
    return n;
  }
};

class DocumentContext : public DbTest {
 protected:
  std::unique_ptr<web::AppContext> app_ctx;
  FakePayments payments;
  // The base set-up comes first because the context is built from *application. The fake payments
  // are registered last and point into the payments member of this very test object.
  void SetUp() override {
    DbTest::SetUp();
    app_ctx = std::make_unique<web::AppContext>(*application);
    app::invoices::set_document_neighbours(payments.neighbours());
  }
  // Runs in the reverse order of SetUp. The neighbours are replaced by empty ones first, because
  // the registered lambdas point into payments, which ends with the test object; the context goes
  // before the application it was built on.
  void TearDown() override {
    app::invoices::set_document_neighbours({});
    app_ctx.reset();
    DbTest::TearDown();
  }
  // Joins the payment blocks into one string, each ended by a semicolon, so a case can state their
  // content and order at once. The entry is used without a check, so payment_blocks must be in the
  // context as a list even when there is nothing to pay; an empty list gives "".
  std::string blocks(const jinja::Dict& ctx) {
    std::string out;
    for (const auto& b : ctx.find(std::string_view("payment_blocks"))->list()) out += b.to_string() + ";";
    return out;
  }
};

// Runs each case through the same steps: an order with its cancellation fields, an invoice, and a
// correction of that invoice. The order type decides the kind, and a notice belongs to the kind
// "cancellation" alone.
TEST_F(DocumentContext, CorrectionInvoiceKindAndNotice) {
  const auto customer = add_customer("Anna Beispiel");
  struct Case {
    const char* name;
    std::optional<std::string> order_type;  // none: no order
    sql::Value rule_text;
    const char* kind;
    const char* notice;
    // Cases that leave out stage and percent store NULL for both, as an order without a recorded
    // stage would have.
    sql::Value stage = nullptr;
    sql::Value percent = nullptr;
  };
  // This reference ends up in brackets at the end of a notice composed from stage and percentage.
  // A stored rule text is shown as it stands, without it.
  db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('cancel_legal_reference', '§ 7 AGB')");
  db->commit();
  // For a cancellation the stored rule text comes first. If it is NULL or empty, stage and
  // percentage together make the sentence: stage 2 with 30.0 gives "Stornoentgelt nach
  // Fertigungsbeginn: 30 % des Warenwerts (§ 7 AGB)". If the percentage is missing as well, there
  // is no notice, even with a stage.
  const std::vector<Case> cases = {
      {"withdrawal of standard goods ignores a rule text", "standard", "Stornogebühr 50 %", "withdrawal", "(none)"},
      {"cancellation with its rule text", "individual", "Stornogebühr 50 %", "cancellation", "Stornogebühr 50 %"},
      {"cancellation without rule text or stage", "individual", "", "cancellation", "(none)"},
      {"digital order", "digital", nullptr, "cancellation", "(none)"},
      {"no order", std::nullopt, nullptr, "cancellation", "(none)"},
      {"older cancellation: stage and percentage only", "individual", nullptr, "cancellation",
       "Stornoentgelt nach Fertigungsbeginn: 30 % des Warenwerts (§ 7 AGB)", 2, 30.0},
      {"older cancellation without percentage", "individual", "", "cancellation", "(none)", 2, nullptr},
      {"stored rule text wins", "digital", "Bearbeitungspauschale: 10,00 €", "cancellation",
       "Bearbeitungspauschale: 10,00 €", 2, 30.0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql::Value order_id = nullptr;
    // Without an order type order_id stays NULL, so both the invoice and its correction are stored
    // without an order.
    if (c.order_type) {
      const auto order = add_order(customer, nullptr, nullptr, *c.order_type);
      db->execute("UPDATE orders SET storno_regel_text = ?, storno_stufe = ?, storno_stufe_prozent = ? WHERE id = ?",
                  {c.rule_text, c.stage, c.percent, order});
      db->commit();
      order_id = order;
    }
    // Gives every case its own invoice numbers. The fixed zeros in front leave room for one digit,
    // which the eight cases fit.
    ++n;
    const auto original = add_invoice(customer, "2026-000" + std::to_string(n), order_id, "2026-04-01", "offen", 30);
    // The last argument links the correction to the invoice it corrects; that link, not the "RK-"
    // in the number or the negative amount, is what add_invoice stores as credit_for_invoice_id.
    const auto credit =
        add_invoice(customer, "RK-2026-000" + std::to_string(n), order_id, "2026-04-01", "offen", -30, original);
    const jinja::Dict ctx = pdf_context(*db, credit).value();
    EXPECT_EQ(field(ctx, "credit_note_kind"), c.kind);
    EXPECT_EQ(field(ctx, "storno_notice"), c.notice);
    EXPECT_NE(field(ctx, "original_invoice").find("2026-000" + std::to_string(n)), std::string::npos);
    EXPECT_EQ(blocks(ctx), "");  // a correction invoice asks for no payment
  }
}

// Both flags are off for empty settings and on for exactly "sie" and "wir". The third case shows
// that the spelling counts: "Sie" with a capital letter does not switch the formal address on.
TEST_F(DocumentContext, AddressesTheCustomerInTheShopsMailStyle) {
  const auto customer = add_customer("Anna Beispiel");
  const auto invoice = add_invoice(customer, "2026-0001", nullptr, "2026-04-01", "offen", 30);
  struct Case {
    const char* form;
    const char* voice;
    const char* sie;
    const char* wir;
  } cases[] = {{"", "", "False", "False"}, {"sie", "wir", "True", "True"}, {"Sie", "ich", "False", "False"}};
  // One stored invoice serves all cases, so the flags must follow the settings as they are at the
  // time of the call and not as they were when the invoice was made.
  for (const Case& c : cases) {
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('mail_address_form', ?), ('mail_voice', ?)",
                {c.form, c.voice});
    db->commit();
    const jinja::Dict ctx = pdf_context(*db, invoice).value();
    EXPECT_EQ(field(ctx, "sie"), c.sie) << c.form;
    EXPECT_EQ(field(ctx, "wir"), c.wir) << c.voice;
  }
}

// Blocks need an unpaid status and a due date. Which methods they show follows from the way stored
// on the invoice, then from the order's choice, with every enabled method as the fallback.
TEST_F(DocumentContext, PaymentBlocksOnlyForUnpaidInvoicesWithDueDate) {
  const auto customer = add_customer("Anna Beispiel");
  const auto order = add_order(customer);
  struct Case {
    const char* name;
    sql::Value order_id;
    const char* due;
    const char* status;
    sql::Value payment_way;
    std::vector<std::string> enabled;
    const char* expected;
  };
  // Read a row as invoice state, enabled methods and result. In "stored way no longer enabled" the
  // invoice asks for wero, which is not in the list, so both enabled methods appear, in the order
  // of the list. With nothing enabled the result is empty although the invoice is open and due.
  const std::vector<Case> cases = {
      {"stored way",
       nullptr,
       "2026-04-01",
       "offen",
       "paypal",
       {"bank_transfer", "paypal"},
       "paypal|Rechnung R|30.000000;"},
      {"stored way no longer enabled",
       nullptr,
       "2026-04-01",
       "ueberfaellig",
       "wero",
       {"bank_transfer", "paypal"},
       "bank_transfer|Rechnung R|30.000000;paypal|Rechnung R|30.000000;"},
      {"nothing enabled", nullptr, "2026-04-01", "offen", "paypal", {}, ""},
      {"order's choice",
       order,
       "2026-04-01",
       "offen",
       nullptr,
       {"bank_transfer", "paypal"},
       "bank_transfer|Rechnung R|30.000000;"},
      {"provider's link: every enabled method",
       nullptr,
       "2026-04-01",
       "offen",
       "stripe",
       {"cash", "paypal"},
       "cash|Rechnung R|30.000000;paypal|Rechnung R|30.000000;"},
      {"paid", nullptr, "2026-04-01", "bezahlt", "paypal", {"paypal"}, ""},
      {"no due date", nullptr, "", "offen", "paypal", {"paypal"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    payments.enabled = c.enabled;
    // Each case stores its invoice under the number R, which shows up in the expected reference
    // "Rechnung R", so the one of the case before is removed first.
    db->execute("DELETE FROM invoices");
    db->commit();
    const auto id = add_invoice(customer, "R", c.order_id, c.due, c.status, 30);
    // add_invoice has no parameter for the payment way, so it is set afterwards. A NULL here is
    // what makes the "order's choice" case ask the fake for order_choice, which is bank_transfer.
    db->execute("UPDATE invoices SET payment_way = ? WHERE id = ?", {c.payment_way, id});
    db->commit();
    EXPECT_EQ(blocks(pdf_context(*db, id).value()), c.expected);
  }
}

// Checks the choice of the way by itself, without building a document: the way on the invoice,
// else the order's choice, else "all". The row of the invoice may be absent too, which also ends
// in "all".
TEST_F(DocumentContext, PaymentWayFallsBackOnOrderThenAll) {
  const auto customer = add_customer("Anna Beispiel");
  const auto order = add_order(customer);
  const auto id = add_invoice(customer, "R", order);
  EXPECT_EQ(_invoice_payment_way(*db, invoice_row(id), std::nullopt), "all");
  EXPECT_EQ(_invoice_payment_way(*db, std::nullopt, std::nullopt), "all");
  EXPECT_EQ(_invoice_payment_way(*db, invoice_row(id), order_row(order)), "bank_transfer");
  // Needs no WHERE because the test has stored a single invoice. The order is still passed below,
  // so "cash" proves that the invoice's own way beats the order's bank_transfer.
  db->execute("UPDATE invoices SET payment_way = 'cash'");
  db->commit();
  EXPECT_EQ(_invoice_payment_way(*db, invoice_row(id), order_row(order)), "cash");
}

// Covers where the context takes its data from: lines looked up or handed in, an invoice looked up
// by id or handed in as a record, and references to rows that don't exist.
TEST_F(DocumentContext, LinesPassedOrLookedUpAndGoneRowsAreNone) {
  const auto customer = add_customer("Anna Beispiel");
  const auto order = add_order(customer, "DHL", 4.9);
  add_part(order, "Teil A", 25.0, 1.0);
  const auto id = add_invoice(customer, "R", order, "", "offen", 29.9);
  // Two lines, one for the part and one for the shipping cost of 4.90.
  EXPECT_EQ(pdf_context(*db, id).value().find(std::string_view("items"))->list().size(), 2u);
  // An empty list that is passed counts as given and is not filled up from the order. If it were
  // treated like a missing argument, the two lines from above would come back.
  EXPECT_EQ(pdf_context(*db, id, std::nullopt, true, jinja::Value(jinja::List{}))
                .value()
                .find(std::string_view("items"))
                ->list()
                .size(),
            0u);
  // An unsaved record whose customer and order are gone.
  const sql::Row record(
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
          "customer_id", "order_id", "credit_for_invoice_id", "due_date", "status", "invoice_number", "amount"}),
      {sql::Value(999), sql::Value(998), sql::Value(nullptr), sql::Value(""), sql::Value("offen"),
       sql::Value("wird vergeben"), sql::Value(12.5)});
  // The record takes the place of a stored invoice, so the id of 0 needs no row behind it.
  // Customer 999 and order 998 don't exist either, and the context must still be built, with None
  // for both instead of a failure.
  const jinja::Dict ctx = pdf_context(*db, 0, record, true).value();
  EXPECT_EQ(field(ctx, "customer"), "(none)");
  EXPECT_EQ(field(ctx, "order"), "(none)");
  EXPECT_EQ(field(ctx, "preview"), "True");
  // The company entry is complete even though the test stores no company details. The count has to
  // be changed together with the keys of that dictionary.
  EXPECT_EQ(ctx.find(std::string_view("company"))->dict().size(), 8u);
  EXPECT_EQ(field(ctx, "logo_data_uri"), "(none)");
}

// The date of supply an invoice states: what its order's history knew when
// the invoice was made, else the day its delivery estimate reaches, marked
// as expected; the issue date only for an invoice made by hand without an
// order. A correction invoice repeats its original's.
TEST_F(DocumentContext, ServiceDateIsTheCompletionKnownWhenTheInvoiceWasMade) {
  const auto customer = add_customer("Anna Beispiel");
  // The times are given explicitly because the result depends on whether an event lies before or
  // after the invoice's created_at.
  const auto event = [&](std::int64_t order, const char* type, const char* at) {
    db->execute("INSERT INTO order_status_history (order_id, event_type, created_at) VALUES (?, ?, ?)",
                {order, type, at});
    db->commit();
  };
  // Sets the moment that events are compared with. It is separate from the issue date, which is a
  // day of its own and is changed further down for some invoices.
  const auto made_at = [&](std::int64_t invoice, const char* at) {
    db->execute("UPDATE invoices SET created_at = ? WHERE id = ?", {at, invoice});
    db->commit();
  };
  // A column name can't be bound as a parameter, so it is put into the statement as text; the
  // callers below pass literals. The number of days is bound as usual.
  const auto estimate = [&](std::int64_t order, const char* column, int days) {
    db->execute(std::string("UPDATE orders SET ") + column + " = ? WHERE id = ?", {days, order});
    db->commit();
  };
  // Shipped before the invoice, completed later: the shipping counts.
  const auto shipped = add_order(customer);
  // The start of production is recorded as well but is no supply. Of the three events the one on
  // 2026-02-27 counts: it is the shipping, and it lies before the invoice of 2026-03-01, while the
  // completion of 2026-03-10 comes after it.
  event(shipped, "production_started", "2026-02-20 10:00:00");
  event(shipped, "shipped", "2026-02-27 10:00:00");
  event(shipped, "completed", "2026-03-10 10:00:00");
  const auto after_shipping = add_invoice(customer, "2026-0001", shipped);
  made_at(after_shipping, "2026-03-01 09:00:00");
  // Invoiced before it was sent: the shipping later does not change the paper.
  const auto early = add_order(customer);
  const auto before_shipping = add_invoice(customer, "2026-0002", early);
  made_at(before_shipping, "2026-03-01 09:00:00");
  event(early, "shipped", "2026-03-05 10:00:00");
  // Picked up: completion without shipping.
  const auto pickup = add_order(customer);
  event(pickup, "completed", "2026-02-25 12:00:00");
  const auto picked_up = add_invoice(customer, "2026-0003", pickup);
  made_at(picked_up, "2026-03-01 09:00:00");
  // Has no order and keeps the issue date 2026-03-01 that add_invoice writes. Its context gives no
  // separate date but sets service_date_same.
  const auto free_form = add_invoice(customer, "2026-0004");
  // Not yet made: five working days from Friday 2026-03-06 are Friday
  // 2026-03-13; the owner's deadline wins over the calculated one.
  const auto planned = add_order(customer);
  estimate(planned, "delivery_calculated_days", 5);
  const auto before_making = add_invoice(customer, "2026-0005", planned);
  const auto deadline = add_order(customer);
  estimate(deadline, "delivery_calculated_days", 5);
  // Both columns are filled to show which one wins. One working day from Friday 2026-03-06 is
  // Monday 2026-03-09; the calculated five would give 2026-03-13.
  estimate(deadline, "delivery_override_days", 1);
  const auto with_deadline = add_invoice(customer, "2026-0006", deadline);
  const auto digital = add_order(customer, nullptr, nullptr, "digital");
  const auto digital_invoice = add_invoice(customer, "2026-0007", digital);
  made_at(digital_invoice, "2026-03-06 09:00:00");
  // Five minutes after the invoice was made is too late to count as known. The order type then
  // decides: digital goods fall back on the issue date, where the order in "shipped after
  // invoicing" gets no date at all.
  event(digital, "completed", "2026-03-06 09:05:00");  // files mailed after the invoice
  // Digital goods delivered before the invoice was made (made outside first).
  const auto delivered = add_order(customer, nullptr, nullptr, "digital");
  event(delivered, "completed", "2026-02-26 18:00:00");
  const auto after_delivery = add_invoice(customer, "2026-0008", delivered);
  made_at(after_delivery, "2026-03-01 09:00:00");
  // The estimates count from the issue date, so it is moved from the fixture's 2026-03-01, a
  // Sunday, to Friday 2026-03-06. For the digital invoice the move sets its date apart from that
  // of its correction, which keeps 2026-03-01.
  db->execute("UPDATE invoices SET issue_date = '2026-03-06' WHERE id IN (?, ?, ?)",
              {before_making, with_deadline, digital_invoice});
  db->commit();
  // Corrections: of the shipped order's invoice, of the early one, of the
  // planned one, of the free-form one.
  const auto credit_shipped = add_invoice(customer, "RK-2026-0001", shipped, "", "bezahlt", 0, after_shipping);
  const auto credit_early = add_invoice(customer, "RK-2026-0002", early, "", "bezahlt", 0, before_shipping);
  const auto credit_free = add_invoice(customer, "RK-2026-0003", nullptr, "", "bezahlt", 0, free_form);
  const auto credit_planned = add_invoice(customer, "RK-2026-0004", planned, "", "bezahlt", 0, before_making);
  const auto credit_digital = add_invoice(customer, "RK-2026-0005", digital, "", "bezahlt", 0, digital_invoice);
  // The issue date moves away from the day the invoice was made, yet both this invoice and its
  // correction expect "(none)". For an order that is not digital, the issue date must not stand in
  // for a shipping date that is unknown.
  db->execute("UPDATE invoices SET issue_date = '2026-02-15' WHERE id = ?", {before_shipping});
  db->commit();

  // The three expectations exclude each other: in every row at most one of a known date, an
  // expected date and the mark for the issue date is set. A row without any of them means the
  // document states no date of supply.
  struct Case {
    const char* name;
    std::int64_t invoice;
    const char* date;  // "(none)": not known
    const char* expected;
    const char* same_as_issue;
  } cases[] = {
      {"shipped before invoicing", after_shipping, "2026-02-27", "(none)", "False"},
      {"shipped after invoicing", before_shipping, "(none)", "(none)", "False"},
      {"picked up", picked_up, "2026-02-25", "(none)", "False"},
      {"free-form invoice", free_form, "(none)", "(none)", "True"},
      {"not yet made, calculated estimate", before_making, "(none)", "2026-03-13", "False"},
      {"not yet made, deadline set by hand", with_deadline, "(none)", "2026-03-09", "False"},
      // Digital goods not delivered when invoiced are supplied on the issue date.
      {"digital goods without delivery", digital_invoice, "2026-03-06", "(none)", "False"},
      {"digital goods delivered before invoicing", after_delivery, "2026-02-26", "(none)", "False"},
      {"correction of a digital invoice", credit_digital, "2026-03-06", "(none)", "False"},
      {"correction of a shipped order", credit_shipped, "2026-02-27", "(none)", "False"},
      {"correction of an invoice made before shipping", credit_early, "(none)", "(none)", "False"},
      // The correction of an order called off before its delivery expects none.
      {"correction of an invoice with an estimate", credit_planned, "(none)", "(none)", "False"},
      {"correction of a free-form invoice", credit_free, "2026-03-01", "(none)", "False"},
  };
  for (const Case& c : cases) {
    const jinja::Dict ctx = pdf_context(*db, c.invoice).value();
    EXPECT_EQ(field(ctx, "service_date"), c.date) << c.name;
    EXPECT_EQ(field(ctx, "service_date_expected"), c.expected) << c.name;
    EXPECT_EQ(field(ctx, "service_date_same"), c.same_as_issue) << c.name;
  }

  // A record not yet stored (the preview) knows everything recorded by now.
  const sql::Row record(
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
          "customer_id", "order_id", "credit_for_invoice_id", "due_date", "status", "invoice_number", "amount"}),
      {sql::Value(customer), sql::Value(early), sql::Value(nullptr), sql::Value(""), sql::Value("offen"),
       sql::Value("wird vergeben"), sql::Value(12.5)});
  // Same order as in "shipped after invoicing", where the stored invoice shows no date. The record
  // has no created_at to compare with, so the shipping of 2026-03-05 counts.
  EXPECT_EQ(field(pdf_context(*db, 0, record, true).value(), "service_date"), "2026-03-05");
}

// Saturdays and Sundays are skipped, public holidays are not: three days from Wednesday 2026-12-30
// are the 31st, Friday 2027-01-01 and Monday 2027-01-04. Zero days return the date itself, and
// starting on Saturday 2026-03-07 one day leads to Monday 2026-03-09.
TEST(WorkingDays, SkipWeekends) {
  struct Case {
    const char* from;
    std::int64_t days;
    // No value means that the start is not a date, be it a day the calendar lacks, such as
    // 2026-02-30, or plain text.
    std::optional<std::string> to;
  } cases[] = {
      {"2026-03-06", 0, "2026-03-06"}, {"2026-03-06", 1, "2026-03-09"}, {"2026-03-07", 1, "2026-03-09"},
      {"2026-03-02", 5, "2026-03-09"}, {"2026-12-30", 3, "2027-01-04"}, {"2026-02-30", 1, std::nullopt},
      {"kein Datum", 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(app::invoices::add_working_days(c.from, c.days), c.to) << c.from;
}

// A missing setting, an empty one and one of blanks all lead to the default sentence, so the note
// can't vanish from the document by clearing the field. Any other text is shown without the blanks
// around it.
TEST_F(DocumentContext, SmallTraderNoteFromTheSettingsOrTheDefault) {
  const auto id = add_invoice(add_customer("Anna Beispiel"), "2026-0001");
  const char* fallback = "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.";
  struct Case {
    std::optional<std::string> stored;
    const char* shown;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"   ", fallback},
      {"  Kleinunternehmer gemäß § 19 UStG, daher ohne Umsatzsteuer. ",
       "Kleinunternehmer gemäß § 19 UStG, daher ohne Umsatzsteuer."},
  };
  for (const Case& c : cases) {
    // Every case starts without the key. The first one needs that, because it tells a missing
    // setting from an empty one.
    db->execute("DELETE FROM settings WHERE key = 'small_trader_note'");
    if (c.stored) app::db::set_setting(*db, "small_trader_note", *c.stored);
    db->commit();
    EXPECT_EQ(field(pdf_context(*db, id).value(), "small_trader_note"), c.shown) << c.stored.value_or("(missing)");
  }
}

// The preview page as the browser sees it.
class PreviewPage : public DbTest {
 protected:
  // Read once for each test object, so the stored numbers and the texts looked for in the page
  // agree even if the year changes while a test runs.
  std::string year = support::format_local_now("%Y");
  // The tests address these invoices by fixed ids, so the order of the inserts matters: 1 is the
  // free invoice with the vase, 2 its correction, 3 the invoice of the order with 25.00 for the
  // part and 4.90 for shipping. An invoice inserted before or between them would shift the ids in
  // the paths below.
  void SetUp() override {
    DbTest::SetUp();
    const auto anna = add_customer("Anna Beispiel");
    // Open and due far in the future, which is what lets payment details be printed for invoice 1;
    // the test of the added payment ways depends on it.
    const auto first = add_invoice(anna, year + "-0001", nullptr, "2099-01-01", "offen", 30);
    add_line(first, "Vase", 30.0, 0);
    add_invoice(anna, "RK-" + year + "-0001", nullptr, "", "bezahlt", -30, first);
    const auto order = add_order(anna, "DHL", 4.9);
    add_part(order, "Teil A", 25.0, 1.0);
    add_invoice(anna, year + "-0002", order, "2099-01-01", "offen", 29.9);
  }
  // Fetches a page and checks its status. A wrong status marks the test as failed but doesn't stop
  // it, so the body is returned in any case and later checks may fail as a consequence.
  std::string page(const std::string& path, int status = 200) {
    auto r = client->get(path);
    EXPECT_EQ(r.status, status) << path;
    return r.data();
  }
  static bool has(const std::string& html, const std::string& text) { return html.find(text) != std::string::npos; }
};

TEST_F(PreviewPage, ShowsTheInvoiceInTheAskedOrStoredDesign) {
  const std::string standard = page("/rechnungen/1/pdf-vorschau");
  for (const char* text : {"-0001", "Anna Beispiel", "Vase", "30,00"}) EXPECT_TRUE(has(standard, text)) << text;
  EXPECT_TRUE(has(standard, year + "-0001"));

  const std::string receipt = page("/rechnungen/1/pdf-vorschau?design=quittung");
  EXPECT_NE(receipt, standard);
  EXPECT_TRUE(has(receipt, "class=\"receipt\""));
  EXPECT_TRUE(has(receipt, "Vase"));
  // Asking for a design in the address is a one-time view and must not be stored as the shop's
  // choice.
  EXPECT_EQ(app::db::get_setting(*db, "pdf_design"), std::nullopt);
  // An unknown or empty design falls back to the design used without the parameter. The pages are
  // compared as a whole, so the preview must not contain anything that changes from one request to
  // the next.
  EXPECT_EQ(page("/rechnungen/1/pdf-vorschau?design=gibtsnicht"), standard);
  EXPECT_EQ(page("/rechnungen/1/pdf-vorschau?design="), standard);

  app::db::set_setting(*db, "pdf_design", "akzent");
  // Written with blanks and capitals on purpose: the page must contain the colour trimmed and in
  // lower case.
  app::db::set_setting(*db, "pdf_accent", " #ABCDEF ");
  db->commit();
  // No design is named here, so the page now follows the stored one, and the accent colour shows
  // that the setting was used.
  const std::string accent = page("/rechnungen/1/pdf-vorschau");
  EXPECT_TRUE(has(accent, "#abcdef"));
  EXPECT_FALSE(has(accent, "#ABCDEF"));
}

// Follows the notice composed from stage and percentage all the way to the HTML;
// CorrectionInvoiceKindAndNotice checks the same sentence in the context.
TEST_F(PreviewPage, OlderCancellationShowsTheNoticeOfItsStage) {
  app::db::set_setting(*db, "cancel_legal_reference", "§ 7 AGB");
  db->commit();
  const auto anna = add_customer("Anna Beispiel");
  const auto order = add_order(anna);
  // The rule text is left out, since a stored one would be shown in place of the composed
  // sentence.
  db->execute("UPDATE orders SET storno_stufe = 2, storno_stufe_prozent = 30 WHERE id = ?", {order});
  db->commit();
  const auto original = add_invoice(anna, year + "-0010", order, "", "bezahlt", 100);
  // The amounts fit the notice: 30 % of 100 is kept, so the correction is for -70. The numbers
  // ending in 0010 stay clear of those that SetUp has used.
  const auto credit = add_invoice(anna, "RK-" + year + "-0010", order, "", "bezahlt", -70, original);
  const std::string html = page("/rechnungen/" + std::to_string(credit) + "/pdf-vorschau");
  EXPECT_TRUE(has(html, "Korrekturrechnung"));
  EXPECT_TRUE(has(html, "Stornoentgelt nach Fertigungsbeginn: 30 % des Warenwerts (§ 7 AGB)")) << html;
}

TEST_F(PreviewPage, CorrectionInvoiceAndOrderLines) {
  // Every design must show the same content. The list is repeated in two tests below, so a new
  // design has to be added in all three places to be covered.
  for (const char* design :
       {"standard", "klassisch", "minimal", "akzent", "elegant", "seitenleiste", "betrag", "quittung"}) {
    SCOPED_TRACE(design);
    const std::string credit = page(std::string("/rechnungen/2/pdf-vorschau?design=") + design);
    EXPECT_TRUE(has(credit, "Korrekturrechnung"));
    EXPECT_TRUE(has(credit, "Korrekturbetrag"));
    const std::string from_order = page(std::string("/rechnungen/3/pdf-vorschau?design=") + design);
    EXPECT_TRUE(has(from_order, "Teil A"));
    EXPECT_TRUE(has(from_order, "Versand (DHL)"));
    // The total of 25.00 and 4.90, written with the German decimal comma.
    EXPECT_TRUE(has(from_order, "29,90"));
    EXPECT_FALSE(has(from_order, "http://")) << "a document loads nothing from the network";
  }
  page("/rechnungen/99/pdf-vorschau", 404);
}

// The invoice of a digital order made before its files went out states
// its issue date as the date of supply, in every design.
TEST_F(PreviewPage, DigitalOrderInvoicePrintsItsDateOfSupply) {
  const auto order = add_order(add_customer("Bernd Digital"), nullptr, nullptr, "digital");
  add_part(order, "Vorlage STL", 12.0, 1.0);
  const auto invoice = add_invoice(1, year + "-0003", order, "", "bezahlt", 12);
  // add_invoice writes a fixed date in 2026, while the expected text is built from the current
  // year, so the issue date is set to match. No completion is recorded for the order, which is why
  // this date is the one to be printed.
  db->execute("UPDATE invoices SET issue_date = ? WHERE id = ?", {year + "-03-06", invoice});
  db->commit();
  for (const char* design :
       {"standard", "klassisch", "minimal", "akzent", "elegant", "seitenleiste", "betrag", "quittung"}) {
    SCOPED_TRACE(design);
    const std::string html =
        page("/rechnungen/" + std::to_string(invoice) + "/pdf-vorschau?design=" + std::string(design));
    // The search for the date starts at the label, so the same date printed further up, for
    // instance as the issue date, doesn't satisfy the check.
    const std::size_t at = html.find("Leistungsdatum");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(html.find("06.03." + year, at), std::string::npos);
  }
}

// A payment way the shop added prints its note once, in every design; a way
// paid on pickup prints its note in place of the standard sentence.
TEST_F(PreviewPage, AnAddedPaymentWayPrintsItsNoteOnce) {
  // The first setting defines the ways, the second lists the keys whose details are printed. This
  // fixture registers no fake payments, so the page is built from the settings. Invoice 1 has
  // neither a way of its own nor an order, which means "all", and so both ways appear.
  app::db::set_setting(
      *db, "payment_methods",
      R"([{"key": "custom_1", "label": "Rechnungskauf", "note": "Zahlbar an Ratepay GmbH."},)"
      R"( {"key": "custom_2", "label": "Im Laden", "pickup": true, "note": "Zahlbar an der Kasse."}])");
  app::db::set_setting(*db, "payment_info_methods", R"(["custom_1", "custom_2"])");
  db->commit();
  // Counts the occurrences, because a search alone would not notice a note printed twice. The
  // expected 1 fails for a missing note as well as for a repeated one.
  const auto count = [](const std::string& html, const std::string& part) {
    int n = 0;
    for (std::size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
    return n;
  };
  for (const char* design :
       {"standard", "klassisch", "minimal", "akzent", "elegant", "seitenleiste", "betrag", "quittung"}) {
    SCOPED_TRACE(design);
    const std::string html = page(std::string("/rechnungen/1/pdf-vorschau?design=") + design);
    EXPECT_TRUE(has(html, "Rechnungskauf"));
    EXPECT_EQ(count(html, "Zahlbar an Ratepay GmbH."), 1);
    EXPECT_EQ(count(html, "Zahlbar an der Kasse."), 1);
  }
}

TEST_F(PreviewPage, EmbedsTheTrimmedLogo) {
  // 200 × 80 white with a black box of 120 × 40.
  std::vector<unsigned char> px(200 * 80 * 3, 255);
  // Rows 20 to 59 and columns 40 to 159 become black, which leaves a white border for the trimming
  // to remove. The index runs over three bytes per pixel, row by row.
  for (int y = 20; y < 60; ++y)
    for (int x = 40; x < 160; ++x)
      for (int c = 0; c < 3; ++c) px[(y * 200 + x) * 3 + c] = 0;
  // libvips takes its own copy of the pixels here, so the image does not depend on px.
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), 200, 80, 3, VIPS_FORMAT_UCHAR);
  // The final nullptr ends the list of optional arguments. The file must be in place before the
  // page is requested.
  ASSERT_EQ(vips_pngsave(img, (data_dir / "logo.png").c_str(), nullptr), 0);
  g_object_unref(img);

  const std::string html = page("/rechnungen/1/pdf-vorschau?design=klassisch");
  std::smatch m;
  // An assertion and not an expectation, since the decoding below needs the captured group.
  ASSERT_TRUE(std::regex_search(html, m, std::regex("data:image/png;base64,([A-Za-z0-9+/=]+)")));
  std::size_t len = 0;
  guchar* raw = g_base64_decode(m[1].str().c_str(), &len);
  // libvips reads from the buffer without copying it, so raw must stay allocated until the image
  // is released. That is why g_object_unref comes before g_free at the end.
  VipsImage* logo = vips_image_new_from_buffer(raw, len, "", nullptr);
  ASSERT_NE(logo, nullptr);
  // The box of 120 × 40 comes back ten pixels larger in both directions, so a margin remains
  // around it; untrimmed it would be 200 × 80.
  EXPECT_EQ(vips_image_get_width(logo), 130);
  EXPECT_EQ(vips_image_get_height(logo), 50);
  // Three bands went in and four come out: the embedded logo has gained an alpha channel.
  EXPECT_EQ(vips_image_get_bands(logo), 4);
  g_object_unref(logo);
  g_free(raw);
}

}  // namespace
}  // namespace invoices_test

// What the invoice pages do: the list and its filters, the paid marking, the
// deletion rule and the deletion, the unsaved invoice of the form preview,
// mail readiness, and the routes as the browser meets them (without a print:
// the stored file is put in place beforehand).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/invoices/document.h"
#include "app/invoices/pages.h"
#include "app/invoices/pdf_file.h"
#include "app/pdf/designs.h"
#include "common/app_records.h"
#include "support/local_time.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"
#include "web/testing.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;
namespace inv = app::invoices;

// The message of a refusal; none when the check passed.
std::optional<std::string> refusal(const support::Outcome<>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The outcomes of the paid mark and the deletion with their ending named.
struct Paid {
  // NotFound is the default, so an empty Paid{} stands for an invoice that does not exist.
  enum Kind { NotFound, BadDate, Marked } kind = NotFound;
  std::string invoice_number;
  std::optional<std::string> payment_number;
  std::string message;
};
// Flattens a result with two layers: an empty outer value means there is no such invoice, an inner
// error means the date was refused, and an inner value carries the invoice number and the payment
// number, if a payment was booked.
Paid mark_paid(sql::Connection& db, std::int64_t invoice_id, const std::string& paid_date, const std::string& method,
               const std::string& today) {
  const auto outcome = inv::mark_invoice_paid(db, invoice_id, paid_date, method, today);
  if (!outcome) return {};
  if (!outcome->ok()) return {Paid::BadDate, "", std::nullopt, outcome->error()};
  return {Paid::Marked, outcome->value().invoice_number, outcome->value().payment_number, ""};
}
struct Deletion {
  enum Kind { NotFound, Refused, Deleted } kind = NotFound;
  std::string message;
  std::string invoice_number;
};
// Takes the same two layers apart as mark_paid. Here the message stands before the invoice number
// in the struct, so a refusal fills the second place and a deletion the third.
Deletion delete_it(sql::Connection& db, std::int64_t invoice_id) {
  const auto outcome = inv::delete_invoice(db, invoice_id);
  if (!outcome) return {};
  if (!outcome->ok()) return {Deletion::Refused, outcome->error(), ""};
  return {Deletion::Deleted, "", outcome->value()};
}

// Keeps an application context open for the whole test, so the page functions can be called
// directly as well as through the client.
class Pages : public DbTest {
 protected:
  std::unique_ptr<web::AppContext> app_ctx;
  void SetUp() override {
    DbTest::SetUp();
    app_ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    // The neighbours are shared by the whole process. Without this reset the next test would
    // inherit the hooks of this one, including lambdas that refer to locals of a finished test.
    inv::set_page_neighbours({});
    // The context was built from the application of the base fixture, so it goes before that
    // fixture is taken down.
    app_ctx.reset();
    DbTest::TearDown();
  }

  // The defaults describe an open, unsent invoice without an order, due so late that a page view
  // does not mark it overdue. Cases fill the fields by position, so their order here matters.
  struct Invoice {
    std::string number;
    std::string issue_date = "2025-03-01";
    std::string due_date = "2099-01-01";
    std::string status = "offen";
    double amount = 30;
    sql::Value order_id = nullptr;
    sql::Value credit_for = nullptr;
    sql::Value sent_at = nullptr;
  };
  // Writes the row without the numbering functions, so no counter moves: a test that depends on a
  // counter sets it itself. The commit lets other connections and the routes see the row.
  std::int64_t insert(std::int64_t customer, const Invoice& i) {
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "credit_for_invoice_id, invoice_sent_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {i.number, i.order_id, customer, i.issue_date, i.due_date, i.status, i.amount, i.credit_for, i.sent_at});
    db->commit();
    return db->last_insert_rowid();
  }
  // Overwrites an existing value, so a loop over cases can set the same counter again and again.
  void counter(const std::string& key, const std::string& value) {
    db->execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                {key, value});
    db->commit();
  }
  // Tells a missing setting (nullopt) from an empty one, so a test can check that a counter was
  // never created.
  std::optional<std::string> setting(const std::string& key) {
    const auto row = db->query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return (*row)["value"].as_text();
  }
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    return db->scalar(sql, params).as_int();
  }
  // Gives the order's history, oldest first, each entry as the event type, a space and the
  // metadata JSON. Without metadata the entry ends in the space.
  std::vector<std::string> events(std::int64_t order_id) {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT event_type, COALESCE(metadata_json, '') AS m FROM order_status_history "
                                   "WHERE order_id = ? ORDER BY id",
                                   {order_id}))
      out.push_back(r["event_type"].as_text() + " " + r["m"].as_text());
    return out;
  }
  std::string status_of(std::int64_t id) {
    return db->scalar("SELECT status FROM invoices WHERE id = ?", {id}).as_text();
  }
  // Puts a file where the program looks for the stored PDF of this invoice, so the routes serve it
  // without printing. The path comes from the invoice's row, so the row must exist first.
  fs::path place_file(std::int64_t id, const std::string& content = "%PDF-stored") {
    const fs::path path = inv::invoice_file_path(*db, invoice_row(id));
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }
  web::Response post(const std::string& path, web::MultiDict form = {}) { return client->post(path, std::move(form)); }
  std::pair<std::string, std::string> flashed() { return test_common::newest_flash(*db); }
};

// ---------------------------------------------------------------------------
// List

TEST_F(Pages, ListFiltersAndOrder) {
  const auto mueller = add_customer("Müller");
  const auto anna = add_customer("Anna Beispiel");
  const auto gone = add_customer("Weg");
  insert(anna, {"2025-0011", "2025-03-05", "2099-01-01", "offen"});
  insert(anna, {"2025-0012", "2025-03-05", "2025-03-06", "ueberfaellig"});
  const auto paid = insert(mueller, {"2025-0010", "2025-03-04", "", "bezahlt"});
  // A correction invoice: a negative amount, stored as paid, and tied to the invoice it corrects.
  insert(mueller, {"RK-2025-0001", "2025-03-05", "", "bezahlt", -30, nullptr, paid});
  insert(gone, {"2025-0013", "2025-03-07"});
  db->execute("PRAGMA foreign_keys = OFF");
  db->execute("DELETE FROM customers WHERE id = ?", {gone});
  db->commit();
  db->execute("PRAGMA foreign_keys = ON");

  struct Case {
    std::optional<std::string> status, customer;
    std::vector<std::string> numbers;
  };
  // The newest issue date comes first, and within 2025-03-05 the invoice inserted later.
  // "offen_faellig" joins open and overdue, and a status nobody knows, such as "storniert",
  // filters nothing. The underscore finds everyone although neither name contains one: it works as
  // a wildcard for one character. The quoted SQL is matched as mere text and finds nobody.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"RK-2025-0001", "2025-0012", "2025-0011", "2025-0010"}},
      {"offen_faellig", std::nullopt, {"2025-0012", "2025-0011"}},
      {"offen", std::nullopt, {"2025-0011"}},
      {"ueberfaellig", std::nullopt, {"2025-0012"}},
      {"bezahlt", std::nullopt, {"RK-2025-0001", "2025-0010"}},
      {"storniert", std::nullopt, {"RK-2025-0001", "2025-0012", "2025-0011", "2025-0010"}},
      {std::nullopt, "mül", {"RK-2025-0001", "2025-0010"}},
      {std::nullopt, "MÜL", {"RK-2025-0001", "2025-0010"}},  // case-folded beyond A to Z
      {std::nullopt, "ANNA", {"2025-0012", "2025-0011"}},
      {std::nullopt, "_", {"RK-2025-0001", "2025-0012", "2025-0011", "2025-0010"}},
      {std::nullopt, "' OR 1=1 --", {}},
      {"bezahlt", "anna", {}},
      {"offen_faellig", "anna", {"2025-0012", "2025-0011"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> numbers;
    for (const sql::Row& r : inv::detail::_invoice_list(*db, c.status, c.customer)) {
      numbers.push_back(r["invoice_number"].as_text());
      EXPECT_FALSE(r["customer_name"].is_null());
    }
    EXPECT_EQ(numbers, c.numbers) << c.status.value_or("-") << " / " << c.customer.value_or("-");
  }
}

TEST_F(Pages, ListPageMarksOverdueAndFilters) {
  const auto anna = add_customer("Anna Beispiel");
  // The route uses the real date, so the due dates are counted from today instead of being fixed.
  const std::string today = support::format_local_now("%Y-%m-%d");
  const std::string yesterday = inv::add_days(today, -1);
  const auto due = insert(anna, {"2025-0001", "2025-03-01", yesterday, "offen"});
  const auto due_today = insert(anna, {"2025-0002", "2025-03-02", today, "offen"});
  insert(anna, {"2025-0003", "2025-03-03", "", "bezahlt"});
  // Opening the list is what marks invoices overdue: the one due yesterday changes its stored
  // status, the one due today stays open, and this filter shows both.
  auto r = client->get("/rechnungen/?status=offen_faellig");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.data().find("2025-0001"), std::string::npos);
  EXPECT_NE(r.data().find("2025-0002"), std::string::npos);
  EXPECT_EQ(r.data().find("2025-0003"), std::string::npos);
  EXPECT_EQ(status_of(due), "ueberfaellig");
  EXPECT_EQ(status_of(due_today), "offen");
  // An unknown status and an empty customer field both mean no filter, so the paid invoice shows
  // up again.
  r = client->get("/rechnungen/?status=gibtsnicht&customer=");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.data().find("2025-0003"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Paid marking

TEST_F(Pages, PaidMarking) {
  inv::PageNeighbours n;
  // Stands in for the list of payment methods. "paypal" is not in it, so a payment sent with that
  // key is booked as "other".
  n.known = [](sql::Connection&, std::string_view key) { return key == "bank_transfer" || key == "other"; };
  inv::set_page_neighbours(n);
  const auto anna = add_customer("Anna Beispiel");

  // The defaults expect a payment made today by "other" with one event in the order's history.
  // Marked is also the ending when there was nothing left to book.
  struct Case {
    const char* name;
    std::string status = "offen";
    bool with_order = true;
    bool credit = false;
    bool has_payment = false;
    std::string paid_date, method, today = "2025-03-14";
    // Expected:
    Paid::Kind kind = Paid::Marked;
    std::optional<std::string> payment;  // number of a new payment
    std::string stored_date = "2025-03-14";
    std::string stored_method = "other";
    bool event = true;
  };
  // A payment is booked when the invoice was not yet paid and has none so far; an event needs an
  // order as well. So an invoice that already has a payment still gets its event, while one
  // without an order gets a payment and no event. For 2024-12-30, marked on 2025-01-02, the
  // payment number belongs to 2024. A date must be a real day written as YYYY-MM-DD with nothing
  // around it.
  const std::vector<Case> cases = {
      {"no fields", "offen", true, false, false, "", "", "2025-03-14", Paid::Marked, "PAY-2025-0003"},
      {"known method", "ueberfaellig", true, false, false, "2025-03-10", "bank_transfer", "2025-03-14", Paid::Marked,
       "PAY-2025-0003", "2025-03-10", "bank_transfer"},
      {"method no longer in the list", "offen", true, false, false, "", "paypal", "2025-03-14", Paid::Marked,
       "PAY-2025-0003"},
      {"paid last year", "offen", true, false, false, "2024-12-30", "", "2025-01-02", Paid::Marked, "PAY-2024-0001",
       "2024-12-30"},
      {"already paid", "bezahlt", true, false, false, "", "", "2025-03-14", Paid::Marked, std::nullopt, "2025-03-14",
       "", false},
      {"correction invoice", "bezahlt", true, true, false, "", "", "2025-03-14", Paid::Marked, std::nullopt,
       "2025-03-14", "", false},
      {"without order", "offen", false, false, false, "", "", "2025-03-14", Paid::Marked, "PAY-2025-0003", "2025-03-14",
       "other", false},
      {"payment already there", "offen", true, false, true, "", "", "2025-03-14", Paid::Marked, std::nullopt,
       "2025-03-14", "", true},
      {"path in the date", "offen", true, false, false, "../2026-01-01", "", "2025-03-14", Paid::BadDate},
      {"no such day", "offen", true, false, false, "2025-02-30", "", "2025-03-14", Paid::BadDate},
      {"German date", "offen", true, false, false, "14.03.2025", "", "2025-03-14", Paid::BadDate},
      {"date with time", "offen", true, false, false, "2025-03-14 10:00", "", "2025-03-14", Paid::BadDate},
  };
  // Keeps the invoice numbers of the cases apart: the first case uses 2025-0101, and an original
  // to be corrected would be 2025-9101.
  int n_case = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n_case;
    // Each case starts with 3 as the next payment number of 2025 and no counter for 2024, so the
    // expected PAY-2025-0003 and PAY-2024-0001 do not depend on the cases before.
    counter("next_payment_number_2025", "3");
    db->execute("DELETE FROM settings WHERE key = 'next_payment_number_2024'");
    db->commit();
    const sql::Value order = c.with_order ? sql::Value(add_order(anna)) : sql::Value(nullptr);
    sql::Value original = nullptr;
    if (c.credit) original = insert(anna, {"2025-9" + std::to_string(100 + n_case), "2025-03-01", "", "bezahlt"});
    Invoice i{"2025-0" + std::to_string(100 + n_case), "2025-03-01", c.credit ? "" : "2025-03-20", c.status, 240};
    i.order_id = order;
    // In the sixth case this makes RK-2025-0106 over -240, correcting 2025-9106.
    if (c.credit) {
      i.number = "RK-" + i.number;
      i.amount = -240;
      i.credit_for = original;
    }
    const auto id = insert(anna, i);
    // The payment already there carries number 0001, below the counter, so it cannot clash with a
    // number given in the test.
    if (c.has_payment) {
      db->execute(
          "INSERT INTO payments (invoice_id, customer_id, amount, paid_at, payment_number) "
          "VALUES (?, ?, 240, '2025-03-01', 'PAY-2025-0001')",
          {id, anna});
      db->commit();
    }
    const auto before_payments = count("SELECT COUNT(*) FROM payments");
    const Paid out = mark_paid(*db, id, c.paid_date, c.method, c.today);
    EXPECT_EQ(out.kind, c.kind);
    // Whatever the ending, the call must close its own transaction; one left open could keep the
    // write lock and block other connections.
    EXPECT_FALSE(db->in_transaction());
    // A refused date leaves no trace: status, payments, payment counter and order history are as
    // before.
    if (c.kind != Paid::Marked) {
      EXPECT_EQ(status_of(id), c.status);
      EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), before_payments);
      EXPECT_EQ(setting("next_payment_number_2025"), "3");
      if (order.is_int()) {
        EXPECT_TRUE(events(order.as_int()).empty());
      }
      continue;
    }
    EXPECT_EQ(out.invoice_number, i.number);
    EXPECT_EQ(status_of(id), "bezahlt");
    // The rows that were already paid were inserted without a paid date, so marking them again
    // fills the date in even though it books nothing.
    EXPECT_EQ(db->scalar("SELECT paid_date FROM invoices WHERE id = ?", {id}).as_text(), c.stored_date);
    EXPECT_EQ(out.payment_number, c.payment);
    if (c.payment) {
      const auto p = db->query_one("SELECT * FROM payments WHERE payment_number = ?", {*c.payment});
      ASSERT_TRUE(p);
      EXPECT_EQ((*p)["invoice_id"].as_int(), id);
      EXPECT_EQ((*p)["order_id"], order);
      EXPECT_EQ((*p)["customer_id"].as_int(), anna);
      EXPECT_DOUBLE_EQ((*p)["amount"].as_double(), 240);
      EXPECT_EQ((*p)["payment_method_type"].as_text(), c.stored_method);
      EXPECT_EQ((*p)["paid_at"].as_text(), c.stored_date);
      // The year comes from the day of payment, not from today. The 2025 counter goes from 3 to 4;
      // the missing 2024 counter gives 0001 and is left at 2.
      const std::string year = c.stored_date.substr(0, 4);
      const std::string next = year == "2025" ? "4" : "2";
      EXPECT_EQ(setting("next_payment_number_" + year), next);
      // The next case sets the counter back to 3 and would give out the same payment number again,
      // so this payment has to go first.
      db->execute("DELETE FROM payments WHERE payment_number = ?", {*c.payment});
      db->commit();
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), before_payments);
      EXPECT_EQ(setting("next_payment_number_2025"), "3");
    }
    if (order.is_int()) {
      const std::vector<std::string> expected =
          c.event ? std::vector<std::string>{"payment_received {\"manual\": true}"} : std::vector<std::string>{};
      EXPECT_EQ(events(order.as_int()), expected);
    }
  }
  EXPECT_EQ(mark_paid(*db, 999999, "", "", "2025-03-14").kind, Paid::NotFound);
}

TEST_F(Pages, PaidTwiceBooksOnePaymentAndOneEvent) {
  const auto anna = add_customer("Anna Beispiel");
  const auto order = add_order(anna);
  Invoice i{"2025-0001"};
  i.order_id = order;
  const auto id = insert(anna, i);
  // The second call also reports Marked: a repeated click is a success that changes nothing, not
  // an error.
  for (int k = 0; k < 2; ++k) EXPECT_EQ(mark_paid(*db, id, "", "", "2025-03-14").kind, Paid::Marked);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {id}), 1);
  EXPECT_EQ(events(order).size(), 1u);
}

// Two clicks at once while another writer holds the database: both wait for
// the write lock, and the second sees the payment of the first.
TEST_F(Pages, PaidClicksAtOnceBookOnePayment) {
  const auto anna = add_customer("Anna Beispiel");
  const auto order = add_order(anna);
  Invoice i{"2025-0001"};
  i.order_id = order;
  const auto id = insert(anna, i);
  // Holding the write lock here makes both clicks queue, so they compete for it as soon as it is
  // free.
  db->execute("BEGIN IMMEDIATE");
  std::vector<std::thread> clicks;
  for (int k = 0; k < 2; ++k)
    clicks.emplace_back([&] {
      // Each thread has its own context and its own connection, as two separate requests would.
      web::AppContext ctx(*application);
      sql::Connection own = app::db::open_connection(config.DATABASE);
      EXPECT_EQ(mark_paid(own, id, "", "", "2025-03-14").kind, Paid::Marked);
    });
  // Gives both threads time to reach the lock. Should one arrive later, the expected counts are
  // still the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db->commit();
  for (auto& t : clicks) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {id}), 1);
  EXPECT_EQ(events(order).size(), 1u);
}

// ---------------------------------------------------------------------------
// Deletion

// An invoice made while the deletion waits for the database keeps its
// number, and the counter stays above it.
TEST_F(Pages, DeletionWaitingForACreationIsRefused) {
  const auto anna = add_customer("Anna Beispiel");
  // With the counter at 8, 2025-0007 is the newest invoice and could be deleted at this moment.
  // The refusal below therefore comes from what happens during the wait.
  const auto id = insert(anna, {"2025-0007"});
  counter("next_invoice_number_2025", "8");
  // The creation holds the write lock while it numbers its invoice.
  db->execute("BEGIN IMMEDIATE");
  // If the deletion had decided before it got the lock, it would set the counter back to 7
  // although 2025-0008 exists by then, and that number would later be given a second time. It has
  // to check again once it holds the lock.
  db->execute("UPDATE settings SET value = '9' WHERE key = 'next_invoice_number_2025'");
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, amount) "
      "VALUES ('2025-0008', ?, '2025-03-02', '2099-01-01', 5)",
      {anna});
  // Written by the thread and read after join(), so it needs no lock of its own.
  Deletion outcome;
  std::thread deletion([&] {
    web::AppContext ctx(*application);
    sql::Connection own = app::db::open_connection(config.DATABASE);
    outcome = delete_it(own, id);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db->commit();
  deletion.join();
  EXPECT_EQ(outcome.kind, Deletion::Refused);
  EXPECT_EQ(outcome.message, inv::DELETE_BLOCK_NOT_NEWEST);
  EXPECT_EQ(setting("next_invoice_number_2025"), "9");
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 2);
}

TEST_F(Pages, DeletionRule) {
  const auto anna = add_customer("Anna Beispiel");
  const std::string issued(inv::DELETE_BLOCK_ISSUED), newest(inv::DELETE_BLOCK_NOT_NEWEST);
  struct Case {
    const char* name;
    Invoice invoice;
    std::optional<std::string> counter;  // next_invoice_number_<year>; none: missing
    std::string extra;                   // "payment", "credit": a row that refers to it; "download": handed out
    std::optional<std::string> reason;
  };
  // Takes the invoice by value and returns the changed copy, so the shared base stays the same for
  // the other cases.
  auto with = [](Invoice i, auto change) {
    change(i);
    return i;
  };
  const Invoice base{"2025-0007"};
  // An invoice is the newest when its counter stands exactly one above it: 0007 needs 8. A counter
  // of 9 or 7, a missing one, or one that is no plain number all count as not the newest. Being
  // sent, paid, corrected or downloaded, or having a payment, refuses with the other text even
  // though the counter fits. 2024-0031 is measured against the 2024 counter of 32, so the missing
  // 2025 counter does not matter.
  const std::vector<Case> cases = {
      {"newest, unsent, unpaid", base, "8", "", std::nullopt},
      {"a newer one exists", base, "9", "", newest},
      {"counter below", base, "7", "", newest},
      {"counter missing", base, std::nullopt, "", newest},
      {"counter not decimal", base, "8a", "", newest},
      {"sent", with(base, [](Invoice& i) { i.sent_at = "2025-03-02 10:00:00"; }), "8", "", issued},
      {"paid", with(base, [](Invoice& i) { i.status = "bezahlt"; }), "8", "", issued},
      {"with a payment", base, "8", "payment", issued},
      {"with a correction invoice", base, "8", "credit", issued},
      {"handed out as a download", base, "8", "download", issued},
      {"overdue newest", with(base, [](Invoice& i) { i.status = "ueberfaellig"; }), "8", "", std::nullopt},
      {"last year's newest",
       with(base,
            [](Invoice& i) {
              i.number = "2024-0031";
              i.issue_date = "2024-12-30";
            }),
       std::nullopt, "", std::nullopt},
      {"number part not digits", with(base, [](Invoice& i) { i.number = "2025-00x7"; }), "8", "", newest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Payments go first because they refer to the invoices.
    db->execute("DELETE FROM payments");
    db->execute("DELETE FROM invoices");
    db->execute("DELETE FROM settings WHERE key LIKE 'next_invoice_number_%'");
    db->commit();
    if (c.counter) counter("next_invoice_number_2025", *c.counter);
    counter("next_invoice_number_2024", "32");
    const auto id = insert(anna, c.invoice);
    if (c.extra == "payment") {
      db->execute("INSERT INTO payments (invoice_id, customer_id, amount, paid_at) VALUES (?, ?, 5, '2025-03-01')",
                  {id, anna});
      db->commit();
    }
    if (c.extra == "credit") insert(anna, {"RK-2025-0001", "2025-03-02", "", "bezahlt", -30, nullptr, id});
    // The mark is written before the row is read for the check below, so the row carries it.
    if (c.extra == "download") inv::mark_invoice_handed_out(*db, id);
    EXPECT_EQ(refusal(inv::invoice_delete_block(*db, invoice_row(id))), c.reason);
  }
  // A correction invoice itself, whatever the counter says.
  counter("next_invoice_number_2025", "8");
  // RK-2025-0007 fits its own counter of 8 and would pass as the newest correction, but a
  // correction invoice counts as issued and stays.
  const auto original = insert(anna, {"2025-0100"});
  const auto credit = insert(anna, {"RK-2025-0007", "2025-03-02", "", "bezahlt", -30, nullptr, original});
  counter("next_correction_number_2025", "8");
  EXPECT_EQ(refusal(inv::invoice_delete_block(*db, invoice_row(credit))), issued);
}

TEST_F(Pages, DeletionSetsTheCounterBackAndRemovesTheFile) {
  const auto anna = add_customer("Anna Beispiel");
  const auto order = add_order(anna);
  Invoice i{"2025-0007"};
  i.order_id = order;
  const auto id = insert(anna, i);
  add_line(id, "Vase", 30.0, 0);
  // One above 2025-0007, which makes that invoice the newest and lets the deletion go through.
  counter("next_invoice_number_2025", "8");
  const fs::path file = place_file(id);

  const Deletion out = delete_it(*db, id);
  EXPECT_EQ(out.kind, Deletion::Deleted);
  EXPECT_EQ(out.invoice_number, "2025-0007");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), 0);
  // The counter steps back from 8 to 7, so the freed number is the next one given and the year
  // keeps no gap.
  EXPECT_EQ(setting("next_invoice_number_2025"), "7");
  // The invoice row is gone, so the order's history is what still names its number.
  EXPECT_EQ(events(order), std::vector<std::string>{"invoice_deleted {\"invoice_number\": \"2025-0007\"}"});
  EXPECT_FALSE(db->in_transaction());

  // Without order: no event; the freed number is the next one again.
  const auto free_invoice = insert(anna, {"2025-0007"});
  counter("next_invoice_number_2025", "8");
  EXPECT_EQ(delete_it(*db, free_invoice).kind, Deletion::Deleted);
  EXPECT_EQ(setting("next_invoice_number_2025"), "7");
  // Still the one event of the first deletion, since the second invoice had no order to record it
  // on.
  EXPECT_EQ(events(order).size(), 1u);

  // Refused: nothing changes, the file stays.
  const auto kept = insert(anna, {"2025-0007"});
  // At 9 the number 0008 counts as given already, so freeing 0007 would leave a gap.
  counter("next_invoice_number_2025", "9");
  const fs::path kept_file = place_file(kept);
  const Deletion refused = delete_it(*db, kept);
  EXPECT_EQ(refused.kind, Deletion::Refused);
  EXPECT_EQ(refused.message, inv::DELETE_BLOCK_NOT_NEWEST);
  EXPECT_TRUE(fs::exists(kept_file));
  EXPECT_EQ(setting("next_invoice_number_2025"), "9");
  EXPECT_EQ(delete_it(*db, 999999).kind, Deletion::NotFound);
}

// ---------------------------------------------------------------------------
// Form preview record

TEST_F(Pages, FormPreviewRecord) {
  const auto anna = add_customer("Anna Beispiel");
  const auto bernd = add_customer("Bernd");
  // The order comes to 24.5: one part at 20.0 plus the 4.5 passed here.
  const auto order = add_order(anna, "DHL", 4.5);
  add_part(order, "Teil A", 20.0, 1.0);
  const std::string today = "2025-03-14";
  // The defaults are those of a form without dates on 2025-03-14: issued that day, due 14 days
  // later, open, with no payment way.
  struct Case {
    const char* name;
    web::MultiDict args;
    bool refused = false;
    std::int64_t customer = 0;
    sql::Value order_id = nullptr;
    double amount = 0;
    std::vector<std::string> lines;  // none for an order: the document takes its lines
    std::string issue = "2025-03-14", due = "2025-03-28", status = "offen";
    sql::Value paid = nullptr;
    sql::Value payment_way = nullptr;
  };
  // An order that exists sets the amount, and the typed lines are ignored: 24.5, not 99. Typed
  // lines pair description and price by position and accept a decimal comma: "12,50" counts 12.5,
  // "Teil B" without a price stays at no charge, and the line without a description drops out
  // together with its 5. The paid box counts just with the value "on"; without a paid date the
  // issue date is taken, and the due date becomes empty.
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"customer gone", {{"customer_id", "999"}, {"order_id", std::to_string(order)}}, true},
      {"customer not a number", {{"customer_id", "x"}}, true},
      {"order gives customer and amount",
       {{"order_id", std::to_string(order)}, {"item_description", "Vase"}, {"item_price", "99"}},
       false,
       anna,
       order,
       24.5,
       {}},
      {"other customer for the order",
       {{"order_id", std::to_string(order)}, {"customer_id", std::to_string(bernd)}},
       false,
       bernd,
       order,
       24.5,
       {}},
      {"missing order keeps its id, free lines",
       {{"order_id", "4242"},
        {"customer_id", std::to_string(anna)},
        {"item_description", "Vase"},
        {"item_price", "12,50"}},
       false,
       anna,
       4242,
       12.5,
       {"Vase"}},
      {"lines with and without price",
       {{"customer_id", std::to_string(anna)},
        {"item_description", "Teil A"},
        {"item_description", "Teil B"},
        {"item_description", ""},
        {"item_price", "12,50"},
        {"item_price", ""},
        {"item_price", "5"}},
       false,
       anna,
       nullptr,
       12.5,
       {"Teil A", "Teil B"}},
      {"already paid without date",
       {{"customer_id", std::to_string(anna)}, {"already_paid", "on"}, {"issue_date", "2025-03-01"}},
       false,
       anna,
       nullptr,
       0,
       {},
       "2025-03-01",
       "",
       "bezahlt",
       "2025-03-01"},
      {"paid box with another value",
       {{"customer_id", std::to_string(anna)}, {"already_paid", "1"}, {"paid_date", "2025-03-02"}},
       false,
       anna,
       nullptr,
       0,
       {}},
      {"due counts from today, not the issue date",
       {{"customer_id", std::to_string(anna)}, {"issue_date", "2025-02-14"}, {"payment_way", "paypal"}},
       false,
       anna,
       nullptr,
       0,
       {},
       "2025-02-14",
       "2025-03-28",
       "offen",
       nullptr,
       "paypal"},
      {"given due date",
       {{"customer_id", std::to_string(anna)}, {"due_date", "2025-04-30"}},
       false,
       anna,
       nullptr,
       0,
       {},
       "2025-03-14",
       "2025-04-30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = inv::form_preview_record(*db, c.args, today);
    // A form without a usable customer gives no record. An unknown customer id is refused even
    // when a valid order comes with it.
    if (c.refused) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record);
    const sql::Row& r = record->invoice;
    // The record looks like a row of the invoices table but was never stored: it has no id, and a
    // text stands where the number would be.
    EXPECT_TRUE(r["id"].is_null());
    EXPECT_EQ(r["invoice_number"].as_text(), "wird beim Erstellen vergeben");
    EXPECT_EQ(r["customer_id"].as_int(), c.customer);
    EXPECT_EQ(r["order_id"], c.order_id);
    EXPECT_DOUBLE_EQ(r["amount"].as_double(), c.amount);
    EXPECT_EQ(r["issue_date"].as_text(), c.issue);
    EXPECT_EQ(r["due_date"].as_text(), c.due);
    EXPECT_EQ(r["status"].as_text(), c.status);
    EXPECT_EQ(r["paid_date"], c.paid);
    EXPECT_EQ(r["payment_way"], c.payment_way);
    EXPECT_EQ(r["note"].as_text(), "");
    // No lines means the document reads them from the order. The missing order 4242 also has an
    // id, but nothing to read, so its record carries the typed lines.
    if (c.order_id.is_int() && c.order_id.as_int() == order) {
      EXPECT_FALSE(record->items);
    } else {
      ASSERT_TRUE(record->items);
      std::vector<std::string> lines;
      for (const auto& line : record->items->list())
        lines.push_back(line.dict().find(std::string_view("description"))->to_string());
      EXPECT_EQ(lines, c.lines);
    }
  }
  // Building previews must not use up invoice numbers, so not even a counter row may appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_invoice_number_%'"), 0);
}

TEST_F(Pages, FormPreviewRecordRendersInEveryDesign) {
  const auto anna = add_customer("Anna Beispiel");
  const auto order = add_order(anna, "DHL", 4.5);
  add_part(order, "Teil A", 20.0, 1.0);
  // One form for each source of lines: typed into the form, or taken from an order, here already
  // paid.
  const std::vector<web::MultiDict> forms = {
      {{"customer_id", std::to_string(anna)}, {"item_description", "Vase"}, {"item_price", "12,50"}},
      {{"order_id", std::to_string(order)}, {"already_paid", "on"}},
  };
  for (const web::MultiDict& form : forms) {
    const auto record = inv::form_preview_record(*db, form, "2025-03-14");
    ASSERT_TRUE(record);
    // The id 0 belongs to no stored invoice; the document is built from the record and the lines
    // passed along.
    const jinja::Dict ctx = inv::pdf_context(*db, 0, record->invoice, true, record->items).value();
    for (const auto& design : app::pdf::designs::DESIGNS) {
      const std::string html = app::pdf::designs::render(*db, "invoice", ctx, std::string(design.key));
      EXPECT_NE(html.find("wird beim Erstellen vergeben"), std::string::npos) << design.key;
      // The form with an order passes no lines, so "Teil A" in the output proves that the design
      // got them from the order.
      EXPECT_NE(html.find(form.get("order_id") ? "Teil A" : "Vase"), std::string::npos) << design.key;
    }
  }
}

// ---------------------------------------------------------------------------
// Mail readiness

TEST_F(Pages, MailReady) {
  // Ready means that both the sender address and the password are there; an empty password counts
  // like a missing one.
  struct Case {
    const char* sender;
    std::optional<std::string> password;  // what the mail client gives
    bool ready;
  };
  const Case cases[] = {
      {"shop@example.org", "geheim", true},
      {"shop@example.org", std::nullopt, false},
      {"shop@example.org", "", false},
      {"", "geheim", false},
  };
  for (const Case& c : cases) {
    inv::PageNeighbours n;
    // The hook refers to the loop variable and is valid just for this round. The next round
    // replaces it, and the reset after the loop removes the last one before it could be called
    // again.
    n.mail_password = [&](sql::Connection&) { return c.password; };
    inv::set_page_neighbours(n);
    counter("confirmation_sender_email", c.sender);
    EXPECT_EQ(inv::mail_ready(*db), c.ready) << c.sender << " / " << c.password.value_or("(none)");
  }
  inv::set_page_neighbours({});
  EXPECT_FALSE(inv::mail_ready(*db)) << "no mail client: not set up";
}

// ---------------------------------------------------------------------------
// Routes

class Routes : public Pages {
 protected:
  // Taken from the real clock because the routes number and mark by today's date.
  std::string year = support::format_local_now("%Y");
  std::int64_t open_id = 0, paid_id = 0, newest_id = 0;
  void SetUp() override {
    Pages::SetUp();
    const auto anna = add_customer("Anna Beispiel");
    const std::string today = support::format_local_now("%Y-%m-%d");
    // Due yesterday but still stored as open, so a page view has something to mark overdue.
    open_id = insert(anna, {year + "-0001", today, inv::add_days(today, -1), "offen", 30});
    paid_id = insert(anna, {year + "-0002", today, "", "bezahlt", 50});
    newest_id = insert(anna, {year + "-0003", today, inv::add_days(today, 14), "offen", 70});
    // One above -0003, which makes that invoice the newest and the one that can be deleted.
    counter("next_invoice_number_" + year, "4");
  }
};

TEST_F(Routes, PaidRoute) {
  const std::string path = "/rechnungen/" + std::to_string(open_id) + "/bezahlt";
  // A refused date leads back to the invoice's own page with an error, and neither the status nor
  // the payments change.
  auto r = post(path, {{"paid_date", "../2026-01-01"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/rechnungen/" + std::to_string(open_id));
  EXPECT_EQ(flashed(), std::make_pair(std::string("error"), std::string("Bitte ein gültiges Zahlungsdatum angeben.")));
  EXPECT_EQ(status_of(open_id), "offen");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);

  // An empty form is enough: the payment is booked for today, with the method "other" and the full
  // amount of the invoice.
  r = post(path);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(flashed(),
            std::make_pair(std::string("success"), "Rechnung „" + year + "-0001“ wurde als bezahlt markiert."));
  const auto p = db->query_one("SELECT * FROM payments");
  ASSERT_TRUE(p);
  // No payment counter was set up, so the year's numbering starts at 0001.
  EXPECT_EQ((*p)["payment_number"].as_text(), "PAY-" + year + "-0001");
  EXPECT_DOUBLE_EQ((*p)["amount"].as_double(), 30.0);
  EXPECT_EQ((*p)["payment_method_type"].as_text(), "other");

  // The fixture holds three invoices, so 99 does not exist. There is no page to return to, and the
  // browser is sent to the list.
  r = post("/rechnungen/99/bezahlt");
  EXPECT_EQ(r.location(), "/rechnungen/");
  EXPECT_EQ(flashed().second, "Rechnung wurde nicht gefunden.");
  // Marking changes data, so the path answers POST and refuses a plain visit.
  EXPECT_EQ(client->get(path).status, 405);
}

TEST_F(Routes, DeleteRoute) {
  const fs::path file = place_file(newest_id);
  auto r = post("/rechnungen/" + std::to_string(newest_id) + "/loeschen");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/rechnungen/");
  EXPECT_EQ(flashed(), std::make_pair(std::string("success"), "Rechnung „" + year + "-0003“ wurde gelöscht."));
  EXPECT_FALSE(fs::exists(file));
  // Down from 4: the number of the deleted -0003 is free again.
  EXPECT_EQ(setting("next_invoice_number_" + year), "3");

  // A refusal leads back to the invoice, which still exists, whereas a deletion leads to the list.
  r = post("/rechnungen/" + std::to_string(paid_id) + "/loeschen");
  EXPECT_EQ(r.location(), "/rechnungen/" + std::to_string(paid_id));
  EXPECT_EQ(flashed(), std::make_pair(std::string("error"), std::string(inv::DELETE_BLOCK_ISSUED)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 2);
  // Unlike the paid route, which redirects to the list, deleting an unknown invoice answers 404.
  EXPECT_EQ(post("/rechnungen/99/loeschen").status, 404);
}

// A download hands the invoice out: from then on it is not deleted and its
// number is never given again; shown in place it stays deletable. Its sent
// state is left to the mail and the manual mark.
TEST_F(Routes, DownloadedInvoiceIsNoLongerDeleted) {
  place_file(newest_id);
  const std::string base = "/rechnungen/" + std::to_string(newest_id);
  // None of these is a download: the parameter has to be exactly "1", so "true" shows the file in
  // place just as "0" does.
  for (const char* query : {"", "?download=true", "?download=0"}) {
    ASSERT_EQ(client->get(base + "/pdf" + query).status, 200) << query;
    EXPECT_EQ(refusal(inv::invoice_delete_block(*db, invoice_row(newest_id))), std::nullopt) << query;
  }
  ASSERT_EQ(client->get(base + "/pdf?download=1").status, 200);
  const sql::Row row = invoice_row(newest_id);
  EXPECT_FALSE(row["handed_out_at"].is_null());
  EXPECT_TRUE(row["invoice_sent_at"].is_null());
  // The page still offers the manual sent mark, because a download does not count as sending.
  EXPECT_NE(client->get(base).data().find(base + "/verschickt"), std::string::npos);

  const auto r = post(base + "/loeschen");
  EXPECT_EQ(r.location(), base);
  EXPECT_EQ(flashed(), std::make_pair(std::string("error"), std::string(inv::DELETE_BLOCK_ISSUED)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 3);
  EXPECT_EQ(setting("next_invoice_number_" + year), "4");
  // A second download keeps the first time.
  const std::string first = row["handed_out_at"].as_text();
  // An old time makes an overwrite visible; two downloads within the same second could otherwise
  // leave equal values and hide it.
  db->execute("UPDATE invoices SET handed_out_at = '2000-01-01 00:00:00' WHERE id = ?", {newest_id});
  db->commit();
  ASSERT_EQ(client->get(base + "/pdf?download=1").status, 200);
  EXPECT_EQ(invoice_row(newest_id)["handed_out_at"].as_text(), "2000-01-01 00:00:00");
  EXPECT_FALSE(first.empty());
}

TEST_F(Routes, PageAndStoredFile) {
  const fs::path file = place_file(open_id, "%PDF-stored");
  // Viewing a single invoice marks it overdue too: the page already shows the new status, and the
  // database holds it afterwards.
  auto r = client->get("/rechnungen/" + std::to_string(open_id));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.data().find(year + "-0001"), std::string::npos);
  EXPECT_NE(r.data().find("Überfällig"), std::string::npos);
  EXPECT_NE(r.data().find("/rechnungen/" + std::to_string(open_id) + "/bezahlt"), std::string::npos);
  EXPECT_EQ(status_of(open_id), "ueberfaellig");
  EXPECT_NE(r.data().find("/rechnungen/" + std::to_string(open_id) + "/senden"), std::string::npos);
  EXPECT_NE(r.data().find("/rechnungen/" + std::to_string(open_id) + "/verschickt"), std::string::npos);

  // The paid invoice offers no deletion and says why, without a heading
  // for a control it does not show; the newest open one offers it.
  const std::string heading = "<h2 class=\"card-title\">Löschen</h2>";
  // The stored file is put in place before the page is opened, so the test does not depend on a
  // print.
  place_file(paid_id);
  const std::string paid_page = client->get("/rechnungen/" + std::to_string(paid_id)).data();
  EXPECT_NE(paid_page.find("per Korrekturrechnung aufgehoben"), std::string::npos);
  EXPECT_EQ(paid_page.find(heading), std::string::npos);
  EXPECT_EQ(paid_page.find("/loeschen"), std::string::npos);
  place_file(newest_id);
  const std::string newest_page = client->get("/rechnungen/" + std::to_string(newest_id)).data();
  EXPECT_NE(newest_page.find(heading), std::string::npos);
  EXPECT_NE(newest_page.find("/loeschen"), std::string::npos);

  struct Case {
    std::string query;
    std::string disposition;
  };
  const std::string name = "Rechnung-" + year + "-0001.pdf";
  // Just "?download=1" makes the browser save the file; anything else shows it in place. Both ways
  // send the same stored bytes under the same file name.
  for (const Case& c : {Case{"?download=1", "attachment"}, Case{"", "inline"}, Case{"?download=true", "inline"}}) {
    r = client->get("/rechnungen/" + std::to_string(open_id) + "/pdf" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.content_type(), "application/pdf");
    EXPECT_EQ(r.data(), "%PDF-stored");
    // rfind with position 0 can match at the very start alone, so this checks that the header
    // begins with the expected word.
    EXPECT_EQ(r.headers.get("Content-Disposition").value_or("").rfind(c.disposition, 0), 0u) << c.query;
    EXPECT_NE(r.headers.get("Content-Disposition").value_or("").find(name), std::string::npos);
  }

  r = client->get("/rechnungen/99");
  EXPECT_EQ(r.location(), "/rechnungen/");
  EXPECT_EQ(flashed(), std::make_pair(std::string("error"), std::string("Rechnung wurde nicht gefunden.")));
  // Without a customer there is nothing to preview. The answer is a plain text with status 400,
  // not a redirect with a message.
  r = client->get("/rechnungen/vorschau");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.data(), "Bitte zuerst einen Kunden auswählen.");
}

}  // namespace
}  // namespace invoices_test

// Setting aside an invoice made by hand without an order, through its page:
// the page offers it once the invoice is issued, the correction invoice
// cancels the whole amount under its own RK number, an unpaid invoice is
// settled by it, a paid one's payment carries the refund, and the books and
// the EÜR net to zero. What may not be set aside is refused and writes
// nothing; no mail goes out unless the form asks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/accounting/euer.h"
#include "app/accounting/figures.h"
#include "app/invoices/corrections.h"
#include "common/app_records.h"
#include "common/pdf_text.h"
#include "support/files.h"
#include "support/local_time.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;
namespace inv = app::invoices;

class SetAside : public DbTest {
 protected:
  std::unique_ptr<web::AppContext> app_ctx;
  std::string today = support::format_local_now("%Y-%m-%d");
  std::string year = today.substr(0, 4);

  void SetUp() override {
    DbTest::SetUp();
    app_ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    app_ctx.reset();
    DbTest::TearDown();
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  std::pair<std::string, std::string> flashed() { return test_common::newest_flash(*db); }

  // A free invoice of 49,90 € issued this year: created, then mailed (the
  // sent mark stands for it), and paid through its page when `paid`.
  std::int64_t issued_free_invoice(std::int64_t customer, const std::string& number, bool paid) {
    const auto id = add_invoice(customer, number, nullptr, today, "offen", 49.9);
    db->execute("UPDATE invoices SET issue_date = ? WHERE id = ?", {today, id});
    db->commit();
    add_line(id, "Reparatur", 30.0, 0);
    add_line(id, "Ersatzteil", 19.9, 1);
    EXPECT_EQ(client->post("/rechnungen/" + std::to_string(id) + "/verschickt").status, 302);
    if (paid) {
      web::MultiDict form;
      form.add("paid_date", today);
      form.add("payment_method", "cash");
      EXPECT_EQ(client->post("/rechnungen/" + std::to_string(id) + "/bezahlt", form).status, 302);
    }
    return id;
  }
  web::Response set_aside(std::int64_t id, const std::string& reason, bool mail = false) {
    web::MultiDict form;
    form.add("reason", reason);
    if (mail) form.add("send_mail", "1");
    return client->post("/rechnungen/" + std::to_string(id) + "/aufheben", form);
  }
  std::string page(std::int64_t id) { return client->get("/rechnungen/" + std::to_string(id)).data(); }
  std::string status_of(std::int64_t id) {
    return db->scalar("SELECT status FROM invoices WHERE id = ?", {id}).as_text();
  }
  std::int64_t corrections() {
    return db->scalar("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 'RK-%'").as_int();
  }
  // What the year's EÜR counts as income, and what its entries add up to.
  std::pair<double, double> euer_income() {
    const app::accounting::EuerData data = app::accounting::euer_context(*db, year, "/euer");
    app::Cents entries;
    for (const auto& item : data.einnahmen_liste) entries += item.amount;
    return {data.einnahmen.to_real(), entries.to_real()};
  }
};

TEST_F(SetAside, PaidAndUnpaidFreeInvoicesNetToZero) {
  const auto anna = add_customer("Anna Beispiel");
  struct Case {
    const char* name;
    bool paid;
    const char* line_suffix;
  } cases[] = {
      {"paid", true, ""},
      {"unpaid", false, " (nicht bezahlt)"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = year + "-000" + std::to_string(n);
    const std::string rk = "RK-" + year + "-000" + std::to_string(n);
    ++n;
    const auto id = issued_free_invoice(anna, number, c.paid);
    EXPECT_NEAR(app::accounting::einnahmen_fuer_jahr(*db, std::stoi(year)).to_real(), c.paid ? 49.9 : 0.0, 0.001);

    // The page offers the set-aside instead of the order it does not have.
    const std::string before = page(id);
    EXPECT_TRUE(has(before, "/rechnungen/" + std::to_string(id) + "/aufheben")) << before;
    EXPECT_TRUE(has(before, "Rechnung aufheben"));
    EXPECT_TRUE(has(before, "unten „Rechnung aufheben“"));
    EXPECT_FALSE(has(before, "im Auftrag „Auftrag abbrechen“"));

    // What was issued stays as issued: the stored file of the invoice.
    const fs::path issued_file = data_dir / "rechnungen" / year / ("Rechnung-" + number + ".pdf");
    ASSERT_TRUE(fs::is_regular_file(issued_file));
    const std::string issued_bytes = support::files::read_file(issued_file);

    const web::Response r = set_aside(id, "versehentlich doppelt ausgestellt");
    ASSERT_EQ(r.status, 302);
    const sql::Row credit = *db->query_one("SELECT * FROM invoices WHERE credit_for_invoice_id = ?", {id});
    EXPECT_EQ(r.headers.get("Location").value_or(""), "/rechnungen/" + std::to_string(credit["id"].as_int()));
    EXPECT_EQ(credit["invoice_number"].as_text(), rk);
    EXPECT_TRUE(credit["order_id"].is_null());
    EXPECT_EQ(credit["customer_id"].as_int(), anna);
    EXPECT_NEAR(credit["amount"].as_double(), -49.9, 1e-9);
    EXPECT_EQ(credit["status"].as_text(), "bezahlt");
    EXPECT_EQ(credit["note"].as_text(), "versehentlich doppelt ausgestellt");
    EXPECT_TRUE(credit["invoice_sent_at"].is_null()) << "no mail unless asked for";
    const auto lines = db->query("SELECT description, price FROM invoice_items WHERE invoice_id = ?", {credit["id"]});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["description"].as_text(), "Aufhebung Rechnung Nr. " + number + c.line_suffix);
    EXPECT_NEAR(lines[0]["price"].as_double(), -49.9, 1e-9);

    const sql::Row original = invoice_row(id);
    EXPECT_EQ(original["status"].as_text(), "bezahlt");
    const auto payments = db->query("SELECT * FROM payments WHERE invoice_id = ?", {id});
    if (c.paid) {
      ASSERT_EQ(payments.size(), 1u);
      EXPECT_NEAR(payments[0]["refunded_amount"].as_double(), 49.9, 1e-9);
      EXPECT_EQ(payments[0]["refund_reason"].as_text(), "storno");
      EXPECT_EQ(payments[0]["credit_note_id"].as_int(), credit["id"].as_int());
      EXPECT_TRUE(has(flashed().second, "Erstattung von 49,90 €")) << flashed().second;
      // The ledger shows the payment refunded with its correction invoice.
      const std::string ledger = client->get("/zahlungen/" + std::to_string(payments[0]["id"].as_int())).data();
      EXPECT_TRUE(has(ledger, "Vollständig erstattet")) << ledger;
      EXPECT_TRUE(has(ledger, rk)) << ledger;
      EXPECT_TRUE(has(ledger, "Aufgehoben durch Korrekturrechnung")) << ledger;
    } else {
      EXPECT_TRUE(payments.empty());
      EXPECT_EQ(original["note"].as_text(), "Nicht bezahlt – aufgehoben durch Korrekturrechnung " + rk);
    }
    EXPECT_EQ(flashed().first, "success");
    EXPECT_TRUE(has(flashed().second, rk)) << flashed().second;

    // The books net to zero: the EÜR's total and its entries.
    const auto [income, entries] = euer_income();
    EXPECT_NEAR(income, 0.0, 0.001);
    EXPECT_NEAR(entries, 0.0, 0.001);
    EXPECT_NEAR(app::accounting::einnahmen_fuer_jahr(*db, std::stoi(year)).to_real(), 0.0, 0.001);

    // The invoice list shows both, the correction with its negative amount.
    const std::string list = client->get("/rechnungen/").data();
    EXPECT_TRUE(has(list, rk) && has(list, number) && has(list, "-49,90")) << list;

    // Pages and paper: the original names its correction and offers no
    // second one; the correction's PDF cancels the whole amount.
    const std::string after = page(id);
    EXPECT_EQ(support::files::read_file(issued_file), issued_bytes);
    EXPECT_FALSE(has(after, "/aufheben"));
    EXPECT_TRUE(has(after, "Diese ist durch die Korrekturrechnung " + rk + " aufgehoben.")) << after;
    EXPECT_FALSE(has(after, "im Auftrag „Auftrag abbrechen“"));
    const std::string credit_page = page(credit["id"].as_int());
    EXPECT_TRUE(has(credit_page, number)) << credit_page;
    const fs::path file = data_dir / (std::string(c.name) + ".pdf");
    std::ofstream(file, std::ios::binary)
        << client->get("/rechnungen/" + std::to_string(credit["id"].as_int()) + "/pdf").data();
    const std::string text = test_common::pdf_text(file);
    for (const std::string& part :
         {rk, std::string("Korrekturrechnung"), "Aufhebung Rechnung Nr. " + number, std::string("-49,90")})
      EXPECT_TRUE(has(text, part)) << part << "\n" << text;

    // A second post sets nothing aside again.
    EXPECT_EQ(set_aside(id, "noch einmal").status, 302);
    EXPECT_EQ(flashed(),
              (std::pair<std::string, std::string>{
                  "error", "Diese Rechnung ist bereits durch die Korrekturrechnung " + rk + " aufgehoben."}));
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM invoices WHERE credit_for_invoice_id = ?", {id}).as_int(), 1);
  }
  EXPECT_EQ(db->scalar("SELECT value FROM settings WHERE key = ?", {"next_correction_number_" + year}).as_text(), "3");
}

TEST_F(SetAside, WhatMayNotBeSetAsideIsRefusedAndWritesNothing) {
  const auto anna = add_customer("Anna Beispiel");
  const auto issued = issued_free_invoice(anna, year + "-0001", false);
  const auto order = add_order(anna);
  const auto of_order = add_invoice(anna, year + "-0002", order, today, "offen", 20);
  db->execute("UPDATE invoices SET invoice_sent_at = datetime('now') WHERE id = ?", {of_order});
  db->commit();
  const auto credit = add_invoice(anna, "RK-" + year + "-0009", nullptr, "", "bezahlt", -5, of_order);
  // The newest invoice, neither sent nor paid: deleting it frees its number.
  const auto deletable = add_invoice(anna, year + "-0003", nullptr, today, "offen", 12);
  db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '4')", {"next_invoice_number_" + year});
  db->commit();

  struct Case {
    const char* name;
    std::int64_t id;
    const char* reason;
    const char* message;
  } cases[] = {
      {"no reason", issued, "  ", inv::SET_ASIDE_NO_REASON_MESSAGE},
      {"invoice of an order", of_order, "falsch",
       "Rechnungen eines Auftrags werden im Auftrag aufgehoben („Auftrag abbrechen“ bzw. „stornieren“)."},
      {"correction invoice", credit, "falsch", "Eine Korrekturrechnung lässt sich nicht noch einmal aufheben."},
      {"still deletable", deletable, "falsch",
       "Diese Rechnung ist noch nicht ausgegeben: Lösche sie, dann wird ihre Nummer wieder frei."},
      {"unknown", 999999, "falsch", "Rechnung wurde nicht gefunden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_aside(c.id, c.reason).status, 302);
    EXPECT_EQ(flashed(), (std::pair<std::string, std::string>{"error", c.message}));
  }
  EXPECT_EQ(corrections(), 1) << "only the correction made beforehand";
  EXPECT_EQ(status_of(issued), "offen");
  EXPECT_FALSE(db->query_one("SELECT 1 FROM settings WHERE key = ?", {"next_correction_number_" + year}));
  // Only the issued free invoice's page offers it.
  EXPECT_TRUE(has(page(issued), "/aufheben"));
  for (const auto id : {of_order, credit, deletable}) EXPECT_FALSE(has(page(id), "/aufheben")) << id;
  const std::string too_long(inv::SET_ASIDE_REASON_MAX + 1, 'x');
  EXPECT_EQ(set_aside(issued, too_long).status, 302);
  EXPECT_EQ(flashed().first, "error");
  EXPECT_EQ(corrections(), 1);
}

TEST_F(SetAside, MailOnlyWhenTicked) {
  const auto anna = add_customer("Anna Beispiel");
  db->execute("UPDATE customers SET email = 'anna@example.org' WHERE id = ?", {anna});
  db->commit();
  const auto id = issued_free_invoice(anna, year + "-0001", true);
  // Asked for while mail is not set up: the correction stands, the mail is
  // reported as not sent.
  EXPECT_EQ(set_aside(id, "falscher Kunde", true).status, 302);
  EXPECT_EQ(flashed().first, "error");
  EXPECT_TRUE(has(flashed().second, "Die Korrekturrechnung wurde nicht versendet: E-Mail-Versand ist noch nicht"))
      << flashed().second;
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM notifications WHERE category = 'success' AND message LIKE ?",
                       {"%ist mit der Korrekturrechnung RK-%"})
                .as_int(),
            1);
  EXPECT_EQ(corrections(), 1);
}

// An invoice of an order not yet delivered claims no date of supply: it
// prints the day its estimate reaches as expected; once the order is
// shipped before invoicing, the shipping day.
TEST_F(SetAside, InvoiceBeforeDeliveryPrintsNoIssueDateAsSupply) {
  const auto anna = add_customer("Anna Beispiel");
  const auto order = add_order(anna);
  add_part(order, "Vase", 25.0, nullptr);
  db->execute("UPDATE orders SET delivery_calculated_days = 5 WHERE id = ?", {order});
  db->commit();
  const auto id = add_invoice(anna, "2026-0001", order, "2026-03-20", "offen", 25);
  db->execute("UPDATE invoices SET issue_date = '2026-03-06' WHERE id = ?", {id});
  db->commit();
  const fs::path file = data_dir / "before.pdf";
  std::ofstream(file, std::ios::binary) << client->get("/rechnungen/" + std::to_string(id) + "/pdf").data();
  const std::string text = test_common::pdf_text(file);
  EXPECT_FALSE(has(text, "entspricht Rechnungsdatum")) << text;
  EXPECT_TRUE(has(text, "voraussichtlich 13.03.2026")) << text;
  // The one-piece line shows its quantity and unit price.
  EXPECT_TRUE(has(text, "1  25,00 €  25,00 €")) << text;
}

}  // namespace
}  // namespace invoices_test

// Passes of the payment poller with the program's own steps (offer expiry,
// order payment check, digital delivery) against the loopback provider double
// and the loopback SMTP peer: what a paid link leaves behind in the data, at
// the provider and in the notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/payment_poller.h"
#include "app/payments/order_links.h"
#include "app/payments/receipts.h"
#include "app/stripe_client.h"
#include "common/test_app.h"
#include "peers/smtp_peer.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "web/context.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;
namespace pp = app::payment_poller;
namespace sc = app::stripe_client;
using test_peers::StripeDouble;

// The defaulted comparison lets whole lists of notes be checked with one EXPECT_EQ, covering order
// and number as well as content.
struct Note {
  std::string category, message, link;
  bool operator==(const Note&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints readable notes when a comparison
// fails, so it must stay in the namespace of Note.
std::ostream& operator<<(std::ostream& os, const Note& n) {
  return os << "[" << n.category << "] " << n.message << " -> " << n.link;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the program's real steps with only the far ends replaced: API calls go to the double, and
// the test watches the data through a connection of its own. Whatever a test writes through db
// must be committed before the program, working on other connections, can see it.
class RealSteps : public test_common::TestApp {
 protected:
  RealSteps() : TestApp("payment-poller-real") {}

  StripeDouble peer;
  std::unique_ptr<sql::Connection> db;
  std::int64_t anna = 0;

  // The order matters: the base provides the configuration with the database path, and set() needs
  // the open connection. The customer comes last, and its row id is kept for the orders.
  void SetUp() override {
    TestApp::SetUp();
    // Receipts of standalone links would start the PDF browser; none are made here.
    app::payments::set_receipt_maker(nullptr);
    sc::set_api_base(peer.base());
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
    db->execute("INSERT INTO customers (name, email, customer_number) VALUES ('Anna', 'anna@example.org', 1)");
    anna = db->last_insert_rowid();
    db->commit();
  }
  // The API base is set for the whole process, so it goes back to the default here. The test's
  // connection is closed before the base fixture tears down the application.
  void TearDown() override {
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
    db.reset();
    TestApp::TearDown();
  }

  // Replaces an earlier value of the same key and commits at once, so the next pass or request
  // already reads the new setting.
  void set(const std::string& key, const std::string& value) {
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db->commit();
  }

  // Order `id` numbered `number` with the part "Vase" 25.00 and an open link
  // made by the program at the provider (with the consent box of a digital order).
  std::string order_with_link(std::int64_t id, int number, const std::string& type = "individual") {
    // Id and number are passed in rather than generated, so that tests can write labels and paths
    // such as A-0004 and /auftraege/4 literally.
    db->execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type) VALUES (?, ?, ?, 'angefragt', ?)",
        {id, number, anna, type});
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25.0, 1)",
                {id});
    // Committed before the program's connection is used below, which could not see the order
    // otherwise.
    db->commit();
    // get_db() is called inside an application context, which has to live until the link is
    // stored.
    web::AppContext context(*application);
    sql::Connection& c = app::db::get_db();
    // The returned id and address are written to the order and committed afterwards; the stored id
    // is what ties the order to the link at the provider. The id is also returned, for the test to
    // pay the link or look at its state.
    const auto [link, url] =
        app::payments::make_order_link(c, *c.query_one("SELECT * FROM orders WHERE id = ?", {id}),
                                       c.query_one("SELECT * FROM customers WHERE id = ?", {anna}));
    c.execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = ? WHERE id = ?",
              {link, url, id});
    c.commit();
    return link;
  }
  // Gives the order an offer dated `days_ago` days before today (validity: the stored default).
  void offer_dated(std::int64_t id, int days_ago) {
    // SQLite does the date arithmetic: 31 becomes the modifier '-31 days'. 'localtime' comes
    // before it, so that the days are counted from the local date and not from the UTC one.
    db->execute(
        "UPDATE orders SET offer_number = '2026-0001', offer_created_at = date('now', 'localtime', ?) "
        "WHERE id = ?",
        {"-" + std::to_string(days_ago) + " days", id});
    db->commit();
  }

  // Sorted by id, which is the order of writing, so tests can also check which step reported
  // first. A NULL link is read as an empty string.
  std::vector<Note> notes() {
    std::vector<Note> out;
    for (const sql::Row& r : db->query("SELECT category, message, link FROM notifications ORDER BY id"))
      out.push_back({r["category"].as_text(), r["message"].as_text(), r["link"].is_text() ? r["link"].as_text() : ""});
    return out;
  }
  // Reads the row anew on each call; a row kept from before a pass does not show what the pass
  // changed.
  sql::Row order(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    return db->scalar(sql, params).as_int();
  }
};

// Three passes over one order: before the payment, after it, and once more to show that a recorded
// payment is left alone.
TEST_F(RealSteps, PaidLinkIsRecordedSwitchedOffAndAnnouncedOnce) {
  set("invoice_mode", "norvelka");
  const std::string link = order_with_link(4, 4);
  pp::detail::_poll_once(*application);
  EXPECT_TRUE(notes().empty()) << "nothing paid yet";
  EXPECT_TRUE(order(4)["stripe_paid_at"].is_null());

  const std::string session = peer.pay_link(link);
  pp::detail::_poll_once(*application);

  // The whole list is compared, so a second note from the same pass would fail too.
  EXPECT_EQ(notes(), (std::vector<Note>{{"success", "A-0004: Zahlung eingegangen (Vase) – bitte Rechnung erstellen.",
                                         "/auftraege/4"}}));
  const sql::Row o = order(4);
  EXPECT_TRUE(o["stripe_paid_at"].is_text());
  // The payment alone does not move the order on: its status is the one it was created with, and
  // the note asks the user for the invoice.
  EXPECT_EQ(o["status"].as_text(), "angefragt");
  EXPECT_FALSE(peer.link(link)["active"].get<bool>()) << "the link took its one checkout";
  const auto payment = db->query_one("SELECT * FROM payments WHERE order_id = 4");
  ASSERT_TRUE(payment);
  EXPECT_DOUBLE_EQ((*payment)["amount"].as_double(), 25.0);
  EXPECT_EQ((*payment)["stripe_checkout_session_id"].as_text(), session);
  EXPECT_EQ((*payment)["payment_number"].as_text().substr(0, 4), "PAY-");
  // The provider's fee is booked as an expense tied to the payment, exactly once.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM expenses WHERE payment_id = ? AND expense_type = 'stripe_fee'", {(*payment)["id"]}),
      1);

  // The next pass neither asks the provider about the paid order nor announces it again.
  peer.clear_requests();
  pp::detail::_poll_once(*application);
  EXPECT_TRUE(peer.requests_to("GET", "/v1/checkout/sessions").empty());
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
}

// Both cases end with one recorded payment and a closed link; they differ in the order's status,
// the flag for the user's decision and the second note.
TEST_F(RealSteps, OfferThatRanOutBeforeThePassTakesTheRightPathByPaidDate) {
  // In one pass the overdue offer expires first, then the paid link is found:
  // paid on or before the last valid day, the expiry is taken back; paid later,
  // the user has to decide.
  struct Case {
    const char* name;
    int paid_days_ago;  // relative to today; the offer's last valid day was yesterday
    std::string status;
    std::int64_t after_expiry_flag;
    // Its link is left empty in the table and filled in by the loop, as it depends on the order
    // id.
    Note payment_note;
  };
  const Case cases[] = {
      {"paid on the last valid day",
       1,
       "angefragt",
       0,
       {"success", "A-0021: Zahlung eingegangen (Vase) – bitte Rechnung erstellen.", ""}},
      {"paid a day after",
       0,
       "abgelaufen",
       1,
       {"error", "A-0022: Zahlung nach Fristablauf eingegangen (Vase) – bitte entscheiden.", ""}},
  };
  set("invoice_mode", "norvelka");
  set("offer_validity_days", "30");
  std::int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised before use, so the cases run as orders 21 and 22, matching the A-0021 and A-0022
    // written in the table.
    ++id;
    // Notes of the previous case are removed, because the comparison below takes in the whole
    // table.
    db->execute("DELETE FROM notifications");
    db->commit();
    const std::string link = order_with_link(id, static_cast<int>(id));
    // With 30 days of validity, an offer dated 31 days ago had its last valid day yesterday (-31 +
    // 30 = -1).
    offer_dated(id, 31);
    StripeDouble::Payment payment;
    // A day is 86400 seconds: 1 puts the payment at this time yesterday, still on the last valid
    // day, and 0 puts it at today, one day late.
    payment.created = unix_now() - c.paid_days_ago * 86400;
    peer.pay_link(link, payment);

    pp::detail::_poll_once(*application);

    const std::string label = "A-00" + std::to_string(id);
    Note expected = c.payment_note;
    expected.link = "/auftraege/" + std::to_string(id);
    // The sequence is part of the check: the expiry is reported before the payment, even where the
    // payment then takes the expiry back.
    EXPECT_EQ(notes(), (std::vector<Note>{{"info", label + ": Angebot abgelaufen (Vase).", expected.link}, expected}));
    const sql::Row o = order(id);
    EXPECT_EQ(o["status"].as_text(), c.status);
    // The column may hold no integer, which counts as 0 here.
    EXPECT_EQ(o["payment_after_expiry"].is_int() ? o["payment_after_expiry"].as_int() : 0, c.after_expiry_flag);
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ?", {id}), 1);
    EXPECT_FALSE(peer.link(link)["active"].get<bool>());
  }
}

TEST_F(RealSteps, LatePaymentFoundByAPassIsRefundedThroughTheProvider) {
  // The whole road of a card payment after expiry: the pass records it, the
  // user chooses the refund, and the refund goes out through the provider.
  set("invoice_mode", "norvelka");
  set("offer_validity_days", "30");
  const std::string link = order_with_link(31, 31);
  // Dated 40 days ago with 30 days of validity, the offer ended ten days ago, well before the
  // payment.
  offer_dated(31, 40);
  const std::string session = peer.pay_link(link);
  pp::detail::_poll_once(*application);
  // Fatal, because the refund steps below only make sense for an expired order whose payment
  // awaits a decision.
  ASSERT_EQ(order(31)["status"].as_text(), "abgelaufen");
  ASSERT_EQ(order(31)["payment_after_expiry"].as_int(), 1);

  const auto post = [&](const std::string& where) {
    web::TestRequest r;
    r.method = "POST";
    r.path = where;
    return client->open(r);
  };
  // Returns a copy, since the list that notes() builds is gone when the lambda returns.
  const auto newest_note = [&] { return notes().back(); };
  // A refund takes two requests. The first only notes the decision and tells the user to trigger
  // the repayment; the second sends it to the provider.
  EXPECT_EQ(post("/auftraege/31/zahlung-nach-fristablauf/erstatten").status, 302);
  EXPECT_EQ(newest_note().message,
            "Erstattung über 25,00 € vermerkt – die Rückzahlung jetzt unter „Ergebnis“ über Stripe auslösen.");
  EXPECT_EQ(post("/auftraege/31/stripe-erstatten").status, 302);
  const auto refunds = peer.requests_to("POST", "/v1/refunds");
  // Exactly one request after both posts, so the first did not already move money. The amount goes
  // out in cents: 25.00 becomes 2500.
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].param("amount"), "2500");
  const sql::Row o = order(31);
  ASSERT_TRUE(o["stripe_refund_id"].is_text());
  EXPECT_EQ(newest_note().message, "25,00 € wurden über Stripe erstattet (" + o["stripe_refund_id"].as_text() + ").");
  // Order and payment must carry the same refund id; the payment is found by the session that paid
  // it.
  EXPECT_EQ(
      db->scalar("SELECT stripe_refund_id FROM payments WHERE stripe_checkout_session_id = ?", {session}).as_text(),
      o["stripe_refund_id"].as_text());
}

// ---------------------------------------------------------------- digital

class RealDelivery : public RealSteps {
 protected:
  // Static, so one mail peer serves all tests of the suite; messages therefore have to be cleared
  // between tests.
  static std::unique_ptr<peers::SmtpPeer> smtp_;
  static void SetUpTestSuite() { smtp_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"}); }
  static void TearDownTestSuite() { smtp_.reset(); }

  // Extends the base setup with all that a delivery needs: a reachable mail server, company
  // details and the legal document. The base must run first, because set() writes through its
  // connection. The CA file of the peer is passed in the environment for the STARTTLS connection.
  void SetUp() override {
    RealSteps::SetUp();
    ::setenv(app::mail::client::TEST_CA_ENV, smtp_->ca_file().c_str(), 1);
    smtp_->clear();
    // The port is known only once the peer runs, so it is asked for here rather than written as a
    // constant.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"mail_provider", "custom"},
             {"mail_smtp_host", "localhost"},
             {"mail_smtp_security", "starttls"},
             {"mail_smtp_port", std::to_string(smtp_->port("starttls"))},
             {"confirmation_sender_email", peers::SmtpPeer::USER},
             {"confirmation_sender_app_password", peers::SmtpPeer::PASSWORD},
             {"legal_documents_mode", "combined"},
             {"company_name", "Druck & Co"},
             {"company_owner_name", "Anna Muster"},
             {"company_street", "Hauptstr. 1"},
             {"company_zip_code", "12345"},
             {"company_city", "Berlin"},
             {"company_email", "shop@example.org"},
             {"company_tax_number", "12/345"}})
      set(k, v);
    // This file appears as the last attachment in each delivery checked below.
    write_file(data_dir / "rechtstexte" / "agb-und-widerrufsbelehrung.pdf", "%PDF-agb");
  }
  // The environment belongs to the process, so the variable is removed here and does not reach
  // later tests.
  void TearDown() override {
    ::unsetenv(app::mail::client::TEST_CA_ENV);
    RealSteps::TearDown();
  }
  // Creates missing folders and replaces an existing file. The temporary stream closes at the end
  // of its statement, so the content is on disk before a pass looks for it.
  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Keeps the order of the parts in the message, which makes the sequence of attachments part of
  // the comparison. Parts with another disposition, such as the text, are skipped.
  static std::vector<std::string> attachment_names(const support::json::Value& message) {
    std::vector<std::string> out;
    for (const support::json::Value& part : message["parsed"]["parts"])
      if (part["disposition"] == "attachment") out.push_back(part["filename"].get<std::string>());
    return out;
  }
};

// Empty until SetUpTestSuite creates the peer, which happens before the first test of the suite.
std::unique_ptr<peers::SmtpPeer> RealDelivery::smtp_;

// One pass has to do the whole chain: record the payment, make the invoice if the mode calls for
// one, mail the files and finish the order.
TEST_F(RealDelivery, PaidDigitalOrderIsDeliveredWithTheInvoiceMadeForIt) {
  struct Case {
    std::string invoice_mode;
    std::vector<std::string> attachments;  // after the delivery file
  };
  // The invoice's file name carries the current year, so it is computed at run time. In the
  // external mode no invoice is attached, while the other two files stay.
  const Case cases[] = {
      {"norvelka",
       {"modell.stl", "Rechnung-" + support::format_local_now("%Y") + "-0001.pdf", "agb-und-widerrufsbelehrung.pdf"}},
      {"extern", {"modell.stl", "agb-und-widerrufsbelehrung.pdf"}},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invoice_mode);
    // Orders 11 and 12; the labels and folder names below put "A-00" in front and so need
    // two-digit ids.
    ++id;
    set("invoice_mode", c.invoice_mode);
    smtp_->clear();
    db->execute("DELETE FROM notifications");
    db->commit();
    const std::string link = order_with_link(id, static_cast<int>(id), "digital");
    // The folder is found by numbers: customer 1 gives K-0001, order 11 gives Auftrag-A-0011. The
    // file must lie there before the pass runs.
    write_file(data_dir / "kunden" / "K-0001" / ("Auftrag-A-00" + std::to_string(id)) / "Lieferung" / "modell.stl",
               "solid x");
    StripeDouble::Payment payment;
    payment.consent = true;
    // Differs from the customer's stored address, so the recipient check below shows that the mail
    // goes to the address given at checkout.
    payment.payer_email = "kasse@example.org";
    peer.pay_link(link, payment);

    pp::detail::_poll_once(*application);

    const std::string label = "A-00" + std::to_string(id);
    EXPECT_EQ(notes(), (std::vector<Note>{{"success",
                                           label + ": Zahlung eingegangen (Vase) – Dateien an "
                                                   "kasse@example.org gesendet.",
                                           "/auftraege/" + std::to_string(id)}}));
    const sql::Row o = order(id);
    EXPECT_EQ(o["status"].as_text(), "fertig");
    EXPECT_TRUE(o["digital_delivered_at"].is_text());
    EXPECT_EQ(o["digital_consent_source"].as_text(), "stripe");
    const auto messages = smtp_->messages();
    // Fatal, because the next checks index the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["rcpt_tos"], support::json::Value::array({"kasse@example.org"}));
    EXPECT_EQ(attachment_names(messages[0]), c.attachments);
    if (c.invoice_mode == "norvelka") {
      const auto invoice = db->query_one("SELECT * FROM invoices WHERE order_id = ?", {id});
      ASSERT_TRUE(invoice);
      EXPECT_EQ((*invoice)["status"].as_text(), "bezahlt");
      EXPECT_TRUE((*invoice)["invoice_sent_at"].is_text());
      // The payment row must point to the new invoice, not just exist next to it.
      EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ? AND invoice_id = ?", {id, (*invoice)["id"]}),
                1);
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE order_id = ?", {id}), 0);
    }
  }
}

// Money and delivery are separate: the payment is recorded although the missing consent holds back
// files, invoice and mail.
TEST_F(RealDelivery, PaidDigitalOrderWithoutConsentStaysUndeliveredAndSaysWhy) {
  set("invoice_mode", "norvelka");
  const std::string link = order_with_link(12, 12, "digital");
  write_file(data_dir / "kunden" / "K-0001" / "Auftrag-A-0012" / "Lieferung" / "modell.stl", "solid x");
  peer.pay_link(link);  // the box at checkout left unticked

  pp::detail::_poll_once(*application);

  EXPECT_EQ(notes(), (std::vector<Note>{{"error",
                                         "A-0012: Zahlung eingegangen (Vase), Dateien nicht gesendet: Die "
                                         "Zustimmung des Kunden zur sofortigen Lieferung fehlt.",
                                         "/auftraege/12"}}));
  EXPECT_TRUE(order(12)["stripe_paid_at"].is_text());
  EXPECT_TRUE(order(12)["digital_delivered_at"].is_null());
  // Without a delivery no invoice is made either, even in the mode that would make one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
  EXPECT_TRUE(smtp_->messages().empty());
}

}  // namespace

namespace {

// The payment is the same as in the delivery test, but the request of the page triggers the check,
// and its note is worded differently from that of a pass.
TEST_F(RealDelivery, CheckButtonOfTheOrderPageDeliversLikeThePass) {
  // The order page's check of the link meets the same delivery as a pass.
  set("invoice_mode", "norvelka");
  const std::string link = order_with_link(14, 14, "digital");
  write_file(data_dir / "kunden" / "K-0001" / "Auftrag-A-0014" / "Lieferung" / "modell.stl", "solid x");
  StripeDouble::Payment payment;
  payment.consent = true;
  payment.payer_email = "kasse@example.org";
  peer.pay_link(link, payment);

  web::TestRequest r;
  r.method = "POST";
  r.path = "/auftraege/14/zahlungslink/pruefen";
  EXPECT_EQ(client->open(r).status, 302);

  // The link is copied from the actual note, so only category and message are really compared.
  EXPECT_EQ(notes().back(), (Note{"success",
                                  "Zahlung eingegangen – Dateien und Rechnung wurden an kasse@example.org "
                                  "gesendet.",
                                  notes().back().link}));
  EXPECT_EQ(order(14)["status"].as_text(), "fertig");
  ASSERT_EQ(smtp_->messages().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE order_id = 14 AND status = 'bezahlt'"), 1);
  // The next pass finds nothing left to do.
  pp::detail::_poll_once(*application);
  // Still the one message from the button: the pass did not deliver a second time.
  EXPECT_EQ(smtp_->messages().size(), 1u);
}

}  // namespace

namespace {

// Two checks of one payment overlap. Whichever records first, the other must find the work done
// and add no second payment, invoice, fee or mail.
TEST_F(RealDelivery, PassAndCheckButtonAtOnceRecordAndDeliverOnce) {
  set("invoice_mode", "norvelka");
  const std::string link = order_with_link(15, 15, "digital");
  write_file(data_dir / "kunden" / "K-0001" / "Auftrag-A-0015" / "Lieferung" / "modell.stl", "solid x");
  StripeDouble::Payment payment;
  payment.consent = true;
  peer.pay_link(link, payment);
  // The first to ask waits, so that both have asked before either records.
  peer.stall_next("GET", "/v1/checkout/sessions", 500);

  // The pass gets its own thread while the page request runs in this one. Nothing fixes which of
  // them asks first, so the checks below must hold for both orders.
  std::thread pass([&] { pp::detail::_poll_once(*application); });
  web::TestRequest r;
  r.method = "POST";
  r.path = "/auftraege/15/zahlungslink/pruefen";
  // The answer is not checked; what counts is the data both leave behind.
  client->open(r);
  // Joined before anything is counted, so that the pass has finished its writes and its mail. A
  // thread still joinable at its destruction would end the program.
  pass.join();

  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = 15"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE order_id = 15"), 1);
  // The fee is booked along with the payment, so a double recording would also show as a second
  // expense.
  EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 1);
  EXPECT_EQ(smtp_->messages().size(), 1u);
  EXPECT_EQ(order(15)["status"].as_text(), "fertig");
}

}  // namespace

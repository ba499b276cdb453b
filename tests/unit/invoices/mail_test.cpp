// The invoice mail and the sending routes: the payment request and the
// follow-up sentence of the body, the mail as the loopback SMTP peer receives
// it, every foreseen failure leaving the sending state alone, the marking by
// hand, the correction invoices' branch and the folder button.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/invoices/correction_mail.h"
#include "app/invoices/mail.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"
#include "app/mail/sending.h"
#include "peers/smtp_peer.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"
#include "web/testing.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;
namespace inv = app::invoices;
namespace ec = app::mail::client;

// Fixture for the invoice mail tests. One SMTP peer serves the whole suite, while context,
// customer and settings are prepared anew for each test. CorrectionMail inherits it all, so the
// peer is started again for that suite.
class Mail : public DbTest {
 protected:
  static std::unique_ptr<peers::SmtpPeer> peer_;
  static void SetUpTestSuite() {
    // Two listeners under fixed names: a test picks one through mail_set_up. "starttls" takes the
    // mail, "refuse" makes the sending fail.
    peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls", "refuse"});
  }
  // Resetting here ends the peer with its suite and not at program exit, where the order in which
  // statics are destroyed would matter.
  static void TearDownTestSuite() { peer_.reset(); }

  std::unique_ptr<web::AppContext> app_ctx;
  std::int64_t anna = 0;
  // The base set-up has to come first, because the application and the database used below belong
  // to it. The CA variable is set before a test can send, so that the client can check the peer's
  // certificate.
  void SetUp() override {
    DbTest::SetUp();
    ::setenv(ec::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    // The peer outlives the single test; without this, mails of an earlier test would be counted
    // in this one.
    peer_->clear();
    app_ctx = std::make_unique<web::AppContext>(*application);
    anna = add_customer("Anna");
    // Anna is the customer with an address. Customers added later in a test, such as Bernd, have
    // none and so stand for the missing recipient.
    db->execute("UPDATE customers SET email = 'anna@example.org' WHERE id = ?", {anna});
    db->commit();
  }
  void TearDown() override {
    // A test may have installed senders whose lambdas hold references to its local variables. They
    // must be gone before the next test, or a later call would reach into a dead stack frame.
    inv::set_correction_mail_senders({});
    // The context was built on the application, so it is released before the base class tears
    // down.
    app_ctx.reset();
    ::unsetenv(ec::TEST_CA_ENV);
    DbTest::TearDown();
  }
  // Replaces an existing value, so a loop over cases can set the same key again and again. The
  // commit ends the transaction before application code runs.
  void set(const std::string& key, const std::string& value) {
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db->commit();
  }
  // Writes the settings the peer gives for this listener. Tests that call it again for another
  // listener first delete the sender's address and password, so that a case without a listener
  // really has no mail set up.
  void mail_set_up(const std::string& listener = "starttls") {
    for (const auto& [key, value] : peer_->mail_settings(listener)) set(key, value);
  }
  // The stored file put in place, so that no print is needed.
  void place_file(std::int64_t id) {
    // The path comes from the application's own function, so the file lies just where the sending
    // looks for it. The invoice row must therefore exist before this is called.
    const fs::path path = inv::invoice_file_path(*db, invoice_row(id));
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "%PDF-stored";
  }
  // For queries that yield a single number, such as COUNT(*).
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    return db->scalar(sql, params).as_int();
  }
  web::Response post(const std::string& path, web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client->open(r);
  }
  // Reads the newest notification as "category: message" and then empties the table. A call thus
  // sees only what was reported since the call before, and an empty string means that nothing was.
  // Older messages that were never read are dropped too, so call it after each request whose
  // message matters.
  std::string last_flash() {
    const auto row = db->query_one("SELECT category, message FROM notifications ORDER BY id DESC LIMIT 1");
    db->execute("DELETE FROM notifications");
    db->commit();
    if (!row) return "";
    return (*row)["category"].as_text() + ": " + (*row)["message"].as_text();
  }
  // Takes the first part with content type text/html; a part without a content type counts as an
  // empty string and is passed over. If none matches, the third part is used, so the message must
  // then have at least three.
  static std::string html_of(const support::json::Value& message) {
    for (const auto& part : message["parsed"]["parts"])
      if (part.value("content_type", std::string()) == "text/html") return part["text"].get<std::string>();
    return message["parsed"]["parts"][2]["text"].get<std::string>();
  }
};
std::unique_ptr<peers::SmtpPeer> Mail::peer_;

TEST_F(Mail, PaymentRequestOfTheBody) {
  set("payment_info_methods", R"(["bank_transfer", "paypal"])");
  const auto order = add_order(anna, "DHL", 4.9);
  // One invoice and the payment request expected for it. A case without open_until expects no
  // request at all, and its remaining expectations are not looked at.
  struct Case {
    const char* name;
    std::string status, due;
    // Makes the invoice a correction of another one, which must suppress the request even though
    // it is open and has a due date.
    bool credit = false;
    std::optional<std::string> way;
    std::optional<std::string> methods;  // stored payment_info_methods
    std::optional<std::string> open_until, sentence, pay_where;
    // Whether payment_html is expected to hold something; false only where no payment method is
    // enabled.
    bool blocks = true;
  };
  // The first three cases each lack one condition for a request: still unpaid, a due date, not a
  // correction. In the others the way chosen for the invoice decides the wording: "bank_transfer"
  // names the transfer alone, while "stripe" lists both enabled methods and points to the payment
  // details in general.
  const Case cases[] = {
      {"paid", "bezahlt", "2026-02-14"},
      {"open without due date", "offen", ""},
      {"correction invoice", "offen", "2026-02-14", true},
      {"overdue, bank transfer", "ueberfaellig", "2026-02-14", false, "bank_transfer", std::nullopt, "14.02.2026",
       "per Überweisung", "Die Bankverbindung"},
      {"due date with a time", "offen", "2026-02-14 12:00:00", false, "bank_transfer", std::nullopt, "14.02.2026",
       "per Überweisung", "Die Bankverbindung"},
      {"payment link names every method", "offen", "2026-03-01", false, "stripe", std::nullopt, "01.03.2026",
       "per Überweisung oder per PayPal", "Die Zahlungsangaben"},
      {"no method enabled", "offen", "2026-03-01", false, "all", "[]", "01.03.2026", "", "Die Zahlungsangaben", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    set("payment_info_methods", c.methods.value_or(R"(["bank_transfer", "paypal"])"));
    // Made in every case but referred to only by the correction invoice. The counter rises here,
    // so the first round creates 2026-090 and then 2026-0011, and the numbers stay distinct over
    // all rounds.
    const auto original = add_invoice(anna, "2026-09" + std::to_string(n++), nullptr, "", "bezahlt", 5);
    const auto id = add_invoice(anna, "2026-00" + std::to_string(10 + n), order, c.due, c.status, 29.9,
                                c.credit ? sql::Value(original) : sql::Value(nullptr));
    if (c.way) db->execute("UPDATE invoices SET payment_way = ? WHERE id = ?", {*c.way, id});
    db->commit();
    const jinja::Value ctx(inv::detail::_open_invoice_mail_context(*db, invoice_row(id), order_row(order)));
    // Without a request the context holds open_until alone, as none. The length check catches
    // payment keys that were left in by mistake.
    if (!c.open_until) {
      EXPECT_TRUE(ctx.getattr("open_until").is_none()) << c.name;
      EXPECT_EQ(ctx.length(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(ctx.getattr("open_until").to_string(), *c.open_until) << c.name;
    EXPECT_EQ(ctx.getattr("payment_sentence").to_string(), *c.sentence) << c.name;
    EXPECT_EQ(ctx.getattr("pay_where").to_string(), *c.pay_where) << c.name;
    EXPECT_EQ(ctx.getattr("payment_html").to_string().empty(), !c.blocks) << c.name;
  }
}

TEST_F(Mail, FollowUpAndCreditNoteMeta) {
  // The follow-up sentence depends on the order's status, type and shipping; no value means that
  // the mail promises no further message.
  struct Case {
    std::string status, type;
    // An SQL value and not a string, so that NULL and an empty text can be tested apart. Both mean
    // collection.
    sql::Value shipping;
    std::optional<std::string> follow_up;
  };
  // Only orders still in progress or requested get a sentence: with shipping "versandt wird",
  // otherwise "abholbereit ist". Digital orders get none even in progress, and neither do orders
  // already shipped or finished.
  const Case cases[] = {
      {"in_arbeit", "individual", "DHL", "versandt wird"}, {"angefragt", "standard", nullptr, "abholbereit ist"},
      {"in_arbeit", "individual", "", "abholbereit ist"},  {"in_arbeit", "digital", nullptr, std::nullopt},
      {"versendet", "individual", "DHL", std::nullopt},    {"fertig", "individual", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto id = add_order(anna, c.shipping, nullptr, c.type);
    db->execute("UPDATE orders SET status = ? WHERE id = ?", {c.status, id});
    db->commit();
    EXPECT_EQ(inv::detail::_invoice_mail_follow_up(order_row(id)), c.follow_up) << c.status << " " << c.type;
  }
  // An invoice without an order passes no row and gets no sentence.
  EXPECT_EQ(inv::detail::_invoice_mail_follow_up(std::nullopt), std::nullopt);

  const auto credit = add_invoice(anna, "RK-2026-0001");
  // The dump is compact, without blanks after colon and comma. The text stored in metadata_json,
  // checked in the cancellation test, does have these blanks, so the two expected strings can't be
  // swapped.
  EXPECT_EQ(inv::_credit_note_meta(*db, credit).dump(),
            R"({"invoice_id":)" + std::to_string(credit) + R"(,"invoice_number":"RK-2026-0001"})");
  // An unknown id is no error: the id is kept and the number becomes null.
  EXPECT_EQ(inv::_credit_note_meta(*db, 999).dump(), R"({"invoice_id":999,"invoice_number":null})");
}

// Sends an invoice of an order, then one without an order, then the first again, and checks the
// mail texts as well as the traces left in the database.
TEST_F(Mail, SendsTheInvoiceAndRecordsIt) {
  mail_set_up();
  set("mail_address_form", "sie");
  set("payment_info_methods", R"(["bank_transfer"])");
  const auto order = add_order(anna, "DHL", 4.9);
  // Only an order in progress brings the follow-up sentence that is looked for in the body below.
  db->execute("UPDATE orders SET status = 'in_arbeit' WHERE id = ?", {order});
  db->commit();
  const auto id = add_invoice(anna, "2026-0007", order, "2026-02-14", "offen", 29.9);
  place_file(id);

  // The return value is the address the mail went to; the routes show it in their success message.
  EXPECT_EQ(inv::send_invoice_email(*db, id), "anna@example.org");
  auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string html = html_of(messages[0]);
  for (const char* part : {"Guten Tag Anna,", "erhalten Sie die Rechnung 2026-0007",
                           "Bitte zahlen Sie den Betrag bis zum 14.02.2026 per Überweisung &ndash; die Bankverbindung "
                           "finden Sie in der Rechnung.",
                           "Ich melde mich wieder, sobald Ihre Bestellung versandt wird.", "antworten Sie"})
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  EXPECT_FALSE(invoice_row(id)["invoice_sent_at"].is_null());
  // A sending through the mail leaves metadata_json NULL, which tells it from a marking by hand,
  // where {"manual": true} is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = 'invoice_sent' "
                  "AND metadata_json IS NULL",
                  {order}),
            1);

  // A free invoice: the PDF alone, no event; a second sending is recorded again.
  const auto free_invoice = add_invoice(anna, "2026-0008", nullptr, "", "bezahlt", 5);
  place_file(free_invoice);
  inv::send_invoice_email(*db, free_invoice);
  inv::send_invoice_email(*db, id);
  // Counted over all orders on purpose: the two events are the two sendings of the first invoice,
  // so the free one has added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE event_type = 'invoice_sent'"), 2);
  messages = peer_->messages();
  ASSERT_EQ(messages.size(), 3u);
  // Messages keep the order of sending, so index 1 is the free invoice. It is already paid, hence
  // the thanks for the payment instead of a request.
  EXPECT_NE(html_of(messages[1]).find("und die Zahlung!"), std::string::npos);
}

// Every case must throw InvoiceSendError with its own message and leave no sent date, no history
// row and no delivered mail.
TEST_F(Mail, FailuresLeaveTheSendingStateAlone) {
  const auto bernd = add_customer("Bernd");  // no address
  const auto standard = add_order(anna, nullptr, nullptr, "standard");
  struct Case {
    const char* name;
    std::int64_t customer;
    sql::Value order = nullptr;
    std::string listener;  // empty: mail not set up
    std::string message;   // beginning of the message
  };
  // The first case has two faults at once and so fixes the order of the checks: the missing
  // address is reported before the missing mail settings. The last two have working settings and
  // fail later, at the legal document and at the server.
  const std::vector<Case> cases = {
      {"no address, mail not set up either", bernd, nullptr, "", inv::NO_RECIPIENT_MESSAGE},
      {"mail not set up", anna, nullptr, "", inv::MAIL_NOT_SET_UP_MESSAGE},
      {"legal document missing", anna, standard, "starttls", "Rechnung konnte nicht gesendet werden: "},
      {"refused by the server", anna, nullptr, "refuse", "E-Mail konnte nicht gesendet werden: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Settings of the previous case would otherwise stay in the database and turn "not set up"
    // into a working configuration.
    for (const char* key : {"confirmation_sender_email", "confirmation_sender_app_password"})
      db->execute("DELETE FROM settings WHERE key = ?", {std::string(key)});
    db->commit();
    if (!c.listener.empty()) mail_set_up(c.listener);
    const auto id = add_invoice(c.customer, "2026-010" + std::to_string(n++), c.order, "", "bezahlt", 5);
    // With the file in place, a missing PDF can't be what makes the sending fail.
    place_file(id);
    try {
      inv::send_invoice_email(*db, id);
      // Reached only if nothing was thrown. An exception of another type isn't caught below and
      // fails the test as well.
      ADD_FAILURE() << c.name << ": sent";
    } catch (const inv::InvoiceSendError& error) {
      // rfind with position 0 looks at the very start only, so this tests for a prefix. The
      // server's answer or the document's name may follow without being fixed here.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.name << ": " << error.what();
    }
    EXPECT_TRUE(invoice_row(id)["invoice_sent_at"].is_null()) << c.name;
  }
  // Checked once after the loop, over the whole table, so a single row from any case fails the
  // test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history"), 0);
  EXPECT_TRUE(peer_->messages().empty());
}

TEST_F(Mail, SendingRoutes) {
  const auto bernd = add_customer("Bernd");
  const auto order = add_order(bernd);
  const auto id = add_invoice(bernd, "2026-0001", order, "", "bezahlt", 5);
  const std::string base = "/rechnungen/" + std::to_string(id);

  // Bernd has no address. The route turns the error into a notification and leads back to the
  // invoice's page; for an unknown id, where there is no such page, it leads to the list.
  auto r = post(base + "/senden");
  EXPECT_EQ(r.headers.get("Location").value_or(""), base);
  EXPECT_EQ(last_flash(), std::string("error: ") + inv::NO_RECIPIENT_MESSAGE);
  EXPECT_TRUE(invoice_row(id)["invoice_sent_at"].is_null());
  EXPECT_EQ(post("/rechnungen/999/senden").headers.get("Location").value_or(""), "/rechnungen/");
  EXPECT_EQ(last_flash(), "error: Rechnung wurde nicht gefunden.");

  // Correction invoices: by the order's type; without order no mail.
  std::vector<std::string> calls;
  // Replaces both correction mails by recorders. Each returns a different address, so the success
  // message shows which branch ran. Mail isn't set up in this test, yet the correction invoices
  // succeed, since nothing is really sent.
  inv::set_correction_mail_senders({[&](sql::Connection&, std::int64_t, const std::string& scenario) {
                                      calls.push_back("withdrawal " + scenario);
                                      return std::string("w@example.org");
                                    },
                                    [&](sql::Connection&, std::int64_t, std::int64_t) {
                                      calls.push_back("cancellation");
                                      return std::string("c@example.org");
                                    }});
  const auto standard = add_order(anna, nullptr, nullptr, "standard");
  // Goods marked as received make the route ask for the "finalize" scenario of the withdrawal
  // mail.
  db->execute("UPDATE orders SET ruecksendung_status = 'ware_erhalten' WHERE id = ?", {standard});
  db->commit();
  const auto returned = add_invoice(anna, "RK-2026-0001", standard, "", "bezahlt", -5, id);
  const auto cancelled =
      add_invoice(anna, "RK-2026-0002", add_order(anna, nullptr, nullptr, "digital"), "", "bezahlt", -5, id);
  // With no order there is no type to choose a mail by, so the route must report an error and call
  // neither sender.
  const auto orphan = add_invoice(anna, "RK-2026-0003", nullptr, "", "bezahlt", -5, id);
  post("/rechnungen/" + std::to_string(returned) + "/senden");
  EXPECT_EQ(last_flash(), "success: Rechnung wurde an w@example.org gesendet.");
  post("/rechnungen/" + std::to_string(cancelled) + "/senden");
  EXPECT_EQ(last_flash(), "success: Rechnung wurde an c@example.org gesendet.");
  post("/rechnungen/" + std::to_string(orphan) + "/senden");
  EXPECT_EQ(last_flash(), std::string("error: ") + inv::CREDIT_ORDER_MISSING_MESSAGE);
  // Exact comparison: two entries in this order also prove that the invoice without an order
  // reached no sender.
  EXPECT_EQ(calls, (std::vector<std::string>{"withdrawal finalize", "cancellation"}));

  // Marking by hand: once, with the event; back only to a local path.
  r = post(base + "/verschickt", {{"back", "//evil.example/x"}});
  EXPECT_EQ(r.headers.get("Location").value_or(""), base);
  EXPECT_EQ(last_flash(), "success: Rechnung „2026-0001“ als verschickt markiert.");
  const auto sent_at = invoice_row(id)["invoice_sent_at"];
  EXPECT_FALSE(sent_at.is_null());
  // Marking again is harmless: the redirect works as usual, but there is no message and, as the
  // count below shows, no second event.
  r = post(base + "/verschickt", {{"back", "/rechnungen/?status=offen"}});
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/rechnungen/?status=offen");
  EXPECT_EQ(last_flash(), "") << "second marking: no message";
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE event_type = 'invoice_sent' AND "
                  "metadata_json = '{\"manual\": true}'"),
            1);
  // Unlike sending, which redirects to the list with a message, marking answers an unknown id with
  // 404.
  EXPECT_EQ(post("/rechnungen/999/verschickt").status, 404);

  // The folder: a POST only; created first.
  EXPECT_EQ(client->get("/rechnungen/ordner-oeffnen").status, 405);
  // The folder is removed first, so its existence afterwards can only come from the route.
  fs::remove_all(data_dir / "rechnungen");
  r = post("/rechnungen/ordner-oeffnen");
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/rechnungen/");
  EXPECT_TRUE(fs::is_directory(data_dir / "rechnungen"));
  EXPECT_EQ(last_flash(), "") << "opened on this PC (through the tests' opener) without a message";
}

// A correction invoice of `order` for `original`, with its file in place.
struct Correction {
  std::int64_t order, original, id;
};

// Adds the order, payment and message helpers for the correction invoices. Peer, customer and
// settings come from Mail.
class CorrectionMail : public Mail {
 protected:
  std::string year = "2026";
  // Creates an order of the given type, its paid invoice and the correction of that invoice, whose
  // amount is passed as a negative figure. The order number is set by hand because subjects and
  // bodies show it: 2 appears as A-0002 and also gives the original invoice the number 2026-002.
  // Use different order numbers within one test.
  Correction correction(const std::string& type, int order_number, double invoice_amount, double amount,
                        const std::string& rk_number) {
    const auto order = add_order(anna, nullptr, nullptr, type);
    db->execute("UPDATE orders SET order_number = ? WHERE id = ?", {order_number, order});
    db->commit();
    const auto original =
        add_invoice(anna, "2026-00" + std::to_string(order_number), order, "", "bezahlt", invoice_amount);
    const auto id = add_invoice(anna, rk_number, order, "", "bezahlt", amount, original);
    place_file(id);
    return {order, original, id};
  }
  // The assignments are pasted into the statement as SQL text, so strings need their own quotes,
  // as in "ruecksendung_status = 'ware_erhalten'".
  void order_set(std::int64_t order, const std::string& assignments) {
    db->execute("UPDATE orders SET " + assignments + " WHERE id = ?", {order});
    db->commit();
  }
  void paid(std::int64_t order, double amount) {
    db->execute("INSERT INTO payments (order_id, customer_id, amount, paid_at) VALUES (?, ?, ?, '2026-03-01')",
                {order, anna, amount});
    db->commit();
  }
  // Headers are pairs of name and value. The first one with exactly this name counts, case
  // included; an empty string means that there is none.
  static std::string header(const support::json::Value& message, const std::string& name) {
    for (const auto& h : message["parsed"]["headers"])
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "";
  }
  // Gives "filename type" for each attachment. The disposition is tested for being a string first,
  // because body parts may carry none and reading it as text would then fail.
  static std::vector<std::string> attachments(const support::json::Value& message) {
    std::vector<std::string> out;
    for (const auto& part : message["parsed"]["parts"])
      if (part["disposition"].is_string() && part["disposition"].get<std::string>() == "attachment")
        out.push_back(part["filename"].get<std::string>() + " " + part["content_type"].get<std::string>());
    return out;
  }
  std::int64_t sent_events(std::int64_t order) {
    return count("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = 'credit_note_sent'",
                 {order});
  }
};

TEST_F(CorrectionMail, CancellationConfirmation) {
  mail_set_up();
  // The figures agree with each other: of 100.00 paid, stage 2 keeps 50 percent, so 50.00 stay as
  // the fee and 50.00 are corrected and refunded.
  const Correction c = correction("individual", 2, 100.0, -50.0, "RK-2026-0001");
  order_set(c.order,
            "storno_stufe = 2, storno_stufe_prozent = 50, storno_regel_entgelt = 50, einbehalt_betrag = 50, "
            "erstattung_betrag = 50");
  EXPECT_EQ(inv::send_cancellation_email(*db, c.order, c.id), "anna@example.org");
  auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header(messages[0], "Subject"), "Bestätigung der Stornierung – Auftrag A-0002");
  EXPECT_EQ(attachments(messages[0]), std::vector<std::string>{"Rechnung-RK-2026-0001-Storno.pdf application/pdf"});
  const std::string html = html_of(messages[0]);
  // Position 0 again makes this a prefix check: the body must start with exactly this text, while
  // closing and signature are left open.
  EXPECT_EQ(html.rfind("Hallo Anna,<br><br>dein Auftrag A-0002 wurde wie gewünscht storniert.<br><br>Die Fertigung "
                       "hatte zum Zeitpunkt deiner Stornierung bereits begonnen. Nach unseren AGB beträgt das "
                       "Stornoentgelt 50,00 €. Den verbleibenden Betrag von 50,00 € erstatte ich dir über das "
                       "ursprünglich verwendete Zahlungsmittel. Die Korrekturrechnung findest du im Anhang.<br><br>",
                       0),
            0u)
      << html;
  EXPECT_FALSE(invoice_row(c.id)["invoice_sent_at"].is_null());
  // The metadata is compared as text, so the blanks after colon and comma and the order of the
  // keys matter.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = 'credit_note_sent' "
                  "AND metadata_json = ?",
                  {c.order, "{\"invoice_id\": " + std::to_string(c.id) + ", \"invoice_number\": \"RK-2026-0001\"}"}),
            1);

  // Without correction invoice: no attachment, nothing written.
  EXPECT_EQ(inv::send_cancellation_email(*db, c.order, std::nullopt), "anna@example.org");
  messages = peer_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(attachments(messages[1]).empty());
  EXPECT_EQ(sent_events(c.order), 1);
}

// Builds the body directly from the order row without sending, so neither mail settings nor a
// stored file are needed.
TEST_F(CorrectionMail, CancellationBodyFromTheOrdersFigures) {
  set("cancel_legal_reference", "§ 7 AGB");
  struct Case {
    const char* name;
    std::string assignments;  // order columns
    bool invoice;
    std::string part;  // expected in the body
  };
  // In the first case the rule's fee is worked out without shipping: 100.00 - 4.90 = 95.10, half
  // of it 47.55. Only 40.00 is kept, so the text speaks of goodwill. The third case has no
  // percentage; the 30.00 kept is then told as the fee itself and no goodwill is mentioned.
  const std::vector<Case> cases = {
      {"fee by rule from the percentage (50 % of 95.10)",
       "storno_stufe = 2, storno_stufe_prozent = 50, einbehalt_betrag = 40, erstattung_betrag = 60, shipping_cost = "
       "4.9",
       true,
       "Nach § 7 AGB wäre das Stornoentgelt damit grundsätzlich 47,55 € – aus Kulanz berechne ich dir nur 40,00 €"},
      {"no stage is told as stage 1", "einbehalt_betrag = 0, erstattung_betrag = 100", true,
       "Die Fertigung hatte zum Zeitpunkt deiner Stornierung noch nicht begonnen. Es entsteht kein Stornoentgelt."},
      {"the fee kept stands for the rule's fee", "storno_stufe = 3, einbehalt_betrag = 30, erstattung_betrag = 70",
       true, "Nach § 7 AGB beträgt das Stornoentgelt daher 30,00 €. Den verbleibenden Betrag von 70,00 €"},
      {"without invoice the correction invoice comes separately", "einbehalt_betrag = 0, erstattung_betrag = 20", false,
       "Die Korrekturrechnung erhältst du separat."},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = add_order(anna, nullptr, nullptr, "individual");
    // The invoice gives the total the percentage is applied to. The counter rises only when one is
    // made, so the numbers run from 2026-0011 to 2026-0013.
    if (c.invoice) add_invoice(anna, "2026-00" + std::to_string(++n), order, "", "bezahlt", 100.0);
    order_set(order, c.assignments);
    const std::string html = inv::cancellation_mail_html(*db, order_row(order));
    EXPECT_NE(html.find(c.part), std::string::npos) << html;
  }
}

TEST_F(CorrectionMail, WithdrawalMails) {
  mail_set_up();
  // Form of address, voice and scenario choose the wording; payment and refund decide which amount
  // is named.
  struct Case {
    const char* name;
    std::string form, voice, scenario;
    std::optional<double> payment;  // none: nothing paid
    std::optional<double> refund;   // the order's erstattung_betrag
    std::string subject;
    std::string part;  // expected in the body
  };
  // The scenario also decides the subject: "finalize" reports a refund already made, "not_shipped"
  // confirms the withdrawal and announces the refund. In the last case the invoice is 59.90 but
  // only 50.00 was paid, so 50,00 € must appear.
  const std::vector<Case> cases = {
      {"completed", "du", "ich", "finalize", 59.9, std::nullopt, "Erstattung zu deinem Widerruf – Auftrag A-0003",
       "Hallo Anna,<br><br>\ndie Rückabwicklung deines Widerrufs zu Auftrag A-0003 ist abgeschlossen.<br><br>\nIch "
       "habe 59,90 € über das ursprünglich verwendete Zahlungsmittel erstattet. Je nach Zahlungsdienstleister oder "
       "Bank kann die Erstattung einige Werktage dauern."},
      {"completed, Sie", "sie", "ich", "finalize", 59.9, std::nullopt, "Erstattung zu Ihrem Widerruf – Auftrag A-0003",
       "Guten Tag Anna,"},
      {"before shipping, Sie and wir", "sie", "wir", "not_shipped", 59.9, std::nullopt,
       "Bestätigung des Widerrufs – Auftrag A-0003",
       "Da die Ware noch nicht versandt wurde, haben wir den Auftrag aufgehoben.\nDen Betrag von 59,90 € erstatten wir "
       "Ihnen über das Zahlungsmittel, das Sie für die Bestellung verwendet haben."},
      {"nothing paid", "du", "ich", "not_shipped", std::nullopt, std::nullopt,
       "Bestätigung des Widerrufs – Auftrag A-0003",
       "aufgehoben.\nDa noch nicht bezahlt wurde, ist die Rechnung damit aufgehoben – es entstehen dir keine "
       "Kosten.<br><br>\nDie Korrekturrechnung findest du im Anhang."},
      // After a partial payment only what was paid is promised back.
      {"partly paid", "du", "ich", "not_shipped", 50.0, 50.0, "Bestätigung des Widerrufs – Auftrag A-0003",
       "Den Betrag von 50,00 € erstatte ich dir"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("mail_address_form", c.form);
    set("mail_voice", c.voice);
    // Each case starts without orders, as all of them use order number 3. Correction invoices go
    // first because they refer to the invoices they correct; the orders go last because invoices
    // and payments refer to them.
    db->execute("DELETE FROM invoices WHERE credit_for_invoice_id IS NOT NULL");
    db->execute("DELETE FROM invoices");
    db->execute("DELETE FROM payments");
    db->execute("DELETE FROM orders");
    db->commit();
    peer_->clear();
    const std::string number = "RK-2026-000" + std::to_string(++n);
    const Correction rk = correction("standard", 3, 59.9, -59.9, number);
    if (c.payment) paid(rk.order, *c.payment);
    // std::to_string writes 50.0 as "50.000000", which is a valid number in SQL.
    if (c.refund) order_set(rk.order, "erstattung_betrag = " + std::to_string(*c.refund));
    EXPECT_EQ(inv::send_withdrawal_credit_note_email(*db, rk.id, c.scenario), "anna@example.org");
    const auto messages = peer_->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(header(messages[0], "Subject"), c.subject);
    // The file name ends in "Widerruf" here and in "Storno" for a cancellation; the number changes
    // from case to case, so a stale attachment would be noticed.
    EXPECT_EQ(attachments(messages[0]),
              std::vector<std::string>{"Rechnung-" + number + "-Widerruf.pdf application/pdf"});
    const std::string html = html_of(messages[0]);
    EXPECT_NE(html.find(c.part), std::string::npos) << html;
    EXPECT_FALSE(invoice_row(rk.id)["invoice_sent_at"].is_null());
    EXPECT_EQ(sent_events(rk.order), 1);
  }
}

// Runs the real correction mails through the route, with no recorders installed. The individual
// order leads to the cancellation mail, the standard order with its goods back to the withdrawal
// mail.
TEST_F(CorrectionMail, SendingRouteAndItsFailures) {
  // The route picks the mail by the order: "finalize" once the goods are back.
  const Correction cancelled = correction("individual", 2, 100.0, -50.0, "RK-2026-0001");
  order_set(cancelled.order, "storno_stufe = 2, einbehalt_betrag = 50, erstattung_betrag = 50");
  const Correction withdrawn = correction("standard", 3, 59.9, -59.9, "RK-2026-0002");
  order_set(withdrawn.order, "ruecksendung_status = 'ware_erhalten'");
  paid(withdrawn.order, 59.9);
  struct Case {
    const char* name;
    std::string listener;  // empty: mail not set up
    std::string flash;     // its beginning
  };
  // The successful case has to be last. All cases share the same two invoices, and once these are
  // sent, the date and the event would stay and break the checks for a failure.
  const std::vector<Case> cases = {
      {"no app password", "", std::string("error: ") + inv::MAIL_NOT_SET_UP_MESSAGE},
      {"refusing server", "refuse", "error: E-Mail konnte nicht gesendet werden: "},
      {"sent", "starttls", "success: Rechnung wurde an anna@example.org gesendet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"confirmation_sender_email", "confirmation_sender_app_password"})
      db->execute("DELETE FROM settings WHERE key = ?", {std::string(key)});
    db->commit();
    if (!c.listener.empty()) mail_set_up(c.listener);
    // Cleared in every round, so the messages read after the loop are those of the last case
    // alone.
    peer_->clear();
    for (const Correction& rk : {cancelled, withdrawn}) {
      const std::string base = "/rechnungen/" + std::to_string(rk.id);
      EXPECT_EQ(post(base + "/senden").headers.get("Location").value_or(""), base);
      EXPECT_EQ(last_flash().rfind(c.flash, 0), 0u);
      const bool sent = c.listener == "starttls";
      // Date and event go together: both are there after a success, neither after a failure.
      EXPECT_EQ(invoice_row(rk.id)["invoice_sent_at"].is_null(), !sent);
      EXPECT_EQ(sent_events(rk.order), sent ? 1 : 0);
    }
  }
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 2u);
  // The cancelled order is sent first in the inner loop, which fixes the order of the two
  // subjects.
  EXPECT_EQ(header(messages[0], "Subject"), "Bestätigung der Stornierung – Auftrag A-0002");
  EXPECT_EQ(header(messages[1], "Subject"), "Erstattung zu deinem Widerruf – Auftrag A-0003");
}

}  // namespace
}  // namespace invoices_test

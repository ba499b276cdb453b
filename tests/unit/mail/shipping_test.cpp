// Shipping with the tracking and pickup mails: both templates byte for byte
// in the four combinations of du/Sie and ich/wir, and the three routes with
// their refusals and messages through the test client, with the mails
// received by the loopback SMTP peer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/workflow/shipping.h"
#include "common/app_records.h"
#include "common/test_app.h"
#include "peers/smtp_peer.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/context.h"

namespace {

namespace ec = app::mail::client;
using support::json::Value;
using Flash = std::pair<std::string, std::string>;

// The HTML form that both mails must give the plain signature stored in SetUp: its line feed turns
// into <br> and its & into &amp;.
const std::string SIGNATURE = "Viele Grüße<br>Anna &amp; Co";

// Fixture for the route and template tests. The tests prepare rows through their own connection
// `db`, act through the test client, and then check the result from three sides: the rows in the
// database, the newest flash message and what the SMTP peer recorded.
class Shipping : public test_common::TestApp {
 protected:
  Shipping() : TestApp("norvelka-shipping", std::string(64, 'k')) {}
  // Shared by the tests of this suite, because it is created once in SetUpTestSuite. SetUp clears
  // its records, so that counts such as "one login" refer to the running test alone.
  static std::unique_ptr<peers::SmtpPeer> peer_;
  static void SetUpTestSuite() {
    peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls", "slow"});
  }
  static void TearDownTestSuite() { peer_.reset(); }

  // A connection of the test's own, apart from the one the application uses. The helpers therefore
  // commit after every write; without that the routes would not see the rows.
  std::unique_ptr<sql::Connection> db;
  // Row id of the default customer, filled in SetUp. add_order falls back to it when no customer
  // is given.
  std::int64_t anna = 0;

  void SetUp() override {
    // The base class goes first, since `config.DATABASE` and `application` are used further down.
    TestApp::SetUp();
    ::setenv(ec::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    peer_->clear();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    set(peer_->mail_settings());
    set({{"email_signature_plain", "Viele Grüße\nAnna & Co"},
         {"company_owner_name", "Anna Muster"},
         {"company_name", "Druck & Co"},
         {"company_street", "Hauptstr. 1"},
         {"company_zip_code", "12345"},
         {"company_city", "Berlin"}});
    // The angle brackets in the name make missing escaping visible: the HTML part must show Anna
    // &lt;Beispiel&gt;, the plain text part the name as stored.
    anna = add_customer("Anna <Beispiel>", "anna@example.org");
    // Hands out two session entries as JSON, so that a test can check the undo record and the
    // complete list of flashes as the session of its client holds them.
    application->add_url_rule("/_test/session", "test_session", [](web::Request&) {
      return web::jsonify(
          {{"status_undo", web::session().get("status_undo")}, {"flashes", web::session().get("_flashes")}});
    });
  }
  void TearDown() override {
    // Closed before the base class tears down, in the reverse order of SetUp.
    db.reset();
    ::unsetenv(ec::TEST_CA_ENV);
    TestApp::TearDown();
  }

  void set(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {k, v});
    db->commit();
  }
  // Removes the row altogether, which is how the tests produce a missing sender address or app
  // password; set() with an empty text would leave a row behind.
  void unset(const std::string& key) {
    db->execute("DELETE FROM settings WHERE key = ?", {key});
    db->commit();
  }
  // The address is an sql::Value so that a test can store either NULL or an empty text. Both occur
  // below, and both must be treated as "no address".
  std::int64_t add_customer(const std::string& name, const sql::Value& email) {
    db->execute("INSERT INTO customers (name, email) VALUES (?, ?)", {name, email});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // A customer of 0 stands for `anna`. The shipping method picks the kind of order: "versand" is
  // sent by carrier, while NULL or an empty text means pickup. The row is inserted directly,
  // without a history entry, so events() starts out empty and later shows just what the routes
  // recorded.
  std::int64_t add_order(int number, const std::string& status, const sql::Value& shipping_method,
                         std::int64_t customer = 0, const sql::Value& provider = "DHL", int own = 0) {
    db->execute(
        "INSERT INTO orders (order_number, customer_id, status, shipping_method, shipping_provider, own_order) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {number, customer ? customer : anna, status, shipping_method, provider, own});
    // Read on the connection that did the insert, because SQLite keeps the last row id per
    // connection.
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }

  // An empty action leaves a trailing slash, as in "/auftraege/5/"; a caller who wants the order
  // page itself has to cut it off.
  static std::string path(std::int64_t order, const std::string& action) {
    return "/auftraege/" + support::int_str(order) + "/" + action;
  }
  // Redirects are not followed, so the tests can check the status 302 and the location of the
  // route's own answer.
  web::Response post(const std::string& where, web::MultiDict form = {}) {
    return client->post(where, std::move(form));
  }
  Flash flashed() { return test_common::newest_flash(*db); }
  // Dereferences the query result without a check, so the id must exist. Each call queries again,
  // and thus shows the state after the latest request.
  sql::Row order_row(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
  // The order's events as "type old>new {metadata}", oldest first.
  std::vector<std::string> events(std::int64_t order) { return test_common::order_events(*db, order); }
  // Returns the first header of that name, or an empty text if there is none, so a comparison with
  // an expected value fails instead of throwing.
  static std::string header(const Value& message, const std::string& name) {
    for (const Value& h : message["parsed"]["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return "";
  }
};

std::unique_ptr<peers::SmtpPeer> Shipping::peer_;

// ---------------------------------------------------------------- templates

TEST_F(Shipping, TemplatesByteForByteInAllFourStyles) {
  // The order numbers 7 and 8 appear in the mails padded to four digits, as A-0007 and A-0008.
  const std::int64_t shipped = add_order(7, "versendet", "versand");
  const std::int64_t pickup = add_order(8, "versendet", nullptr);
  struct Case {
    const char* address;
    const char* voice;
    const char* tracking_subject;
    const char* tracking;
    const char* pickup_subject;
    const char* pickup;
  };
  // The line feeds at the start and between the sentences belong to the expected output, since the
  // comparison is made on the whole text.
  const std::string head_du = "\nHallo Anna &lt;Beispiel&gt;,<br><br>\ndein Auftrag ";
  const std::string head_sie = "\nGuten Tag Anna &lt;Beispiel&gt;,<br><br>\nIhr Auftrag ";
  // Shared by all four styles, because nothing in it addresses the customer or names the sender.
  // The number "0034 & 1" passed in below must come out as "0034 &amp; 1".
  const std::string tracking_tail =
      ".<br><br>\n\nDie Sendung wurde mit DHL versendet.<br>\nDie Sendungsnummer lautet: <strong>0034 &amp; "
      "1</strong><br><br>\n\n" +
      SIGNATURE;
  // Built from the company settings of SetUp: owner, company name and street take a line each, zip
  // code and city share one, and the & in "Druck & Co" is escaped.
  const std::string pickup_mid =
      " ist fertig und liegt zur Abholung bereit.<br><br>\n\nAbholadresse:<br>\nAnna Muster<br>Druck &amp; "
      "Co<br>Hauptstr. 1<br>12345 Berlin<br><br>\n\n";
  // The form of address changes subject, greeting and sentences of both mails. The voice changes
  // one word in the pickup mail, "mir" or "uns", so the tracking texts are equal for "ich" and
  // "wir".
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>> cases = {
      {"du", "ich", "Deine Sendung ist unterwegs – Auftrag A-0007",
       head_du + "A-0007 ist jetzt unterwegs zu dir" + tracking_tail, "Dein Auftrag ist abholbereit – Auftrag A-0008",
       head_du + "A-0008" + pickup_mid + "Gib mir gerne kurz Bescheid, wann du vorbeikommen möchtest.<br><br>\n" +
           SIGNATURE},
      {"du", "wir", "Deine Sendung ist unterwegs – Auftrag A-0007",
       head_du + "A-0007 ist jetzt unterwegs zu dir" + tracking_tail, "Dein Auftrag ist abholbereit – Auftrag A-0008",
       head_du + "A-0008" + pickup_mid + "Gib uns gerne kurz Bescheid, wann du vorbeikommen möchtest.<br><br>\n" +
           SIGNATURE},
      {"sie", "ich", "Ihre Sendung ist unterwegs – Auftrag A-0007",
       head_sie + "A-0007 ist jetzt unterwegs zu Ihnen" + tracking_tail, "Ihr Auftrag ist abholbereit – Auftrag A-0008",
       head_sie + "A-0008" + pickup_mid +
           "Geben Sie mir gerne kurz Bescheid, wann Sie vorbeikommen möchten.<br><br>\n" + SIGNATURE},
      {"sie", "wir", "Ihre Sendung ist unterwegs – Auftrag A-0007",
       head_sie + "A-0007 ist jetzt unterwegs zu Ihnen" + tracking_tail, "Ihr Auftrag ist abholbereit – Auftrag A-0008",
       head_sie + "A-0008" + pickup_mid +
           "Geben Sie uns gerne kurz Bescheid, wann Sie vorbeikommen möchten.<br><br>\n" + SIGNATURE},
  };
  for (const auto& [address, voice, tracking_subject, tracking, pickup_subject, pickup_html] : cases) {
    set({{"mail_address_form", address}, {"mail_voice", voice}});
    // get_db() is called inside this context. It is opened anew in each round, after the settings
    // for that round have been committed.
    web::AppContext context(*application);
    sql::Connection& c = app::db::get_db();
    const sql::Row customer = *c.query_one("SELECT * FROM customers WHERE id = ?", {anna});
    // The tracking number is an argument of its own and is not taken from the order row: the order
    // inserted above has none stored.
    const auto t = app::workflow::detail::_tracking_mail(
        c, *c.query_one("SELECT * FROM orders WHERE id = ?", {shipped}), customer, std::string("0034 & 1"));
    EXPECT_EQ(t.subject, tracking_subject) << address << voice;
    EXPECT_EQ(t.html, tracking) << address << voice;
    const auto p =
        app::workflow::detail::_pickup_mail(c, *c.query_one("SELECT * FROM orders WHERE id = ?", {pickup}), customer);
    EXPECT_EQ(p.subject, pickup_subject) << address << voice;
    EXPECT_EQ(p.html, pickup_html) << address << voice;
  }
}

TEST_F(Shipping, TemplateVariants) {
  // An empty carrier name, for which the sentence "Die Sendung wurde mit ... versendet." has to
  // disappear.
  const std::int64_t no_carrier = add_order(7, "versendet", "versand", 0, "");
  const std::int64_t pickup = add_order(8, "versendet", nullptr);
  set({{"company_owner_name", ""}, {"company_name", ""}, {"company_street", ""}, {"company_city", ""}});
  web::AppContext context(*application);
  sql::Connection& c = app::db::get_db();
  const sql::Row customer = *c.query_one("SELECT * FROM customers WHERE id = ?", {anna});
  const sql::Row order = *c.query_one("SELECT * FROM orders WHERE id = ?", {no_carrier});
  const std::string head =
      "\nHallo Anna &lt;Beispiel&gt;,<br><br>\ndein Auftrag A-0007 ist jetzt unterwegs zu dir.<br><br>\n";
  // Without a carrier the number sentence stays, and the line feeds around the dropped sentence
  // remain in the output.
  EXPECT_EQ(app::workflow::detail::_tracking_mail(c, order, customer, std::string("123")).html,
            head + "\n\nDie Sendungsnummer lautet: <strong>123</strong><br><br>\n\n" + SIGNATURE);
  // With no number at all, one sentence saying that there is no tracking takes the place of the
  // number sentence.
  EXPECT_EQ(app::workflow::detail::_tracking_mail(c, order, customer, std::nullopt).html,
            head + "\nFür diese Sendung gibt es keine Sendungsverfolgung.<br><br>\n\n" + SIGNATURE);
  // Only the zip code left: the address is that one line.
  const sql::Row pickup_order = *c.query_one("SELECT * FROM orders WHERE id = ?", {pickup});
  // The empty city must not leave a blank behind the zip code, hence the search for "12345"
  // directly followed by <br>.
  EXPECT_NE(
      app::workflow::detail::_pickup_mail(c, pickup_order, customer).html.find("Abholadresse:<br>\n12345<br><br>"),
      std::string::npos);
  // Not committed, yet visible to the next call, because _pickup_mail is given this same
  // connection. With the last address field empty, the heading "Abholadresse:" has to go as well.
  c.execute("UPDATE settings SET value = '' WHERE key = 'company_zip_code'");
  EXPECT_EQ(app::workflow::detail::_pickup_mail(c, pickup_order, customer).html,
            "\nHallo Anna &lt;Beispiel&gt;,<br><br>\ndein Auftrag A-0008 ist fertig und liegt zur Abholung "
            "bereit.<br><br>\n\nGib mir gerne kurz Bescheid, wann du vorbeikommen möchtest.<br><br>\n" +
                SIGNATURE);
}

// ---------------------------------------------------------------- ship

TEST_F(Shipping, ShipWithTrackingMail) {
  const std::int64_t order = add_order(7, "in_arbeit", "versand");
  // The number is sent with blanks around it. The outer ones are trimmed and the inner one is
  // kept, so "0034 5678" is what gets stored, logged and mailed.
  const auto r =
      post(path(order, "versenden"), {{"send_mail", "1"}, {"tracking_number", " 0034 5678 "}, {"back", "/kunden/"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_EQ(flashed(), Flash("success", "A-0007 ist als versendet markiert und die Versandmail wurde gesendet."));
  const sql::Row row = order_row(order);
  EXPECT_EQ(row["status"].as_text(), "versendet");
  EXPECT_EQ(row["tracking_number"].as_text(), "0034 5678");
  // The value depends on the clock, so the test checks just that a time was written.
  EXPECT_TRUE(row["tracking_sent_at"].is_text());
  // Shipping and mailing are two entries: first the status change, then the sent mail with its
  // number as metadata. The second has no "old>new" part, as it changes no status.
  EXPECT_EQ(events(order), (std::vector<std::string>{"shipped in_arbeit>versendet",
                                                     "tracking_sent {\"tracking_number\": \"0034 5678\"}"}));

  const auto auths = peer_->events("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(auths[0]["tls"].get<bool>());
  EXPECT_EQ(auths[0]["password"], peers::SmtpPeer::PASSWORD);
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  const Value& m = messages[0];
  EXPECT_EQ(m["mail_from"], peers::SmtpPeer::USER);
  EXPECT_EQ(m["rcpt_tos"], Value::array({"anna@example.org"}));
  EXPECT_EQ(header(m, "Subject"), "Deine Sendung ist unterwegs – Auftrag A-0007");
  // The complete list of names is compared in order, so a header that is added, lost or moved
  // makes the test fail.
  std::vector<std::string> names;
  for (const Value& h : m["parsed"]["headers"]) names.push_back(h[0].get<std::string>());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Content-Type", "MIME-Version", "From", "To", "Subject", "Date", "Message-ID"}));
  // The parts are listed with the enclosing multipart first, so the plain text is at index 1 and
  // the HTML at index 2.
  const Value& parts = m["parsed"]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["content_type"], "text/plain");
  EXPECT_EQ(parts[2]["content_type"], "text/html");
  const std::string html = parts[2]["text"].get<std::string>();
  for (const char* piece : {"Hallo Anna &lt;Beispiel&gt;,<br><br>", "Die Sendung wurde mit DHL versendet.<br>",
                            "Die Sendungsnummer lautet: <strong>0034 5678</strong>"})
    EXPECT_NE(html.find(piece), std::string::npos) << piece;
  // The text version starts at the greeting, without the leading line feed of the template, and
  // has its entities decoded.
  const std::string text = parts[1]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("Hallo Anna <Beispiel>,\n", 0), 0u) << text;
  // Keeps the access to the second to last character below within range. Together the two checks
  // after it demand exactly one line feed at the end.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
}

TEST_F(Shipping, ShipPickupOrderFormalAndWir) {
  set({{"mail_address_form", "sie"}, {"mail_voice", "wir"}});
  // The empty shipping method must count as pickup, just like NULL in the template tests.
  const std::int64_t order = add_order(8, "angefragt", "");
  const auto r = post(path(order, "versenden"), {{"send_mail", "1"}});
  // No "back" was posted, so the redirect leads to the order page: path() with an empty action,
  // less its trailing slash.
  EXPECT_EQ(r.location(), path(order, "").substr(0, path(order, "").size() - 1));
  EXPECT_EQ(flashed(),
            Flash("success", "A-0008 ist als abholbereit gemeldet und die Abholbereit-Mail wurde gesendet."));
  // A pickup order takes the same status "versendet" as a shipped one. What differs is the wording
  // of the flash, the kind of mail and the event that follows.
  EXPECT_EQ(events(order), (std::vector<std::string>{"shipped angefragt>versendet", "pickup_notified"}));
  EXPECT_TRUE(order_row(order)["pickup_notified_at"].is_text());
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header(messages[0], "Subject"), "Ihr Auftrag ist abholbereit – Auftrag A-0008");
  const std::string html = messages[0]["parsed"]["parts"][2]["text"].get<std::string>();
  EXPECT_NE(html.find("Abholadresse:<br>\nAnna Muster<br>Druck &amp; Co<br>Hauptstr. 1<br>12345 Berlin<br><br>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("Geben Sie uns gerne kurz Bescheid, wann Sie vorbeikommen möchten."), std::string::npos);
}

// Three reasons why a mail cannot go out. In each case the order must still be shipped and keep
// the number, and the flash must name both the success and the reason.
TEST_F(Shipping, ShipStillShipsWhenTheMailFails) {
  // The line break would start a header of its own if the address were copied into the message as
  // it is.
  const std::int64_t broken = add_customer("Bert", "bert@example.org\r\nBcc: x@evil.test");
  const std::int64_t no_mail = add_customer("Carla", nullptr);
  struct Case {
    const char* name;
    int number;
    std::int64_t customer;
    bool without_password;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no app password", 9, anna, true, "E-Mail-Versand ist nicht eingerichtet."},
      {"line break in address", 10, broken, false, "Adresse oder Betreff enthält einen Zeilenumbruch."},
      {"no customer address", 11, no_mail, false, "Für diesen Kunden ist keine E-Mail-Adresse hinterlegt."},
  };
  for (const Case& c : cases) {
    // Settings outlast a round of the loop, so the password removed for the first case has to be
    // put back for the later ones.
    if (c.without_password)
      unset("confirmation_sender_app_password");
    else
      set({{"confirmation_sender_app_password", peers::SmtpPeer::PASSWORD}});
    const std::int64_t order = add_order(c.number, "in_arbeit", "versand", c.customer);
    post(path(order, "versenden"), {{"send_mail", "1"}, {"tracking_number", "77"}});
    // Six characters and the terminating zero fit for numbers of up to four digits: 9 gives
    // "A-0009", 10 gives "A-0010".
    char label[8];
    std::snprintf(label, sizeof label, "A-%04d", c.number);
    EXPECT_EQ(flashed(), Flash("error", std::string(label) +
                                            " ist als versendet markiert, die Versandmail konnte aber nicht gesendet "
                                            "werden: " +
                                            c.reason))
        << c.name;
    EXPECT_EQ(order_row(order)["status"].as_text(), "versendet") << c.name;
    EXPECT_EQ(order_row(order)["tracking_number"].as_text(), "77") << c.name;
    // The number is stored, but there must be no "tracking_sent" entry, because no mail went out.
    EXPECT_EQ(events(order), std::vector<std::string>{"shipped in_arbeit>versendet"}) << c.name;
  }
  // All three refusals happen before a connection is opened, otherwise the peer would have
  // recorded something.
  EXPECT_TRUE(peer_->events().empty());
}

TEST_F(Shipping, ShipWithoutMailOffersUndoAndKeepsStoredNumber) {
  const std::int64_t order = add_order(12, "in_arbeit", "versand");
  // A number stored before shipping, against which the blank form field below is tested.
  db->execute("UPDATE orders SET tracking_number = 'ALT-1' WHERE id = ?", {order});
  db->commit();
  // A field of blanks counts as not filled in and leaves ALT-1 alone. The mail route for tracking
  // behaves differently: there an empty field clears the number. A send_mail of "0" means no mail.
  const auto r = post(path(order, "versenden"), {{"tracking_number", "  "}, {"send_mail", "0"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(order_row(order)["tracking_number"].as_text(), "ALT-1");
  const Value session = client->get("/_test/session").json();
  // Shipping without a mail gives a flash of the category "status_undo" in place of "success". The
  // whole list is compared, so there must be exactly one.
  EXPECT_EQ(session["flashes"],
            Value::array({Value::array({"status_undo", "A-0012: Status auf „Versendet“ gesetzt"})}));
  const Value& undo = session["status_undo"];
  // The order has a single history entry at this point, so the row found is the one that the undo
  // record must refer to.
  const auto event = db->query_one("SELECT id FROM order_status_history WHERE order_id = ?", {order});
  ASSERT_TRUE(event);
  EXPECT_EQ(undo["order_id"], order);
  EXPECT_EQ(undo["event_id"], (*event)["id"].as_int());
  EXPECT_EQ(undo["old_status"], "in_arbeit");
  EXPECT_EQ(undo["new_status"], "versendet");
  EXPECT_TRUE(undo["at"].is_number_float());
  EXPECT_TRUE(peer_->events().empty());

  const std::int64_t pickup = add_order(13, "angefragt", nullptr);
  // Posted with no form at all: a missing send_mail field also means no mail.
  post(path(pickup, "versenden"));
  // The last flash in the list is the newest. For a pickup order it says "Abholbereit" rather than
  // "Versendet".
  EXPECT_EQ(Value(client->get("/_test/session").json()["flashes"].back()),
            Value::array({"status_undo", "A-0013: Status auf „Abholbereit“ gesetzt"}));
}

TEST_F(Shipping, ShipRefusals) {
  // Counted up for every order of this test, so that no order number is used twice.
  int number = 20;
  for (const char* status : {"versendet", "fertig", "storniert", "widerruf_offen"}) {
    const std::int64_t order = add_order(number++, status, "versand");
    const auto r = post(path(order, "versenden"), {{"send_mail", "1"}, {"back", "/kunden/"}});
    EXPECT_EQ(r.location(), "/kunden/");
    EXPECT_EQ(flashed(), Flash("error", "Der Auftrag ist bereits versendet oder abgeschlossen.")) << status;
    EXPECT_EQ(order_row(order)["status"].as_text(), status);
    // A refused request must leave no trace in the history either.
    EXPECT_TRUE(events(order).empty());
  }
  // Without an order there is no order page to return to, so the redirect goes to the list.
  auto r = post("/auftraege/99999/versenden", {{"send_mail", "1"}});
  EXPECT_EQ(r.location(), "/auftraege/");
  EXPECT_EQ(flashed(), Flash("error", "Auftrag wurde nicht gefunden."));

  db->execute("INSERT INTO customers (name, internal) VALUES ('Eigener Auftrag', 1)");
  const std::int64_t internal = db->last_insert_rowid();
  db->commit();
  // An own order of an internal customer. Its status "in_arbeit" would allow shipping, so the
  // refusal comes from the own_order mark or the customer, not from the status.
  const std::int64_t own = add_order(number++, "in_arbeit", nullptr, internal, nullptr, 1);
  post(path(own, "versenden"), {{"send_mail", "1"}});
  EXPECT_EQ(flashed(),
            Flash("error", "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand."));
  EXPECT_EQ(order_row(own)["status"].as_text(), "in_arbeit");

  // Return targets that a browser would read as another site.
  for (const char* back : {"//evil.example/", "/\\evil.example", "https://evil.example/", "/\t/evil.example"}) {
    const std::int64_t order = add_order(number++, "in_arbeit", "versand");
    r = post(path(order, "versenden"), {{"back", back}});
    // "//" starts an address with another host; browsers read a backslash as a slash and drop a
    // tab, so the second and fourth target end up as "//" too. Such a target is ignored in favour
    // of the order page.
    EXPECT_EQ(r.location(), "/auftraege/" + support::int_str(order)) << back;
  }
  EXPECT_TRUE(peer_->events().empty());
}

TEST_F(Shipping, OtherWritersDoNotWaitForTheMailServer) {
  set({{"mail_smtp_port", std::to_string(peer_->port("slow"))}});
  const std::int64_t order = add_order(30, "in_arbeit", "versand");
  // Runs the request on a second thread while the test goes on. The future returned by std::async
  // waits in its destructor, so the captured fixture and order outlive the request even if an
  // ASSERT ends the test early.
  auto request = std::async(std::launch::async, [&] {
    return post(path(order, "versenden"), {{"send_mail", "1"}, {"tracking_number", "1"}});
  });
  // Wait until the mail exchange has begun (the peer saw the login), then write.
  for (int i = 0; i < 200 && peer_->events("auth").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 200 rounds of 10 ms, about 2 seconds. Stopping here keeps the
  // write below from passing merely because no mail was under way.
  ASSERT_FALSE(peer_->events("auth").empty());
  sql::Connection other(config.DATABASE);
  // A locked database then fails at once instead of after a wait, so a write transaction held open
  // during the mail exchange would show up as an exception.
  other.execute("PRAGMA busy_timeout = 0");
  EXPECT_NO_THROW({
    other.execute("UPDATE settings SET value = 'x' WHERE key = 'company_city'");
    other.commit();
  });
  EXPECT_EQ(order_row(order)["status"].as_text(), "versendet") << "status committed before the mail";
  // Has to come before the last two checks, because the success flash and the "tracking_sent"
  // entry follow the mail. It also passes on an exception from the other thread.
  request.get();
  EXPECT_EQ(flashed(), Flash("success", "A-0030 ist als versendet markiert und die Versandmail wurde gesendet."));
  EXPECT_EQ(events(order).size(), 2u);
}

// ---------------------------------------------------------------- tracking and pickup mails

TEST_F(Shipping, TrackingMailRoute) {
  const std::int64_t open = add_order(40, "in_arbeit", "versand");
  // Here the address is an empty text, not NULL as in the shipping test.
  const std::int64_t no_mail_customer = add_customer("Carla", "");
  const std::int64_t carla = add_order(41, "versendet", "versand", no_mail_customer);
  // The later status "fertig" also allows the tracking mail.
  const std::int64_t shipped = add_order(42, "fertig", "versand");
  db->execute("UPDATE orders SET tracking_number = 'ALT' WHERE id = ?", {shipped});
  db->commit();

  // A null `location` means that the redirect is expected to go to an order page.
  struct Refusal {
    std::string where;
    const char* location;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {"/auftraege/99999/sendungsverfolgung", "/auftraege/", "Auftrag wurde nicht gefunden."},
      {path(open, "sendungsverfolgung"), nullptr,
       "Der Auftrag ist noch nicht versendet - bitte zuerst den Status aktualisieren."},
      {path(carla, "sendungsverfolgung"), nullptr, "Für diesen Kunden ist keine E-Mail-Adresse hinterlegt."},
  };
  for (const Refusal& c : refusals) {
    const auto r = post(c.where, {{"tracking_number", "1"}, {"back", "/kunden/"}});
    if (c.location)
      EXPECT_EQ(r.location(), c.location);
    else
      EXPECT_EQ(r.location().value_or("").rfind("/auftraege/", 0), 0u) << "order page, not back";
    EXPECT_EQ(flashed(), Flash("error", c.message));
  }
  // The refused request carried the number "1", which must not have been stored.
  EXPECT_TRUE(order_row(carla)["tracking_number"].is_null());

  unset("confirmation_sender_email");
  post(path(shipped, "sendungsverfolgung"), {{"tracking_number", "1"}});
  EXPECT_EQ(flashed(), Flash("error", "Bitte zuerst unter Einstellungen → Firma & E-Mail den Versand einrichten."));
  // A missing sender is noticed before the number is saved. That differs from a failed delivery,
  // tested at the end, where the new number stays.
  EXPECT_EQ(order_row(shipped)["tracking_number"].as_text(), "ALT");
  set({{"confirmation_sender_email", peers::SmtpPeer::USER}});

  // An empty field clears the stored number, and the mail says there is no tracking.
  auto r = post(path(shipped, "sendungsverfolgung"), {{"tracking_number", " "}, {"back", "/kunden/"}});
  EXPECT_EQ(r.location(), "/kunden/");
  EXPECT_EQ(flashed(), Flash("success", "Versandmail wurde an den Kunden gesendet."));
  EXPECT_TRUE(order_row(shipped)["tracking_number"].is_null());
  post(path(shipped, "sendungsverfolgung"), {{"tracking_number", "NEU-2"}});
  EXPECT_EQ(order_row(shipped)["tracking_number"].as_text(), "NEU-2");
  // The mail without a number is logged too, with null as its metadata.
  EXPECT_EQ(events(shipped), (std::vector<std::string>{"tracking_sent {\"tracking_number\": null}",
                                                       "tracking_sent {\"tracking_number\": \"NEU-2\"}"}));
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0]["parsed"]["parts"][2]["text"].get<std::string>().find(
                "Für diese Sendung gibt es keine Sendungsverfolgung."),
            std::string::npos);

  // A failed mail keeps the number.
  set({{"mail_smtp_host", "localhost"}, {"mail_smtp_port", "1"}});
  // The settings now point to port 1 on localhost, where the test counts on nobody listening, so
  // this send fails while connecting.
  post(path(shipped, "sendungsverfolgung"), {{"tracking_number", "NEU-3"}});
  const Flash failed = flashed();
  EXPECT_EQ(failed.first, "error");
  // Just the start of the message is compared, since the rest is the connection error.
  EXPECT_EQ(failed.second.rfind("Sendungsnummer wurde gespeichert, E-Mail konnte aber nicht gesendet werden: ", 0), 0u)
      << failed.second;
  EXPECT_EQ(order_row(shipped)["tracking_number"].as_text(), "NEU-3");
  // Still the two entries from before: a failed mail is not logged as sent.
  EXPECT_EQ(events(shipped).size(), 2u);
}

TEST_F(Shipping, PickupMailRoute) {
  // Two different reasons for the same refusal: this order is far enough along but goes by
  // carrier, the next one is for pickup but not ready yet.
  const std::int64_t sent_away = add_order(50, "fertig", "versand");
  const std::int64_t not_ready = add_order(51, "in_arbeit", nullptr);
  const std::int64_t ready = add_order(52, "versendet", nullptr);
  const std::int64_t carla = add_order(53, "fertig", nullptr, add_customer("Carla", nullptr));
  for (const std::int64_t order : {sent_away, not_ready}) {
    const auto r = post(path(order, "abholbereit"), {{"back", "/kunden/"}});
    // These refusals do follow "back", unlike those of the tracking route, which lead to the order
    // page.
    EXPECT_EQ(r.location(), "/kunden/");
    EXPECT_EQ(flashed(),
              Flash("error", "Die Abholbereit-Mail ist erst möglich, wenn der Auftrag als abholbereit gemeldet ist."));
  }
  post(path(carla, "abholbereit"));
  EXPECT_EQ(flashed(), Flash("error",
                             "E-Mail konnte nicht gesendet werden: Für diesen Kunden ist keine E-Mail-Adresse "
                             "hinterlegt."));
  EXPECT_EQ(post("/auftraege/99999/abholbereit").location(), "/auftraege/");

  post(path(ready, "abholbereit"));
  EXPECT_EQ(flashed(), Flash("success", "Abholbereit-Mail wurde an den Kunden gesendet."));
  // The route sends the mail again without touching the status, so there is no "shipped" entry.
  EXPECT_EQ(events(ready), std::vector<std::string>{"pickup_notified"});
  EXPECT_TRUE(order_row(ready)["pickup_notified_at"].is_text());
  // One message for the whole test, which shows that the refused requests before it sent nothing.
  EXPECT_EQ(peer_->messages().size(), 1u);
}

}  // namespace

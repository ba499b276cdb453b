// Abort, withdrawal and return: the customer mails byte for byte in both
// address forms, the return address block, and the flows through their
// pages against a loopback mail server: every path of the abort's decision,
// registration before and after shipping, completion with its deductions,
// refunds never above what was paid, repeated posts, and a failure late in
// a flow leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/core/templating.h"
#include "app/mail/sending.h"
#include "app/mail/style.h"
#include "app/workflow/abort.h"
#include "app/workflow/withdrawal.h"
#include "common/pdf_text.h"
#include "fixture.h"
#include "app/stripe_client.h"
#include "peers/smtp_peer.h"
#include "peers/stripe_double.h"
#include "support/local_time.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;
namespace wf = app::workflow;

// Runs abort and withdrawal through their pages with a real mail exchange on the loopback. Helpers
// create orders, invoices and payments directly in the database; the flows are then judged by the
// rows, events, files and messages they leave. The mail server is shared by the suite, while
// settings and application context are set up for each test.
class Flows : public workflow_test::WorkflowApp {
 protected:
  Flows() : WorkflowApp("norvelka-withdrawal") {}
  // One server for all tests of the suite, started before the first and stopped after the last.
  // Messages would therefore carry over from test to test without the clear() in SetUp.
  static std::unique_ptr<peers::SmtpPeer> peer_;
  static void SetUpTestSuite() { peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"}); }
  static void TearDownTestSuite() { peer_.reset(); }
  // Lets test code use application services outside a request. It refers to the application of the
  // base fixture and so has to be released before that is torn down.
  std::unique_ptr<web::AppContext> app_ctx;
  // Local time, matching the year used in correction invoice numbers and in the folder of stored
  // invoices.
  std::string year = support::format_local_now("%Y");

  void SetUp() override {
    WorkflowApp::SetUp();
    ::setenv(app::mail::client::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    // Several tests count messages from zero, and the server still holds those of the test before.
    peer_->clear();
    app_ctx = std::make_unique<web::AppContext>(*application);
    set("setup_completed", "1");
    // Gives the customer a full name in place of the one the base fixture stored.
    db->execute("UPDATE customers SET name = 'Anna Beispiel' WHERE id = ?", {anna});
    db->commit();
    // Host, port and login of the running server go into the ordinary settings, so the flows find
    // their mail setup the usual way. A test can switch mail off later by emptying the password.
    for (const auto& [key, value] : peer_->mail_settings()) set(key, value);
    set("return_address", "Druckwerk Retouren\nLagerstraße 1\n50667 Köln\n");
  }
  void TearDown() override {
    // First of all, while the application the context was built from still exists.
    app_ctx.reset();
    ::unsetenv(app::mail::client::TEST_CA_ENV);
    WorkflowApp::TearDown();
  }
  // Creates a customer order, never an own one. The cost of shipping is written by a second
  // statement because add_order takes no such argument. Passing nullptr as shipping stores NULL,
  // which the tests use for orders without a shipping method.
  std::int64_t order(int number, const std::string& status, const std::string& type,
                     const sql::Value& shipping = "Paket", double shipping_cost = 0) {
    const auto id = add_order(number, status, 0, shipping, type);
    db->execute("UPDATE orders SET shipping_cost = ? WHERE id = ?", {shipping_cost, id});
    db->commit();
    return id;
  }
  // The status is taken as given and not derived from payments, so a test can combine an open
  // invoice with partial payments or a paid one with none.
  std::int64_t invoice(std::int64_t order_id, double amount, const std::string& status, const std::string& number) {
    db->execute(
        "INSERT INTO invoices (invoice_number, customer_id, order_id, issue_date, due_date, status, amount) "
        "VALUES (?, ?, ?, '2026-12-01', '', ?, ?)",
        {number, anna, order_id, status, amount});
    const auto id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // The id follows the order of the calls, and a refund is spread over the newest payment first,
  // so the order in which a test records payments matters.
  std::int64_t paid(std::int64_t order_id, double amount) {
    db->execute("INSERT INTO payments (order_id, customer_id, amount, paid_at) VALUES (?, ?, ?, '2026-12-01')",
                {order_id, anna, amount});
    const auto id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  sql::Value column(const std::string& sql, const sql::Params& params = {}) { return db->scalar(sql, params); }
  // Names are compared exactly, including case, and the first match wins. An absent header gives
  // an empty text, so the expectation fails with a readable difference.
  static std::string header(const support::json::Value& message, const std::string& name) {
    for (const auto& h : message["parsed"]["headers"])
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "";
  }
  // The first HTML part, or an empty text when the message has none, which makes a later search
  // fail without throwing.
  static std::string html_of(const support::json::Value& message) {
    for (const auto& part : message["parsed"]["parts"])
      if (part["content_type"].get<std::string>() == "text/html") return part["text"].get<std::string>();
    return "";
  }
  static std::string text_of(const support::json::Value& message) {
    for (const auto& part : message["parsed"]["parts"])
      if (part["content_type"].get<std::string>() == "text/plain") return part["text"].get<std::string>();
    return "";
  }
  // Body parts may carry no disposition, so its type is tested before it is read as text. The file
  // names come in the order of the parts.
  static std::vector<std::string> attachments(const support::json::Value& message) {
    std::vector<std::string> out;
    for (const auto& part : message["parsed"]["parts"])
      if (part["disposition"].is_string() && part["disposition"].get<std::string>() == "attachment")
        out.push_back(part["filename"].get<std::string>());
    return out;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};
std::unique_ptr<peers::SmtpPeer> Flows::peer_;

// Renders each mail template with fixed values and compares the whole text, line breaks included.
// Both address forms run through the same branches, so a change to a word, a blank line or a
// condition in one form shows up on its own.
TEST_F(Flows, MailTemplatesByteForByte) {
  struct Case {
    const char* name;
    // Sets the formal address and the plural sender together; the mixed forms are not covered
    // here.
    bool sie;
    // Selects the template by its beginning and the values by its exact text.
    std::string kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"received du_ich", false, "received",
       "\nHallo Anna &amp; Ben,<br><br>\nich bestätige den Eingang deines Widerrufs zu Auftrag A-0022.<br><br>\nBitte "
       "sende die Ware an folgende Adresse zurück:<br><br>\nDruckwerk Retouren<br>Lagerstraße 1<br><br>\nDie "
       "unmittelbaren Kosten der Rücksendung trägst du gemäß der Widerrufsbelehrung. Sobald die Ware bei mir "
       "eingegangen ist oder du mir den Versand der Rücksendung nachweist, erstatte ich dir den Betrag über das "
       "ursprünglich verwendete Zahlungsmittel.<br><br>\n<p>Gruß</p>"},
      {"no invoice du_ich", false, "no_invoice",
       "\nHallo Anna &amp; Ben,<br><br>\nich bestätige den Eingang deines Widerrufs zu Auftrag A-0022.<br><br>\nDa "
       "noch keine Rechnung gestellt wurde, entstehen dir keine Kosten. Den bereits bezahlten Betrag von 1.234,50 € "
       "erstatte ich dir über das ursprünglich verwendete Zahlungsmittel.<br><br>\n<p>Gruß</p>"},
      {"no invoice, external, nothing paid du_ich", false, "no_invoice_external",
       "\nHallo Anna &amp; Ben,<br><br>\nich bestätige den Eingang deines Widerrufs zu Auftrag "
       "A-0022.<br><br>\n<br><br>\n<p>Gruß</p>"},
      {"finalized du_ich", false, "finalized",
       "\nHallo Anna &amp; Ben,<br><br>\nDeine Rücksendung zu Auftrag A-0022 ist bei mir eingegangen.<br><br>\nIch "
       "erstatte dir 55,00 € über das ursprünglich verwendete Zahlungsmittel. Davon abgezogen habe ich einen "
       "Wertverlust von 5,00 € (Kratzer).<br><br>\nDie Korrekturrechnung erhältst du separat.<br><br>\n<p>Gruß</p>"},
      {"finalized without refund du_ich", false, "finalized_nothing",
       "\nHallo Anna &amp; Ben,<br><br>\nDeine Rücksendung zu Auftrag A-0022 ist bei mir "
       "eingegangen.<br><br>\n\n<p>Gruß</p>"},
      {"abort du_ich", false, "abort",
       "\nHallo Anna &amp; Ben,<br><br>\ndein Auftrag A-0022 wurde wie gewünscht abgebrochen.<br><br>\nDa noch keine "
       "Zahlung erfolgt ist, entstehen dir keine Kosten.<br><br>\nDie Rechnung 2026-0007 ist damit aufgehoben – die "
       "Korrekturrechnung findest du im Anhang.<br><br>\n<p>Gruß</p>"},
      {"abort without invoice du_ich", false, "abort_no_invoice",
       "\nHallo Anna &amp; Ben,<br><br>\ndein Auftrag A-0022 wurde wie gewünscht abgebrochen.<br><br>\nDa noch keine "
       "Zahlung erfolgt ist, entstehen dir keine Kosten.<br><br>\n\n<p>Gruß</p>"},
      {"received sie_wir", true, "received",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nwir bestätigen den Eingang Ihres Widerrufs zu Auftrag "
       "A-0022.<br><br>\nBitte senden Sie die Ware an folgende Adresse zurück:<br><br>\nDruckwerk "
       "Retouren<br>Lagerstraße 1<br><br>\nDie unmittelbaren Kosten der Rücksendung tragen Sie gemäß "
       "der Widerrufsbelehrung. Sobald die Ware bei uns eingegangen ist oder Sie uns den Versand der Rücksendung "
       "nachweisen, erstatten wir Ihnen den Betrag über das ursprünglich verwendete "
       "Zahlungsmittel.<br><br>\n<p>Gruß</p>"},
      {"no invoice sie_wir", true, "no_invoice",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nwir bestätigen den Eingang Ihres Widerrufs zu Auftrag A-0022.<br><br>\nDa "
       "noch keine Rechnung gestellt wurde, entstehen Ihnen keine Kosten. Den bereits bezahlten Betrag von 1.234,50 € "
       "erstatten wir Ihnen über das ursprünglich verwendete Zahlungsmittel.<br><br>\n<p>Gruß</p>"},
      {"no invoice, external, nothing paid sie_wir", true, "no_invoice_external",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nwir bestätigen den Eingang Ihres Widerrufs zu Auftrag "
       "A-0022.<br><br>\n<br><br>\n<p>Gruß</p>"},
      {"finalized sie_wir", true, "finalized",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nIhre Rücksendung zu Auftrag A-0022 ist bei uns eingegangen.<br><br>\nWir "
       "erstatten Ihnen 55,00 € über das ursprünglich verwendete Zahlungsmittel. Davon abgezogen haben wir einen "
       "Wertverlust von 5,00 € (Kratzer).<br><br>\nDie Korrekturrechnung erhalten Sie separat.<br><br>\n<p>Gruß</p>"},
      {"finalized without refund sie_wir", true, "finalized_nothing",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nIhre Rücksendung zu Auftrag A-0022 ist bei uns "
       "eingegangen.<br><br>\n\n<p>Gruß</p>"},
      {"abort sie_wir", true, "abort",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nIhr Auftrag A-0022 wurde wie gewünscht abgebrochen.<br><br>\nDa noch "
       "keine Zahlung erfolgt ist, entstehen Ihnen keine Kosten.<br><br>\nDie Rechnung 2026-0007 ist damit aufgehoben "
       "– die Korrekturrechnung finden Sie im Anhang.<br><br>\n<p>Gruß</p>"},
      {"abort without invoice sie_wir", true, "abort_no_invoice",
       "\nGuten Tag Anna &amp; Ben,<br><br>\nIhr Auftrag A-0022 wurde wie gewünscht abgebrochen.<br><br>\nDa noch "
       "keine Zahlung erfolgt ist, entstehen Ihnen keine Kosten.<br><br>\n\n<p>Gruß</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jinja::Dict values;
    values.set("sie", c.sie);
    values.set("wir", c.sie);
    jinja::Dict w;
    // The templates take pronouns and verb forms from this table, chosen with the same two
    // switches as the values sie and wir. Switches and table have to agree, or one mail would mix
    // both forms.
    for (const auto& [key, word] : app::mail::style::words(c.sie, c.sie)) w.set(key, word);
    values.set("w", jinja::Value(std::move(w)));
    // Plain text with an ampersand: the expected mails contain &amp;amp; in its escaped form, so
    // the renderer must escape the name.
    values.set("customer_name", "Anna & Ben");
    values.set("order_label", "A-0022");
    // Marked as finished markup, so its tags reach the mail unescaped, unlike the customer name.
    values.set("signature", jinja::Value::safe("<p>Gruß</p>"));
    std::string mail_template;
    if (c.kind == "received") {
      mail_template = wf::WITHDRAWAL_RECEIVED_EMAIL_TEMPLATE;
      values.set("return_address_html", jinja::Value::safe("Druckwerk Retouren<br>Lagerstraße 1"));
    } else if (c.kind.rfind("no_invoice", 0) == 0) {
      // Shared by the kinds no_invoice and no_invoice_external, since the condition above compares
      // just the beginning.
      mail_template = wf::WITHDRAWAL_NO_INVOICE_EMAIL_TEMPLATE;
      const bool external = c.kind == "no_invoice_external";
      // 1234.5 must appear as 1.234,50 €. With 0.0 and an external invoice neither the sentence
      // about costs nor the one about the refund is written, and just the line breaks around them
      // remain.
      values.set("refund_amount", external ? 0.0 : 1234.5);
      values.set("external", external);
    } else if (c.kind.rfind("finalized", 0) == 0) {
      mail_template = wf::WITHDRAWAL_FINALIZED_EMAIL_TEMPLATE;
      const bool nothing = c.kind == "finalized_nothing";
      values.set("refund", nothing ? 0.0 : 55.0);
      // With nothing to refund, a deduction of 60 is passed on purpose: the mail must mention
      // neither it nor the separate correction invoice, although external is true in both kinds.
      values.set("deduction", nothing ? 60.0 : 5.0);
      values.set("reason", nothing ? "" : "Kratzer");
      values.set("external", true);
    } else {
      mail_template = wf::ABORT_BEFORE_PAYMENT_EMAIL_TEMPLATE;
      // None drops the sentence about the invoice and the attachment but keeps its line, which is
      // why the expected text has two line breaks before the signature.
      values.set("invoice_number", c.kind == "abort" ? jinja::Value("2026-0007") : jinja::Value::none());
    }
    EXPECT_EQ(app::render_mail(*application, mail_template, values), c.expected);
  }
}

// The block comes from the stored return address, or from the company data when that is missing or
// empty. The cases fix the line breaks, the escaping and the order of the company lines.
TEST_F(Flows, ReturnAddressBlock) {
  struct Case {
    const char* name;
    sql::Value stored;  // return_address; NULL: not stored
    std::vector<std::pair<std::string, std::string>> company;
    std::string expected;
  };
  // A final line break adds no <br>, and a carriage return with line feed counts as one break.
  // Three blanks count as a stored address and win over the company name, while an empty text does
  // not. From the company data come company, owner, street, then postcode and town; an owner equal
  // to the company is named once, and a missing postcode leaves no gap before the town.
  const std::vector<Case> cases = {
      {"four lines, final break",
       "Druckwerk\nLager 2\nLagerstraße 1\r\n50667 Köln\n",
       {},
       "Druckwerk<br>Lager 2<br>Lagerstraße 1<br>50667 Köln"},
      {"escaped, never markup",
       "<b>Tom & Jerry</b>\n\"x\" 'y'",
       {},
       "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;<br>&#34;x&#34; &#39;y&#39;"},
      {"empty line in the middle", "A\n\nB", {}, "A<br><br>B"},
      {"blanks only count as set", "   ", {{"company_name", "Shop"}}, "   "},
      {"company address",
       nullptr,
       {{"company_owner_name", ""},
        {"company_name", "Druckwerk"},
        {"company_street", "Weg 1"},
        {"company_zip_code", "50667"},
        {"company_city", "Köln"}},
       "Druckwerk<br>Weg 1<br>50667 Köln"},
      {"company, then its owner",
       "",
       {{"company_owner_name", "Anna"}, {"company_name", "Druckwerk"}, {"company_street", "Weg 1"}},
       "Druckwerk<br>Anna<br>Weg 1"},
      {"owner alone", nullptr, {{"company_owner_name", "Anna"}, {"company_city", "Köln"}}, "Anna<br>Köln"},
      {"owner named as the company", nullptr, {{"company_owner_name", "Anna"}, {"company_name", "Anna"}}, "Anna"},
      {"only the town", nullptr, {{"company_city", "Köln"}}, "Köln"},
      {"nothing", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp stored a return address and earlier cases stored company data. Both must go, or the
    // fallback would not be reached or would show lines of another case.
    db->execute("DELETE FROM settings WHERE key = 'return_address' OR key LIKE 'company_%'");
    db->commit();
    // NULL leaves the setting absent, which differs from storing an empty text; both have to lead
    // to the company data.
    if (!c.stored.is_null()) set("return_address", c.stored.as_text());
    for (const auto& [key, value] : c.company) set(key, value);
    EXPECT_EQ(wf::detail::_return_address_html(*db), c.expected);
  }
}

// Covers the exits of the abort that do not abort: a redirect to withdrawal or cancellation, or a
// refusal. None of them may change the status.
TEST_F(Flows, AbortDecidesByTheOrdersState) {
  set("invoice_mode", "extern");
  struct Case {
    const char* name;
    std::string status, type;
    bool payment, invoice;
    // Relative to the order, with its leading slash; empty stands for the order's own page.
    std::string location;  // beginning of the redirect
    std::string flash;     // "" when none
  };
  // Type and status decide together: shipped standard goods can still be withdrawn from, while a
  // shipped digital or finished individual order is refused. A payment on an individual order in
  // production leads to the cancellation page.
  const std::vector<Case> cases = {
      {"shipped standard goods go to the withdrawal", "versendet", "standard", false, false, "/widerrufen", ""},
      {"paid individual order goes to the cancellation", "in_arbeit", "individual", true, false, "/stornieren", ""},
      {"finished individual order", "fertig", "individual", false, false, "",
       "error: Ein bereits versendeter oder abgeschlossener Auftrag mit Individualanfertigung kann nicht mehr "
       "storniert werden."},
      {"shipped digital order", "versendet", "digital", false, false, "",
       "error: Ein bereits versendeter oder abgeschlossener Auftrag mit Individualanfertigung kann nicht mehr "
       "storniert werden."},
      {"in an end state", "storniert", "individual", false, false, "",
       "error: Auftrag befindet sich bereits in einem abgeschlossenen Zustand."},
  };
  int number = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = order(++number, c.status, c.type);
    if (c.payment) paid(id, 10);
    const auto r = post(path(id, "abbrechen"));
    // The leading slash is cut off because path() takes the action without it. Comparing the
    // beginning leaves room for a query after the path.
    EXPECT_EQ(location(r).rfind(path(id, c.location.empty() ? "" : c.location.substr(1)), 0), 0u) << location(r);
    if (!c.flash.empty()) {
      EXPECT_EQ(flashed().first + ": " + flashed().second, c.flash);
    }
    EXPECT_EQ(status_of(id), c.status);
  }
  // With invoices made in the program a payment without invoice has no basis.
  set("invoice_mode", "intern");
  // The same kind of order and payment as the second case above, which went on to the
  // cancellation. The invoice mode alone makes the difference here.
  const auto id = order(40, "in_arbeit", "individual");
  paid(id, 10);
  post(path(id, "abbrechen"), {{"back", "/auftraege/"}});
  EXPECT_EQ(flashed().second,
            "Für diesen Auftrag liegt bereits eine Zahlung vor, aber noch keine Rechnung - bitte zuerst eine Rechnung "
            "erstellen, bevor du stornierst.");
}

TEST_F(Flows, AbortBeforePayment) {
  set("invoice_mode", "extern");
  const auto id = order(21, "angefragt", "individual");
  // A stored link without a provider key: nothing is asked, the columns stay.
  db->execute("UPDATE orders SET stripe_payment_link_id = 'plink_1' WHERE id = ?", {id});
  db->commit();
  const auto r = post(path(id, "abbrechen"));
  EXPECT_EQ(location(r), path(id, ""));
  EXPECT_EQ(status_of(id), "abgebrochen");
  // The abort also stamps storniert_am, the column shared with the cancellation, although the
  // status is abgebrochen.
  EXPECT_FALSE(order_row(id)["storniert_am"].is_null());
  EXPECT_EQ(order_row(id)["stripe_payment_link_id"].as_text(), "plink_1");
  EXPECT_EQ(events(id), std::vector<std::string>{"order_aborted angefragt>abgebrochen"});
  EXPECT_EQ(flashed(), (workflow_test::Flash{"success", "Auftrag wurde abgebrochen."}));
  auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header(messages[0], "Subject"), "Bestätigung zum Auftrag A-0021");
  EXPECT_TRUE(attachments(messages[0]).empty());
  EXPECT_TRUE(has(html_of(messages[0]), "Da noch keine Zahlung erfolgt ist, entstehen dir keine Kosten."));

  // The repeated post meets an end state, so it adds neither an event nor a second mail.
  post(path(id, "abbrechen"));
  EXPECT_EQ(flashed().second, "Auftrag befindet sich bereits in einem abgeschlossenen Zustand.");
  EXPECT_EQ(events(id).size(), 1u);
  EXPECT_EQ(peer_->messages().size(), 1u);
}

// The provider is asked to switch the payment link off, and the link columns are emptied after a
// confirmed switch-off and a successful look for a payment. The order's status changes in all four
// cases, whatever the provider answers.
TEST_F(Flows, PaymentLinkIsSwitchedOffBeforeAndClearedOnlyWhenConfirmed) {
  set("invoice_mode", "extern");
  test_peers::StripeDouble peer;
  // This address applies beyond the fixture, so the test sets it back at its end.
  app::stripe_client::set_api_base(peer.base());
  set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
  struct Case {
    const char* name;
    std::string action, type;
    bool refuse;
    bool look_fails = false;  // the look for a last-moment payment after the switch-off
  };
  // A failed look keeps the link on the order for the poller; the flow goes on.
  const std::vector<Case> cases = {
      {"abort, confirmed", "abbrechen", "individual", false},
      {"abort, provider refuses", "abbrechen", "individual", true},
      {"withdrawal, confirmed", "widerrufen", "standard", false},
      {"withdrawal, look fails", "widerrufen", "standard", false, true},
  };
  int number = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = peer.add_link();
    // Answers the next switch-off with status 500. The link then stays active at the provider, and
    // the order has to keep its id and address.
    if (c.refuse) peer.refuse_next("POST", "/v1/payment_links/", "kaputt", 500);
    // Affects the step after the switch-off: the link is already inactive, but whether a payment
    // slipped in is unknown.
    if (c.look_fails) peer.drop_next("GET", "/v1/checkout/sessions");
    const auto id = order(++number, "angefragt", c.type);
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
                {link, id});
    db->commit();
    post(path(id, c.action));
    EXPECT_NE(status_of(id), "angefragt");
    // The link stays active exactly when the provider refused. A failed look does not matter here,
    // since the switch-off came before it.
    EXPECT_EQ(peer.link(link).value("active", true), c.refuse);
    // Both steps must have succeeded. For "withdrawal, look fails" the link is inactive and yet
    // remains on the order.
    const bool cleared = !c.refuse && !c.look_fails;
    EXPECT_EQ(order_row(id)["stripe_payment_link_id"].is_null(), cleared);
    EXPECT_EQ(order_row(id)["stripe_payment_link_url"].is_null(), cleared);
  }
  app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
}

// Aborts two orders with an unpaid invoice, first without mail and then with it. The correction
// invoice is numbered and stored either way; being marked as sent depends on the mail.
TEST_F(Flows, AbortSetsAnOpenInvoiceAside) {
  // Without mail the correction invoice's PDF is stored all the same.
  set("confirmation_sender_app_password", "");
  // This order uses up correction number 0001, which is why the second one below expects 0002.
  const auto quiet = order(24, "angefragt", "individual");
  invoice(quiet, 10, "offen", year + "-0006");
  post(path(quiet, "abbrechen"));
  EXPECT_TRUE(fs::exists(data_dir / "rechnungen" / year / ("Rechnung-RK-" + year + "-0001-Storno.pdf")));
  EXPECT_TRUE(peer_->messages().empty());
  EXPECT_TRUE(
      column("SELECT invoice_sent_at FROM invoices WHERE invoice_number = ?", {"RK-" + year + "-0001"}).is_null())
      << "no mail, not sent";
  set("confirmation_sender_app_password", peers::SmtpPeer::PASSWORD);

  // Its delivery was expected in five working days: the invoice says so,
  // its correction does not, the order being called off.
  const auto id = order(25, "in_arbeit", "individual");
  db->execute("UPDATE orders SET delivery_calculated_days = 5 WHERE id = ?", {id});
  db->commit();
  // An overdue invoice counts as open and is set aside like one in status offen.
  const auto original = invoice(id, 59.9, "ueberfaellig", year + "-0007");
  post(path(id, "abbrechen"));
  EXPECT_EQ(flashed().second,
            "Auftrag wurde abgebrochen. Die offene Rechnung ist mit einer Korrekturrechnung aufgehoben.");
  EXPECT_EQ(order_row(id)["storno_regel_text"].as_text(), "Auftrag vor der Zahlung abgebrochen");
  const sql::Row rk = *db->query_one("SELECT * FROM invoices WHERE credit_for_invoice_id = ?", {original});
  EXPECT_EQ(rk["invoice_number"].as_text(), "RK-" + year + "-0002");
  // The correction invoice carries the original amount with its sign turned, and nothing is
  // retained because nothing had been paid.
  EXPECT_EQ(rk["amount"].as_double(), -59.9);
  EXPECT_EQ(rk["retained_amount"].as_double(), 0.0);
  const sql::Row settled = *db->query_one("SELECT * FROM invoices WHERE id = ?", {original});
  // The status becomes bezahlt so that the invoice no longer counts as open, although no money
  // came in. The note is what tells it apart from a paid one.
  EXPECT_EQ(settled["status"].as_text(), "bezahlt");
  EXPECT_EQ(settled["note"].as_text(), "Nicht bezahlt – aufgehoben durch Korrekturrechnung RK-" + year + "-0002");
  EXPECT_TRUE(fs::exists(data_dir / "rechnungen" / year / ("Rechnung-RK-" + year + "-0002-Storno.pdf")));
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(attachments(messages[0]), std::vector<std::string>{"Rechnung-RK-" + year + "-0002-Storno.pdf"});
  EXPECT_TRUE(has(html_of(messages[0]),
                  "Die Rechnung " + year + "-0007 ist damit aufgehoben – die Korrekturrechnung findest du im Anhang."));
  // The mail carried the correction invoice: it is sent.
  EXPECT_FALSE(column("SELECT invoice_sent_at FROM invoices WHERE id = ?", {rk["id"]}).is_null());
  // Sending must be logged once. Other events of the abort are in the list too, so the entries are
  // counted by their beginning.
  const auto logged = events(id);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& e) { return e.rfind("credit_note_sent", 0) == 0; }),
            1);

  // Fetches the invoice through its route, as a browser would, and reads the text back from the
  // file. The name has to differ per call to keep both documents.
  const auto text_of_pdf = [&](const std::string& invoice_path, const std::string& name) {
    const fs::path file = data_dir / name;
    // The stream is a temporary and is destroyed at the end of this statement, which flushes and
    // closes the file before pdf_text opens it. A named stream would need closing first.
    std::ofstream(file, std::ios::binary) << client->get(invoice_path).data();
    return test_common::pdf_text(file);
  };
  const std::string invoiced = text_of_pdf("/rechnungen/" + std::to_string(original) + "/pdf", "original.pdf");
  EXPECT_TRUE(has(invoiced, "voraussichtlich")) << invoiced;
  const std::string corrected = text_of_pdf("/rechnungen/" + rk["id"].repr() + "/pdf", "correction.pdf");
  EXPECT_TRUE(has(corrected, "Korrekturrechnung")) << corrected;
  EXPECT_FALSE(has(corrected, "voraussichtlich")) << corrected;
  EXPECT_FALSE(has(corrected, "Leistungsdatum")) << corrected;
}

// Follows one shipped order through both halves of a withdrawal: registration, which waits for the
// goods, and completion, which fixes the refund. A repeated post of either half is refused and
// adds no event.
TEST_F(Flows, WithdrawalOfShippedGoodsAndItsCompletion) {
  set("invoice_mode", "extern");
  const auto id = order(22, "versendet", "standard");
  const auto payment = paid(id, 60);
  EXPECT_EQ(client->get(path(id, "widerrufen")).status, 200);
  post(path(id, "widerrufen"));
  EXPECT_EQ(status_of(id), "widerruf_offen");
  EXPECT_EQ(order_row(id)["ruecksendung_status"].as_text(), "offen");
  // Registration writes two events. The status has already changed with the first, so the second
  // shows widerruf_offen on both sides.
  EXPECT_EQ(events(id), (std::vector<std::string>{"withdrawal_received versendet>widerruf_offen",
                                                  "return_pending widerruf_offen>widerruf_offen"}));
  EXPECT_EQ(flashed(), (workflow_test::Flash{"success",
                                             "Widerruf wurde erfasst – Rücksendung ausstehend. Bestätigung "
                                             "mit der Rücksendeadresse an anna@example.org wurde gesendet."}));
  auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header(messages[0], "Subject"), "Bestätigung des Widerrufs – Auftrag A-0022");
  // The address stored in SetUp ends with a line break, yet no third <br> may follow the town: the
  // two here belong to the template.
  EXPECT_TRUE(has(html_of(messages[0]), "Druckwerk Retouren<br>Lagerstraße 1<br>50667 Köln<br><br>"));
  // The text part keeps each sentence on its line, however a reader wraps it.
  EXPECT_TRUE(has(text_of(messages[0]),
                  "\nDie unmittelbaren Kosten der Rücksendung trägst du gemäß der Widerrufsbelehrung. Sobald die Ware "
                  "bei mir eingegangen ist oder du mir den Versand der Rücksendung nachweist, erstatte ich dir den "
                  "Betrag über das ursprünglich verwendete Zahlungsmittel.\n"))
      << text_of(messages[0]);
  post(path(id, "widerrufen"));
  EXPECT_EQ(flashed().second, "Auftrag befindet sich bereits in einem abgeschlossenen Zustand.");
  EXPECT_EQ(events(id).size(), 2u);

  // Completion: refused deductions change nothing.
  EXPECT_EQ(client->get(path(id, "widerruf/abschliessen")).status, 200);
  struct Refusal {
    std::string amount, reason, message;
  };
  // The upper limit is the 60 paid, so 60,01 is the first amount above it. The other cases are a
  // deduction without a reason, a thousands separator, a word and a negative number; each has its
  // own message.
  const std::vector<Refusal> refusals = {
      {"60,01", "Kratzer", "Der Wertverlustabzug darf höchstens 60,00 € betragen."},
      {"5,00", "", "Bitte einen Grund für den Wertverlustabzug angeben."},
      {"1.234,50", "x", "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."},
      {"zwölf", "x", "Bitte beim Wertverlustabzug eine Zahl angeben, z. B. 5,00."},
      {"-1", "x", "Wertverlustabzug darf nicht negativ sein."},
  };
  for (const Refusal& refusal : refusals) {
    const auto r = post(path(id, "widerruf/abschliessen"),
                        {{"wertverlust_abzug", refusal.amount}, {"wertverlust_grund", refusal.reason}});
    // A refusal leads back to the form, not to the order page, and the return stays open for
    // another try.
    EXPECT_EQ(location(r), path(id, "widerruf/abschliessen"));
    EXPECT_EQ(flashed(), (workflow_test::Flash{"error", refusal.message}));
    EXPECT_EQ(status_of(id), "widerruf_offen");
  }
  // The decimal comma is accepted: 60,00 paid less 5,00 gives the refund of 55,00 that the order,
  // the payment and the mail must agree on.
  post(path(id, "widerruf/abschliessen"),
       {{"wertverlust_abzug", "5,00"}, {"wertverlust_grund", "Kratzer"}, {"ruecksendung_art", "ware_erhalten"}});
  EXPECT_EQ(status_of(id), "widerrufen");
  const sql::Row done = order_row(id);
  EXPECT_EQ(done["erstattung_betrag"].as_double(), 55.0);
  // The kind of return decides which date is stamped. Goods received fill ware_erhalten_am and
  // leave the date for a proof of dispatch empty.
  EXPECT_EQ(done["ruecksendung_status"].as_text(), "ware_erhalten");
  EXPECT_FALSE(done["ware_erhalten_am"].is_null());
  EXPECT_TRUE(done["ruecksendung_nachweis_am"].is_null());
  EXPECT_EQ(done["wertverlust_grund"].as_text(), "Kratzer");
  // The payment is marked with the reduced amount, and the reason for the deduction becomes its
  // note.
  const sql::Row marked = *db->query_one("SELECT * FROM payments WHERE id = ?", {payment});
  EXPECT_EQ(marked["refunded_amount"].as_double(), 55.0);
  EXPECT_EQ(marked["refund_reason"].as_text(), "widerruf");
  EXPECT_EQ(marked["refund_note"].as_text(), "Kratzer");
  EXPECT_EQ(flashed().second,
            "Widerruf abgeschlossen. Bestätigung an anna@example.org wurde gesendet. "
            "Korrekturrechnung in deinem Rechnungsprogramm erstellen.");
  messages = peer_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(header(messages[1], "Subject"), "Rücksendung eingegangen – Auftrag A-0022");
  EXPECT_TRUE(has(html_of(messages[1]),
                  "Ich erstatte dir 55,00 € über das ursprünglich verwendete Zahlungsmittel. "
                  "Davon abgezogen habe ich einen Wertverlust von 5,00 € (Kratzer)."));
  // The order has left widerruf_offen, so there is no return to complete. The empty deduction
  // plays no part in the refusal.
  post(path(id, "widerruf/abschliessen"), {{"wertverlust_abzug", ""}});
  EXPECT_EQ(flashed().second, "Für diesen Auftrag ist keine Rücksendung offen.");
  // Two events from registration and two from completion; the refused posts in between added none.
  EXPECT_EQ(events(id).size(), 4u);
}

// Before shipping there are no goods to wait for, so a single post registers and completes the
// withdrawal. The first half runs with external invoices, the second with invoices made in the
// program.
TEST_F(Flows, WithdrawalBeforeShipping) {
  set("invoice_mode", "extern");
  const auto id = order(23, "in_arbeit", "standard");
  paid(id, 20);
  post(path(id, "widerrufen"));
  EXPECT_EQ(status_of(id), "widerrufen");
  // The status changes once, with the first event. Completion and refund are logged after it and
  // therefore show widerrufen on both sides.
  EXPECT_EQ(events(id), (std::vector<std::string>{"withdrawal_received in_arbeit>widerrufen",
                                                  "withdrawal_completed widerrufen>widerrufen",
                                                  "refund_issued widerrufen>widerrufen"}));
  EXPECT_EQ(order_row(id)["erstattung_betrag"].as_double(), 20.0);
  EXPECT_EQ(flashed().second, "Widerruf wurde erfasst. Korrekturrechnung in deinem Rechnungsprogramm erstellen.");

  // Invoices made in the program: the correction invoice with the parts.
  set("invoice_mode", "intern");
  const auto invoiced = order(26, "in_arbeit", "standard", "Paket", 4.9);
  // item_price is the price of the whole line: 40 for two vases, shown later as 2 × 20,00 €. With
  // 20 for the bowl and 4.90 for shipping this makes the invoiced 64.90.
  db->execute(
      "INSERT INTO order_items (order_id, description, item_price, quantity, sort_order) VALUES "
      "(?, 'Vase', 40, 2, 0), (?, 'Schale', 20, 1, 1)",
      {invoiced, invoiced});
  db->commit();
  const auto original = invoice(invoiced, 64.9, "bezahlt", year + "-0009");
  const auto payment = paid(invoiced, 64.9);
  // The first half of the test sent its own confirmation, which would otherwise be counted below.
  peer_->clear();
  post(path(invoiced, "widerrufen"));
  EXPECT_EQ(flashed(), (workflow_test::Flash{
                           "success", "Widerruf wurde erfasst, Korrekturrechnung an anna@example.org gesendet."}));
  const sql::Row rk = *db->query_one("SELECT * FROM invoices WHERE credit_for_invoice_id = ?", {original});
  EXPECT_EQ(rk["amount"].as_double(), -64.9);
  std::vector<std::string> lines;
  for (const sql::Row& line : db->query("SELECT description, price FROM invoice_items WHERE invoice_id = ? "
                                        "ORDER BY sort_order",
                                        {rk["id"]}))
    lines.push_back(line["description"].as_text() + " " + support::float_str(line["price"].as_double()));
  const std::string source = " (aus Rechnung " + year + "-0009)";
  // Each order item becomes a negative line naming the original invoice, and shipping follows as a
  // line of its own without that reference. Together -40, -20 and -4.9 give the -64.9 checked
  // above.
  EXPECT_EQ(lines, (std::vector<std::string>{"Vase · 2 × 20,00 €" + source + " -40.0",
                                             "Schale · 1 × 20,00 €" + source + " -20.0", "Versand (Paket) -4.9"}));
  const sql::Row marked = *db->query_one("SELECT * FROM payments WHERE id = ?", {payment});
  EXPECT_EQ(marked["refunded_amount"].as_double(), 64.9);
  // Ties the refunded payment to the correction invoice that accounts for it.
  EXPECT_EQ(marked["credit_note_id"].as_int(), rk["id"].as_int());
  const std::string file = "Rechnung-" + rk["invoice_number"].as_text() + "-Widerruf.pdf";
  EXPECT_TRUE(fs::exists(data_dir / "rechnungen" / year / file));
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header(messages[0], "Subject"), "Bestätigung des Widerrufs – Auftrag A-0026");
  EXPECT_EQ(attachments(messages[0]), std::vector<std::string>{file});
}

// The page must take both dates, that of shipping and that of today, in local time. A zone far
// ahead of UTC makes the local date of the shipping event differ from the stored one.
TEST_F(Flows, WithdrawalPageCountsShippingDaysInLocalDates) {
  // Late in the evening UTC is already the next day fourteen hours east.
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may change or release the text that getenv pointed to. Afterwards old_tz
  // serves just to tell whether the variable existed.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  const auto id = order(31, "versendet", "standard");
  // 20:00 UTC three days ago is 10:00 of the following day at UTC+14, so the local shipping day is
  // never the day in the stored text.
  db->execute(
      "INSERT INTO order_status_history (order_id, event_type, created_at) VALUES "
      "(?, 'shipped', datetime('now', '-3 days', 'start of day', '+20 hours'))",
      {id});
  db->commit();
  // The expected values are computed under the same zone. The difference is two or three days
  // depending on the hour: at 05:00 UTC the local date equals the UTC date and it is two, at 12:00
  // UTC the local date is one ahead and it is three.
  const sql::Row expected = *db->query_one(
      "SELECT strftime('%d.%m.%Y', created_at, 'localtime') AS day, CAST(julianday(date('now', 'localtime')) - "
      "julianday(date(created_at, 'localtime')) AS INTEGER) AS days FROM order_status_history WHERE order_id = ?",
      {id});
  const std::string local_day = expected["day"].as_text();
  const std::int64_t days = expected["days"].as_int();
  web::TestRequest r;
  r.path = path(id, "widerrufen");
  const std::string page = client->open(r).body;
  // The zone is restored before the page is checked, so a failed expectation cannot leave later
  // tests in the wrong zone. A variable that was unset is removed, not set to empty.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(has(page, "am " + local_day + " – vor " + std::to_string(days) + " Tag")) << page;
}

// How long ago the goods were shipped reads as German: today, one day, days.
TEST_F(Flows, WithdrawalPageSaysHowLongAgoTheGoodsWereShipped) {
  // The shipped values are SQLite time modifiers relative to now. The closing </td> pins the end
  // of the wording, so "vor 1 Tag" cannot be satisfied by "vor 1 Tagen".
  const struct {
    int number;
    const char* shipped;
    const char* said;
  } cases[] = {
      {41, "+0 seconds", "heute</td>"}, {42, "-1 days", "vor 1 Tag</td>"}, {43, "-5 days", "vor 5 Tagen</td>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const auto id = order(c.number, "versendet", "standard");
    db->execute(
        "INSERT INTO order_status_history (order_id, event_type, created_at) VALUES (?, 'shipped', "
        "datetime('now', ?))",
        {id, c.shipped});
    db->commit();
    web::TestRequest r;
    r.path = path(id, "widerrufen");
    const std::string page = client->open(r).body;
    EXPECT_TRUE(has(page, c.said));
    EXPECT_FALSE(has(page, "vor 0 Tagen"));
  }
}

// The withdrawal and its correction invoice must stand even when no mail can go out. Mail that is
// not set up is a plain success, while a customer without an address produces an error message
// although the withdrawal was stored.
TEST_F(Flows, CorrectionInvoiceMailStates) {
  struct Case {
    const char* name;
    bool mail;
    std::string email;
    workflow_test::Flash flash;
  };
  const std::vector<Case> cases = {
      {"mail not set up",
       false,
       "anna@example.org",
       {"success", "Widerruf wurde erfasst, Korrekturrechnung gespeichert."}},
      {"customer without address",
       true,
       "",
       {"error",
        "Widerruf wurde erfasst, Korrekturrechnung aber nicht versendet: Keine E-Mail-Adresse für diesen "
        "Kunden hinterlegt - bitte zuerst im Kundenstamm ergänzen."}},
  };
  int number = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("confirmation_sender_app_password", c.mail ? peers::SmtpPeer::PASSWORD : "");
    db->execute("UPDATE customers SET email = ? WHERE id = ?", {c.email, anna});
    db->commit();
    // The counter moves on here and the next line uses the new value: order 61 gets an invoice
    // ending in -0061.
    const auto id = order(++number, "angefragt", "standard", nullptr);
    const auto original = invoice(id, 12, "offen", year + "-00" + std::to_string(number));
    post(path(id, "widerrufen"));
    EXPECT_EQ(flashed(), c.flash);
    const sql::Row rk = *db->query_one("SELECT * FROM invoices WHERE credit_for_invoice_id = ?", {original});
    EXPECT_TRUE(
        fs::exists(data_dir / "rechnungen" / year / ("Rechnung-" + rk["invoice_number"].as_text() + "-Widerruf.pdf")));
    // Nothing was paid: the invoice is settled by its correction invoice.
    EXPECT_EQ(column("SELECT status FROM invoices WHERE id = ?", {original}).as_text(), "bezahlt");
  }
  // Checked after both cases, since neither may have reached the server.
  EXPECT_TRUE(peer_->messages().empty());
}

// The invoice amount is larger than what was paid in both halves, so a refund based on the invoice
// would show up at once: 100 in place of 40 or 50.
TEST_F(Flows, RefundsNeverExceedWhatWasPaid) {
  // An invoice of 100 of which 30 and 10 were paid: 40 goes back, spread
  // over both payments, and the mail promises 40.
  const auto id = order(27, "in_arbeit", "standard", nullptr);
  invoice(id, 100, "offen", year + "-0011");
  const auto first = paid(id, 30);
  const auto second = paid(id, 10);
  post(path(id, "widerrufen"));
  EXPECT_EQ(order_row(id)["erstattung_betrag"].as_double(), 40.0);
  // The newer payment takes its full 10 first and the remaining 30 fall on the older one, so
  // neither is marked above its own amount.
  EXPECT_EQ(column("SELECT refunded_amount FROM payments WHERE id = ?", {first}).as_double(), 30.0);
  EXPECT_EQ(column("SELECT refunded_amount FROM payments WHERE id = ?", {second}).as_double(), 10.0);
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(has(html_of(messages[0]), "Den Betrag von 40,00 €")) << html_of(messages[0]);

  // Completion: the base is what was paid, not the invoice.
  const auto shipped = order(28, "widerruf_offen", "standard");
  invoice(shipped, 100, "offen", year + "-0012");
  paid(shipped, 50);
  // One cent above the 50 paid. Measured against the invoice of 100 this deduction would have been
  // accepted.
  post(path(shipped, "widerruf/abschliessen"), {{"wertverlust_abzug", "50,01"}, {"wertverlust_grund", "x"}});
  EXPECT_EQ(flashed().second, "Der Wertverlustabzug darf höchstens 50,00 € betragen.");
  // No deduction field is sent, which counts as no deduction, so the full 50 go back. A proof of
  // dispatch is enough to complete the return.
  post(path(shipped, "widerruf/abschliessen"), {{"ruecksendung_art", "nachweis"}});
  EXPECT_EQ(order_row(shipped)["erstattung_betrag"].as_double(), 50.0);
  EXPECT_EQ(order_row(shipped)["ruecksendung_status"].as_text(), "nachweis_erhalten");
}

// Makes the withdrawal fail near its end and checks that everything written before is undone. It
// then repeats the same post without the obstacle, which has to succeed as if it were the first.
TEST_F(Flows, AFailureLateInTheFlowLeavesNothing) {
  const auto id = order(29, "in_arbeit", "standard", nullptr);
  invoice(id, 50, "bezahlt", year + "-0013");
  paid(id, 50);
  // The refund marks are the flow's last write.
  db->execute(
      "CREATE TRIGGER fail_marks BEFORE UPDATE OF refunded_amount ON payments "
      "BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
  db->commit();
  EXPECT_EQ(post(path(id, "widerrufen")).status, 500);
  EXPECT_EQ(status_of(id), "in_arbeit");
  EXPECT_TRUE(events(id).empty());
  EXPECT_EQ(column("SELECT COUNT(*) FROM invoices WHERE credit_for_invoice_id IS NOT NULL").as_int(), 0);
  // The number counter belongs to the same transaction. Were it kept, the retry would skip a
  // correction number and leave a gap in the series.
  EXPECT_EQ(column("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_correction_number_%'").as_int(), 0);
  // No mail may have left before the failure, because a message cannot be rolled back with the
  // database.
  EXPECT_TRUE(peer_->messages().empty());
  db->execute("DROP TRIGGER fail_marks");
  db->commit();
  post(path(id, "widerrufen"));
  EXPECT_EQ(status_of(id), "widerrufen");
  // One correction invoice, not two: the failed attempt left no row behind that the second could
  // add to.
  EXPECT_EQ(column("SELECT COUNT(*) FROM invoices WHERE credit_for_invoice_id IS NOT NULL").as_int(), 1);
}

}  // namespace

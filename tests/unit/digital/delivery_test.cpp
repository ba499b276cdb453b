// The delivery mail byte for byte, the delivery through the loopback SMTP
// peer (subject, body, attachments in order, the record of it), its
// refusals and failures, the delivered mark by hand and the payment-link
// message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/digital.h"
#include "app/invoices/pdf_file.h"
#include "app/mail/sending.h"
#include "app/readiness.h"
#include "fixture.h"
#include "peers/smtp_peer.h"

namespace {

namespace d = app::digital;
namespace ec = app::mail::client;
namespace fs = std::filesystem;
using support::json::Value;

// The HTML form of the plain signature set in SetUp: the line break becomes a br tag and the
// ampersand is escaped.
const std::string SIGNATURE = "Viele Grüße<br>Anna &amp; Co";
const std::string QUOTE_STYLE =
    R"(<div style="margin:8px 0 8px 0; padding:8px 12px; border-left:3px solid #d4d4d4; color:#404040;">)";

// SetUp leaves a shop that can deliver: mail goes to the loopback peer and the invoice, legal and
// company settings are filled in. A test then builds an order with ready_order, calls deliver or
// refusal, and reads the outcome from three places: the peer's messages, the order row and the
// order's events.
class Delivery : public digital_test::DigitalFixture {
 protected:
  Delivery() : DigitalFixture("norvelka-delivery") {}
  // One peer serves the whole suite, so SetUp empties its message list before each test. Tests
  // that count messages in a loop clear it again themselves.
  static std::unique_ptr<peers::SmtpPeer> peer_;
  static void SetUpTestSuite() {
    // The names of the two listeners; mail_on takes one of them and stores the settings that lead
    // the program to it.
    peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls", "slow"});
  }
  static void TearDownTestSuite() { peer_.reset(); }

  // The base class comes first because the settings below are written into the application it
  // prepares. The mail client learns the peer's CA file through an environment variable, which
  // holds for the whole process until TearDown removes it.
  void SetUp() override {
    DigitalFixture::SetUp();
    ::setenv(ec::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    // Mails of the test before would otherwise be counted in this one.
    peer_->clear();
    mail_on("starttls");
    set({{"email_signature_plain", "Viele Grüße\nAnna & Co"},
         {"invoice_mode", "extern"},
         {"legal_documents_mode", "combined"},
         {"company_name", "Druck & Co"},
         {"company_owner_name", "Anna Muster"},
         {"company_street", "Hauptstr. 1"},
         {"company_zip_code", "12345"},
         {"company_city", "Berlin"},
         {"company_email", "shop@example.org"},
         {"company_tax_number", "12/345"}});
  }
  void TearDown() override {
    ::unsetenv(ec::TEST_CA_ENV);
    DigitalFixture::TearDown();
  }
  void mail_on(const std::string& listener) { set(peer_->mail_settings(listener)); }

  // A paid digital order with a recorded consent and its delivery files.
  std::int64_t ready_order(int number, const std::vector<std::pair<std::string, std::size_t>>& files) {
    // The order passes the checks for payment and consent; tests break one of them with update to
    // reach a refusal. files gives names and sizes in bytes, and an empty list leaves the order
    // without files of its own. The stored times are UTC, which MailBodyByteForByte relies on.
    const std::int64_t order = add_order(number);
    update(order,
           "stripe_paid_at = '2026-03-14 23:00:00', digital_consent_at = '2026-03-14 23:30:00', "
           "digital_consent_source = 'stripe', digital_consent_text = 'Ich stimme zu & so.'");
    for (const auto& [name, size] : files) write_file(delivery_folder(number) / name, size, name[0]);
    return order;
  }
  // An invoice of the order whose PDF is already stored (no browser needed).
  std::pair<std::int64_t, fs::path> stored_invoice(std::int64_t order, const std::string& number,
                                                   std::size_t size = 50) {
    // The PDF goes to the path that the program itself works out for the invoice row, so the
    // delivery finds it there. That is why the row has to be inserted first. The small default
    // size matters for the limit cases, where it has to push the total over.
    const std::int64_t id = add_invoice(order, number);
    web::AppContext context(*application);
    sql::Connection& c = app::db::get_db();
    const fs::path path =
        app::invoices::invoice_file_path(c, *c.query_one("SELECT * FROM invoices WHERE id = ?", {id}));
    write_file(path, size, '#');
    return {id, path};
  }

  // Opens an AppContext around the call, because get_db is used here within one. It returns the
  // address the mail went to and lets a DeliveryError through.
  std::string deliver(std::int64_t order) {
    web::AppContext context(*application);
    return d::deliver(app::db::get_db(), order);
  }
  // Turns the expected exception into its text, so tests can compare it. A delivery that goes
  // through gives "(kein Fehler)", which matches no expected message; other exceptions still fail
  // the test.
  std::string refusal(std::int64_t order) {
    try {
      deliver(order);
    } catch (const d::DeliveryError& e) {
      return e.what();
    }
    return "(kein Fehler)";
  }

  // Takes the first header with exactly this name; a missing one gives an empty text, so the
  // comparison in the test fails instead of the lookup.
  static std::string header(const Value& message, const std::string& name) {
    for (const Value& h : message["parsed"]["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return "";
  }
  // Returns the first HTML part, or an empty text if the mail has none.
  static std::string html_of(const Value& message) {
    for (const Value& part : message["parsed"]["parts"])
      if (part["content_type"] == "text/html") return part["text"].get<std::string>();
    return "";
  }
  // Keeps the order of the parts, since the tests also fix the order of the attachments. Parts
  // with another disposition, such as the body, are left out.
  static std::vector<std::string> attachment_names(const Value& message) {
    std::vector<std::string> out;
    for (const Value& part : message["parsed"]["parts"])
      if (part["disposition"] == "attachment") out.push_back(part["filename"].get<std::string>());
    return out;
  }
};

// A static member declared in the class needs this one definition. It stays empty until
// SetUpTestSuite fills it.
std::unique_ptr<peers::SmtpPeer> Delivery::peer_;

// ---------------------------------------------------------------- the mail

TEST_F(Delivery, MailBodyByteForByte) {
  const char* old = std::getenv("TZ");
  // setenv may invalidate the pointer that getenv returned, so the text is copied first.
  // Afterwards old serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const std::int64_t order = ready_order(7, {});
  // The second order covers the sparse case: a consent with a date but no time, given by mail and
  // without a recorded wording.
  const std::int64_t big = add_order(12345);
  update(big, "digital_consent_at = '2026-03-14', digital_consent_source = 'email', digital_consent_text = NULL");

  // The stored 2026-03-14 23:30 is UTC. Berlin is one hour ahead in mid-March, so the mail has to
  // say 15.03.2026, 00:30 Uhr, on the next day. The customer's name and the consent text are
  // escaped for HTML.
  const std::string du_one =
      "Hallo Anna &lt;Beispiel&gt;,<br><br>\n"
      "vielen Dank für deine Bestellung und die Zahlung! Im Anhang findest du deine Datei:<br>\n"
      "<ul>\n<li>modell.stl</li>\n</ul>\n"
      "Außerdem liegen die Rechnung R-2026-0001 sowie die AGB und die Widerrufsbelehrung bei.<br><br>\n"
      "<b>Bestätigung deiner Erklärung</b><br>\n"
      "Du hast am 15.03.2026 um 00:30 Uhr beim Bezahlen per Häkchen folgender Erklärung zugestimmt:<br>\n" +
      QUOTE_STYLE +
      "„Ich stimme zu &amp; so.“</div>\n"
      "Mit der Bereitstellung der Datei in dieser E-Mail ist das Widerrufsrecht deshalb erloschen.<br><br>\n"
      "Bei Fragen antworte gerne einfach auf diese E-Mail.<br><br>\n" +
      SIGNATURE;
  // Without a time of day the phrase "um ... Uhr" is dropped and the date is not shifted. The
  // missing wording leaves an empty pair of quotation marks. With neither an invoice nor legal
  // texts the sentence starting "Außerdem" is missing, and the file name's ampersand is escaped.
  const std::string sie_two =
      "Guten Tag Anna &lt;Beispiel&gt;,<br><br>\n"
      "vielen Dank für Ihre Bestellung und die Zahlung! Im Anhang finden Sie Ihre Dateien:<br>\n"
      "<ul>\n<li>a.pdf</li>\n<li>b &amp; c.pdf</li>\n</ul>\n"
      "<b>Bestätigung Ihrer Erklärung</b><br>\n"
      "Sie haben am 14.03.2026 per E-Mail folgender Erklärung zugestimmt:<br>\n" +
      QUOTE_STYLE +
      "„“</div>\n"
      "Mit der Bereitstellung der Dateien in dieser E-Mail ist das Widerrufsrecht deshalb erloschen.<br><br>\n"
      "Bei Fragen antworten Sie gerne einfach auf diese E-Mail.<br><br>\n" +
      SIGNATURE;
  // files, invoice and legal go straight into the mail builder, so neither files on disk nor the
  // SMTP peer are needed here.
  struct Case {
    const char* form;
    std::int64_t order;
    std::vector<std::string> files;
    std::optional<std::string> invoice;
    bool legal;
    std::string subject;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"du", order, {"modell.stl"}, "R-2026-0001", true, "Deine Datei zu Auftrag A-0007", du_one},
      {"sie", big, {"a.pdf", "b & c.pdf"}, std::nullopt, false, "Ihre Dateien zu Auftrag A-12345", sie_two},
  };
  for (const Case& c : cases) {
    set({{"mail_address_form", c.form}});
    web::AppContext context(*application);
    sql::Connection& conn = app::db::get_db();
    // Builds the mail without sending it, which lets the test compare the text exactly.
    const d::DeliveryMail mail =
        d::detail::_delivery_mail(conn, order_row(c.order), customer_row(anna), c.files, c.invoice, c.legal);
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_EQ(mail.html, c.html) << c.form;
  }

  // The other two combinations of address form and file count.
  for (const auto& [form, files, subject, attached, provided] :
       std::vector<std::tuple<const char*, std::vector<std::string>, std::string, std::string, std::string>>{
           {"du", {"a", "b"}, "Deine Dateien zu Auftrag A-0007", "findest du deine Dateien:", "der Dateien in"},
           {"sie", {"a"}, "Ihre Datei zu Auftrag A-0007", "finden Sie Ihre Datei:", "der Datei in"}}) {
    set({{"mail_address_form", form}});
    web::AppContext context(*application);
    const d::DeliveryMail mail =
        d::detail::_delivery_mail(app::db::get_db(), order_row(order), customer_row(anna), files, std::nullopt, false);
    // One file or several changes the wording in three places: the subject, the sentence about the
    // attachment and the one about the right of withdrawal.
    EXPECT_EQ(mail.subject, subject);
    EXPECT_NE(mail.html.find(attached), std::string::npos) << mail.html;
    EXPECT_NE(mail.html.find(provided), std::string::npos) << mail.html;
  }

  // The wording of the invoice and legal line, and of the consent source.
  set({{"mail_address_form", "du"}});
  // Each expected piece reaches to the following b tag, so it also fixes what comes next. An
  // invoice alone takes the singular "liegt"; the legal texts take "liegen"; with neither, the
  // consent heading follows the list directly.
  const std::vector<std::tuple<std::optional<std::string>, bool, std::string>> lines = {
      {"R-1", false, "Außerdem liegt die Rechnung R-1 bei.<br><br>\n<b>"},
      {std::nullopt, true, "Außerdem liegen die AGB und die Widerrufsbelehrung bei.<br><br>\n<b>"},
      {std::nullopt, false, "</ul>\n<b>"},
  };
  for (const auto& [invoice, legal, expected] : lines) {
    web::AppContext context(*application);
    const std::string html =
        d::detail::_delivery_mail(app::db::get_db(), order_row(order), customer_row(anna), {"x"}, invoice, legal).html;
    EXPECT_NE(html.find(expected), std::string::npos) << html;
  }
  for (const auto& [source, via] :
       std::vector<std::pair<const char*, std::string>>{{"", " beim Bezahlen per Häkchen folgender"},
                                                        {"nachricht", " per Nachricht folgender"},
                                                        {"schriftlich", " schriftlich folgender"},
                                                        {"unbekannt", "Uhr  folgender"}}) {
    // An empty source is worded like the checkout's checkbox. An unknown one adds no phrase, so
    // the blanks before and after it meet, as the doubled blank in the expected text shows.
    update(order, "digital_consent_source = ?", {source});
    web::AppContext context(*application);
    const std::string html =
        d::detail::_delivery_mail(app::db::get_db(), order_row(order), customer_row(anna), {"x"}, std::nullopt, false)
            .html;
    EXPECT_NE(html.find(via), std::string::npos) << source;
  }
  // Restores the time zone for the tests that follow in the same process, and removes the variable
  // if there was none. Only EXPECT checks stand above, so a failed comparison still gets here.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// ---------------------------------------------------------------- delivering

TEST_F(Delivery, SendsFilesInvoiceAndLegalTextsAndRecordsIt) {
  store_legal("agb-und-widerrufsbelehrung.pdf");
  // The files are written as b.pdf and then a.stl, while the mail has to list a.stl first, so the
  // order of creation does not matter.
  const std::int64_t order = ready_order(7, {{"b.pdf", 20}, {"a.stl", 10}});
  // The second source of files: an article on the order brings the files named in its own list,
  // taken from the article's folder.
  const std::int64_t article = add_article("digital", R"(["paket.zip"])");
  write_file(article_folder(article) / "paket.zip", 30);
  add_item(order, article);
  update(order, "digital_delivery_email = 'kasse@example.org'");  // the checkout's address wins
  const auto [invoice, pdf] = stored_invoice(order, "R-2026-0001");
  // Gives the invoice a sent time from before this delivery, so the check further down can tell a
  // kept time from a new one.
  db->execute("UPDATE invoices SET invoice_sent_at = '2026-03-01 08:00:00' WHERE id = ?", {invoice});
  db->commit();

  EXPECT_EQ(deliver(order), "kasse@example.org");

  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  const Value& m = messages[0];
  EXPECT_EQ(m["rcpt_tos"], Value::array({"kasse@example.org"}));
  EXPECT_EQ(header(m, "Subject"), "Deine Dateien zu Auftrag A-0007");
  const std::string html = html_of(m);
  EXPECT_NE(html.find("<li>a.stl</li>\n<li>b.pdf</li>\n<li>paket.zip</li>"), std::string::npos) << html;
  EXPECT_NE(html.find("Außerdem liegen die Rechnung R-2026-0001 sowie die AGB"), std::string::npos);
  // The attachments follow a fixed order: the delivery files, then the invoice under a name built
  // from its number, then the legal texts. The list in the mail body names the files alone.
  EXPECT_EQ(attachment_names(m), (std::vector<std::string>{"a.stl", "b.pdf", "paket.zip", "Rechnung-R-2026-0001.pdf",
                                                           "agb-und-widerrufsbelehrung.pdf"}));

  const sql::Row o = order_row(order);
  EXPECT_EQ(o["status"].as_text(), "fertig");
  EXPECT_TRUE(o["digital_delivered_at"].is_text());
  EXPECT_EQ(o["digital_delivery_email"].as_text(), "kasse@example.org");
  // An earlier sent time of the invoice stays.
  EXPECT_EQ(db->query_one("SELECT invoice_sent_at FROM invoices WHERE id = ?", {invoice})->values()[0].as_text(),
            "2026-03-01 08:00:00");
  // The invoice is recorded as sent in this mail although its older sent time stays. The events
  // come in the order invoice, delivery, change of status.
  EXPECT_EQ(
      events(order),
      (std::vector<std::string>{
          "invoice_sent",
          R"(digital_delivered {"email": "kasse@example.org", "files": ["a.stl", "b.pdf", "paket.zip"], "manual": false})",
          "completed in_arbeit>fertig"}));
  // The mark set by the first delivery stops a second one, and the unchanged message count shows
  // that the refusal comes before any mail.
  EXPECT_EQ(refusal(order), "Die Dateien wurden bereits geliefert.");
  EXPECT_EQ(peer_->messages().size(), 1u);
}

TEST_F(Delivery, RefusalsAndFailuresLeaveTheOrderUndelivered) {
  // make builds the order for the number it is given and returns its id. Only the start of the
  // error is compared, because some messages end with details of the failure.
  struct Case {
    const char* name;
    std::function<std::int64_t(int)> make;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"no such order", [](int) { return std::int64_t{4711}; }, "Auftrag wurde nicht gefunden."},
      {"a check fails",
       [this](int n) {
         const std::int64_t o = ready_order(n, {{"a.pdf", 10}});
         update(o, "stripe_paid_at = NULL");
         return o;
       },
       "Es liegt noch keine Zahlung vor."},
      {"files at the limit plus the invoice",
       [this](int n) {
         // The file alone uses up the limit exactly, so even the 50 bytes of the stored invoice
         // take the total over it.
         const std::int64_t o = ready_order(n, {{"a.bin", static_cast<std::size_t>(d::MAX_ATTACHMENT_BYTES)}});
         stored_invoice(o, "R-2026-00" + std::to_string(n));
         return o;
       },
       "Dateien, Rechnung und Rechtstexte sind zusammen größer als 18 MB und passen nicht in eine E-Mail – bitte die "
       "Dateien selbst senden und dann als geliefert markieren."},
      {"files and legal texts over the limit",
       [this](int n) {
         // The file leaves 99 bytes free, too little for the legal texts. Without an invoice the
         // message must not mention one.
         return ready_order(n, {{"a.bin", static_cast<std::size_t>(d::MAX_ATTACHMENT_BYTES) - 99}});
       },
       "Dateien und Rechtstexte sind zusammen größer als 18 MB"},
      {"invoice that cannot be made a PDF",
       [this](int n) {
         const std::int64_t o = ready_order(n, {{"a.pdf", 10}});
         // No PDF is stored for this invoice and its number contains path parts, so the PDF cannot
         // be made. The whole delivery is refused then; the mail does not go out without the
         // invoice.
         add_invoice(o, "../../ausserhalb");
         return o;
       },
       "Die Rechnung konnte nicht als PDF erstellt werden: "},
      {"wrong mailbox password",
       [this](int n) {
         set({{"confirmation_sender_app_password", "falsch"}});
         // The files are in order here, so the failure comes from the login at the peer, and a
         // failed sending must leave no trace on the order either.
         return ready_order(n, {{"a.pdf", 10}});
       },
       "E-Mail konnte nicht gesendet werden: "},
  };
  int number = 1;
  for (const Case& c : cases) {
    set({{"confirmation_sender_app_password", peers::SmtpPeer::PASSWORD}});
    store_legal("agb-und-widerrufsbelehrung.pdf");
    // Each order gets a number of its own, and with it its own delivery folder, so files of one
    // case do not leak into the next.
    const std::int64_t order = c.make(number++);
    const std::string error = refusal(order);
    EXPECT_EQ(error.substr(0, c.expected_start.size()), c.expected_start) << c.name << ": " << error;
    // 4711 belongs to no order, so there is no row to look at in that case.
    if (order != 4711) {
      const sql::Row o = order_row(order);
      EXPECT_TRUE(o["digital_delivered_at"].is_null()) << c.name;
      EXPECT_EQ(o["status"].as_text(), "in_arbeit") << c.name;
      EXPECT_TRUE(events(order).empty()) << c.name;
    }
  }
  // The peer was not cleared in the loop, so this covers the cases together.
  EXPECT_TRUE(peer_->messages().empty());
}

TEST_F(Delivery, TwoCallersAtOnceSendOneMail) {
  mail_on("slow");  // the peer holds each mail two seconds
  store_legal("agb-und-widerrufsbelehrung.pdf");
  const std::int64_t order = ready_order(7, {{"a.pdf", 10}});
  // Runs on a thread of its own, and deliver opens a separate AppContext there. The refusal is
  // returned as text, since an exception would come out of get and end the test before the other
  // result is read.
  const auto attempt = [this, order]() -> std::string {
    try {
      return deliver(order);
    } catch (const d::DeliveryError& e) {
      return std::string("Fehler: ") + e.what();
    }
  };
  // std::launch::async is needed: with the default policy a call may wait until get, and the two
  // would then run one after the other without meeting.
  auto first = std::async(std::launch::async, attempt);
  auto second = std::async(std::launch::async, attempt);
  std::vector<std::string> results = {first.get(), second.get()};
  // Either caller may win, so the results are sorted. The capital F of "Fehler" sorts before the
  // small a of the address.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"Fehler: Die Dateien wurden bereits geliefert.", "anna@example.org"}));
  // Two seconds of holding the first mail give the second caller time to arrive before the
  // delivery is recorded. A check made just once, before that moment, would let both send.
  EXPECT_EQ(peer_->messages().size(), 1u);
}

// ---------------------------------------------------------------- by hand

TEST_F(Delivery, MarkDeliveredByHand) {
  // An empty refusal means that the mark goes through. change gets a ready order and alters one
  // thing about it.
  struct Case {
    const char* name;
    const char* invoice_mode;
    std::function<void(std::int64_t)> change;
    std::optional<std::string> refusal;
  };
  // With an empty invoice_mode the program expects an invoice of its own, but a recorded outside
  // invoice satisfies it too. The last case writes into delivery folder 6 because it is the sixth
  // case and numbers start at 1; moving it means changing that number. Its size would be refused
  // for a mail, yet marking by hand sends nothing.
  const std::vector<Case> cases = {
      {"delivered", "extern", [this](std::int64_t o) { update(o, "digital_delivered_at = '2026-03-01 10:00:00'"); },
       "Die Dateien wurden bereits geliefert."},
      {"unpaid", "extern", [this](std::int64_t o) { update(o, "stripe_paid_at = NULL"); },
       "Es liegt noch keine Zahlung vor."},
      {"no consent", "extern", [this](std::int64_t o) { update(o, "digital_consent_at = NULL"); },
       "Die Zustimmung des Kunden zur sofortigen Lieferung fehlt."},
      {"own invoices, none made", "", [](std::int64_t) {}, "Bitte zuerst die Rechnung erstellen."},
      {"own invoices, one made outside", "",
       [this](std::int64_t o) { update(o, "external_invoice_at = '2026-03-01'"); }, std::nullopt},
      {"files over the mail limit", "extern",
       [this](std::int64_t) { write_file(delivery_folder(6) / "gross.bin", d::MAX_ATTACHMENT_BYTES + 1); },
       std::nullopt},
  };
  int number = 1;
  for (const Case& c : cases) {
    set({{"invoice_mode", c.invoice_mode}});
    // The orders have no files here, which marking by hand accepts: the successful cases record an
    // empty list.
    const std::int64_t order = ready_order(number++, {});
    c.change(order);
    std::optional<std::string> got;
    {
      web::AppContext context(*application);
      sql::Connection& conn = app::db::get_db();
      try {
        d::mark_delivered_manually(conn, order_row(order), customer_row(anna));
      } catch (const d::DeliveryError& e) {
        // Without an exception got stays empty, which is what the cases that go through expect.
        got = e.what();
      }
    }
    EXPECT_EQ(got, c.refusal) << c.name;
    if (c.refusal) {
      // A refusal must come before anything is written, so the order has no event.
      EXPECT_TRUE(events(order).empty()) << c.name;
    } else {
      EXPECT_EQ(order_row(order)["status"].as_text(), "fertig");
      // The event has manual set to true, which tells it apart from a sent delivery, and names the
      // customer's address although no mail was sent.
      EXPECT_EQ(events(order), (std::vector<std::string>{
                                   R"(digital_delivered {"email": "anna@example.org", "files": [], "manual": true})",
                                   "completed in_arbeit>fertig"}))
          << c.name;
    }
  }
  // Already "fertig": no status event; no address anywhere: an empty one.
  const std::int64_t done = ready_order(number++, {});
  update(done, "status = 'fertig'");
  db->execute("UPDATE customers SET email = NULL WHERE id = ?", {anna});
  db->commit();
  {
    web::AppContext context(*application);
    d::mark_delivered_manually(app::db::get_db(), order_row(done), customer_row(anna));
  }
  EXPECT_EQ(events(done),
            (std::vector<std::string>{R"(digital_delivered {"email": "", "files": [], "manual": true})"}));
}

// ---------------------------------------------------------------- the panel's send button

TEST_F(Delivery, SendButtonMakesTheMissingInvoiceOrSaysWhyNot) {
  // Invoices made in the program, a card payment and no invoice yet: the
  // send button has the paid invoice made, attaches it and marks it sent;
  // when the invoice cannot be made, its reason is the refusal.
  set({{"invoice_mode", "norvelka"}});
  store_legal("agb-und-widerrufsbelehrung.pdf");
  struct Case {
    const char* name;
    double price;  // above the small-amount limit the customer's address is needed
    bool sent;
  };
  // 25 is below the limit for small amounts and 300 above it, and the customer has no address, so
  // just the first invoice can be made.
  const Case cases[] = {{"small amount", 25.0, true}, {"customer without address", 300.0, false}};
  int number = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts messages from zero; the first case's mail would break the check for none in
    // the second.
    peer_->clear();
    const std::int64_t order = ready_order(++number, {{"a.pdf", 10}});
    // The item and the payment below carry the same price, so the order is paid in full and the
    // new invoice can be "bezahlt".
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', ?, 1)",
                {order, c.price});
    db->execute(
        "INSERT INTO payments (order_id, customer_id, amount, paid_at, stripe_checkout_session_id) "
        "VALUES (?, ?, ?, '2026-03-14', 'cs_1')",
        {order, anna, c.price});
    db->commit();
    std::string refusal;
    // Asks the program for the reason instead of repeating its wording here. The case that is sent
    // has no error to read, so the call is made only for the refused one. The context ends with
    // this block, before the request starts.
    if (!c.sent) {
      web::AppContext context(*application);
      refusal = app::readiness::invoice_address_error(app::db::get_db(), anna, c.price).error();
    }

    const web::Response response = post("/auftraege/" + support::int_str(order) + "/liefern");
    // Success and refusal both answer with a redirect; the difference shows in the flashed
    // message.
    EXPECT_EQ(response.status, 302);

    const auto invoice = db->query_one("SELECT * FROM invoices WHERE order_id = ?", {order});
    if (c.sent) {
      EXPECT_EQ(flashed(), (std::pair<std::string, std::string>{
                               "success", "Dateien und Rechnung wurden an anna@example.org gesendet."}));
      ASSERT_TRUE(invoice);
      EXPECT_EQ((*invoice)["status"].as_text(), "bezahlt");
      EXPECT_TRUE((*invoice)["invoice_sent_at"].is_text());
      // The payment existed before the invoice, so the delivery must also have linked the two.
      EXPECT_EQ(db->scalar("SELECT invoice_id FROM payments WHERE order_id = ?", {order}).as_int(),
                (*invoice)["id"].as_int());
      const auto messages = peer_->messages();
      ASSERT_EQ(messages.size(), 1u);
      // The invoice number is given by the program while it delivers, so the expected name is
      // built from the stored row.
      EXPECT_EQ(attachment_names(messages[0]),
                (std::vector<std::string>{"a.pdf", "Rechnung-" + (*invoice)["invoice_number"].as_text() + ".pdf",
                                          "agb-und-widerrufsbelehrung.pdf"}));
      EXPECT_EQ(order_row(order)["status"].as_text(), "fertig");
    } else {
      EXPECT_EQ(flashed(), (std::pair<std::string, std::string>{"error", "Dateien wurden nicht gesendet: " + refusal}));
      // The refused case must leave no invoice row, no mail and no delivered mark behind.
      EXPECT_FALSE(invoice);
      EXPECT_TRUE(peer_->messages().empty());
      EXPECT_TRUE(order_row(order)["digital_delivered_at"].is_null());
      // No invoice number was used up by the refusal.
      EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM invoices").as_int(), 1);
    }
  }
}

// With invoices written outside the program the mail carries an invoice only
// where one is stored for the order; the answer names the invoice only then.
TEST_F(Delivery, SendButtonNamesTheInvoiceOnlyWhenTheMailCarriedOne) {
  store_legal("agb-und-widerrufsbelehrung.pdf");
  // The mode stays "extern" from SetUp, so the delivery makes no invoice and depends on what
  // stored_invoice has put there.
  struct Case {
    const char* name;
    bool stored_invoice;
    std::string flash;
    std::vector<std::string> attachments;
  };
  const Case cases[] = {
      {"no invoice",
       false,
       "Dateien wurden an anna@example.org gesendet.",
       {"a.pdf", "agb-und-widerrufsbelehrung.pdf"}},
      {"an invoice made before",
       true,
       "Dateien und Rechnung wurden an anna@example.org gesendet.",
       {"a.pdf", "Rechnung-2026-0040.pdf", "agb-und-widerrufsbelehrung.pdf"}},
  };
  int number = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->clear();
    const std::int64_t order = ready_order(++number, {{"a.pdf", 10}});
    if (c.stored_invoice) stored_invoice(order, "2026-0040");
    EXPECT_EQ(post("/auftraege/" + support::int_str(order) + "/liefern").status, 302);
    EXPECT_EQ(flashed(), (std::pair<std::string, std::string>{"success", c.flash}));
    const auto messages = peer_->messages();
    ASSERT_EQ(messages.size(), 1u);
    // Compared next to the flashed text, this ties the words "und Rechnung" to an invoice that was
    // really attached.
    EXPECT_EQ(attachment_names(messages[0]), c.attachments);
    EXPECT_EQ(order_row(order)["status"].as_text(), "fertig");
  }
  // The one row is the invoice stored by the second case; a second row would mean that a delivery
  // had made one.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM invoices").as_int(), 1);
}

// ---------------------------------------------------------------- payment message

TEST_F(Delivery, PaymentMessageInBothAddressForms) {
  const std::int64_t order = add_order(7);
  update(order, "stripe_payment_link_url = 'https://buy.stripe.com/x'");
  // This order keeps its link empty, to show the message without one.
  const std::int64_t no_link = add_order(8);
  const std::string consent_du =
      "Vor dem Bezahlen bestätigst du, dass die digitalen Inhalte direkt nach erfolgreicher Zahlung per E-Mail "
      "bereitgestellt werden dürfen.";
  const std::string consent_sie =
      "Vor dem Bezahlen bestätigen Sie, dass die digitalen Inhalte direkt nach erfolgreicher Zahlung per E-Mail "
      "bereitgestellt werden dürfen.";
  // terms and withdrawal are the two legal links. The mode decides which count: "separate" gives
  // each non-empty link its own line, while "combined" uses terms alone.
  struct Case {
    const char* form;
    const char* mode;
    const char* terms;
    const char* withdrawal;
    std::int64_t order;
    std::string expected;
  };
  // This message is plain text, so the name stays "Anna <Beispiel>" without escaping. In the third
  // case the missing link leaves an empty line in its place, and the empty terms link removes the
  // legal line altogether, although a withdrawal link is set.
  const std::vector<Case> cases = {
      {"du", "separate", "https://a.de/agb", "https://a.de/w", order,
       "Hallo Anna <Beispiel>,\n\nhier ist dein Zahlungslink für Paket (1.234,50 €):\nhttps://buy.stripe.com/x\n\n" +
           consent_du + "\n\nAGB: https://a.de/agb\nWiderrufsbelehrung: https://a.de/w"},
      {"sie", "combined", "https://a.de/agb", "https://a.de/w", order,
       "Guten Tag Anna <Beispiel>,\n\nhier ist Ihr Zahlungslink für Paket (1.234,50 €):\nhttps://buy.stripe.com/x\n\n" +
           consent_sie + "\n\nAGB und Widerrufsbelehrung: https://a.de/agb"},
      {"sie", "combined", "", "https://a.de/w", no_link,
       "Guten Tag Anna <Beispiel>,\n\nhier ist Ihr Zahlungslink für Paket (1.234,50 €):\n\n\n" + consent_sie},
      {"du", "separate", "", "https://a.de/w", order,
       "Hallo Anna <Beispiel>,\n\nhier ist dein Zahlungslink für Paket (1.234,50 €):\nhttps://buy.stripe.com/x\n\n" +
           consent_du + "\n\nWiderrufsbelehrung: https://a.de/w"},
  };
  for (const Case& c : cases) {
    set({{"mail_address_form", c.form},
         {"legal_documents_mode", c.mode},
         {"legal_terms_link_url", c.terms},
         {"legal_withdrawal_link_url", c.withdrawal}});
    web::AppContext context(*application);
    // 1234.5 has to come out in German notation as 1.234,50 €, with a dot for thousands and two
    // decimals.
    EXPECT_EQ(d::payment_message(app::db::get_db(), order_row(c.order), customer_row(anna), 1234.5, "Paket"),
              c.expected)
        << c.form << c.mode;
  }
}

}  // namespace

// The offer mail: its text by order type, address, voice and the payment
// methods offered (a table of cases), and the sending through the test
// client against the loopback SMTP peer and provider double: the link made
// on the way, the attachments, the refusals and what each leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/payments/offer_mail.h"
#include "app/stripe_client.h"
#include "fixture.h"
#include "app/core/templating.h"
#include "jinja/environment.h"
#include "peers/smtp_peer.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;
namespace sc = app::stripe_client;
namespace pay = app::payments;

// Seeds orders for the customer whose id is `anna` on top of the shared payment fixture. The text
// cases call the renderer directly; OfferSending derives from this class to send the same orders
// through the client.
class OfferMail : public payments_test::OrderPaymentApp {
 protected:
  OfferMail() : OrderPaymentApp("offer-mail") {}

  void SetUp() override {
    // The company name set after the base setup turns up again in the expected subjects ("von
    // Druckwerk") and in the consent sentence.
    OrderPaymentApp::SetUp();
    set("company_name", "Druckwerk");
  }
  // Adds an order with one part, "Vase", quantity 1. The offer number is fixed at 2026-0007, so a
  // test that wants a number drawn has to set it to NULL afterwards. With a shipping method the
  // order also costs 4.90 shipping, 29.90 in all at the default price; without one both shipping
  // columns stay NULL and the order is for pickup.
  std::int64_t add_order(const std::string& type, sql::Value shipping_method = nullptr, double price = 25.0) {
    db->execute(
        "INSERT INTO orders (customer_id, order_type, shipping_method, shipping_cost, offer_number) "
        "VALUES (?, ?, ?, ?, '2026-0007')",
        {anna, type, shipping_method, shipping_method.is_null() ? sql::Value(nullptr) : sql::Value(4.9)});
    // Has to be read before the part is inserted, because that insert changes the last row id.
    const std::int64_t id = db->last_insert_rowid();
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', ?, 1)",
                {id, price});
    db->commit();
    return id;
  }
  // Reads the row afresh on each call. The result is dereferenced unchecked, so the customer has
  // to exist.
  sql::Row customer() { return *db->query_one("SELECT * FROM customers WHERE id = ?", {anna}); }
};

// ---------------------------------------------------------------------------
// The text

TEST_F(OfferMail, TextByTypeAddressVoiceAndMethods) {
  struct Case {
    const char* name;
    std::string type;
    bool shipped;
    // Formal address and plural voice, chosen independently of each other; they become the
    // settings mail_address_form and mail_voice.
    bool sie, wir;
    const char* methods;  // stored method list; none: nothing offered
    int link;             // 0: no provider key; 1: key (card link chosen), no link yet; 2: key and a stored link
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The order type and the payment methods together decide how the customer accepts. With cash
  // only, an individual order is accepted by replying to the mail; with a stored link, the payment
  // itself accepts the offer. Bank transfer with cash on a standard order needs both paragraphs,
  // since paying in cash later cannot serve as the acceptance.
  const Case cases[] = {
      {"individual, cash only",
       "individual",
       false,
       false,
       false,
       R"(["cash"])",
       0,
       {"Hallo Anna,<br><br>\nvielen Dank für deine Anfrage. Anbei findest du dein persönliches Angebot 2026-0007",
        "Bitte bestätige das Angebot kurz per Antwort auf diese E-Mail – damit nimmst du es verbindlich an und der "
        "Vertrag kommt zustande. Bezahlt wird bar bei der Abholung.<br><br>",
        "Nach deiner Bestätigung starte ich mit der Fertigung.<br><br>",
        "Da es sich um eine Einzelanfertigung nach deinen Vorgaben handelt, besteht kein Widerrufsrecht",
        "Wenn etwas am Angebot nicht passt oder du noch etwas ändern möchtest, antworte einfach auf diese E-Mail."},
       {"direkt im PDF"}},
      {"individual, card at pickup only, Sie, wir",
       "individual",
       false,
       true,
       true,
       R"(["card_present"])",
       0,
       {"Guten Tag Anna,", "Bezahlt wird per Karte vor Ort (EC/Kreditkarte) bei der Abholung.",
        "Nach Ihrer Bestätigung starten wir mit der Fertigung."},
       {}},
      {"individual, cash and card at pickup",
       "individual",
       false,
       false,
       false,
       R"(["cash", "card_present"])",
       1,
       {"Bezahlt wird vor Ort bei der Abholung."},
       {}},
      {"standard for pickup with link",
       "standard",
       false,
       false,
       false,
       nullptr,
       2,
       {"Den Zahlungslink und den QR-Code findest du direkt im PDF. Mit der Zahlung nimmst du das Angebot an – "
        "danach mache ich deine Bestellung fertig und melde mich, sobald du sie abholen kannst.<br><br>",
        "Du hast bei diesem Auftrag ein 14-tägiges Widerrufsrecht."},
       {"Nach ", "Bezahlt wird"}},
      {"standard shipped with link, Sie",
       "standard",
       true,
       true,
       false,
       nullptr,
       2,
       {"danach geht Ihr Paket in den Versand.<br><br>", "Sie haben bei diesem Auftrag"},
       {}},
      {"standard, bank transfer and cash",
       "standard",
       false,
       false,
       false,
       R"(["bank_transfer", "cash"])",
       1,
       {"Die Zahlungsangaben findest du direkt im PDF. Mit der Zahlung nimmst du das Angebot verbindlich an – der "
        "Vertrag kommt mit deiner Zahlung zustande.<br><br>",
        "Bei Barzahlung bei der Abholung nimmst du das Angebot stattdessen durch eine kurze Antwort auf diese "
        "E-Mail an.<br><br>",
        "Nach Zahlungseingang mache ich deine Bestellung fertig und melde mich, sobald du sie abholen kannst."},
       {}},
      {"standard shipped, bank transfer, wir, Sie",
       "standard",
       true,
       true,
       true,
       R"(["bank_transfer"])",
       0,
       {"Die Bankverbindung finden Sie direkt im PDF.", "Nach Zahlungseingang geht Ihr Paket in den Versand.",
        "vielen Dank für Ihre Anfrage"},
       {"Bei Barzahlung"}},
      {"nothing offered",
       "individual",
       false,
       false,
       false,
       nullptr,
       0,
       {"persönliches Angebot 2026-0007"},
       {"direkt im PDF", "Bezahlt wird", "Nach "}},
      {"digital with link",
       "digital",
       false,
       false,
       false,
       nullptr,
       2,
       {"Vor dem Bezahlen bestätigst du, dass die digitalen Inhalte direkt nach erfolgreicher Zahlung per E-Mail "
        "bereitgestellt werden dürfen.",
        "Die AGB und die Widerrufsbelehrung findest du im Anhang dieser E-Mail."},
       {"Damit "}},
  };
  // The renderer is called without a request, so the test opens the application context itself.
  web::AppContext ctx(*application);
  // All cases share one database. Each pass therefore sets or unsets every setting the table
  // varies, or a case would inherit the methods or the key of the one before.
  for (const Case& c : cases) {
    set("mail_address_form", c.sie ? "sie" : "du");
    set("mail_voice", c.wir ? "wir" : "ich");
    // A null pointer unsets the list instead of storing an empty one. Such a case shows the text
    // without a chosen list: the link paragraph if a link is stored, no payment paragraph at all
    // if there is no key either.
    if (c.methods)
      set("payment_info_methods", c.methods);
    else
      unset("payment_info_methods");
    // Cases 1 and 2 both have a key; what separates them is the link stored on the order further
    // down.
    if (c.link > 0)
      set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
    else
      unset(std::string(sc::STRIPE_SECRET_KEY_SETTING));
    const std::int64_t id = add_order(c.type, c.shipped ? sql::Value("DHL") : sql::Value(nullptr));
    if (c.link == 2) {
      // The link is written straight into the order, so no request to the provider is needed. It
      // has to be there before order(id) is read for the rendering.
      db->execute(
          "UPDATE orders SET stripe_payment_link_id = 'plink_1', stripe_payment_link_url = 'https://pay/1' "
          "WHERE id = ?",
          {id});
      db->commit();
    }
    const pay::OfferMail mail = pay::render_offer_mail(*db, order(id), customer());
    // rfind with position 0 can match only at the very start, so this says that the HTML begins
    // with a line break.
    EXPECT_EQ(mail.html.rfind("\n", 0), 0u) << c.name;
    for (const std::string& text : c.present)
      EXPECT_NE(mail.html.find(text), std::string::npos) << c.name << " lacks: " << text << "\n" << mail.html;
    // The search respects case, and the table relies on it: "Nach " with a capital finds the
    // paragraph about what follows the confirmation or payment, but not the "danach mache ich" of
    // the link paragraph.
    for (const std::string& text : c.absent)
      EXPECT_EQ(mail.html.find(text), std::string::npos) << c.name << " has: " << text << "\n" << mail.html;
  }
}

// Renders the same order twice with other settings in between, so the subject has to follow the
// settings at the time of rendering. An empty company name is replaced by a default name.
TEST_F(OfferMail, Subject) {
  web::AppContext ctx(*application);
  const std::int64_t id = add_order("individual");
  EXPECT_EQ(pay::render_offer_mail(*db, order(id), customer()).subject, "Dein Angebot 2026-0007 von Druckwerk");
  set("mail_address_form", "sie");
  set("company_name", "");
  EXPECT_EQ(pay::render_offer_mail(*db, order(id), customer()).subject, "Ihr Angebot 2026-0007 von Norvelka");
}

// The digital template's consent paragraph, rendered from the string.
TEST_F(OfferMail, DigitalConsentParagraph) {
  web::AppContext ctx(*application);
  struct Case {
    bool sie, wir;
    const char* words;
  };
  // Address and voice change different words: the address turns "dir" into "Ihnen" and "antworte"
  // into "antworten Sie", the voice turns "ich … kann" into "wir … können". All four combinations
  // are listed because both meet in one sentence.
  const Case cases[] = {
      {false, false, "Damit ich dir die Dateien direkt nach Zahlungseingang senden kann, antworte"},
      {true, false, "Damit ich Ihnen die Dateien direkt nach Zahlungseingang senden kann, antworten Sie"},
      {false, true, "Damit wir dir die Dateien direkt nach Zahlungseingang senden können, antworte"},
      {true, true, "Damit wir Ihnen die Dateien direkt nach Zahlungseingang senden können, antworten Sie"}};
  for (const Case& c : cases) {
    set("mail_address_form", c.sie ? "sie" : "du");
    set("mail_voice", c.wir ? "wir" : "ich");
    const std::int64_t id = add_order("digital");
    // Takes the values the real mail would get and renders the digital template with them
    // directly, so that the consent sentence can be replaced first.
    jinja::Dict values = pay::offer_mail_values(*db, order(id), customer());
    // The angle brackets are there to prove escaping: the sentence has to reach the HTML as
    // &lt;ausdrücklich&gt; and not as a tag.
    values.set("consent_text", jinja::Value("Ich stimme <ausdrücklich> zu."));
    const std::string html = app::render_mail(*application, pay::OFFER_EMAIL_TEMPLATE_DIGITAL, values);
    EXPECT_NE(html.find(c.words), std::string::npos) << html;
    EXPECT_NE(html.find("bitte vor dem Bezahlen kurz auf diese E-Mail mit: „Ich stimme &lt;ausdrücklich&gt; zu.“"),
              std::string::npos)
        << html;
  }
}

// The mail quotes the shop's consent sentence only for digital orders.
TEST_F(OfferMail, ConsentSentenceOnlyForDigitalOrders) {
  web::AppContext ctx(*application);
  set("company_name", "Druckwerk");
  // Makes a new order for each call, so a changed setting applies from the next call on. A missing
  // value and a none value both come back as "(keiner)".
  const auto consent_of = [&](const std::string& type) {
    // Kept in a variable because find() below returns a pointer into it.
    const jinja::Dict values = pay::offer_mail_values(*db, order(add_order(type)), customer());
    const jinja::Value* consent = values.find(std::string_view("consent_text"));
    return consent && !consent->is_none() ? consent->str() : std::string("(keiner)");
  };
  // Only the beginning is compared; it already shows that the company name was put into the
  // default sentence.
  EXPECT_EQ(consent_of("digital").rfind("Ich stimme ausdrücklich zu, dass Druckwerk vor Ablauf", 0), 0u);
  EXPECT_EQ(consent_of("standard"), "(keiner)");
  set("digital_consent_text", "  Ja, {Firmenname} darf sofort liefern.  ");
  // A sentence of the shop's own loses the blanks around it, and {Firmenname} becomes the company
  // name.
  EXPECT_EQ(consent_of("digital"), "Ja, Druckwerk darf sofort liefern.");
}

// ---------------------------------------------------------------------------
// Sending

class OfferSending : public OfferMail {
 protected:
  // One mail peer serves the whole suite, so whatever it holds outlasts a single test; SetUp
  // empties it.
  static std::unique_ptr<peers::SmtpPeer> smtp_;
  static void SetUpTestSuite() {
    // Two listeners: "starttls" takes the mail, "refuse" makes the sending fail. mail_set_up()
    // chooses between them.
    smtp_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls", "refuse"});
  }
  // Ends the peer after the last test of the suite instead of leaving it to the destruction of
  // statics at program exit.
  static void TearDownTestSuite() { smtp_.reset(); }
  void SetUp() override {
    OfferMail::SetUp();
    ::setenv(app::mail::client::TEST_CA_ENV, smtp_->ca_file().c_str(), 1);
    // The tests count the messages and address them by index from 0, so nothing from an earlier
    // test may remain.
    smtp_->clear();
  }
  // The environment belongs to the whole process; without the unset, the peer's CA file would stay
  // in force for later tests.
  void TearDown() override {
    ::unsetenv(app::mail::client::TEST_CA_ENV);
    OfferMail::TearDown();
  }
  // Not part of SetUp, because one refusal needs an application whose mail is not set up. A test
  // that sends has to call it first.
  void mail_set_up(const std::string& listener = "starttls") {
    for (const auto& [key, value] : smtp_->mail_settings(listener)) set(key, value);
  }
  // Puts a stub in place of a legal document. The tests look only at which file names get
  // attached, so a PDF header and the name are enough content.
  void legal_pdf(const std::string& file) {
    fs::create_directories(data_dir / "rechtstexte");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next request reads it.
    std::ofstream(data_dir / "rechtstexte" / file) << "%PDF-1.4 " << file;
  }
  std::vector<std::string> send(std::int64_t id, const std::string& target_prefix = "/auftraege/") {
    return post(id, "angebot/senden", target_prefix);
  }
  // Sorted by id, which gives the order of recording. Comparing the whole list also catches an
  // event that is doubled or out of place.
  std::vector<std::string> events(std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT event_type FROM order_status_history WHERE order_id = ? ORDER BY id", {id}))
      out.push_back(r["event_type"].as_text());
    return out;
  }
  using Messages = std::vector<std::string>;
};
std::unique_ptr<peers::SmtpPeer> OfferSending::smtp_;

TEST_F(OfferSending, StandardOfferWithLinkMadeOnTheWay) {
  mail_set_up();
  set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
  set("legal_documents_mode", "separate");
  // This is the only legal document stored, and a standard order goes out with it alone. A digital
  // order is refused in the same situation, as the next test shows.
  legal_pdf("widerrufsbelehrung.pdf");
  const std::int64_t id = add_order("standard", "DHL");
  // Clears the preset 2026-0007, so that the sending has to draw the first number of the current
  // year.
  db->execute("UPDATE orders SET offer_number = NULL WHERE id = ?", {id});
  db->commit();
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  const sql::Row o = order(id);
  EXPECT_EQ(o["offer_number"].as_text(), year + "-0001");
  EXPECT_FALSE(o["offer_sent_at"].is_null());
  EXPECT_EQ(o["stripe_payment_link_url"].as_text().find("?prefilled_email=anna%40example.org") != std::string::npos,
            true);
  // The history shows the order of the steps: the link comes first, then the offer with its
  // number, and the mail last. That is how the PDF can already hold the link the mail speaks of.
  EXPECT_EQ(events(id), (std::vector<std::string>{"payment_pending", "offer_created", "offer_sent"}));
  const auto links = peer.requests_to("POST", "/v1/payment_links");
  ASSERT_EQ(links.size(), 1u);
  // The order id travels with the link as metadata and ties it to this order at the provider.
  EXPECT_EQ(links[0].param("metadata[order_id]"), std::to_string(id));

  const auto messages = smtp_->messages();
  ASSERT_EQ(messages.size(), 1u);
  // A reference into `messages`, which therefore has to stay alive while the parts are read.
  const support::json::Value& parsed = messages[0]["parsed"];
  std::string subject;
  for (const auto& h : parsed["headers"])
    if (h[0].get<std::string>() == "Subject") subject = h[1].get<std::string>();
  EXPECT_EQ(subject, "Dein Angebot " + year + "-0001 von Druckwerk");
  std::vector<std::string> files;
  std::string html;
  // Body and attachments arrive in one list of parts: a part with a file name counts as an
  // attachment, and the HTML body is found by its content type.
  for (const auto& part : parsed["parts"]) {
    if (part["filename"].is_string()) files.push_back(part["filename"].get<std::string>());
    if (part["content_type"].get<std::string>() == "text/html") html = part["text"].get<std::string>();
  }
  EXPECT_EQ(files, (std::vector<std::string>{"Angebot-" + year + "-0001.pdf", "widerrufsbelehrung.pdf"}));
  EXPECT_NE(html.find("Den Zahlungslink und den QR-Code findest du direkt im PDF."), std::string::npos);

  // Sent again: the same number and link, one more send.
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  EXPECT_EQ(order(id)["offer_number"].as_text(), year + "-0001");
  EXPECT_EQ(peer.requests_to("POST", "/v1/payment_links").size(), 1u);
  // The repeated send adds an offer_sent entry of its own, although number and link stay the same.
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = 'offer_sent'", {id}),
            2);
}

TEST_F(OfferSending, DigitalOfferCarriesTheTermsItsMailPromises) {
  mail_set_up();
  set("legal_documents_mode", "separate");
  legal_pdf("widerrufsbelehrung.pdf");
  const std::int64_t id = add_order("digital");
  // The withdrawal notice alone is not enough for a digital order; the terms are missing, and the
  // message names them. The same order goes out once the file is there, so the refusal has not
  // blocked it.
  EXPECT_EQ(send(id), Messages{"error: Angebot konnte nicht gesendet werden: AGB ist im Reiter „Einstellungen > "
                               "Rechtliches“ nicht hinterlegt."});
  legal_pdf("agb.pdf");
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  const auto messages = smtp_->messages();
  // Two attempts but one message: the refused one mailed nothing.
  ASSERT_EQ(messages.size(), 1u);
  std::vector<std::string> files;
  for (const auto& part : messages[0]["parsed"]["parts"])
    if (part["filename"].is_string()) files.push_back(part["filename"].get<std::string>());
  // The attachments have a fixed order. The terms come before the withdrawal notice, though their
  // file was stored later.
  EXPECT_EQ(files, (std::vector<std::string>{"Angebot-2026-0007.pdf", "agb.pdf", "widerrufsbelehrung.pdf"}));
}

// The provider key is set on purpose: a link could be made in these cases, so the empty request
// list at the end shows that the refusals come first.
TEST_F(OfferSending, RefusalsBeforeAnyLink) {
  set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
  struct Case {
    const char* name;
    const char* status;
    bool email, mail;
    std::string message;
  };
  const Case cases[] = {
      {"cancelled", "storniert", true, true, "Auftrag ist abgelaufen - Angebot kann nicht erneut gesendet werden."},
      {"expired", "abgelaufen", true, true, "Auftrag ist abgelaufen - Angebot kann nicht erneut gesendet werden."},
      {"no address", "angefragt", false, true,
       "Keine E-Mail-Adresse für diesen Kunden hinterlegt - bitte zuerst im Kundenstamm ergänzen."},
      {"mail not set up", "angefragt", true, false,
       "E-Mail-Versand ist noch nicht eingerichtet - bitte zuerst unter Einstellungen -> Firma & E-Mail "
       "Absenderadresse und Passwort hinterlegen."},
  };
  for (const Case& c : cases) {
    // An earlier case may have set up the mail. Removing the sender address is enough to make it
    // count as not set up, which the last case relies on.
    unset("confirmation_sender_email");
    if (c.mail) mail_set_up();
    // Written in each pass, so that the address removed for "no address" is back for the case
    // after it.
    db->execute("UPDATE customers SET email = ? WHERE id = ?",
                {c.email ? sql::Value("anna@example.org") : sql::Value(nullptr), anna});
    const std::int64_t id = add_order("standard", "DHL");
    db->execute("UPDATE orders SET status = ? WHERE id = ?", {std::string(c.status), id});
    db->commit();
    EXPECT_EQ(send(id), Messages{"error: " + c.message}) << c.name;
    EXPECT_TRUE(order(id)["offer_sent_at"].is_null()) << c.name;
    EXPECT_TRUE(order(id)["stripe_payment_link_id"].is_null()) << c.name;
  }
  // Stands after the loop and so covers all the cases: not one request reached the provider.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(send(999, "/auftraege/"), Messages{"error: Auftrag wurde nicht gefunden."});
}

// An offer of self costs is never sent: a part without a price stops the
// sending before a link is made or a number drawn.
TEST_F(OfferSending, NoOfferWhileAPartHasNoPrice) {
  // Mail and key are both set up, which leaves the missing price as the only reason to refuse.
  mail_set_up();
  set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
  const std::int64_t id = add_order("standard", "DHL");
  db->execute("UPDATE orders SET offer_number = NULL WHERE id = ?", {id});
  // The part has a price suggestion of 3.64 but no item_price, and a suggestion does not count as
  // a price. "Vase" is priced at 25, so the message names "Deckel" alone.
  db->execute(
      "INSERT INTO order_items (order_id, description, price_suggestion, quantity) VALUES (?, 'Deckel', 3.64, 1)",
      {id});
  db->commit();
  EXPECT_EQ(send(id), Messages{"error: Das Angebot lässt sich noch nicht erstellen: „Deckel“ hat keinen Preis. Bitte "
                               "im Auftrag den Preis eintragen (auch 0,00 € ist ein Preis)."});
  EXPECT_TRUE(order(id)["offer_number"].is_null());
  EXPECT_TRUE(order(id)["offer_sent_at"].is_null());
  EXPECT_TRUE(order(id)["stripe_payment_link_id"].is_null());
  // The counter for the year does not even exist yet, so the refused attempt leaves no gap in the
  // offer numbers.
  EXPECT_FALSE(app::db::get_setting(*db, "next_offer_number_" + year));
  EXPECT_EQ(events(id), std::vector<std::string>{});
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(smtp_->messages().empty());
}

// Sent again after the order changed, the offer is a new one: a new number,
// the first PDF kept in the order's folder; sent again unchanged, it keeps
// the number it went out with.
TEST_F(OfferSending, AChangedOfferGoesOutUnderANewNumber) {
  // No provider key is set here, so no link is made and the history below holds offer events only.
  mail_set_up();
  const std::int64_t id = add_order("individual");
  db->execute("UPDATE orders SET offer_number = NULL WHERE id = ?", {id});
  db->commit();
  // Lists the attachments of one message, counted from 0 in the order of sending. It asks the peer
  // anew on each call and so sees mails sent since the last one.
  const auto attached = [&](std::size_t message) {
    std::vector<std::string> files;
    const auto messages = smtp_->messages();
    for (const auto& part : messages.at(message)["parsed"]["parts"])
      if (part["filename"].is_string()) files.push_back(part["filename"].get<std::string>());
    return files;
  };
  const std::string first = year + "-0001", second = year + "-0002";
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  EXPECT_EQ(order(id)["offer_number"].as_text(), first);
  EXPECT_EQ(attached(1), std::vector<std::string>{"Angebot-" + first + ".pdf"});

  // The order goes from 1 × 25 to 25 × 150. The change is made directly in the database, so the
  // sending itself has to notice that the order differs from the offer that went out.
  db->execute("UPDATE order_items SET quantity = 25, item_price = 150 WHERE order_id = ?", {id});
  db->commit();
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  EXPECT_EQ(order(id)["offer_number"].as_text(), second);
  EXPECT_EQ(attached(2), std::vector<std::string>{"Angebot-" + second + ".pdf"});
  std::vector<std::string> stored;
  // The test does not know the name of the order's folder, so it searches the whole customer tree
  // and keeps each match as "folder/file".
  for (const auto& entry : fs::recursive_directory_iterator(data_dir / "kunden"))
    if (entry.path().filename().string().starts_with("Angebot-"))
      stored.push_back(entry.path().parent_path().filename().string() + "/" + entry.path().filename().string());
  // Directory iteration has no guaranteed order. Sorted, -0001 comes before -0002 as long as both
  // lie in the same folder.
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].substr(stored[0].find('/')), "/Angebot-" + first + ".pdf");
  EXPECT_EQ(stored[1].substr(stored[1].find('/')), "/Angebot-" + second + ".pdf");
  // The parts before the slash are equal: the new PDF lies beside the first one, in a folder of
  // the same name.
  EXPECT_EQ(stored[0].substr(0, stored[0].find('/')), stored[1].substr(0, stored[1].find('/')));
  // Three sends give five entries: the first records created and sent, the unchanged repeat only
  // sent, the changed order created and sent again.
  EXPECT_EQ(events(id),
            (std::vector<std::string>{"offer_created", "offer_sent", "offer_sent", "offer_created", "offer_sent"}));
  EXPECT_EQ(send(id), Messages{"success: Angebot wurde an anna@example.org gesendet."});
  EXPECT_EQ(order(id)["offer_number"].as_text(), second);
}

// Both helpers fail within one send. The failed link does not stop the sending, which goes on to
// the mail, and each failure gets its own message in that order.
TEST_F(OfferSending, FailingProviderAndFailingMail) {
  mail_set_up("refuse");
  set(std::string(sc::STRIPE_SECRET_KEY_SETTING), peer.key());
  const std::int64_t id = add_order("individual");
  // The prices are created before the link, so refusing the first price already prevents it.
  peer.refuse_next("POST", "/v1/prices", "Kaputt.", 500);
  const Messages m = send(id);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "error: Zahlungslink konnte nicht miterstellt werden: Kaputt.");
  // Only the beginning is fixed; the mail client's own reason follows it.
  EXPECT_EQ(m[1].rfind("error: E-Mail konnte nicht gesendet werden: ", 0), 0u) << m[1];
  // The PDF is written, but the offer counts as not sent.
  EXPECT_TRUE(order(id)["offer_sent_at"].is_null());
  EXPECT_TRUE(order(id)["stripe_payment_link_id"].is_null());
  // Neither the link nor the mail succeeded, so the history stays empty.
  EXPECT_EQ(events(id), std::vector<std::string>{});
}

}  // namespace

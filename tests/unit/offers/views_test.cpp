// The offer views of the order page: confirmation, payment choice, sent mark,
// preview and stored offer; the outside offer and the outside invoice with
// its payment capture. Posted through the test client; flashed messages are
// read back from the notification log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/offers/document.h"
#include "app/offers/outside.h"
#include "app/payment_info.h"
#include "app/stripe_client.h"
#include "peers/stripe_double.h"
#include "platform/pdf_printer.h"
#include "support/numbers.h"
#include "common/app_records.h"
#include "common/pdf_text.h"
#include "support/files.h"
#include "unit/offers/fixture.h"
#include "web/testing.h"

namespace offers_test {
namespace {

namespace fs = std::filesystem;
using Flash = std::pair<std::string, std::string>;

// Drives the offer pages the way a browser does and then compares three records: the order row,
// the event lines and the newest flashed message. The helpers build addresses and turn rows into
// short texts that can be compared as a whole.
class Views : public OfferTest {
 protected:
  std::int64_t anna = 0;
  void SetUp() override {
    OfferTest::SetUp();
    anna = add_customer("Anna");
  }
  // An order with one part "Vase" 2 × for 50.00.
  std::int64_t vase(const std::string& status = "angefragt") {
    const auto id = add_order(anna, AUTO, status);
    // The price is that of the whole line and not of one piece: the captures further down book
    // 50,00 € for these two vases, not 100,00 €.
    add_part(id, "Vase", 50.0, 2);
    return id;
  }
  // The action may carry a query of its own, as in "angebot/pdf?download=1".
  static std::string path(std::int64_t order, const std::string& action) {
    return "/auftraege/" + support::int_str(order) + "/" + action;
  }
  // Redirects are not followed, so a test can look at status 302 and at the Location header.
  web::Response post(const std::string& where, web::MultiDict form = {}) {
    return client->post(where, std::move(form));
  }
  // Returns the newest message, even if an earlier request left it. Where a request should say
  // nothing, compare flash_count() before and after instead.
  Flash flashed() { return test_common::newest_flash(*db); }
  std::int64_t flash_count() { return count("SELECT COUNT(*) FROM notifications"); }
  // The order's events as "type old>new metadata", oldest first.
  std::vector<std::string> event_lines(std::int64_t order) {
    std::vector<std::string> out;
    for (const sql::Row& r : db->query("SELECT * FROM order_status_history WHERE order_id = ? ORDER BY id", {order})) {
      std::string line = r["event_type"].as_text();
      // The pair of states appears just for events that store an old status, so "offer_accepted"
      // stands alone while "production_started angefragt>in_arbeit" shows the change.
      if (r["old_status"].is_text()) line += " " + r["old_status"].as_text() + ">" + r["new_status"].as_text();
      if (r["metadata_json"].is_text()) line += " " + r["metadata_json"].as_text();
      out.push_back(line);
    }
    return out;
  }
  // A missing header gives an empty text, so a failed redirect shows up as a plain mismatch.
  static std::string location(const web::Response& r) { return r.headers.get("Location", ""); }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // Tests that make a real PDF ask this first and skip themselves where no browser is found.
  static bool can_print() { return platform::find_pdf_browser().has_value(); }
};

// ---------------------------------------------------------------------------
// Confirmation

TEST_F(Views, ConfirmationStartsProductionOnce) {
  const std::string message = "Angebot als bestätigt vermerkt – die Fertigung läuft, bezahlt wird bei der Abholung.";
  struct Case {
    const char* name;
    const char* status;
    bool accepted_before;
    const char* status_after;
    std::vector<std::string> events;
    bool flash;
  };
  // Confirming has two separate effects: the mark on the order, and the start of production if it
  // is still `angefragt`. A shipped order therefore gets the mark but must not fall back to
  // `in_arbeit`. An order that is confirmed or cancelled already gets neither event nor message.
  const Case cases[] = {
      {"asked", "angefragt", false, "in_arbeit", {"offer_accepted", "production_started angefragt>in_arbeit"}, true},
      {"already shipped", "versendet", false, "versendet", {"offer_accepted"}, true},
      {"confirmed before", "angefragt", true, "angefragt", {}, false},
      {"cancelled", "storniert", false, "storniert", {}, false},
  };
  for (const Case& c : cases) {
    const auto id = vase(c.status);
    if (c.accepted_before) update("UPDATE orders SET offer_accepted_at = '2026-03-01 10:00:00' WHERE id = ?", {id});
    // Messages pile up over the rounds, so the check below compares the difference and not the
    // total.
    const auto flashes = flash_count();
    const auto r = post(path(id, "angebot/bestaetigt"), {{"back", "/kunden/"}});
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(location(r), "/kunden/") << c.name;
    EXPECT_EQ(order_row(id)["status"].as_text(), c.status_after) << c.name;
    EXPECT_EQ(event_lines(id), c.events) << c.name;
    EXPECT_EQ(flash_count() - flashes, c.flash ? 1 : 0) << c.name;
    if (c.flash) {
      EXPECT_EQ(flashed(), (Flash{"success", message})) << c.name;
    }
  }
  // Pressed twice: one confirmation.
  const auto id = vase();
  post(path(id, "angebot/bestaetigt"));
  post(path(id, "angebot/bestaetigt"));
  // Both events come from the first press: the confirmation and the start of production. The
  // second press finds the order confirmed and adds none.
  EXPECT_EQ(event_lines(id).size(), 2u);
}

TEST_F(Views, PostedBackMustBeLocal) {
  // A cancelled order is not changed by a confirmation, so one order can serve all the rounds.
  const auto id = vase("storniert");
  const std::string order_page = "/auftraege/" + support::int_str(id);
  // An address with two leading slashes starts like a local path, but a browser reads it as
  // another host; looking at the first character is not enough. An empty value falls back to the
  // order page as well.
  for (const auto& [back, expected] :
       std::vector<std::pair<std::string, std::string>>{{"/auftraege/?status=active", "/auftraege/?status=active"},
                                                        {"//evil.example/x", order_page},
                                                        {"https://evil.example/x", order_page},
                                                        {"", order_page}}) {
    EXPECT_EQ(location(post(path(id, "angebot/bestaetigt"), {{"back", back}})), expected) << back;
    EXPECT_EQ(location(post(path(id, "zahlungsart"), {{"back", back}})), expected) << back;
  }
}

TEST_F(Views, UnknownOrderIsNotFound) {
  // No order was added, so 999 cannot exist. The last action appears in both lists because its
  // page is fetched and posted under the same address.
  for (const char* action : {"angebot/bestaetigt", "zahlungsart", "angebot/verschickt", "angebot/vermerken",
                             "angebot/erstellen", "zahlung-erfassen"})
    EXPECT_EQ(post(path(999, action)).status, 404) << action;
  for (const char* action : {"angebot/vorschau", "angebot/pdf", "zahlung-erfassen"})
    EXPECT_EQ(client->get(path(999, action)).status, 404) << action;
}

// ---------------------------------------------------------------------------
// Payment choice

TEST_F(Views, PaymentChoice) {
  const std::string sent = "Das Angebot ist schon verschickt – die Zahlungsart lässt sich nicht mehr ändern.";
  struct Case {
    const char* name;
    const char* posted;  // nullptr: field missing
    bool offer_sent;
    Flash flash;
    const char* stored;  // nullptr: nothing stored
  };
  // A method is taken if it is offered at the moment: "stripe" is a key the program knows, yet it
  // is refused here like an invented one. A missing field gets the same answer. In the last case
  // the method is valid, so the refusal comes from the sent date alone.
  const Case cases[] = {
      {"known method", "cash", false, {"success", "Zahlungsart im Angebot: Barzahlung bei Abholung."}, "cash"},
      {"unknown key", "bitcoin", false, {"error", "Unbekannte Zahlungsart."}, nullptr},
      {"field missing", nullptr, false, {"error", "Unbekannte Zahlungsart."}, nullptr},
      {"card link while links are not offered", "stripe", false, {"error", "Unbekannte Zahlungsart."}, nullptr},
      {"after the offer went out", "cash", true, {"error", sent}, nullptr},
  };
  set("payment_info_methods", R"(["cash", "bank_transfer"])");
  for (const Case& c : cases) {
    // A new order for each case, so that the stored value can only come from this post.
    const auto id = vase();
    if (c.offer_sent) update("UPDATE orders SET offer_sent_at = '2026-03-01 10:00:00' WHERE id = ?", {id});
    web::MultiDict form;
    // Leaves the field out altogether for the null case, which is not the same as posting an empty
    // one.
    if (c.posted) form.add("offer_payment_choice", c.posted);
    post(path(id, "zahlungsart"), form);
    EXPECT_EQ(flashed(), c.flash) << c.name;
    const sql::Value stored = order_row(id)["offer_payment_choice"];
    if (c.stored)
      EXPECT_EQ(stored.as_text(), c.stored) << c.name;
    else
      EXPECT_TRUE(stored.is_null()) << c.name;
  }
  // While card payment links are offered, "stripe" is a choice.
  set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), "sk_test_abc");
  const auto id = vase();
  // The list of methods still names cash and bank transfer alone. It is the stored key that adds
  // "stripe" to the choices.
  post(path(id, "zahlungsart"), {{"offer_payment_choice", "stripe"}});
  EXPECT_EQ(order_row(id)["offer_payment_choice"].as_text(), "stripe");
}

// "All offered methods" chosen in the settings is the order's choice: the
// order page shows it, and its form sent back unchanged keeps it. While
// another method is the default, "all" is no choice of the order.
TEST_F(Views, AllOfferedMethodsStayTheChoiceOfTheOrderPage) {
  set("payment_info_methods", R"(["cash", "bank_transfer"])");
  set("payment_info_default", "bank_transfer");
  auto id = vase();
  // With bank transfer as the default, "all" is refused and the column stays NULL.
  post(path(id, "zahlungsart"), {{"offer_payment_choice", "all"}});
  EXPECT_EQ(flashed(), (Flash{"error", "Unbekannte Zahlungsart."}));
  EXPECT_TRUE(order_row(id)["offer_payment_choice"].is_null());

  set("payment_info_default", "all");
  id = vase();
  const std::string page = client->get("/auftraege/" + std::to_string(id)).data();
  // Looks for the whole tag, because what counts is that this option is the preselected one, not
  // merely that it is present.
  EXPECT_NE(page.find(R"(<option value="all" selected>Alle angebotenen Zahlungsarten</option>)"), std::string::npos);
  post(path(id, "zahlungsart"), {{"offer_payment_choice", "all"}});
  EXPECT_EQ(flashed(), (Flash{"success", "Zahlungsart im Angebot: Alle angebotenen Zahlungsarten."}));
  EXPECT_EQ(order_row(id)["offer_payment_choice"].as_text(), "all");
  // Reads the choice through the function of the payment texts too, so that the stored "all" and
  // the one it reports agree.
  EXPECT_EQ(app::payment_info::order_choice(*db, app::payment_info::OrderFacts::of(order_row(id)), false), "all");
}

// Whatever the settings and the order's stored choice, the order page's
// payment choice offers only what its post takes, and its preselected
// choice sent back unchanged is taken.
TEST_F(Views, EveryOfferedPaymentChoiceIsTaken) {
  set("payment_info_methods", R"(["cash", "bank_transfer"])");
  // A null means that the setting or the column stays unset. Together with key, explicit mark and
  // delivery the loops give 2 × 2 × 3 × 3 × 3 = 108 combinations.
  const char* defaults[] = {nullptr, "all", "cash"};
  const char* stored_choices[] = {nullptr, "all", "cash"};
  // Counts how often "all" was on offer. Without the check at the end, the test would also pass if
  // that option had vanished from the page.
  int offered_all = 0;
  for (const char* key : {"", "sk_test_abc"})
    for (const char* explicit_default : {"", "1"})
      for (const char* chosen_default : defaults)
        for (const char* stored : stored_choices)
          for (const char* delivery : {"Abholung", "DHL", "digital"}) {
            // The combination as text, since a failure in five nested loops says little without
            // it.
            const std::string name = std::string("key ") + key + ", explicit " + explicit_default + ", default " +
                                     (chosen_default ? chosen_default : "-") + ", stored " + (stored ? stored : "-") +
                                     ", " + delivery;
            // Each round starts without these settings. Those that the round does not set have to
            // be missing, not left over from the one before.
            db->execute("DELETE FROM settings WHERE key IN (?, ?, ?)",
                        {std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), "payment_info_default",
                         "payment_info_default_explicit"});
            db->commit();
            if (*key) set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), key);
            if (*explicit_default) set("payment_info_default_explicit", explicit_default);
            if (chosen_default) set("payment_info_default", chosen_default);
            const auto id = vase();
            const bool digital = std::string_view(delivery) == "digital";
            const bool shipped = std::string_view(delivery) == "DHL";
            // An empty method becomes NULL, so pickup is an order without a shipping method. The
            // digital round differs from it in the order type alone.
            update(
                "UPDATE orders SET offer_payment_choice = ?, shipping_method = NULLIF(?, ''), order_type = ? "
                "WHERE id = ?",
                {stored ? sql::Value(stored) : sql::Value(), shipped ? "DHL" : "", digital ? "digital" : "individual",
                 id});
            const std::string page = client->get("/auftraege/" + std::to_string(id)).data();
            const std::size_t select = page.find("<select name=\"offer_payment_choice\">");
            // Where the page has no such field, there is no choice to send back.
            if (select == std::string::npos) continue;
            // Cut down to this one field, so that options of other fields on the page are not
            // counted.
            const std::string options = page.substr(select, page.find("</select>", select) - select);
            std::vector<std::string> offered;
            std::string selected;
            for (std::size_t at = options.find("<option value=\""); at != std::string::npos;
                 at = options.find("<option value=\"", at + 1)) {
              // The opening text of an option has 15 characters, so the value starts there and
              // runs to the next quote.
              const std::size_t start = at + 15;
              offered.push_back(options.substr(start, options.find('"', start) - start));
              // The nine characters right after the closing quote decide: an option written as
              // value="all" selected makes "all" the preselected choice.
              if (options.compare(options.find('"', start) + 1, 9, " selected") == 0) selected = offered.back();
            }
            EXPECT_FALSE(selected.empty()) << name << ": " << options;
            offered_all += std::count(offered.begin(), offered.end(), "all");
            for (const std::string& choice : offered) {
              // Puts the round's stored choice back before each post. A choice taken before has
              // replaced it, and what is on offer may depend on what is stored.
              update("UPDATE orders SET offer_payment_choice = ? WHERE id = ?",
                     {stored ? sql::Value(stored) : sql::Value(), id});
              post(path(id, "zahlungsart"), {{"offer_payment_choice", choice}});
              // Compares the kind of message alone, as the text names the chosen method and
              // differs from choice to choice.
              EXPECT_EQ(flashed().first, "success") << name << ": " << choice << " " << flashed().second;
            }
          }
  // At least one combination has to have offered "all", or the loops would say nothing about it.
  EXPECT_GT(offered_all, 0);
}

// ---------------------------------------------------------------------------
// Sent mark, preview and stored offer (real prints)

TEST_F(Views, SentMarkWritesTheOfferOnce) {
  if (!can_print()) GTEST_SKIP() << "no browser for printing";
  const auto id = vase();
  const auto first = post(path(id, "angebot/verschickt") + "?back=/auftraege/");
  // The return address survives the post: it comes back as a parameter of the order page, with its
  // slashes encoded.
  EXPECT_EQ(location(first), "/auftraege/" + support::int_str(id) + "?back=%2Fauftraege%2F");
  EXPECT_EQ(flashed(), (Flash{"success", "Angebot als verschickt markiert."}));
  const auto flashes = flash_count();
  const auto second = post(path(id, "angebot/verschickt"));
  EXPECT_EQ(location(second), "/auftraege/" + support::int_str(id));
  // The second press is silent: no new message, and below no second pair of events.
  EXPECT_EQ(flash_count(), flashes);
  // The sending records what went out: the number and the digest of what it printed.
  const std::vector<std::string> lines = event_lines(id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "offer_created");
  // The digest is calculated again from the stored order and has to equal the recorded one. Later
  // pages compare the two in the same way to notice that an order has changed.
  EXPECT_EQ(lines[1], R"(offer_sent {"manual": true, "offer_number": "2026-0001", "fingerprint": ")" +
                          app::offers::offer_fingerprint(*db, order_row(id)) + "\"}");
  // The folders carry the customer's number and the order's number, both 1 here and padded to four
  // digits.
  EXPECT_TRUE(fs::is_regular_file(data_dir / "kunden" / "K-0001" / "Auftrag-A-0001" / "Angebot-2026-0001.pdf"));
  // From now on the payment choice is fixed.
  post(path(id, "zahlungsart"), {{"offer_payment_choice", "cash"}});
  EXPECT_EQ(flashed().second, "Das Angebot ist schon verschickt – die Zahlungsart lässt sich nicht mehr ändern.");

  const auto ended = vase("abgebrochen");
  post(path(ended, "angebot/verschickt"));
  EXPECT_EQ(flashed(), (Flash{"error", "Der Auftrag ist beendet – ein Angebot lässt sich nicht mehr verschicken."}));
  // The refusal comes before a number is drawn, so an ended order uses none up.
  EXPECT_TRUE(order_row(ended)["offer_number"].is_null());
}

TEST_F(Views, PreviewAndStoredOffer) {
  if (!can_print()) GTEST_SKIP() << "no browser for printing";
  const auto id = vase();
  const auto preview = client->get(path(id, "angebot/vorschau"));
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.content_type(), "application/pdf");
  // This address puts the file name in quotes, while the PDF address below does not. Both headers
  // are compared to the letter.
  EXPECT_EQ(preview.headers.get("Content-Disposition", ""), "inline; filename=\"Angebot-Vorschau.pdf\"");
  // Searching backwards from position 0 can match at the very start alone, so this tests the first
  // bytes of the PDF.
  EXPECT_EQ(preview.data().rfind("%PDF", 0), 0u);
  EXPECT_TRUE(order_row(id)["offer_number"].is_null());

  // Without an offer number the PDF address shows the preview and writes nothing.
  const fs::path stored = data_dir / "kunden" / "K-0001" / "Auftrag-A-0001" / "Angebot-2026-0001.pdf";
  // Asked for as a download, but there is no offer yet. The answer is the preview under the
  // preview's name, and fetching the address must not draw a number.
  const auto unnumbered = client->get(path(id, "angebot/pdf") + "?download=1");
  EXPECT_EQ(unnumbered.status, 200);
  EXPECT_EQ(unnumbered.headers.get("Content-Disposition", ""), "attachment; filename=Angebot-Vorschau.pdf");
  EXPECT_TRUE(order_row(id)["offer_number"].is_null());
  EXPECT_EQ(events(id, "offer_created"), 0);
  EXPECT_FALSE(fs::exists(stored));

  // Making the offer numbers, records and stores it, then downloads it.
  const auto made = post(path(id, "angebot/erstellen"));
  // Making the offer is a post; the PDF itself comes from the address it redirects to.
  EXPECT_EQ(location(made), path(id, "angebot/pdf") + "?download=1");
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0001");
  EXPECT_TRUE(fs::is_regular_file(stored));
  struct Case {
    const char* query;
    const char* disposition;
  };
  // Of these three, just the value 1 downloads. A 0 and a missing parameter both show the file in
  // the browser.
  for (const Case c : {Case{"?download=1", "attachment"}, Case{"?download=0", "inline"}, Case{"", "inline"}}) {
    const auto r = client->get(path(id, "angebot/pdf") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers.get("Content-Disposition", ""), std::string(c.disposition) + "; filename=Angebot-2026-0001.pdf")
        << c.query;
  }
  // The order has not changed, so making the offer again keeps 2026-0001: the counter stays at 2
  // and there is no second event.
  post(path(id, "angebot/erstellen"));
  EXPECT_EQ(setting("next_offer_number_2026"), "2");
  EXPECT_EQ(events(id, "offer_created"), 1);
  // A stored offer that went missing is printed for the answer, not stored again.
  fs::remove(stored);
  // The answer is printed anew from the order. Fetching a page stays free of writes, even where
  // the file is missing.
  EXPECT_EQ(client->get(path(id, "angebot/pdf")).status, 200);
  EXPECT_FALSE(fs::exists(stored));

  // A closed order gets no new offer, but keeps the one it has.
  const auto closed = vase("storniert");
  // Refused with a redirect and a message, and again before a number is drawn.
  EXPECT_EQ(post(path(closed, "angebot/erstellen")).status, 302);
  EXPECT_EQ(flashed(),
            (Flash{"error", "Der Auftrag ist beendet – ein neues Angebot lässt sich nicht mehr erstellen."}));
  EXPECT_TRUE(order_row(closed)["offer_number"].is_null());
  update("UPDATE orders SET status = 'storniert' WHERE id = ?", {id});
  // Closing an order blocks new offers, but the numbered one can still be read.
  EXPECT_EQ(client->get(path(id, "angebot/pdf")).status, 200);
}

// ---------------------------------------------------------------------------
// An offer is made of prices the shop set, never of self costs

TEST_F(Views, NoOfferWhileAPartHasNoPrice) {
  const auto id = add_order(anna);
  add_part(id, "Vase", 20.0, nullptr);
  add_part(id, "Deckel", nullptr, nullptr);
  // The suggestion is what the part costs the shop itself. It must not slip in as the price, so
  // the part still counts as unpriced.
  update("UPDATE order_items SET price_suggestion = 3.64 WHERE description = 'Deckel'", {});
  const std::string order_page = "/auftraege/" + support::int_str(id);
  const std::string refusal =
      "Das Angebot lässt sich noch nicht erstellen: „Deckel“ hat keinen Preis. Bitte im Auftrag den Preis eintragen "
      "(auch 0,00 € ist ein Preis).";
  struct Case {
    const char* name;
    bool get;
    const char* action;
  };
  // The four ways to an offer all stop at the same check. It comes before the printing, so this
  // test needs no browser.
  for (const Case c : {Case{"preview", true, "angebot/vorschau"}, Case{"offer address", true, "angebot/pdf?download=1"},
                       Case{"making it", false, "angebot/erstellen"}, Case{"sent mark", false, "angebot/verschickt"}}) {
    const auto r = c.get ? client->get(path(id, c.action)) : post(path(id, c.action));
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(location(r), order_page) << c.name;
    EXPECT_EQ(flashed(), (Flash{"error", refusal})) << c.name;
  }
  // Nothing drawn, recorded or written.
  EXPECT_TRUE(order_row(id)["offer_number"].is_null());
  EXPECT_TRUE(order_row(id)["offer_sent_at"].is_null());
  // No counter row at all: the year's first number is still free.
  EXPECT_FALSE(setting("next_offer_number_2026"));
  EXPECT_TRUE(event_lines(id).empty());
  EXPECT_FALSE(fs::exists(data_dir / "kunden" / "K-0001" / "Auftrag-A-0001"));
  // The page names the part in place of the buttons that could only refuse.
  std::string html = client->get(order_page).data();
  // Checks the addresses, because a button that cannot succeed should not be on the page in the
  // first place.
  for (const char* action : {"/angebot/vorschau", "/angebot/erstellen", "/angebot/verschickt"})
    EXPECT_FALSE(has(html, action)) << action;
  EXPECT_TRUE(has(html, refusal));
  // 0,00 € is a price.
  update("UPDATE order_items SET item_price = 0 WHERE description = 'Deckel'", {});
  // Zero and NULL are different: a price of 0 was entered by somebody, so all three buttons come
  // back.
  html = client->get(order_page).data();
  for (const char* action : {"/angebot/vorschau", "/angebot/erstellen", "/angebot/verschickt"})
    EXPECT_TRUE(has(html, action)) << action;
  EXPECT_FALSE(has(html, "Das Angebot lässt sich noch nicht erstellen"));
}

// ---------------------------------------------------------------------------
// An offer that went out keeps its number only while it still matches

TEST_F(Views, AChangedSentOfferGoesOutUnderANewNumber) {
  if (!can_print()) GTEST_SKIP() << "no browser for printing";
  const auto id = vase();
  const fs::path folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0001";
  const std::string order_page = "/auftraege/" + support::int_str(id);
  // Marking as sent also makes the offer: it draws the number, stores the PDF and records the
  // digest on which the rest of this test depends.
  post(path(id, "angebot/verschickt"));
  ASSERT_EQ(order_row(id)["offer_number"].as_text(), "2026-0001");

  // A day later, unchanged: it stays the offer that went out.
  today(2026, 3, 11);
  // Neither post may write a message. The later date alone is no change, or a sent offer would get
  // a new number with each passing day.
  const auto flashes = flash_count();
  post(path(id, "angebot/erstellen"));
  post(path(id, "angebot/verschickt"));
  EXPECT_EQ(flash_count(), flashes);
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0001");
  EXPECT_EQ(client->get(path(id, "angebot/pdf")).status, 200);
  EXPECT_FALSE(has(client->get(order_page).data(), "Neues Angebot"));

  // The order changes: 25 pieces for 150,00 €. The file that went out is no
  // longer handed out as the offer, and the page says why.
  update("UPDATE order_items SET quantity = 25, item_price = 150 WHERE order_id = ?", {id});
  const std::string outdated =
      "Der Auftrag wurde geändert, nachdem Angebot 2026-0001 verschickt wurde – das verschickte Angebot passt nicht "
      "mehr dazu. Beim erneuten Senden bekommt das Angebot eine neue Nummer; das verschickte bleibt im Auftragsordner.";
  // A redirect instead of the file: under this address the customer's PDF would look like the
  // current offer.
  const auto served = client->get(path(id, "angebot/pdf?download=1"));
  EXPECT_EQ(served.status, 302);
  EXPECT_EQ(flashed(), (Flash{"error", outdated}));
  // Its preview shows the new content without the number it will not keep.
  support::files::write_atomic(data_dir / "preview.pdf", client->get(path(id, "angebot/vorschau")).data());
  // The PDF goes through a file because its text is read from there. In place of a number it has
  // to say that one is given at sending; printing the old number would put two different contents
  // under it.
  const std::string preview = test_common::pdf_text(data_dir / "preview.pdf");
  EXPECT_TRUE(has(preview, "wird beim Senden vergeben")) << preview;
  EXPECT_FALSE(has(preview, "2026-0001")) << preview;
  std::string html = client->get(order_page).data();
  EXPECT_TRUE(has(html, outdated));
  EXPECT_TRUE(has(html, "Neues Angebot als verschickt markieren"));
  // The offer's own download link is gone, but the file that was sent stays reachable through the
  // order's folder.
  EXPECT_FALSE(has(html, "/angebot/pdf?download=1"));
  EXPECT_TRUE(has(html, "/dateien/Angebot-2026-0001.pdf"));

  // Sent again: a new number and date, and the first PDF stays.
  post(path(id, "angebot/verschickt"));
  // Sending an offer that no longer matches draws the next number and takes today's date, the
  // 11th, so the validity starts over as well.
  const sql::Row renewed = order_row(id);
  EXPECT_EQ(renewed["offer_number"].as_text(), "2026-0002");
  EXPECT_EQ(renewed["offer_created_at"].as_text(), "2026-03-11");
  EXPECT_TRUE(fs::is_regular_file(folder / "Angebot-2026-0001.pdf"));
  EXPECT_TRUE(fs::is_regular_file(folder / "Angebot-2026-0002.pdf"));
  const std::vector<std::string> lines = event_lines(id);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "offer_created");
  // Just the start is compared here: the order has changed since, so the first digest can no
  // longer be calculated from it.
  EXPECT_EQ(lines[1].rfind(R"(offer_sent {"manual": true, "offer_number": "2026-0001", "fingerprint": ")", 0), 0u)
      << lines[1];
  // The event names the number it replaces, which ties the two offers together in the history.
  EXPECT_EQ(lines[2], R"(offer_created {"offer_number": "2026-0002", "replaces": "2026-0001"})");
  EXPECT_EQ(lines[3].rfind(R"(offer_sent {"manual": true, "offer_number": "2026-0002", "fingerprint": ")", 0), 0u)
      << lines[3];
  EXPECT_EQ(client->get(path(id, "angebot/pdf")).headers.get("Content-Disposition", ""),
            "inline; filename=Angebot-2026-0002.pdf");
  html = client->get(order_page).data();
  EXPECT_FALSE(has(html, outdated));
  EXPECT_TRUE(has(html, "frühere Fassung"));
  EXPECT_TRUE(has(html, "/dateien/Angebot-2026-0001.pdf"));

  // Made for download after one more change: a new number that has not gone
  // out yet, printed anew under it until it goes out.
  update("UPDATE orders SET shipping_cost = 4.9, shipping_method = 'DHL' WHERE id = ?", {id});
  // The shipping costs differ from what went out as 2026-0002, so making the offer is enough to
  // draw 2026-0003. Nothing has been sent under it yet.
  post(path(id, "angebot/erstellen"));
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0003");
  update("UPDATE orders SET shipping_cost = 5.9 WHERE id = ?", {id});
  // Changed again, but 2026-0003 has not left the shop, so it can be printed anew without a fourth
  // number.
  post(path(id, "angebot/erstellen"));
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0003");
  html = client->get(order_page).data();
  // The page has to keep two facts apart: the current number is unsent, and an earlier one did go
  // out.
  EXPECT_TRUE(has(html, "Noch nicht verschickt – am ")) << html;
  EXPECT_TRUE(has(html, " ging Angebot 2026-0002 hinaus"));
  EXPECT_TRUE(has(html, "Als verschickt markieren"));
  post(path(id, "angebot/verschickt"));
  EXPECT_EQ(order_row(id)["offer_number"].as_text(), "2026-0003");
  // Three sendings under three numbers, so the next one is 4. The change between the two prints of
  // 2026-0003 cost nothing.
  EXPECT_EQ(events(id, "offer_sent"), 3);
  EXPECT_EQ(setting("next_offer_number_2026"), "4");
}

TEST_F(Views, TheEditFormSaysWhenTheOfferWentOut) {
  const auto id = vase();
  // The edit form needs no PDF, so the sent offer is written by hand below and the test runs
  // without a browser.
  const std::string edit = "/auftraege/" + support::int_str(id) + "/bearbeiten";
  EXPECT_FALSE(has(client->get(edit).data(), "id=\"of-sent-offer\""));
  // Sent as the program records it, what went out compared with the order.
  update(
      "UPDATE orders SET offer_number = '2026-0001', offer_created_at = '2026-03-10', "
      "offer_sent_at = '2026-03-10 09:00:00' WHERE id = ?",
      {id});
  // Has to come after the update above, because the digest is taken from the order as it is stored
  // now. It then matches, and the form shows the plain hint and not the one about a changed order.
  db->execute(
      "INSERT INTO order_status_history (order_id, event_type, metadata_json) VALUES (?, 'offer_sent', ?)",
      {id, app::offers::sent_metadata("2026-0001", app::offers::offer_fingerprint(*db, order_row(id)), false).dump()});
  db->commit();
  std::string html = client->get(edit).data();
  EXPECT_TRUE(has(html, "id=\"of-sent-offer\"")) << html;
  EXPECT_TRUE(has(html, "Angebot 2026-0001 ist verschickt. Änderst du, was darauf steht"));
  // Changed already: the form says that the sent offer no longer matches.
  update("UPDATE order_items SET item_price = 60 WHERE order_id = ?", {id});
  // The price went from 50 to 60 while the recorded digest stayed, and from that difference the
  // form knows that the sent offer is outdated.
  html = client->get(edit).data();
  EXPECT_TRUE(has(html, "Der Auftrag wurde geändert, nachdem Angebot 2026-0001 verschickt wurde"));
  // Outside offers are not the program's to renumber.
  set("offer_mode", "extern");
  // The rows still say that an offer was sent. The mode alone takes the hint away.
  EXPECT_FALSE(has(client->get(edit).data(), "id=\"of-sent-offer\""));
}

TEST_F(Views, OutsideOffersRefuseTheProgramsOfferPages) {
  set("offer_mode", "extern");
  const auto id = vase();
  const std::string refusal = "Angebote erstellst du mit deinem eigenen Programm (Einstellungen → Zahlungen).";
  for (const char* action : {"angebot/vorschau", "angebot/pdf"}) {
    // The mode is checked before anything is printed, so no browser is needed. Viewing, making and
    // marking as sent all get the same refusal.
    EXPECT_EQ(client->get(path(id, action)).status, 302) << action;
    EXPECT_EQ(flashed(), (Flash{"error", refusal})) << action;
  }
  post(path(id, "angebot/erstellen"));
  EXPECT_EQ(flashed(), (Flash{"error", refusal}));
  EXPECT_TRUE(order_row(id)["offer_number"].is_null());
  post(path(id, "angebot/verschickt"));
  EXPECT_EQ(flashed(), (Flash{"error", refusal}));
  // A refused mark must leave no sent date, since that date would fix the payment choice.
  EXPECT_TRUE(order_row(id)["offer_sent_at"].is_null());
}

// ---------------------------------------------------------------------------
// Outside offer

TEST_F(Views, NoteOutsideOffer) {
  // Ten characters more than the 60 that are kept.
  const std::string seventy(70, '7');
  struct Case {
    const char* name;
    std::string posted;
    bool sent_before;
    Flash flash;
    std::optional<std::string> stored;
    std::string event;
  };
  // Spaces around the number are cut off. An empty field is stored as NULL, and its event then has
  // no metadata. The long number is shortened to 60 characters before it is used, so message,
  // column and event agree.
  const Case cases[] = {
      {"number",
       "  AN-7 ",
       false,
       {"success", "Angebot AN-7 vermerkt."},
       "AN-7",
       R"(offer_external {"number": "AN-7"})"},
      {"no number", "", false, {"success", "Angebot vermerkt."}, std::nullopt, "offer_external"},
      {"70 characters",
       seventy,
       true,
       {"success", "Angebot " + seventy.substr(0, 60) + " vermerkt."},
       seventy.substr(0, 60),
       "offer_external {\"number\": \"" + seventy.substr(0, 60) + "\"}"},
  };
  set("offer_mode", "extern");
  for (const Case& c : cases) {
    const auto id = vase();
    if (c.sent_before) update("UPDATE orders SET offer_sent_at = '2026-03-01 10:00:00' WHERE id = ?", {id});
    post(path(id, "angebot/vermerken"), {{"external_offer_number", c.posted}});
    EXPECT_EQ(flashed(), c.flash) << c.name;
    const sql::Row row = order_row(id);
    if (c.stored)
      EXPECT_EQ(row["external_offer_number"].as_text(), *c.stored) << c.name;
    else
      EXPECT_TRUE(row["external_offer_number"].is_null()) << c.name;
    // Noting an outside offer also marks it as sent. If there is a sent date already, the first
    // one stays.
    EXPECT_TRUE(row["offer_sent_at"].is_text()) << c.name;
    if (c.sent_before) {
      EXPECT_EQ(row["offer_sent_at"].as_text(), "2026-03-01 10:00:00") << c.name;
    }
    EXPECT_EQ(event_lines(id), std::vector<std::string>{c.event}) << c.name;
  }
  // Refused while offers are made in the program, and for a closed order.
  const auto closed = vase("abgelaufen");
  // The mode is still `extern` here, so the refusal comes from the expired order.
  post(path(closed, "angebot/vermerken"), {{"external_offer_number", "AN-8"}});
  EXPECT_EQ(flashed(), (Flash{"error", "Das Angebot lässt sich hier nicht vermerken."}));
  set("offer_mode", "norvelka");
  const auto own = vase();
  post(path(own, "angebot/vermerken"), {{"external_offer_number", "AN-9"}});
  EXPECT_EQ(flashed(), (Flash{"error", "Das Angebot lässt sich hier nicht vermerken."}));
  // A refused note leaves the order as it was, without a sent date.
  EXPECT_TRUE(order_row(own)["offer_sent_at"].is_null());
}

// ---------------------------------------------------------------------------
// Outside invoice and payment capture

class Capture : public Views {
 protected:
  // Outside invoices are what opens the capture page; a test for the program's own invoices has to
  // set the mode back.
  void SetUp() override {
    Views::SetUp();
    set("invoice_mode", "extern");
  }
  // One line for each payment: number, amount, method and day, as in "PAY-2026-0001 50 cash
  // 2026-03-10". The amount is printed without trailing zeros.
  std::vector<std::string> payments(std::int64_t order) {
    std::vector<std::string> out;
    for (const sql::Row& r : db->query("SELECT * FROM payments WHERE order_id = ? ORDER BY id", {order}))
      out.push_back(r["payment_number"].as_text() + " " + support::format_general(r["amount"].as_double()) + " " +
                    r["payment_method_type"].as_text() + " " + r["paid_at"].as_text());
    return out;
  }
};

TEST_F(Capture, OwnInvoicesLeadToTheInvoicePage) {
  set("invoice_mode", "norvelka");
  const auto id = vase();
  // Both the page and its post lead on to the form for a new invoice, with the order and the
  // encoded return address, so the user can still get back to where they came from.
  const std::string expected = "/rechnungen/neu?order_id=" + support::int_str(id) + "&back=%2Fkunden%2F";
  EXPECT_EQ(location(client->get(path(id, "zahlung-erfassen?back=/kunden/"))), expected);
  EXPECT_EQ(location(post(path(id, "zahlung-erfassen?back=/kunden/"), {{"already_paid", "on"}})), expected);
  // The ticked box in the post must not book a payment on the way.
  EXPECT_TRUE(payments(id).empty());
}

TEST_F(Capture, PageAndPreselection) {
  const auto id = vase();
  struct Case {
    const char* name;
    const char* methods;  // the payment_methods setting; nullptr: the built-in list
    const char* choice;
    const char* selected;
  };
  // "all" is a choice for the offer but no way in which money arrives, so the page preselects
  // cash. If no method is active it falls back to "other", although the list switches that one off
  // too.
  const Case cases[] = {
      {"offer names bank transfer", nullptr, "bank_transfer", "bank_transfer"},
      {"offer names all methods", nullptr, "all", "cash"},
      {"no active method", R"([{"key": "cash", "active": false}, {"key": "bank_transfer", "active": false},
          {"key": "paypal", "active": false}, {"key": "card_present", "active": false},
          {"key": "wero", "active": false}, {"key": "other", "active": false}])",
       "all", "other"},
  };
  for (const Case& c : cases) {
    // The setting stays for later rounds, so a case that needs the built-in list has to stand
    // before the one that sets it.
    if (c.methods) set("payment_methods", c.methods);
    update("UPDATE orders SET offer_payment_choice = ?, offer_sent_at = '2026-03-01 10:00:00' WHERE id = ?",
           {c.choice, id});
    const auto page = client->get(path(id, "zahlung-erfassen"));
    ASSERT_EQ(page.status, 200) << c.name;
    const std::string html = page.data();
    EXPECT_TRUE(has(html, "value=\"" + std::string(c.selected) + "\" selected")) << c.name;
    EXPECT_TRUE(has(html, "value=\"2026-03-10\"")) << c.name;  // today as paid date
    EXPECT_TRUE(has(html, "50,00 €")) << c.name;
  }
  const auto closed = vase("widerrufen");
  // The return address is dropped here: the message belongs to the order, so the redirect leads to
  // the order page.
  EXPECT_EQ(location(client->get(path(closed, "zahlung-erfassen?back=/kunden/"))),
            "/auftraege/" + support::int_str(closed));
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag befindet sich bereits in einem abgeschlossenen Zustand."}));
}

TEST_F(Capture, Posts) {
  struct Case {
    const char* name;
    web::MultiDict form;
    bool priced;
    bool paid_before;
    int status;  // 200: page shown again
    std::vector<Flash> flashes;
    std::vector<std::string> payments;
  };
  // The cases run in order, as the payment numbers carry on from one to the next. The year in a
  // number is that of the payment day, so December 2025 gets PAY-2025-0001 and the next case goes
  // on with PAY-2026-0002. The refused posts use up no number: after three of them comes 0003.
  const Case cases[] = {
      {"cash, no date",
       {{"already_paid", "on"}, {"payment_method", "cash"}},
       true,
       false,
       302,
       {{"success", "Zahlung über 50,00 € wurde erfasst."}},
       {"PAY-2026-0001 50 cash 2026-03-10"}},
      {"date of last December",
       {{"already_paid", "on"}, {"payment_method", "cash"}, {"paid_date", "2025-12-30"}},
       true,
       false,
       302,
       {{"success", "Zahlung über 50,00 € wurde erfasst."}},
       {"PAY-2025-0001 50 cash 2025-12-30"}},
      {"unknown method",
       {{"already_paid", "on"}, {"payment_method", "bitcoin"}},
       true,
       false,
       302,
       {{"success", "Zahlung über 50,00 € wurde erfasst."}},
       {"PAY-2026-0002 50 other 2026-03-10"}},
      {"path as date",
       {{"already_paid", "on"}, {"payment_method", "cash"}, {"paid_date", "../x"}},
       true,
       false,
       200,
       {{"error", "Bitte ein gültiges Zahlungsdatum angeben."}},
       {}},
      {"other date form",
       {{"already_paid", "on"}, {"paid_date", "20260310"}},
       true,
       false,
       200,
       {{"error", "Bitte ein gültiges Zahlungsdatum angeben."}},
       {}},
      {"no price, bad date",
       {{"already_paid", "on"}, {"paid_date", "2026-02-30"}},
       false,
       false,
       200,
       {{"error", "Der Auftrag hat noch keinen Preis – bitte zuerst den Preis eintragen."},
        {"error", "Bitte ein gültiges Zahlungsdatum angeben."}},
       {}},
      {"paid before, with number",
       {{"already_paid", "on"}, {"external_invoice_number", "RE-1"}},
       true,
       true,
       302,
       {{"success", "Rechnung wurde vermerkt."}},
       {"PAY-2026-0003 50 cash 2026-03-10"}},
      {"paid before, no number",
       {{"already_paid", "on"}},
       true,
       true,
       302,
       {{"success", "Gespeichert."}},
       {"PAY-2026-0004 50 cash 2026-03-10"}},
  };
  for (const Case& c : cases) {
    // An order without parts has no price to book.
    const auto id = c.priced ? vase() : add_order(anna);
    if (c.paid_before) {
      // The first capture takes the next payment number. The post of the case itself must then
      // leave that one payment as it is.
      post(path(id, "zahlung-erfassen"), {{"already_paid", "on"}, {"payment_method", "cash"}});
      ASSERT_EQ(payments(id).size(), 1u) << c.name;
    }
    // Marks where the case begins, so that its messages can be read as a list; flashed() would
    // return the last one alone.
    const auto last = count("SELECT COALESCE(MAX(id), 0) FROM notifications");
    const auto r = post(path(id, "zahlung-erfassen"), c.form);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // Shown on the page again, in the order found; the page consumed them.
      const std::string html = r.data();
      std::size_t at = 0;
      for (const Flash& f : c.flashes) {
        // Each search starts where the message before was found, so two messages in the wrong
        // order fail the test.
        const std::size_t found = html.find(f.second, at);
        EXPECT_NE(found, std::string::npos) << c.name << ": " << f.second;
        at = found == std::string::npos ? at : found;
      }
    } else {
      std::vector<Flash> seen;
      for (const sql::Row& n :
           db->query("SELECT category, message FROM notifications WHERE id > ? ORDER BY id", {last}))
        seen.emplace_back(n["category"].as_text(), n["message"].as_text());
      EXPECT_EQ(seen, c.flashes) << c.name;
    }
    EXPECT_EQ(payments(id), c.payments) << c.name;
    if (c.status == 200) {
      // A refused post leaves nothing behind, not even the note that an invoice was made outside.
      EXPECT_TRUE(order_row(id)["external_invoice_at"].is_null()) << c.name;
      EXPECT_TRUE(event_lines(id).empty()) << c.name;
    }
  }
}

// A payment booked here is what the shop priced, never the self cost of a
// part nobody priced.
TEST_F(Capture, NoPaymentWhileAPartHasNoPrice) {
  const auto id = add_order(anna);
  add_part(id, "Vase", 20.0, nullptr);
  add_part(id, "Deckel", nullptr, nullptr);
  // As with the offers, the suggestion must not count as a price. Booking it would record 23,64 €
  // for an order whose total nobody has set.
  update("UPDATE order_items SET price_suggestion = 3.64 WHERE description = 'Deckel'", {});
  const std::string refusal =
      "Die Zahlung lässt sich noch nicht erfassen: „Deckel“ hat keinen Preis. Bitte im Auftrag den Preis eintragen "
      "(auch 0,00 € ist ein Preis).";
  const std::string page = client->get(path(id, "zahlung-erfassen")).data();
  EXPECT_TRUE(has(page, refusal));
  // The page shows no amount while a price is missing, since the sum of the priced parts would
  // look like the total.
  EXPECT_FALSE(has(page, "Betrag: <strong>"));
  const auto r = post(path(id, "zahlung-erfassen"), {{"already_paid", "on"}, {"payment_method", "cash"}});
  // Status 200 is the page shown again with the reason; a capture that succeeds answers with a
  // redirect.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.data(), refusal));
  EXPECT_TRUE(payments(id).empty());
  EXPECT_TRUE(event_lines(id).empty());
}

// Prices stored beyond cents (older data): the payment booked is the cent
// total the documents print, the sum of the lines rounded to the cent.
TEST_F(Capture, PaymentIsTheCentTotalOfTheLines) {
  // Each line rounds to 12,35 €, which gives 24,70 €. Adding first and rounding afterwards would
  // give 24,69 €, one cent less than the printed total.
  const auto id = add_order(anna);
  add_part(id, "Vase", 12.345, nullptr);
  add_part(id, "Schale", 12.345, nullptr);
  const auto last = count("SELECT COALESCE(MAX(id), 0) FROM notifications");
  post(path(id, "zahlung-erfassen"), {{"already_paid", "on"}, {"payment_method", "cash"}});
  // The amount reads 24.7 because the helper drops the trailing zero.
  EXPECT_EQ(payments(id), std::vector<std::string>{"PAY-2026-0001 24.7 cash 2026-03-10"});
  EXPECT_EQ(db->scalar("SELECT message FROM notifications WHERE id > ? ORDER BY id", {last}).as_text(),
            "Zahlung über 24,70 € wurde erfasst.");
}

TEST_F(Capture, OutsideInvoiceNumberAndItsEvents) {
  const auto id = vase();
  struct Step {
    const char* name;
    web::MultiDict form;
    Flash flash;
    std::optional<std::string> number;
    bool noted;  // external_invoice_at set afterwards
    std::vector<std::string> new_events;
  };
  // The steps work on one order, one after the other. Ticking the box books the payment but does
  // not note an invoice; a post without the box does, even without a number. After that a change
  // of the number writes an event, and clearing it counts as a change, while the same post again
  // writes nothing.
  const Step steps[] = {
      {"capture without number notes no invoice",
       {{"already_paid", "on"}},
       {"success", "Zahlung über 50,00 € wurde erfasst."},
       std::nullopt,
       false,
       {R"(payment_received {"manual": true})"}},
      {"first post without number", {}, {"success", "Gespeichert."}, std::nullopt, true, {"invoice_external"}},
      {"the same again", {}, {"success", "Gespeichert."}, std::nullopt, true, {}},
      {"a number",
       {{"external_invoice_number", "RE-2026-17"}},
       {"success", "Rechnung wurde vermerkt."},
       "RE-2026-17",
       true,
       {R"(invoice_external {"number": "RE-2026-17"})"}},
      {"number cleared", {}, {"success", "Gespeichert."}, std::nullopt, true, {"invoice_external"}},
  };
  // The number of events seen so far, so that each step is compared with the new ones alone.
  std::size_t known = 0;
  std::string first_noted;
  for (const Step& s : steps) {
    post(path(id, "zahlung-erfassen"), s.form);
    EXPECT_EQ(flashed(), s.flash) << s.name;
    const sql::Row row = order_row(id);
    if (s.number)
      EXPECT_EQ(row["external_invoice_number"].as_text(), *s.number) << s.name;
    else
      EXPECT_TRUE(row["external_invoice_number"].is_null()) << s.name;
    EXPECT_EQ(row["external_invoice_at"].is_text(), s.noted) << s.name;
    if (s.noted && first_noted.empty()) first_noted = row["external_invoice_at"].as_text();
    if (s.noted) {
      // The time at which the invoice was first noted stays, even when its number is added or
      // cleared later.
      EXPECT_EQ(row["external_invoice_at"].as_text(), first_noted) << s.name;
    }
    const std::vector<std::string> all = event_lines(id);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(known), all.end()), s.new_events) << s.name;
    known = all.size();
  }
  // Neither the payment nor the outside invoice moves the order on, and no invoice of the
  // program's own appears.
  EXPECT_EQ(order_row(id)["status"].as_text(), "angefragt");
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(Capture, PaymentLinkLeavesTheOrderOnlyWhenSafe) {
  test_peers::StripeDouble peer;
  app::stripe_client::set_api_base(peer.base());
  struct Case {
    const char* name;
    bool key;
    bool refuse;
    bool paid_at_provider;
    bool link_inactive;
    bool cleared;
  };
  // The link leaves the order if it is switched off and nobody has paid through it. In the other
  // cases a payment may exist or still arrive at the provider, and an order that had forgotten the
  // link could no longer be matched with it.
  const Case cases[] = {
      {"switched off, nobody paid", true, false, false, true, true},
      {"switched off, but paid through it", true, false, true, true, false},
      {"provider refuses the switch-off", true, true, false, false, false},
      {"no key stored", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    db->execute("DELETE FROM settings WHERE key = ?", {std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING)});
    db->commit();
    if (c.key) set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
    const std::string link = peer.add_link();
    // Paid before the capture starts, so the link is switched off as usual but still has to stay
    // on the order.
    if (c.paid_at_provider) peer.pay_link(link);
    if (c.refuse) peer.refuse_next("POST", "/v1/payment_links/", "kaputt", 500);
    const auto id = vase();
    update("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
           {link, id});
    const auto r = post(path(id, "zahlung-erfassen"), {{"already_paid", "on"}, {"payment_method", "cash"}});
    EXPECT_EQ(r.status, 302) << c.name;
    // The payment at the counter is booked in each case; trouble with the provider must not hold
    // it back.
    EXPECT_EQ(flashed(), (Flash{"success", "Zahlung über 50,00 € wurde erfasst."})) << c.name;
    EXPECT_EQ(payments(id).size(), 1u) << c.name;
    EXPECT_EQ(!peer.link(link).value("active", true), c.link_inactive) << c.name;
    const sql::Row row = order_row(id);
    // Id and address go together or stay together.
    EXPECT_EQ(row["stripe_payment_link_id"].is_null(), c.cleared) << c.name;
    EXPECT_EQ(row["stripe_payment_link_url"].is_null(), c.cleared) << c.name;
  }
  app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
}

}  // namespace
}  // namespace offers_test

namespace offers_test {
namespace {

// ---------------------------------------------------------------------------
// The order page

TEST_F(Views, OrderPageOffersTheControlsOfTheMode) {
  struct Case {
    const char* name;
    const char* offer_mode;
    const char* invoice_mode;
    const char* status;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // The page has to match what the posts accept: a control that its post would refuse is listed
  // under `absent`. The cancelled order keeps the preview, which writes nothing.
  const Case cases[] = {
      {"own offers, asked",
       "norvelka",
       "norvelka",
       "angefragt",
       {"/angebot/vorschau", "/angebot/erstellen", "/angebot/verschickt", "name=\"offer_payment_choice\"",
        "/angebot/bestaetigt"},
       {"/angebot/vermerken", "/zahlung-erfassen"}},
      {"outside offers and invoices",
       "extern",
       "extern",
       "angefragt",
       {"/angebot/vermerken", "/zahlung-erfassen", "/angebot/bestaetigt"},
       {"/angebot/vorschau", "/angebot/verschickt"}},
      {"own offers, cancelled",
       "norvelka",
       "extern",
       "storniert",
       {"/angebot/vorschau"},
       {"/angebot/pdf", "/angebot/erstellen", "/angebot/verschickt", "/angebot/bestaetigt", "/zahlung-erfassen",
        "/zahlungsart"}},
  };
  set("payment_info_methods", R"(["cash", "bank_transfer"])");
  // An offer paid by bank transfer is not confirmed for payment at pickup.
  set("offer_mode", "norvelka");
  // The order is open and the mode is the program's own, so just the payment choice can hide the
  // button. Confirming would start production before the money has arrived.
  const auto transfer = vase();
  update("UPDATE orders SET offer_payment_choice = 'bank_transfer' WHERE id = ?", {transfer});
  EXPECT_FALSE(has(client->get("/auftraege/" + support::int_str(transfer)).data(), "/angebot/bestaetigt"));
  for (const Case& c : cases) {
    set("offer_mode", c.offer_mode);
    set("invoice_mode", c.invoice_mode);
    const auto id = vase(c.status);
    // Payment at pickup in each case, so that the confirmation button depends on mode and status
    // alone.
    update("UPDATE orders SET offer_payment_choice = 'cash' WHERE id = ?", {id});
    const auto page = client->get("/auftraege/" + support::int_str(id));
    ASSERT_EQ(page.status, 200) << c.name;
    const std::string html = page.data();
    for (const std::string& part : c.shown) EXPECT_TRUE(has(html, part)) << c.name << ": " << part;
    for (const std::string& part : c.absent) EXPECT_FALSE(has(html, part)) << c.name << ": " << part;
  }
}

TEST_F(Views, OpeningTheOrderPageExpiresAnOldOffer) {
  // Takes id 1 and order number 1. The order under test then gets 2 for both, and the message and
  // link below can be written out.
  vase();
  const auto id = vase();
  // The offer of 8 February was valid for 14 days, until the 22nd, and the fixture's day is 10
  // March.
  update("UPDATE orders SET offer_number = '2026-0001', offer_created_at = '2026-02-08' WHERE id = ?", {id});
  // Just looking at the page is enough; no separate job has to run for the offer to expire.
  ASSERT_EQ(client->get("/auftraege/" + support::int_str(id)).status, 200);
  EXPECT_EQ(order_row(id)["status"].as_text(), "abgelaufen");
  EXPECT_EQ(event_lines(id), std::vector<std::string>{"offer_expired angefragt>abgelaufen"});
  const sql::Row note = *db->query_one("SELECT * FROM notifications WHERE message LIKE 'A-0002%'");
  EXPECT_EQ(note["message"].as_text(), "A-0002: Angebot abgelaufen (Vase).");
  EXPECT_EQ(note["link"].as_text(), "/auftraege/2");
}

}  // namespace
}  // namespace offers_test

namespace offers_test {
namespace {

// Two captures of one order that overlap: the first waits for the provider
// (outside any transaction), the second captures meanwhile; the first then
// finds the payment under the write lock and captures nothing.
TEST_F(Capture, OverlappingCapturesRecordOnePayment) {
  test_peers::StripeDouble peer;
  app::stripe_client::set_api_base(peer.base());
  set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key());
  const auto id = vase();
  const std::string link = peer.add_link();
  update("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
         {link, id});
  // Both captures get this same row, read before either has booked, so neither can learn of the
  // other's payment from it.
  const sql::Row order = order_row(id);
  app::offers::OutsideInvoicePost post;
  post.box_ticked = true;
  post.method = "cash";

  // Holds back the next such request alone. The first capture waits for 1.5 seconds, and the
  // second one passes.
  peer.stall_next("POST", "/v1/payment_links/", 1500);
  std::optional<support::Outcome<app::offers::OutsideInvoice>> slow;
  std::thread first([&] {
    // The thread opens a connection of its own, because a transaction belongs to its connection
    // and the two captures have to compete for the write lock.
    sql::Connection conn = open_db();
    slow = app::offers::save_outside_invoice(conn, order, post);
  });
  // Gives the first capture time to reach the provider. The pause has to stay well below the 1500
  // ms of the stall, or the captures would no longer overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sql::Connection conn = open_db();
  const auto quick = app::offers::save_outside_invoice(conn, order, post);
  // The result in `slow` is written by the thread and must not be read before this join.
  first.join();
  EXPECT_TRUE(quick.value().captured);
  // The late capture is no failure: its outcome holds a value, which says that it booked nothing
  // itself.
  EXPECT_FALSE(slow->value().captured);
  EXPECT_EQ(payments(id).size(), 1u);
  EXPECT_EQ(events(id, "payment_received"), 1);
  app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
}

}  // namespace
}  // namespace offers_test

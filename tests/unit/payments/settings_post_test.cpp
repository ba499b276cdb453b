// The payment methods section of the settings page through the test client:
// the post with its three stages, the draft a refused post leaves for one
// showing, rows added on the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "app/payment_info.h"
#include "app/payment_methods.h"
#include "common/test_app.h"
#include "web/context.h"
#include "web/testing.h"

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;
using Flash = std::pair<std::string, std::string>;

// Posts forms to the settings page through the test client and reads the outcome back from the
// database. Each helper opens its own connection, so it sees what the request committed and holds
// nothing open while the next request runs.
class PaymentMethodsTab : public test_common::TestApp {
 protected:
  PaymentMethodsTab() : TestApp("norvelka-pm-tab", std::string(64, 'k')) {}
  void SetUp() override {
    TestApp::SetUp();
    auto db = open_db();
    db.commit();
  }
  std::string setting(const char* key) {
    auto db = open_db();
    return app::db::get_setting(db, key).value_or("<none>");
  }
  // Reads the page's messages from the notifications marked quiet. `after` is the highest id
  // before the post, so messages of earlier posts are left out.
  std::vector<Flash> flashes_since(long long after) {
    std::vector<Flash> out;
    auto db = open_db();
    for (const auto& row :
         db.query("SELECT category, message FROM notifications WHERE quiet = 1 AND id > ? ORDER BY id", {after}))
      out.emplace_back(row["category"].as_text(), row["message"].as_text());
    return out;
  }
  long long last_id() {
    auto db = open_db();
    // COALESCE turns the NULL of an empty table into 0, and every later id is greater than that.
    const auto row = db.query_one("SELECT COALESCE(MAX(id), 0) FROM notifications");
    return row ? (*row)[0].as_int() : 0;
  }
  // The six built-in rows in their order, all active, offering the given positions.
  static Form rows(std::vector<int> offered) {
    Form f;
    const char* keys[] = {"cash", "bank_transfer", "paypal", "card_present", "wero", "other"};
    const char* labels[] = {"Bar", "Überweisung", "PayPal", "Karte vor Ort (EC/Kreditkarte)", "Wero", "Sonstiges"};
    // The form works with repeated fields: the n-th key, label and note belong to row n, counted
    // from 0. A tick instead posts the row's position as its value, so an unticked row simply does
    // not appear in method_active or method_offer.
    for (int i = 0; i < 6; ++i) {
      f.emplace_back("method_key", keys[i]);
      f.emplace_back("method_label", labels[i]);
      f.emplace_back("method_note", "");
      f.emplace_back("method_active", std::to_string(i));
    }
    for (int i : offered) f.emplace_back("method_offer", std::to_string(i));
    return f;
  }
  // Takes the form by value and appends, so the caller's form stays as it was and rows added later
  // take the positions after the built-in ones.
  static Form plus(Form f, const Form& more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  }
  web::Response post(const Form& form) {
    web::MultiDict fields;
    // Adds instead of assigning, because names such as method_key occur once per row and all
    // values have to arrive in order.
    for (const auto& [k, v] : form) fields.add(k, v);
    return client->post("/einstellungen/zahlungsarten", fields);
  }
};

// Written the way a person might type them, with small letters, blanks and a full web address, so
// that the test can see the stored forms being tidied up.
const Form GOOD_DETAILS = {{"bank_account_holder", "Druckwerk Köln"},
                           {"bank_iban", "de89 3704 0044 0532 0130 00"},
                           {"bank_bic", "cobadeffxxx"},
                           {"paypal_address", "https://www.paypal.me/DruckwerkKoeln/"},
                           {"payment_info_default", "bank_transfer"}};

// The good case: the list of methods, the payment details and the offered methods are all stored
// by one post.
TEST_F(PaymentMethodsTab, SavesMethodsAndDetailsTogether) {
  // Positions 1 and 2 are bank transfer and PayPal; position 6 is the row appended next.
  Form f = rows({1, 2, 6});
  // A key of the form new_1 only stands for the row within the form; it is stored as custom_1.
  f.emplace_back("method_key", "new_1");
  f.emplace_back("method_label", "Rechnung auf Konto");
  f.emplace_back("method_note", "Zahlbar in 14 Tagen");
  f.emplace_back("method_active", "6");
  const long long before = last_id();
  const auto answer = post(plus(f, GOOD_DETAILS));
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-zahlungsarten");
  EXPECT_EQ(flashes_since(before), (std::vector<Flash>{{"success", "Zahlungsarten wurden gespeichert."}}));
  EXPECT_EQ(setting("bank_iban"), "DE89370400440532013000");
  EXPECT_EQ(setting("bank_bic"), "COBADEFFXXX");
  EXPECT_EQ(setting("paypal_address"), "paypal.me/DruckwerkKoeln");
  EXPECT_EQ(setting("payment_info_methods"), R"(["bank_transfer", "paypal", "custom_1"])");
  EXPECT_EQ(setting("payment_info_default_explicit"), "<none>") << "no Stripe row in the form";
  const std::string methods = setting("payment_methods");
  // The list is stored as JSON on one line, and the umlaut is kept as it is, not written as an
  // escape sequence.
  EXPECT_EQ(methods.find('\n'), std::string::npos);
  EXPECT_NE(methods.find("\"Überweisung\""), std::string::npos);
  const std::string last =
      R"({"key": "custom_1", "label": "Rechnung auf Konto", "active": true, "pickup": false, "note": "Zahlbar in 14 Tagen"}])";
  // Guards the subtraction below: the sizes are unsigned, so a list shorter than `last` would give
  // a huge start position and substr would throw.
  ASSERT_GE(methods.size(), last.size());
  EXPECT_EQ(methods.substr(methods.size() - last.size()), last) << methods;
}

// Every refused post must leave all settings untouched, report its errors and redirect like a good
// one. The second part follows the draft through two page views.
TEST_F(PaymentMethodsTab, RefusedPostsStoreNothingAndShowTheDraftOnce) {
  struct Case {
    Form form;
    // The first IBAN differs from a valid one only in its last digit, so the check digits fail.
    // The second case shows that all errors of the details come in one answer and in a fixed
    // order. In the third, " bar " equals "Bar", because blanks at the ends and capitals are
    // ignored. The fourth has no active row at all, and the fifth gives a bare name where a PayPal
    // link is needed.
    std::vector<std::string> messages;
  } cases[] = {
      {plus(rows({1, 2}), {{"bank_account_holder", "Druckwerk Köln"},
                           {"bank_iban", "DE89370400440532013001"},
                           {"paypal_address", "paypal.me/x"}}),
       {"Die IBAN ist ungültig – bitte prüfen (Prüfziffer stimmt nicht)."}},
      {plus(rows({1}), {{"bank_bic", "COBADEF"}}),
       {"Für Überweisungen bitte den Kontoinhaber angeben.", "Für Überweisungen bitte die IBAN angeben.",
        "Die BIC ist ungültig (8 oder 11 Zeichen)."}},
      {Form{{"method_key", "cash"},
            {"method_label", "Bar"},
            {"method_key", "custom_9"},
            {"method_label", " bar "},
            {"method_active", "0"}},
       {"Die Zahlungsart „bar“ steht doppelt in der Liste."}},
      {Form{{"method_key", "cash"}, {"method_label", "Bar"}}, {"Mindestens eine Zahlungsart muss aktiv bleiben."}},
      {plus(rows({2}), {{"paypal_address", "deinname"}}),
       {"Für PayPal bitte deinen PayPal.Me-Link angeben, z. B. paypal.me/deinname – darüber zahlt der Kunde per "
        "Klick mit dem richtigen Betrag."}},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so the messages of the case before do not count.
    const long long before = last_id();
    const auto answer = post(c.form);
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-zahlungsarten");
    std::vector<Flash> want;
    for (const auto& m : c.messages) want.emplace_back("error", m);
    EXPECT_EQ(flashes_since(before), want);
    // One setting from each part of the form is looked at: the list, the offer and the bank
    // details. None may be stored while another is refused.
    EXPECT_EQ(setting("payment_methods"), "<none>");
    EXPECT_EQ(setting("payment_info_methods"), "<none>");
    EXPECT_EQ(setting("bank_account_holder"), "<none>");
    client->get("/einstellungen/?tab=zahlungen");  // takes the draft
  }

  // The posted IBAN shows once, then the stored one again.
  post(plus(rows({1}), {{"bank_account_holder", "Druckwerk Köln"},
                        {"bank_iban", "DE89370400440532013001"},
                        {"stripe_secret_key", "sk_live_geheim"}}));
  const std::string first = client->get("/einstellungen/?tab=zahlungen").data();
  EXPECT_NE(first.find("DE89370400440532013001"), std::string::npos);
  // The key was posted as well, but the draft does not bring it back to the page.
  EXPECT_EQ(first.find("sk_live_geheim"), std::string::npos);
  const std::string second = client->get("/einstellungen/?tab=zahlungen").data();
  // The first view used up the draft, so the refused IBAN is gone from the second.
  EXPECT_EQ(second.find("DE89370400440532013001"), std::string::npos);
}

// Ticks refer to positions in the posted form. This test makes sure they still point to the right
// rows when one row is dropped, and that "other" cannot be offered.
TEST_F(PaymentMethodsTab, AddedRowsOfferAndTheInternalMethod) {
  // Positions 6 and 8 do not exist yet; they are the first and the third of the rows appended
  // below.
  Form f = rows({6, 8});
  // Row 6 offers "other": never offered, and not made active by the offer.
  f.erase(std::remove(f.begin(), f.end(), std::pair<std::string, std::string>{"method_active", "5"}), f.end());
  f.emplace_back("method_offer", "5");
  // Row 6: added with a blank label (dropped, keeps its position); rows 7 and 8 added.
  for (const auto& [key, label] :
       std::vector<std::pair<std::string, std::string>>{{"new_1", "  "}, {"new_2", "Vorkasse"}, {"new_3", "Treffen"}}) {
    f.emplace_back("method_key", key);
    f.emplace_back("method_label", label);
    f.emplace_back("method_note", "");
  }
  // Position 8 is "Treffen". If the dropped row 6 moved the others up, this tick would no longer
  // meet it.
  f.emplace_back("method_pickup", "8");
  // The default names the row by its temporary key, which has to be translated along with the row
  // when it is stored.
  f.emplace_back("payment_info_default", "new_3");
  const auto answer = post(f);
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-zahlungsarten");
  EXPECT_EQ(setting("payment_info_methods"), R"(["custom_2"])") << "new_3 became custom_2; other is never offered";
  EXPECT_EQ(setting("payment_info_default"), "custom_2");
  auto db = open_db();
  const auto methods = app::payment_methods::all_methods(db);
  std::vector<std::string> keys;
  // Packs each method into a short text: the key, then + for active or - for inactive, then p for
  // pickup.
  for (const auto& m : methods) keys.push_back(m.key + (m.active ? "+" : "-") + (m.pickup ? "p" : ""));
  // The blank row uses up no number, so "Vorkasse" becomes custom_1 and "Treffen" custom_2.
  // Neither was ticked as active: "Treffen" is active because it was offered, "Vorkasse" stays
  // inactive.
  EXPECT_EQ(keys, (std::vector<std::string>{"cash+", "bank_transfer+", "paypal+", "card_present+", "wero+", "other-",
                                            "custom_1-", "custom_2+p"}));
}

// Four posts in a row against one stored key: refused for the details, refused for the key,
// accepted without the Stripe row, accepted with it. Each starts from what the one before left
// behind.
TEST_F(PaymentMethodsTab, StripeRowSavesKeyAndSwitchOnlyWithTheWholePost) {
  const std::string old_key = "sk_live_" + std::string(32, 'a');
  {
    // The inner block closes this connection before the first request is sent.
    auto db = open_db();
    app::db::set_setting(db, "stripe_secret_key", old_key);
    db.commit();
  }
  const std::string new_key = "sk_test_" + std::string(24, 'b');
  // A valid new key with a refused payment-details save: nothing is kept.
  Form refused =
      plus(rows({1}), {{"stripe_row", "1"}, {"stripe_secret_key", " " + new_key + " "}, {"stripe_offered", "1"}});
  long long before = last_id();
  post(refused);
  // Bank transfer is offered without holder and IBAN. The key itself raises no complaint, yet it
  // may not be stored on its own.
  EXPECT_EQ(flashes_since(before), (std::vector<Flash>{{"error", "Für Überweisungen bitte den Kontoinhaber angeben."},
                                                       {"error", "Für Überweisungen bitte die IBAN angeben."}}));
  EXPECT_EQ(setting("stripe_secret_key"), old_key);
  EXPECT_EQ(setting("stripe_offered"), "<none>");
  EXPECT_EQ(setting("expense_categories"), "<none>");
  const std::string draft_page = client->get("/einstellungen/?tab=zahlungen").data();
  EXPECT_EQ(draft_page.find(new_key), std::string::npos) << "the draft never holds the key";

  // A key without the provider's prefix stops the post before the details.
  before = last_id();
  // The prefix is compared with its case, so capitals are refused. Nothing is offered here, so the
  // details could not raise an error of their own.
  post(plus(rows({}), {{"stripe_row", "1"}, {"stripe_secret_key", "SK_TEST_x"}}));
  EXPECT_EQ(flashes_since(before),
            (std::vector<Flash>{{"error",
                                 "Das sieht nicht nach einem gültigen Stripe Secret Key aus (beginnt mit "
                                 "sk_test_ oder sk_live_)."}}));
  // Shows the page once to use up the draft of the refused post.
  client->get("/einstellungen/?tab=zahlungen");

  // Without the row neither key nor switch change, whatever is posted.
  post(plus(rows({}), {{"stripe_secret_key", new_key}, {"payment_info_default", "cash"}}));
  EXPECT_EQ(setting("stripe_secret_key"), old_key);
  EXPECT_EQ(setting("stripe_offered"), "<none>");
  // "cash" was posted as the default, but without the Stripe row it is not recorded as an explicit
  // choice.
  EXPECT_EQ(setting("payment_info_default_explicit"), "<none>");

  // With the row, an unticked switch is stored off and the key replaced.
  before = last_id();
  // A browser sends nothing for an unticked box. The field stripe_row therefore has to tell
  // "switched off" from "not on the page", and here the missing switch is stored as "0".
  post(plus(rows({}), {{"stripe_row", "1"}, {"stripe_secret_key", new_key}}));
  EXPECT_EQ(flashes_since(before), (std::vector<Flash>{{"success", "Zahlungsarten wurden gespeichert."}}));
  EXPECT_EQ(setting("stripe_secret_key"), new_key);
  EXPECT_EQ(setting("stripe_offered"), "0");
  // Was still absent after the refused post; the accepted one leaves the list with the category
  // for Stripe fees at its end.
  EXPECT_EQ(setting("expense_categories"), "Material\nStrom\nWerkzeug\nSoftware/Sonstiges\nStripe-Gebühren");
}

// Covers how the page shows a stored key and when the box for card links is ticked.
TEST_F(PaymentMethodsTab, StripeStateOfTheSection) {
  struct Case {
    const char* key;      // nullptr: none stored
    const char* offered;  // nullptr: none stored
    std::string masked;   // as the page shows it
    // A short key is hidden entirely, while the long one shows its prefix and its last four
    // characters. With a key but no stored switch the box is ticked; only a stored "0" unticks it.
    bool offered_checked;
  } cases[] = {
      {nullptr, nullptr, "", false},  // no key: card links are not ticked in advance
      {"sk_test_abcd", nullptr, "••••", true},
      {"sk_test_abcd", "0", "••••", false},
      {"sk_test_0123456789abcdefghijklmnopqrstuvwxyz", "1", "sk_test_…wxyz", true},
  };
  for (const Case& c : cases) {
    {
      auto db = open_db();
      // Removes the values of the case before, so that nullptr really means that nothing is
      // stored.
      db.execute("DELETE FROM settings WHERE key IN ('stripe_secret_key', 'stripe_offered')");
      if (c.key) app::db::set_setting(db, "stripe_secret_key", c.key);
      if (c.offered) app::db::set_setting(db, "stripe_offered", c.offered);
      db.commit();
    }
    const std::string page = client->get("/einstellungen/?tab=zahlungen").data();
    if (!c.masked.empty()) {
      EXPECT_NE(page.find("Gespeichert: " + c.masked), std::string::npos) << c.key;
    }
    // Also keeps a null pointer away from the std::string constructor.
    if (c.key) {
      // The key is searched together with a closing quote, as it would stand at the end of an
      // attribute's value.
      EXPECT_EQ(page.find(std::string(c.key) + "\""), std::string::npos) << "never in full";
    }
    // Compares "found" with the expectation, so one line checks both the ticked and the unticked
    // box.
    EXPECT_EQ(page.find(R"(name="stripe_offered" value="1" checked)") != std::string::npos, c.offered_checked);
  }
}

}  // namespace

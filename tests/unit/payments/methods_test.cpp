// The payment method list, the payment details with IBAN and PayPal Me
// checks, offerable methods, the payment choice of an order and the payment
// instruction blocks, on a temporary database.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/payment_info.h"
#include "app/payment_methods.h"
#include "common/temp_dir.h"
#include "common/test_app.h"

namespace {

namespace pm = app::payment_methods;
namespace pi = app::payment_info;

// Fixture giving each test its own application set-up and one open connection to config.DATABASE.
// Tests write raw settings rows through set, as a user or an older list might have left them, call
// the pm and pi functions on the same connection, and compare the results or the rows read back
// through get. The pm functions keep the list of methods, and the pi functions build on it for
// details, choices and instruction blocks. Cases inside one test share the database, so a row
// stays until a later set or save replaces it.
class Payments : public test_common::TestApp {
 protected:
  Payments() : TestApp("norvelka-payments") {}
  void SetUp() override {
    TestApp::SetUp();
    db_ = std::make_unique<sql::Connection>(config.DATABASE);
  }
  void TearDown() override {
    // Closes the connection before the base tears down, mirroring SetUp, so the connection lives
    // strictly inside the base fixture's lifetime.
    db_.reset();
    TestApp::TearDown();
  }
  sql::Connection& db() { return *db_; }
  void set(const char* key, const std::string& value) { app::db::set_setting(db(), key, value); }
  std::string get(const char* key) { return app::db::get_setting(db(), key).value_or("<none>"); }
  // Keeps the order of the list, so comparing the result checks the sequence as well as the
  // membership.
  std::vector<std::string> keys_of(const std::vector<pm::Method>& methods) {
    std::vector<std::string> out;
    for (const auto& m : methods) out.push_back(m.key);
    return out;
  }
  std::unique_ptr<sql::Connection> db_;
};

using Keys = std::vector<std::string>;
// The order matters: it is the whole list when nothing usable is stored, and built-in methods
// missing from a stored list are appended in this sequence.
const Keys BUILT_IN = {"cash", "bank_transfer", "paypal", "card_present", "wero", "other"};

// ---------------------------------------------------------------------------
// Method list
// ---------------------------------------------------------------------------

TEST_F(Payments, StoredListsAreReadMergedWithTheBuiltInMethods) {
  // Anything that is not a JSON array counts as no list. In an array the stored order leads and
  // the absent built-in methods follow. In the last case " wero " is trimmed to wero, the second
  // wero is dropped as a repeat, and entries with an empty, missing or numeric key or that are no
  // object are ignored, which leaves one stored method plus five built-in ones.
  struct Case {
    const char* stored;  // nullptr = no setting
    Keys keys;
  } cases[] = {
      {nullptr, BUILT_IN},
      {"", BUILT_IN},
      {"{\"key\": \"cash\"}", BUILT_IN},
      {"null", BUILT_IN},
      {"kein json", BUILT_IN},
      {R"([{"key": "paypal", "active": false}, {"key": "custom_3", "label": "Rechnung"}])",
       {"paypal", "custom_3", "cash", "bank_transfer", "card_present", "wero", "other"}},
      {R"([{"key": " wero "}, {"key": "wero"}, {"key": ""}, {"label": "ohne"}, 5, "x", {"key": 0}])",
       {"wero", "cash", "bank_transfer", "paypal", "card_present", "other"}},
  };
  for (const Case& c : cases) {
    // The nullptr case writes nothing, so it has to stay first: after any other case a row would
    // already exist.
    if (c.stored) set(pm::SETTING_KEY, c.stored);
    EXPECT_EQ(keys_of(pm::all_methods(db())), c.keys) << (c.stored ? c.stored : "<none>");
  }

  set(pm::SETTING_KEY, R"([{"key": "paypal", "active": false}, {"key": "custom_3"}, {"key": "custom_4", "active": null},
                             {"key": "cash", "label": " Barzahlung ", "pickup": true, "note": "x"},
                             {"key": "custom_5", "label": "Abholung", "pickup": true, "note": "  Beim Abholen  "}])");
  const auto methods = pm::all_methods(db());
  // The values are key, label, active, the mark of an added method, pickup and note. A built-in
  // method stored without a label gets its standard one.
  EXPECT_EQ(methods[0], (pm::Method{"paypal", "PayPal", false, false, false, ""}));
  EXPECT_EQ(methods[1], (pm::Method{"custom_3", "custom_3", true, true, false, ""}))
      << "no label: the key; no active: active";
  EXPECT_FALSE(methods[2].active) << "active null";
  EXPECT_EQ(methods[3], (pm::Method{"cash", "Barzahlung", true, false, false, ""})) << "built-in: no pickup, no note";
  EXPECT_EQ(methods[4], (pm::Method{"custom_5", "Abholung", true, true, true, "Beim Abholen"}));
  // The inactive paypal leads the full list, so the active list starts with the next entry.
  EXPECT_EQ(keys_of(pm::active_methods(db())).front(), "custom_3");
  EXPECT_TRUE(pm::known(db(), "paypal"));
  EXPECT_FALSE(pm::is_active(db(), "paypal"));
  // Keys are trimmed when the stored list is read, but not when they are looked up.
  EXPECT_FALSE(pm::is_active(db(), " cash"));
  // A missing or empty key gives a dash, while an unknown key is shown as it is, so an order with
  // a method no longer listed still shows something.
  EXPECT_EQ(pm::label(db(), std::nullopt), "–");
  EXPECT_EQ(pm::label(db(), ""), "–");
  EXPECT_EQ(pm::label(db(), "paypal"), "PayPal");
  EXPECT_EQ(pm::label(db(), "unbekannt"), "unbekannt");
  // The icon depends on the key alone and needs no database: wero shares the bank icon, and an
  // added method gets the one of other.
  EXPECT_EQ(pm::icon("wero"), "bank");
  EXPECT_EQ(pm::icon("custom_5"), "other");
}

// The next number is the highest one found plus one, and inactive entries count too. With custom_2
// and custom_7 stored, two new keys are custom_8 and custom_9; the gap from 3 to 6 is not filled.
// Suffixes that are empty or not numeric are ignored, and leading zeros do not matter, so
// custom_007 counts as 7.
TEST_F(Payments, NewKeysFollowTheHighestRegisteredNumber) {
  struct Case {
    const char* stored;
    int count;
    Keys want;
  } cases[] = {
      {"[]", 2, {"custom_1", "custom_2"}},
      {R"([{"key": "custom_2"}, {"key": "custom_7", "active": false}])", 2, {"custom_8", "custom_9"}},
      {R"([{"key": "custom_abc"}, {"key": "custom_"}])", 1, {"custom_1"}},
      {R"([{"key": "custom_7"}])", 0, {}},
      {R"([{"key": "custom_007"}])", 1, {"custom_8"}},
      // A hand-edited key with thirty digits neither overflows nor repeats.
      {R"([{"key": "custom_999999999999999999999999999999"}])", 1, {"custom_1000000000000000000000000000000"}},
  };
  for (const Case& c : cases) {
    set(pm::SETTING_KEY, c.stored);
    EXPECT_EQ(pm::new_keys(db(), c.count), c.want) << c.stored;
  }
}

TEST_F(Payments, SaveChecksLabelsAndActivityAndKeepsWhatTheRowsLeaveOut) {
  set(pm::SETTING_KEY, R"([{"key": "custom_2", "label": "Alt", "active": true, "pickup": true, "note": "n"}])");
  // Kept so that the two rejected saves can be shown to leave the row exactly as it was.
  const std::string before = get(pm::SETTING_KEY);

  // Labels are compared trimmed and without regard to case, so " bar " collides with "Bar". The
  // message quotes the later label after trimming.
  EXPECT_EQ(pm::save(db(), {{"cash", "Bar", true, {}, {}}, {"bank_transfer", " bar ", true, {}, {}}}).error(),
            "Die Zahlungsart „bar“ steht doppelt in der Liste.");
  // Methods missing from the rows are switched off, so one inactive row leaves nothing active,
  // even though the stored custom_2 was active.
  EXPECT_EQ(pm::save(db(), {{"cash", "Bar", false, {}, {}}}).error(),
            "Mindestens eine Zahlungsart muss aktiv bleiben.");
  EXPECT_EQ(get(pm::SETTING_KEY), before) << "nothing stored on a message";

  // Forced active, an empty key with a label, a dropped row, a repeated key,
  // a label taken from the list, and what the rows leave out.
  EXPECT_TRUE(pm::save(db(),
                       {
                           {"cash", "Bar", false, false, std::string("egal")},
                           {"", "Rechnung", true, true, std::string("  14 Tage  ")},
                           {"", "", true, {}, {}},
                           {"cash", "Bar 2", true, {}, {}},
                           {"custom_2", "", true, std::nullopt, std::nullopt},
                       },
                       {"cash"}));
  // The key list {"cash"} forces cash active, and a built-in method stores neither pickup nor
  // note. The keyless Rechnung row becomes custom_3, because custom_2 is the highest stored
  // number, while the row without key and label vanishes. For custom_2 the empty label and the two
  // nullopt values fall back to what was stored. The comparison is on text, so spacing, field
  // order and the unescaped umlaut count. The card_present line needs the x delimiter because its
  // label ends in a bracket followed by a quote.
  EXPECT_EQ(get(pm::SETTING_KEY),
            R"([{"key": "cash", "label": "Bar", "active": true}, )"
            R"({"key": "custom_3", "label": "Rechnung", "active": true, "pickup": true, "note": "14 Tage"}, )"
            R"({"key": "custom_2", "label": "Alt", "active": true, "pickup": true, "note": "n"}, )"
            R"({"key": "bank_transfer", "label": "Überweisung", "active": false}, )"
            R"({"key": "paypal", "label": "PayPal", "active": false}, )"
            R"x({"key": "card_present", "label": "Karte vor Ort (EC/Kreditkarte)", "active": false}, )x"
            R"({"key": "wero", "label": "Wero", "active": false}, )"
            R"({"key": "other", "label": "Sonstiges", "active": false}])");

  // A left-out added method keeps its mark and note, switched off.
  EXPECT_TRUE(pm::save(db(), {{"cash", "Bar", true, {}, {}}}));
  const auto methods = pm::all_methods(db());
  // Searched by key, since a save puts the given rows first and moves the others.
  const auto it = std::find_if(methods.begin(), methods.end(), [](const auto& m) { return m.key == "custom_3"; });
  // ASSERT rather than EXPECT, because the iterator is dereferenced next.
  ASSERT_NE(it, methods.end());
  EXPECT_EQ(*it, (pm::Method{"custom_3", "Rechnung", false, true, true, "14 Tage"}));
}

// ---------------------------------------------------------------------------
// Details record
// ---------------------------------------------------------------------------

TEST(PaymentDetails, Iban) {
  struct Case {
    const char* iban;
    bool valid;
  } cases[] = {
      {"DE89370400440532013000", true},
      {"de89 3704 0044 0532 0130 00", true},
      {"DE89\t3704 0044\u00a00532013000", true},
      {"GB82WEST12345698765432", true},
      {"FR1420041010050500013M02606", true},
      {"NL91ABNA0417164300", true},
      {"AT611904300234573201", true},
      {"CH9300762011623852957", true},
      {"MT84MALT011000012345MTLCAST001S", true},
      {"DE89370400440532013001", false},
      {"GB82WEST12345698765431", false},
      {"DE8937040044053", false},  // 15: still the shape, check fails
      {"DE893704004405", false},   // 14 characters, check digits wrong
      {"DE89370400440", false},    // 13 characters
      {"DE8937040044053201300012345678901", false},
      {"DEA9370400440532013000", false},
      {"1E89370400440532013000", false},
      {"DE89-370400440532013000", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pi::valid_iban(c.iban), c.valid) << c.iban;
  EXPECT_FALSE(pi::valid_iban(std::nullopt));
  // Normalising only strips white space and raises the case; it does not validate, so a partial
  // number passes through.
  EXPECT_EQ(pi::normalize_iban(" de89 3704\t0044 "), "DE8937040044");
  // Formatting normalises first and then groups by four; the 22 characters give five full groups
  // and a last one of two.
  EXPECT_EQ(pi::format_iban("de89370400440532013000"), "DE89 3704 0044 0532 0130 00");
  EXPECT_EQ(pi::format_iban(std::nullopt), "");
}

// A name is taken only from a PayPal.Me address, never from a bare word. Scheme, www and one
// trailing slash are optional, and host and path ignore case, while the name keeps its own. A
// port, a query, a further path segment, a second slash or a space inside gives no name.
TEST(PaymentDetails, PaypalMeNamesAndPayLinks) {
  // The longest accepted name; one more character is refused. The string must outlive the cases,
  // which keep a pointer to its text.
  const std::string n64(64, 'a');
  struct Case {
    std::string value;
    const char* name;  // "" = none
  } cases[] = {
      {"paypal.me/DruckwerkKoeln", "DruckwerkKoeln"},
      {"https://www.paypal.me/DruckwerkKoeln/", "DruckwerkKoeln"},
      {"  HTTP://PAYPAL.ME/Druck_werk.K-1  ", "Druck_werk.K-1"},
      {"www.paypal.com/paypalme/Name", "Name"},
      {"https://paypal.com/PAYPALME/Name/", "Name"},
      {"paypal.me/" + n64, n64.c_str()},
      {"paypal.me/" + n64 + "a", ""},
      {"deinname", ""},
      {"paypal.me/deinname/12.50", ""},
      {"paypal.me/deinname//", ""},
      {"paypal.me:443/deinname", ""},
      {"paypal.de/deinname", ""},
      {"paypal.me/dein name", ""},
      {"paypal.me/deinname?x=1", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pi::paypal_me_name(c.value).value_or(""), c.name) << c.value;

  // The amount is written with a point and two decimals, rounded, so 1234.567 becomes 1234.57.
  EXPECT_EQ(pi::paypal_pay_link("paypal.me/deinname", 12.5).value_or("-"), "https://paypal.me/deinname/12.50EUR");
  EXPECT_EQ(pi::paypal_pay_link("paypal.me/deinname", 7).value_or("-"), "https://paypal.me/deinname/7.00EUR");
  EXPECT_EQ(pi::paypal_pay_link("paypal.me/deinname", 1234.567).value_or("-"), "https://paypal.me/deinname/1234.57EUR");
  // An amount of zero is treated like no amount: the link stays without one.
  EXPECT_EQ(pi::paypal_pay_link("paypal.me/deinname", 0).value_or("-"), "https://paypal.me/deinname");
  EXPECT_EQ(pi::paypal_pay_link("paypal.me/deinname", std::nullopt).value_or("-"), "https://paypal.me/deinname");
  // No name means no link at all. The "-" stands for the empty optional.
  EXPECT_EQ(pi::paypal_pay_link("deinname", 5).value_or("-"), "-");
}

TEST_F(Payments, DetailsRecordWithAndWithoutOrder) {
  // With no settings stored, the record is still complete: nothing enabled, the choice "all" and
  // empty texts.
  pi::Details fresh = pi::get(db());
  EXPECT_TRUE(fresh.enabled.empty());
  EXPECT_EQ(fresh.default_choice, "all");
  // The joined string is empty only if each of the fields is.
  EXPECT_EQ(fresh.holder + fresh.iban + fresh.bic + fresh.bank + fresh.paypal + fresh.wero, "");

  // Broken JSON, a wrong type and an empty array all read as nothing enabled instead of failing.
  for (const char* bad : {"kein json", "{}", "\"paypal\"", "[]"}) {
    set(pi::METHODS_KEY, bad);
    EXPECT_TRUE(pi::get(db()).enabled.empty()) << bad;
  }
  set(pi::METHODS_KEY, R"(["paypal", "other", "bank_transfer", "unbekannt", "paypal"])");
  set(pi::IBAN_KEY, "de89 3704 0044 0532 0130 00");
  set(pi::BIC_KEY, "cobadeffxxx");
  EXPECT_EQ(pi::get(db()).enabled, (Keys{"bank_transfer", "paypal"}))
      << "list order, internal and unknown keys left out";
  // The row holds the text as typed; grouping and upper case are applied on reading.
  EXPECT_EQ(pi::get(db()).iban, "DE89 3704 0044 0532 0130 00");
  EXPECT_EQ(pi::get(db()).bic, "COBADEFFXXX");

  set(pi::METHODS_KEY, R"(["cash", "bank_transfer"])");
  // Cash is paid at pickup, so it drops out when the order has a carrier in the first field or is
  // "digital" in the third. An empty carrier counts as none, and then cash stays.
  struct Case {
    pi::OrderFacts order;
    Keys enabled;
  } cases[] = {
      {{std::string("dhl"), true, std::string("standard")}, {"bank_transfer"}},
      {{std::nullopt, true, std::string("digital")}, {"bank_transfer"}},
      {{std::nullopt, true, std::string("individuell")}, {"cash", "bank_transfer"}},
      {{std::string(""), true, std::nullopt}, {"cash", "bank_transfer"}},
      {{std::nullopt, false, std::nullopt}, {"cash", "bank_transfer"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pi::get(db(), &c.order).enabled, c.enabled);
  // Without an order the same settings return the full list, so the filter works on the result and
  // leaves the stored row alone.
  EXPECT_EQ(pi::get(db()).enabled, (Keys{"cash", "bank_transfer"}));
}

TEST_F(Payments, OfferableMethodsPickupAndLabels) {
  set(pm::SETTING_KEY, R"([{"key": "cash", "label": "Bargeld"}, {"key": "wero", "active": false},
                             {"key": "custom_1", "label": "Abholung", "pickup": true}, {"key": "bank_transfer", "label": "Bank"}])");
  Keys keys;
  Keys pickups;
  // Being offerable does not depend on the active flag: wero is switched off and still appears.
  // Only the internal method other is left out.
  for (const auto& m : pi::offerable(db())) {
    keys.push_back(m.key);
    if (m.pickup) pickups.push_back(m.key);
  }
  EXPECT_EQ(keys, (Keys{"cash", "wero", "custom_1", "bank_transfer", "paypal", "card_present"}));
  // Cash and card_present count as pickup methods by their key, though neither has a pickup flag
  // in the stored list; custom_1 counts through its flag.
  EXPECT_EQ(pickups, (Keys{"cash", "custom_1", "card_present"}));
  struct Case {
    const char* key;
    bool pickup;
  } cases[] = {{"cash", true}, {"card_present", true}, {"custom_1", true},  {"other", false},
               {"all", false}, {"stripe", false},      {"unbekannt", false}};
  for (const Case& c : cases) EXPECT_EQ(pi::is_pickup(db(), c.key), c.pickup) << c.key;
  EXPECT_FALSE(pi::is_pickup(db(), std::nullopt));
  // Cash has a fixed wording here and ignores the stored label "Bargeld", whereas bank_transfer
  // shows its stored label.
  EXPECT_EQ(pi::label(db(), "cash"), "Barzahlung bei Abholung");
  EXPECT_EQ(pi::label(db(), "bank_transfer"), "Bank");
  EXPECT_EQ(pi::label(db(), std::nullopt), "–");
}

// ---------------------------------------------------------------------------
// Payment choice per order
// ---------------------------------------------------------------------------

TEST_F(Payments, DefaultAndOrderChoices) {
  using Choices = std::vector<std::pair<std::string, std::string>>;
  // Stripe is no entry of the method list; it joins the choices through the flag alone, even with
  // nothing enabled.
  EXPECT_EQ(pi::choices(db(), true), (Choices{{"stripe", "Stripe-Zahlungslink"}}));
  EXPECT_EQ(pi::choices(db(), false), Choices{});
  // With neither Stripe nor an enabled method there is nothing to pick, so the result is "all".
  EXPECT_EQ(pi::default_choice(db(), false), "all");

  set(pi::METHODS_KEY, R"(["cash", "bank_transfer", "paypal"])");
  // An order with a carrier, for which cash is not offered. It is reused below wherever the
  // shipped variant is tested.
  const pi::OrderFacts shipped{std::string("dhl"), true, std::string("standard")};
  EXPECT_EQ(pi::choices(db(), false),
            (Choices{{"cash", "Barzahlung bei Abholung"}, {"bank_transfer", "Überweisung"}, {"paypal", "PayPal"}}));
  EXPECT_EQ(pi::choices(db(), false, &shipped), (Choices{{"bank_transfer", "Überweisung"}, {"paypal", "PayPal"}}));

  // Without the explicit flag an available Stripe wins over whatever is stored. With it, the
  // stored choice stands if it can be offered; otherwise Stripe follows if available, then the
  // first offered method. For example, explicit cash on a shipped order without Stripe loses cash
  // from the list and yields bank_transfer, the next in line. The value "all" is kept even for a
  // shipped order.
  struct Case {
    const char* stored_default;  // "" = none
    bool explicit_flag;
    bool stripe;
    bool shipped;
    const char* want;
  } cases[] = {
      {"bank_transfer", false, true, false, "stripe"},
      {"bank_transfer", true, true, false, "bank_transfer"},
      {"cash", true, true, true, "stripe"},
      {"cash", true, false, true, "bank_transfer"},
      {"stripe", true, true, false, "stripe"},
      {"stripe", true, false, false, "cash"},
      {"", false, false, false, "cash"},
      {"paypal", false, false, false, "paypal"},
      {"all", false, false, false, "all"},
      {"all", true, true, true, "all"},
      {"all", false, true, false, "stripe"},
  };
  for (const Case& c : cases) {
    set(pi::DEFAULT_KEY, c.stored_default);
    set(pi::DEFAULT_EXPLICIT_KEY, c.explicit_flag ? "1" : "");
    EXPECT_EQ(pi::default_choice(db(), c.stripe, c.shipped ? &shipped : nullptr), c.want)
        << c.stored_default << " explicit=" << c.explicit_flag << " stripe=" << c.stripe << " shipped=" << c.shipped;
  }

  set(pi::DEFAULT_KEY, "bank_transfer");
  set(pi::DEFAULT_EXPLICIT_KEY, "1");
  // The explicit default bank_transfer is fixed for these cases, so that result means the order's
  // own value was not used. Before sending, a stored value must be among the current choices, and
  // "all" is not one of them. After sending, it is kept even if no longer offered. An empty value
  // or a missing column gives the default, sent or not.
  struct OrderCase {
    const char* stored;  // nullptr: the row lacks the column
    bool sent;
    bool stripe;
    const char* want;
  } order_cases[] = {
      {"paypal", false, false, "paypal"},
      {"wero", false, false, "bank_transfer"},  // not offered: the default
      {"wero", true, false, "wero"},            // a sent offer keeps its choice
      {"stripe", false, false, "bank_transfer"},
      {"stripe", true, false, "stripe"},
      {"stripe", false, true, "stripe"},
      {"all", false, false, "bank_transfer"},
      {"all", true, false, "all"},
      {"", false, false, "bank_transfer"},
      {nullptr, true, false, "bank_transfer"},
  };
  for (const OrderCase& c : order_cases) {
    // Built anew for each case, so no flag or choice carries over from the one before.
    pi::OrderFacts order{std::nullopt, true, std::string("standard")};
    order.has_choice_column = c.stored != nullptr;
    if (c.stored) order.offer_payment_choice = c.stored;
    order.offer_sent = c.sent;
    EXPECT_EQ(pi::order_choice(db(), order, c.stripe), c.want)
        << (c.stored ? c.stored : "<no column>") << " sent=" << c.sent << " stripe=" << c.stripe;
  }

  // Turns a choice into the methods to print: "all" gives the enabled ones, Stripe gives none, and
  // an enabled method gives itself.
  EXPECT_EQ(pi::methods_for(db(), "all"), (Keys{"cash", "bank_transfer", "paypal"}));
  EXPECT_EQ(pi::methods_for(db(), "stripe"), Keys{});
  EXPECT_EQ(pi::methods_for(db(), "paypal"), Keys{"paypal"});
  // A method that is not enabled, or not possible for this order as with cash below, falls back to
  // all the methods that remain, so the customer still gets instructions.
  EXPECT_EQ(pi::methods_for(db(), "wero"), (Keys{"cash", "bank_transfer", "paypal"}));
  EXPECT_EQ(pi::methods_for(db(), "cash", &shipped), (Keys{"bank_transfer", "paypal"}));
}

// ---------------------------------------------------------------------------
// Instruction blocks
// ---------------------------------------------------------------------------

std::string decoded_qr(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(uri.rfind(prefix, 0), 0u);
  const std::string text = uri.substr(prefix.size());
  // Four Base64 characters decode to three bytes, which is the room EVP_DecodeBlock needs for its
  // output.
  std::string png(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each "=" takes one byte off. Eight
  // characters ending in "==" report 6 bytes, of which 4 are real. A negative result means invalid
  // input and leaves the image empty.
  png.resize(
      n < 0 ? 0 : static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '=')));
  test_common::TempDir dir("qr");
  const auto file = dir.path() / "qr.png";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before zbarimg opens it.
  std::ofstream(file, std::ios::binary) << png;
  std::string out;
  // Needs the zbarimg program on the test machine; --raw prints the content without the code type
  // in front. The pipe is declared after dir, so pclose waits for the program to end before dir is
  // destroyed.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(("zbarimg --raw -q '" + file.string() + "'").c_str(), "r"),
                                                &pclose);
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Payments, BlocksHtmlSentencesAndReferences) {
  set(pm::SETTING_KEY, R"([{"key": "custom_1", "label": "Abholung", "pickup": true, "note": "Beim Abholen bezahlen"},
                             {"key": "custom_2", "label": "Vorkasse"}, {"key": "custom_3", "label": "Treffen", "pickup": true}])");
  set(pi::HOLDER_KEY, "Müller & <Söhne>");
  set(pi::IBAN_KEY, "DE89370400440532013000");
  set(pi::PAYPAL_KEY, "paypal.me/deinname");
  set(pi::WERO_KEY, "0170 1234567");

  auto list =
      pi::blocks(db(), {"paypal", "bank_transfer", "cash", "other", "custom_1", "custom_2", "custom_3", "wero"});
  // Eight keys go in and seven blocks come out, in the order asked for. Every index after cash is
  // therefore one lower than the position in the call. The enabled methods are not stored here:
  // blocks follows the keys it is given.
  ASSERT_EQ(list.size(), 7u) << "the internal method is skipped";
  EXPECT_EQ(list[0].key, "paypal");
  EXPECT_EQ(list[0].lines, (std::vector<std::pair<std::string, std::string>>{{"PayPal", "paypal.me/deinname"}}));
  EXPECT_EQ(list[0].link.value_or(""), "https://paypal.me/deinname");
  // BIC and bank name are not stored and give no line. The holder is still unescaped here, since
  // escaping belongs to blocks_html.
  EXPECT_EQ(list[1].lines, (std::vector<std::pair<std::string, std::string>>{{"Kontoinhaber", "Müller & <Söhne>"},
                                                                             {"IBAN", "DE89 3704 0044 0532 0130 00"}}));
  EXPECT_EQ(list[2].text.value_or(""), "Bezahlung in bar bei der Abholung.");
  // The block heading uses the label from the method list, not the longer wording that pi::label
  // gives for cash.
  EXPECT_EQ(list[2].label, "Bar");
  // For an added method the stored note becomes the text. Without a note, a pickup method gets a
  // sentence built from its label, as custom_3 shows below, and any other method gets no text.
  EXPECT_EQ(list[3].text.value_or(""), "Beim Abholen bezahlen");
  EXPECT_TRUE(list[4].lines.empty());
  EXPECT_FALSE(list[4].text);
  EXPECT_EQ(list[5].text.value_or(""), "Bezahlung per Treffen bei der Abholung.");
  EXPECT_EQ(list[6].lines, (std::vector<std::pair<std::string, std::string>>{{"Wero an", "0170 1234567"}}));

  // The reference becomes the last line of a block, under a caption that differs by method, and
  // the amount goes into the PayPal link.
  list = pi::blocks(db(), {"bank_transfer", "paypal", "custom_2"}, "Rechnung 2026-0007", 12.5);
  EXPECT_EQ(list[0].lines.back(), (std::pair<std::string, std::string>{"Verwendungszweck", "Rechnung 2026-0007"}));
  EXPECT_EQ(list[1].lines.back(), (std::pair<std::string, std::string>{"Mitteilung", "Rechnung 2026-0007"}));
  EXPECT_EQ(list[1].link.value_or(""), "https://paypal.me/deinname/12.50EUR");
  // Reads the image back, so the code is checked by its content and must carry the same link,
  // amount included.
  EXPECT_EQ(decoded_qr(list[1].qr.value_or("")), "https://paypal.me/deinname/12.50EUR");
  EXPECT_EQ(list[2].lines,
            (std::vector<std::pair<std::string, std::string>>{{"Verwendungszweck", "Rechnung 2026-0007"}}));

  // The ampersand in the reference and the special characters in the holder show that values are
  // escaped while the markup around them is not.
  const jinja::Value html = pi::blocks_html(pi::blocks(db(), {"bank_transfer", "paypal", "custom_2"}, "R&1", 7));
  // Marked as safe so that a template does not escape the finished markup a second time.
  EXPECT_TRUE(html.is_safe());
  EXPECT_EQ(html.to_string(),
            "<b>Überweisung</b><br>Kontoinhaber: <b>Müller &amp; &lt;Söhne&gt;</b><br>IBAN: <b>DE89 3704 0044 0532 "
            "0130 00</b>"
            "<br>Verwendungszweck: <b>R&amp;1</b>"
            "<br><br><b>PayPal</b><br>PayPal: <b>paypal.me/deinname</b><br>Mitteilung: <b>R&amp;1</b>"
            "<br><a href=\"https://paypal.me/deinname/7.00EUR\">Jetzt mit PayPal zahlen</a>"
            "<br>Bitte als „Waren und Dienstleistungen“ senden."
            "<br><br><b>Vorkasse</b><br>Verwendungszweck: <b>R&amp;1</b>");
  // A block with neither lines nor text still has its heading and one line break.
  EXPECT_EQ(pi::blocks_html(pi::blocks(db(), {"custom_2"})).to_string(), "<b>Vorkasse</b><br>");
  EXPECT_EQ(pi::blocks_html({}).to_string(), "");

  // Without a database only methods with a built-in phrase can be named, so wero and custom_2 give
  // an empty sentence; with one, their labels are used and pickup methods get the pickup wording.
  // Commas separate the parts and "oder" comes before the last. Repeated keys are not merged.
  struct Case {
    Keys keys;
    bool with_db;
    const char* sentence;
  } cases[] = {
      {{"bank_transfer", "paypal", "cash"}, false, "per Überweisung, per PayPal oder bar bei der Abholung"},
      {{"paypal"}, false, "per PayPal"},
      {{}, false, ""},
      {{"wero", "custom_2"}, false, ""},
      {{"wero", "card_present", "custom_3"},
       true,
       "per Wero, per Karte vor Ort (EC/Kreditkarte) bei der Abholung oder per Treffen bei der Abholung"},
      {{"paypal", "paypal"}, false, "per PayPal oder per PayPal"},
  };
  for (const Case& c : cases) EXPECT_EQ(pi::methods_sentence(c.keys, c.with_db ? &db() : nullptr), c.sentence);

  // A specific wording is used for a single method; several methods or none give the general one.
  EXPECT_EQ(pi::pdf_reference(db(), {"paypal"}), "Den PayPal-Zahllink und den QR-Code");
  EXPECT_EQ(pi::pdf_reference(db(), {"bank_transfer"}), "Die Bankverbindung");
  EXPECT_EQ(pi::pdf_reference(db(), {"paypal", "bank_transfer"}), "Die Zahlungsangaben");
  EXPECT_EQ(pi::pdf_reference(db(), {}), "Die Zahlungsangaben");
  set(pi::PAYPAL_KEY, "deinname");
  // The stored address no longer yields a PayPal.Me name, so the text must not promise a link or a
  // code, and the block below has neither.
  EXPECT_EQ(pi::pdf_reference(db(), {"paypal"}), "Die PayPal-Angaben");
  const auto plain = pi::blocks(db(), {"paypal"});
  EXPECT_FALSE(plain[0].link);
  EXPECT_FALSE(plain[0].qr);
}

// ---------------------------------------------------------------------------
// Details form
// ---------------------------------------------------------------------------

TEST_F(Payments, DetailsSaveValidatesInOrderAndStoresCleanValues) {
  // Fields are a list of pairs, not a map, because payment_info_method occurs once for each ticked
  // method.
  const auto form = [](std::vector<std::pair<std::string, std::string>> fields) { return pi::Form(std::move(fields)); };
  // All messages are collected in a fixed order rather than stopping at the first. An IBAN that is
  // missing and one that is wrong give different messages, and a wrong one is refused even when
  // bank transfer is not ticked. COBA1EFF has eight characters but a digit where the country
  // letters belong.
  struct Case {
    pi::Form form;
    std::vector<std::string> messages;
  } cases[] = {
      {form({{"payment_info_method", "bank_transfer"}, {"bank_bic", "COBADEF"}, {"bank_iban", "DE00123"}}),
       {"Für Überweisungen bitte den Kontoinhaber angeben.",
        "Die IBAN ist ungültig – bitte prüfen (Prüfziffer stimmt nicht).",
        "Die BIC ist ungültig (8 oder 11 Zeichen)."}},
      {form({{"payment_info_method", "bank_transfer"}, {"bank_bic", "COBA1EFF"}}),
       {"Für Überweisungen bitte den Kontoinhaber angeben.", "Für Überweisungen bitte die IBAN angeben.",
        "Die BIC ist ungültig (8 oder 11 Zeichen)."}},
      {form({{"bank_iban", "DE89370400440532013001"}}),
       {"Die IBAN ist ungültig – bitte prüfen (Prüfziffer stimmt nicht)."}},
      {form({{"payment_info_method", "paypal"}, {"paypal_address", "deinname"}}),
       {"Für PayPal bitte deinen PayPal.Me-Link angeben, z. B. paypal.me/deinname – darüber zahlt der Kunde per Klick "
        "mit dem richtigen Betrag."}},
      {form({{"payment_info_method", "wero"}}),
       {"Für Wero bitte die Handynummer oder E-Mail-Adresse angeben, an die der Kunde zahlt."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pi::save(db(), c.form), c.messages);
    EXPECT_EQ(get(pi::METHODS_KEY), "<none>") << "nothing written";
  }

  set(pi::WERO_KEY, "0170 1");
  // Wero is ticked without a contact field and passes because a contact is already stored; the
  // same tick on an empty database was refused above. The final false leaves the explicit flag
  // unwritten, while the later calls that omit it store "1".
  EXPECT_TRUE(pi::save(db(),
                       form({{"payment_info_method", "wero"},
                             {"payment_info_method", "paypal"},
                             {"payment_info_method", "bank_transfer"},
                             {"payment_info_method", "other"},
                             {"payment_info_method", "paypal"},
                             {"payment_info_default", "all"},
                             {"bank_account_holder", "  Druckwerk Köln "},
                             {"bank_iban", "de89 3704 0044 0532 0130 00"},
                             {"bank_bic", " coba deff xxx "},
                             {"paypal_address", "https://www.paypal.me/DruckwerkKoeln/"}}),
                       false, false)
                  .empty());
  // Stored in the order of the method list, with the repeat and the internal method removed.
  EXPECT_EQ(get(pi::METHODS_KEY), R"(["bank_transfer", "paypal", "wero"])");
  EXPECT_EQ(get(pi::DEFAULT_KEY), "all") << "every ticked method stays the choice";
  EXPECT_EQ(get(pi::DEFAULT_EXPLICIT_KEY), "<none>");
  EXPECT_EQ(get(pi::HOLDER_KEY), "Druckwerk Köln");
  // Stored without spaces; the grouping in fours is added only when the details are read.
  EXPECT_EQ(get(pi::IBAN_KEY), "DE89370400440532013000");
  EXPECT_EQ(get(pi::BIC_KEY), "COBADEFFXXX");
  // Whatever form of the address was typed, the short one is stored, and the name keeps its case.
  EXPECT_EQ(get(pi::PAYPAL_KEY), "paypal.me/DruckwerkKoeln");
  EXPECT_EQ(get(pi::WERO_KEY), "0170 1") << "a form without the field keeps the stored contact";
  EXPECT_TRUE(pi::is_configured(db()));

  // A default that cannot be offered is replaced before storing: cash is not ticked, so it becomes
  // Stripe if available, otherwise paypal as the first ticked method. With nothing ticked and no
  // Stripe, the default is stored empty.
  struct DefaultCase {
    pi::Form form;
    bool stripe;
    const char* stored_default;
  } defaults[] = {
      {form({{"payment_info_default", "stripe"}}), true, "stripe"},
      {form({{"payment_info_default", "stripe"}}), false, ""},
      {form({{"payment_info_method", "paypal"}, {"payment_info_default", "cash"}, {"paypal_address", "paypal.me/x"}}),
       true, "stripe"},
      {form({{"payment_info_method", "paypal"}, {"payment_info_default", "cash"}, {"paypal_address", "paypal.me/x"}}),
       false, "paypal"},
      {form({{"paypal_address", "kein link"}}), false, ""},
  };
  for (const DefaultCase& c : defaults) {
    EXPECT_TRUE(pi::save(db(), c.form, c.stripe).empty());
    EXPECT_EQ(get(pi::DEFAULT_KEY), c.stored_default);
    EXPECT_EQ(get(pi::DEFAULT_EXPLICIT_KEY), "1");
  }
  EXPECT_EQ(get(pi::PAYPAL_KEY), "kein link") << "no name and PayPal not offered: stored as typed";
  // Stored address text alone does not count as configured while no method is ticked.
  EXPECT_FALSE(pi::is_configured(db()));
}

}  // namespace

// Typed accessors over the settings table: lists, expense categories,
// shipping providers, day counts, pricing and switches.

#include <cmath>
#include <limits>

#include "app/db/settings.h"
#include "settings_test_util.h"

namespace {

using namespace app::settings;
using settings_test::SettingsDb;
using Strings = std::vector<std::string>;

class Accessors : public SettingsDb {};

TEST_F(Accessors, EmptyDatabaseGivesEveryDefault) {
  const Pricing pricing = get_pricing(db);
  EXPECT_EQ(pricing.mode, "marge");
  EXPECT_EQ(pricing.percent, 40.0);
  ASSERT_TRUE(pricing.markup);
  // The doubles are compared exactly, so the expected value is computed in the same order: 40.0 /
  // 60.0 first, then times 100, which gives 66.66666666666666.
  EXPECT_EQ(*pricing.markup, 40.0 / 60.0 * 100.0);
  EXPECT_EQ(get_expense_categories(db), (Strings{"Material", "Strom", "Werkzeug", "Software/Sonstiges"}));
  EXPECT_TRUE(get_shipping_providers(db).empty());
  EXPECT_EQ(get_offer_validity_days(db), 14);
  EXPECT_EQ(get_shipping_days(db), 3);
  EXPECT_EQ(get_workday_hours(db), 8.0);
  EXPECT_EQ(get_min_production_days(db), 2);
  EXPECT_EQ(get_standard_delivery_days_min(db), 3);
  EXPECT_EQ(get_standard_delivery_days_max(db), 5);
  EXPECT_TRUE(get_cancel_goodwill_allowed(db));
  EXPECT_TRUE(get_cancel_goodwill_requires_reason(db));
  EXPECT_FALSE(get_cancel_fee_increase_allowed(db));
  EXPECT_EQ(get_legal_documents_mode(db), "combined");
  EXPECT_EQ(get_legal_footer_links(db), (FooterLinks{"", "", "", false}));
  EXPECT_EQ(get_cancel_legal_reference(db), "");
  EXPECT_EQ(get_return_address(db), "");
  EXPECT_EQ(get_legal_documents_version_label(db), "");
  EXPECT_EQ(get_legal_doc_source_type(db, "agb"), "upload");
  EXPECT_EQ(get_legal_doc_source_url(db, "agb"), "");
}

TEST_F(Accessors, FixedTablesHoldTheirExactEntries) {
  EXPECT_EQ(DEFAULT_EXPENSE_CATEGORIES, "Material\nStrom\nWerkzeug\nSoftware/Sonstiges");
  EXPECT_EQ(RESET_BUSINESS_TABLES.size(), 11u);
  // These tables must survive a reset of the business data, so each of them is compared with every
  // entry of the list.
  for (std::string_view kept : {"settings", "filaments", "printers", "articles"})
    for (std::string_view table : RESET_BUSINESS_TABLES) EXPECT_NE(table, kept);
  EXPECT_EQ(SETTINGS_TABS[0], "firma");
  ASSERT_NE(find_legal_doc("combined"), nullptr);
  EXPECT_EQ(find_legal_doc("combined")->filename, "agb-und-widerrufsbelehrung.pdf");
  // Keys are matched with their exact letter case, and a miss gives a null pointer that a caller
  // has to check before reading the entry.
  EXPECT_EQ(find_legal_doc("AGB"), nullptr);
  EXPECT_TRUE(is_http_printer_kind("moonraker"));
  EXPECT_FALSE(is_http_printer_kind("bambu"));
}

TEST_F(Accessors, ListSettingSplitsAtEveryLineBoundaryTrimsAndKeepsOrder) {
  // The control character literals are split after each escape because c, d, e and f are hex
  // digits: "\x1cd" in one piece would be read as a single longer escape.
  struct Case {
    sql::Value stored;  // null: no row
    Strings expected;
  } cases[] = {
      {sql::Value(), {"a", "b"}},  // the default text
      {"", {}},
      {"x\r\ny\rz\nw", {"x", "y", "z", "w"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"eins\xc2\x85zwei\xe2\x80\xa8"
       "drei\xe2\x80\xa9vier",
       {"eins", "zwei", "drei", "vier"}},
      {"  dup \n\n dup\n\t\n", {"dup", "dup"}},
      {"\xe2\x80\x83Mitte\xc2\xa0", {"Mitte"}},  // Unicode white space trimmed
  };
  // Clearing first keeps the row of the previous case from hiding the default. Only a missing row
  // gives the default "a\nb"; a stored empty text gives an empty list. Blank lines vanish after
  // trimming, while equal entries all stay, as "dup" twice shows.
  for (const auto& c : cases) {
    clear();
    if (!c.stored.is_null()) store("k", c.stored);
    EXPECT_EQ(list_setting(db, "k", "a\nb"), c.expected) << (c.stored.is_null() ? "<no row>" : c.stored.as_text());
  }
}

TEST_F(Accessors, ExpenseCategoriesPutTheFeeCategoryFirstOnce) {
  // The fee category moves to the front and appears once however often it is stored, and it is
  // recognised after trimming. Other duplicates stay, so "A\nA\nB" keeps both A. The comparison
  // respects case: "stripe-gebühren" is an ordinary entry and keeps its place.
  struct Case {
    const char* stored;
    Strings expected;
  } cases[] = {
      {" Porto \r\n\r\nMaterial\r\nStripe-Gebühren\r\nStripe-Gebühren", {"Stripe-Gebühren", "Porto", "Material"}},
      {"A\nA\nB", {"A", "A", "B"}},
      {"A\n  Stripe-Gebühren  \nB\nA", {"Stripe-Gebühren", "A", "B", "A"}},
      {"stripe-gebühren\nA", {"stripe-gebühren", "A"}},
      {"", {}},
      {"\n \n", {}},
  };
  for (const auto& c : cases) {
    store(std::string(EXPENSE_CATEGORIES_KEY), c.stored);
    EXPECT_EQ(get_expense_categories(db), c.expected) << c.stored;
  }
}

TEST_F(Accessors, ShippingProvidersReadDamagedContentWithoutRaising) {
  using nlohmann::json;
  // A provider without a "methods" key gets one method named "Standard" with the provider's own
  // price, or a null price. Once the key exists, even as null or text, that price is ignored:
  // price 3 beside a list yields only "Paket" and "Brief". Entries whose name is missing, empty,
  // null, false, 0 or an empty list are dropped, but 5 becomes "5" and true becomes "True". Prices
  // pass through unchecked in type, so the text "4,99" stays text.
  struct Case {
    const char* stored;
    std::vector<ShippingProvider> expected;
  } cases[] = {
      {R"([{"name": "DHL", "price": 4.99}])", {{"DHL", {{"Standard", json(4.99)}}}}},
      {R"([{"name": "DHL"}])", {{"DHL", {{"Standard", json()}}}}},
      {R"([{"name": "DHL", "methods": null}])", {{"DHL", {}}}},
      {R"([{"name": "DHL", "methods": {"name": "x"}}])", {{"DHL", {}}}},
      {R"([{"name": "DHL", "methods": "Paket"}])", {{"DHL", {}}}},
      {R"([{"name": "DHL", "price": 3, "methods": [{"price": 1}, {"name": "", "price": 2}, {"name": "Paket", "price": 5.5},
          {"name": "Brief"}, 7, {"name": null}]}])",
       {{"DHL", {{"Paket", json(5.5)}, {"Brief", json()}}}}},
      {R"([{"name": ""}, {"name": null}, {"name": false}, {"name": 0}, {"name": []}, "DHL", 5, {"price": 1},
          {"name": " GLS ", "methods": []}])",
       {{" GLS ", {}}}},
      {R"([{"name": 5, "methods": [{"name": true, "price": "4,99"}]}])", {{"5", {{"True", json("4,99")}}}}},
      {R"({"name": "DHL"})", {}},
      {"42", {}},
      {"", {}},
      {"kein json", {}},
      {"[{\"name\": \"DHL\"", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    store(std::string(SHIPPING_OPTIONS_KEY), c.stored);
    EXPECT_EQ(get_shipping_providers(db), c.expected) << c.stored;
  }
  // A row that exists but holds NULL reads like one without providers.
  store(std::string(SHIPPING_OPTIONS_KEY), sql::Value());
  EXPECT_TRUE(get_shipping_providers(db).empty());
}

TEST_F(Accessors, DayCountsTruncateTowardZeroAndFallBackOnAnythingElse) {
  // The text is read as a floating-point number and then cut toward zero: "10.9" gives 10 and
  // "-0.5" gives 0. Infinity, NaN and 1e300 have no 64-bit integer value and give the default 14.
  // No lower bound is applied on reading, so -3 comes back as -3.
  struct Case {
    sql::Value stored;
    std::int64_t expected;
  } cases[] = {
      {"10.9", 10}, {"-0.5", 0}, {"", 14},          {"abc", 14}, {"7,5", 14},   {sql::Value(), 14}, {"  21 ", 21},
      {"1e2", 100}, {"inf", 14}, {"-Infinity", 14}, {"nan", 14}, {"1e300", 14}, {-3, -3},           {"0", 0},
  };
  for (const auto& c : cases) {
    store(std::string(OFFER_VALIDITY_DAYS_KEY), c.stored);
    EXPECT_EQ(get_offer_validity_days(db), c.expected) << (c.stored.is_null() ? "<null>" : c.stored.as_text());
  }
  // Each day accessor reads its own key with its own default.
  struct Key {
    std::string_view key;
    std::int64_t (*get)(sql::Connection&);
    std::int64_t fallback;
  } keys[] = {
      {SHIPPING_DAYS_KEY, get_shipping_days, 3},
      {MIN_PRODUCTION_DAYS_KEY, get_min_production_days, 2},
      {STANDARD_DELIVERY_DAYS_MIN_KEY, get_standard_delivery_days_min, 3},
      {STANDARD_DELIVERY_DAYS_MAX_KEY, get_standard_delivery_days_max, 5},
  };
  // Keys handled earlier in the loop keep their "9.99". An accessor that read one of them by
  // mistake would return 9 where its own fallback of 2, 3 or 5 is expected.
  for (const auto& k : keys) {
    store(std::string(k.key), "x");
    EXPECT_EQ(k.get(db), k.fallback) << k.key;
    store(std::string(k.key), "9.99");
    EXPECT_EQ(k.get(db), 9) << k.key;
  }
}

TEST_F(Accessors, WorkdayHoursKeepTheirFraction) {
  EXPECT_EQ(get_workday_hours(db), 8.0);
  store(std::string(WORKDAY_HOURS_KEY), "7.5");
  EXPECT_EQ(get_workday_hours(db), 7.5);
  // Stored text needs a decimal point. The shipping form accepts "7,5" but stores "7.5", so the
  // comma form here counts as unreadable and gives the default.
  store(std::string(WORKDAY_HOURS_KEY), "7,5");
  EXPECT_EQ(get_workday_hours(db), 8.0);
}

TEST_F(Accessors, MarginAndMarkupConvertInTheFixedOrder) {
  // Markup is margin / (100 - margin) * 100: 20 / 80 gives 25, and -50 / 150 gives about -33.3. At
  // 100 the divisor is zero and above it negative, so there is no markup to return.
  struct Case {
    std::optional<double> in;
    std::optional<double> markup;
  } cases[] = {
      {20.0, 25.0},
      {40.0, 66.66666666666666},
      {50.0, 100.0},
      {0.0, 0.0},
      {-50.0, -33.33333333333333},
      {100.0, std::nullopt},
      {120.0, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(margin_to_markup(c.in), c.markup) << c.in.value_or(-1);
  ASSERT_TRUE(margin_to_markup(99.9));
  // A tolerance is needed here because 100 - 99.9 is not exact in binary, and dividing by so small
  // a number enlarges the error.
  EXPECT_NEAR(*margin_to_markup(99.9), 99900.0, 1e-6);
  EXPECT_NE(*margin_to_markup(40.0), 40.0 * 100.0 / 60.0);  // multiplying first differs in the last digit

  // The way back divides by 100 + markup: 25 / 125 gives 20. A markup of -100 makes that divisor
  // zero and has no margin.
  struct Back {
    std::optional<double> in;
    std::optional<double> margin;
  } back[] = {
      {25.0, 20.0}, {66.66666666666666, 40.0}, {100.0, 50.0}, {-100.0, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : back) EXPECT_EQ(markup_to_margin(c.in), c.margin) << c.in.value_or(-1);
}

TEST_F(Accessors, PricingFallsBackToMarginAndConvertsTheDefault) {
  // Only the exact word "aufschlag" selects markup; " aufschlag" with a leading blank means
  // margin, so its 10 percent gives a markup of 10 / 90 * 100. The default is a margin of 40, so
  // in markup mode a missing or unreadable percentage becomes 66.66666666666666 and not 40. In
  // that mode percent and markup are equal.
  struct Case {
    sql::Value mode;
    sql::Value percent;
    Pricing expected;
  } cases[] = {
      {sql::Value(), sql::Value(), {"marge", 40.0, 66.66666666666666}},
      {"aufschlag", sql::Value(), {"aufschlag", 66.66666666666666, 66.66666666666666}},
      {"aufschlag", "30", {"aufschlag", 30.0, 30.0}},
      {"marge", "100", {"marge", 100.0, std::nullopt}},
      {"marge", "120", {"marge", 120.0, std::nullopt}},
      {"Marge", "20", {"marge", 20.0, 25.0}},
      {"margin", sql::Value(), {"marge", 40.0, 66.66666666666666}},
      {" aufschlag", "10", {"marge", 10.0, 10.0 / 90.0 * 100.0}},
      {"aufschlag", "zehn", {"aufschlag", 66.66666666666666, 66.66666666666666}},
      {"marge", "12,5", {"marge", 40.0, 66.66666666666666}},
  };
  for (const auto& c : cases) {
    clear();
    if (!c.mode.is_null()) store(std::string(PRICING_MODE_KEY), c.mode);
    if (!c.percent.is_null()) store(std::string(PRICING_PERCENT_KEY), c.percent);
    EXPECT_EQ(get_pricing(db), c.expected) << (c.mode.is_null() ? "<none>" : c.mode.as_text());
  }
}

TEST_F(Accessors, SwitchesAreOnOnlyForExactlyOne) {
  // The default counts only when the row is missing. Any stored text other than "1" is off, even
  // an empty one with a default of true, and " 1" is not trimmed.
  struct Case {
    sql::Value stored;  // null with `row` false: no row
    bool row;
    bool expected_default_true;
    bool expected_default_false;
  } cases[] = {
      {"1", true, true, true},      {"0", true, false, false},          {"", true, false, false},
      {"true", true, false, false}, {" 1", true, false, false},         {"yes", true, false, false},
      {"on", true, false, false},   {sql::Value(), false, true, false},
  };
  for (const auto& c : cases) {
    clear();
    if (c.row) store("switch", c.stored);
    EXPECT_EQ(_get_bool_setting(db, "switch", true), c.expected_default_true) << c.row;
    EXPECT_EQ(_get_bool_setting(db, "switch", false), c.expected_default_false) << c.row;
  }
  store(std::string(CANCEL_GOODWILL_ALLOWED_KEY), "0");
  store(std::string(CANCEL_GOODWILL_REQUIRES_REASON_KEY), "true");
  store(std::string(CANCEL_FEE_INCREASE_ALLOWED_KEY), "1");
  EXPECT_FALSE(get_cancel_goodwill_allowed(db));
  EXPECT_FALSE(get_cancel_goodwill_requires_reason(db));
  EXPECT_TRUE(get_cancel_fee_increase_allowed(db));
}

TEST_F(Accessors, AccessorsCacheNothing) {
  // The first read would fill a cache if there were one; the value stored next must show in the
  // very next call.
  EXPECT_EQ(get_shipping_days(db), 3);
  store(std::string(SHIPPING_DAYS_KEY), "6");
  EXPECT_EQ(get_shipping_days(db), 6);
  store(std::string(PRICING_MODE_KEY), "aufschlag");
  EXPECT_EQ(get_pricing(db).mode, "aufschlag");
  store(std::string(PRICING_MODE_KEY), "marge");
  EXPECT_EQ(get_pricing(db).mode, "marge");
}

}  // namespace

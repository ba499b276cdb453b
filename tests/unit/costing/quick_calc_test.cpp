// Reading the calculator's posted parts into hand-over items.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/costing/quick_calc.h"
#include "support/json.h"
#include "web/request.h"

namespace {

namespace qc = app::costing::quick_calc;
using Json = support::json::Value;
using std::nullopt;

// Checks how the calculator's input is read, from the single number up to the whole form.
// number_in_range turns a text or JSON number into a value or nothing, read_item makes one
// hand-over item with totals over the quantity, read_parts picks the filled parts from a form, and
// draft_entry keeps a part's texts for showing again. The functions are called directly, without
// application or database.
TEST(QuickCalcNumbers, ReadGermanAndPlainNotationWithinBounds) {
  struct Case {
    Json in;
    std::optional<double> out;
  };
  // A comma is taken as the decimal sign and dots beside it are dropped, so "1.234,5" gives 1234.5
  // and "1,234.5" gives 1.2345. A dot alone is decimal. The upper bound belongs to the range, and
  // a value beyond it gives nothing instead of being cut to the bound.
  const Case cases[] = {
      {"1.234,5", 1234.5}, {"1,234.5", 1.2345},  {"1.234", 1.234},       {" 12 ", 12.0},   {"1 000", 1000.0},
      {"-1", nullopt},     {"100000", 100000.0}, {"100000,01", nullopt}, {"abc", nullopt}, {"", nullopt},
      {"nan", nullopt},    {"inf", nullopt},     {nullptr, nullopt},     {12.5, 12.5},     {false, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(qc::number_in_range(c.in, 0, 100000), c.out);
  }
}

Json item_of(const Json& part) {
  return qc::read_item(part);
}

TEST(QuickCalcItems, Quantity) {
  struct Case {
    Json quantity;
    Json expected;
  };
  // Halves round up, so "2,5" gives 3. A quantity of 1 gives null just like a missing or refused
  // one, so readers must take null as one piece.
  const Case cases[] = {{"0", nullptr}, {"", nullptr},      {"abc", nullptr}, {"2,5", 3},
                        {"2,4", 2},     {"10001", nullptr}, {"1", nullptr},   {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity.dump());
    EXPECT_EQ(item_of({{"hours", "1"}, {"quantity", c.quantity}})["quantity"], c.expected);
  }
}

TEST(QuickCalcItems, FilamentRowsAndEffectivePrice) {
  Json item = item_of({{"filaments", R"([{"material": "PLA", "grams": 100, "price_per_kg": 20},
                                         {"material": "PETG", "grams": "50"}])"},
                       {"quantity", "2"}});
  EXPECT_EQ(item["filament_grams"], 300.0);
  // Only the first row has a price: 100 g at 20 per kg spread over all 150 g gives 13.33 per kg.
  // The grams above are 150 times the quantity 2.
  EXPECT_DOUBLE_EQ(item["filament_price_per_kg"].get<double>(), 2000.0 / 150.0);
  EXPECT_EQ(item["material"], "PLA, PETG");

  item = item_of(
      {{"filaments", R"([{"material": "PLA", "price_per_kg": 25}, {"material": "PETG", "price_per_kg": 30}])"}});
  EXPECT_TRUE(item["filament_grams"].is_null());
  // Without grams there is nothing to weight the prices by, so the first one is taken and not
  // their mean.
  EXPECT_EQ(item["filament_price_per_kg"], 25.0);

  item = item_of({{"filaments", R"([{"material": "PLA", "color": "Rot", "manufacturer": "A", "color_hex": "#FF0000;"},
                                    {"material": "PETG", "color": "Rot", "color_hex": ";#00FF00"},
                                    {"material": "PLA", "manufacturer": "A"}, {"manufacturer": "B"}])"}});
  // Materials are named once each, whereas colours are listed per row even when equal. Stray
  // semicolons at the ends of the colour codes are removed before joining.
  EXPECT_EQ(item["material"], "PLA, PETG");
  EXPECT_EQ(item["color"], "Rot \u00b7 Rot");
  EXPECT_EQ(item["manufacturer"], "A");  // the row with only B is dropped
  EXPECT_EQ(item["color_hex"], "#FF0000;#00FF00");

  item = item_of(
      {{"filaments", R"([{"manufacturer": "A", "material": "PLA"}, {"manufacturer": "B", "material": "PLA"}])"}});
  // Two different makers cannot be shown as one, so the field stays empty.
  EXPECT_EQ(item["manufacturer"], "");

  // Only the first 16 entries are looked at, even when some are dropped.
  Json rows = Json::array();
  // The first 16 rows hold only a maker and are dropped. The four good rows come after the limit
  // and must not move up into their places.
  for (int i = 0; i < 20; ++i) rows.push_back(i < 16 ? Json{{"manufacturer", "x"}} : Json{{"material", "PLA"}});
  item = item_of({{"description", "d"}, {"filaments", rows.dump()}});
  EXPECT_TRUE(item["filaments"].is_null());
  EXPECT_EQ(item["material"], "");
  EXPECT_TRUE(item["color_hex"].is_null());

  // A nested array instead of a text holding one gives no rows.
  item = item_of({{"filaments", Json::array({{{"material", "PLA"}}})}});
  EXPECT_TRUE(item["filaments"].is_null());

  // A zero is still an entry, so the row is kept.
  item = item_of({{"filaments", R"([{"grams": 0}])"}});
  EXPECT_EQ(
      item["filaments"],
      R"([{"manufacturer": "", "material": "", "color": "", "color_hex": "", "grams": 0.0, "price_per_kg": null}])");
}

TEST(QuickCalcItems, ManualPriceAndTotals) {
  // Price and hours are for one piece: 12.50 times 3 is 37.5, and 0.125 times 3 is 0.375.
  Json item = item_of({{"hours", "0,125"}, {"price", "12,50"}, {"price_manual", "1"}, {"quantity", "3"}});
  EXPECT_EQ(item["item_price"], 37.5);
  EXPECT_EQ(item["print_time_hours"], 0.375);
  item = item_of({{"hours", "1"}, {"price", "12,50"}, {"price_manual", 1}});
  EXPECT_EQ(item["item_price"], 12.5);
  // Without the manual mark the posted price is ignored.
  item = item_of({{"hours", "1"}, {"price", "12,50"}, {"price_manual", "0"}});
  EXPECT_TRUE(item["item_price"].is_null());
  // Totals round half to even on the exact value: 0.125 at two places gives 0.12.
  item = item_of({{"hours", "1"}, {"price", "0,125"}, {"price_manual", "1"}});
  EXPECT_EQ(item["item_price"], 0.12);
}

TEST(QuickCalcParts, FilledPartsOnly) {
  // Only the third entry remains: the text "0" counts as filled but the number 0 does not.
  // Quantity and price alone, a bare 7 and a blank description are dropped.
  web::MultiDict form{
      {"parts", R"([{"quantity": 2, "price": 5}, {"hours": 0}, {"hours": "0"}, 7, {"description": " "}])"}};
  const auto parts = qc::read_parts(form);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["hours"], "0");
}

TEST(QuickCalcParts, DraftEntriesKeepTheTexts) {
  // Numbers become texts, and the number 0 becomes an empty one. All eight fields are present
  // although three were given.
  const Json draft = qc::draft_entry({{"description", std::string(5000, 'a')}, {"hours", 1.5}, {"quantity", 0}});
  EXPECT_EQ(draft["description"].get<std::string>().size(), 4000u);
  EXPECT_EQ(draft["hours"], "1.5");
  EXPECT_EQ(draft["quantity"], "");
  EXPECT_EQ(draft.size(), 8u);
}

}  // namespace

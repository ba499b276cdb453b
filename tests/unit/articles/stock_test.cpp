/*
 * Checks how colour keys are built from slots and how an article's stock follows from bookings and
 * order parts under such keys. A key joins material and colour with a bar and slots with a
 * semicolon; labels, hex codes and stock entries all go by it. The stock tests write bookings,
 * orders and parts through the support helpers, then read the overview for one article or for all.
 * Totals and low keys are derived from that overview.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/articles/catalogue.h"
#include "app/articles/stock.h"
#include "articles_test_support.h"

namespace {

using namespace articles_test;
namespace articles = app::articles;
using Json = support::json::Value;

// A discarded value leaves the member out altogether, while nullptr stores a null member, so both
// kinds of gap can be built.
Json slot(Json material, Json color) {
  Json s = Json::object();
  if (!material.is_discarded()) s["material"] = std::move(material);
  if (!color.is_discarded()) s["color"] = std::move(color);
  return s;
}

// Null, empty text and the number 0 give an empty key part, but the bar stays, so two nulls make
// "|". Other numbers are written as text.
TEST(ColourKeys, KeyPartsOfOneSlot) {
  const Json missing(Json::value_t::discarded);
  struct Case {
    Json material, color;
    const char* key;
  };
  const Case cases[] = {
      {"PLA", "Rot", "PLA|Rot"}, {nullptr, "Rot", "|Rot"}, {"PLA", "", "PLA|"},
      {nullptr, nullptr, "|"},   {0, "Rot", "|Rot"},       {" PLA", "rot", " PLA|rot"},  // kept as written
      {1.5, 2, "1.5|2"},
  };
  for (const Case& c : cases) EXPECT_EQ(articles::color_key(c.material, c.color), c.key);

  // No slots give the empty key, which differs from "|", the key of one slot without values.
  EXPECT_EQ(articles::combo_of(std::vector<Json>{}), "");
  // List order decides, not the slot numbers; a missing member is no value.
  Json first = slot("PLA", "Rot");
  first["slot"] = 2;
  Json second = slot("PETG", "Schwarz");
  second["slot"] = 1;
  EXPECT_EQ(articles::combo_of(std::vector<Json>{first, second}), "PLA|Rot;PETG|Schwarz");
  EXPECT_EQ(articles::combo_of(std::vector<Json>{slot(missing, "Rot"), Json::object()}), "|Rot;|");
  EXPECT_EQ(articles::combo_of(Json("kein Array")), "");
}

// Each slot shows its colour, or its material where the colour is empty. An absent or empty key
// shows a dash, but "|" gives an empty label. The split is at the first bar, so "PLA|Rot|Matt" has
// the colour "Rot|Matt".
TEST(ColourKeys, Labels) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "–"},
      {"", "–"},
      {"|", ""},
      {"PLA|Rot;PETG|Schwarz", "Rot · Schwarz"},
      {"PLA|", "PLA"},
      {"PLA|Rot|Matt", "Rot|Matt"},
      {"PLA|Rot;PETG|", "Rot · PETG"},
  };
  for (const auto& [key, label] : cases) {
    const auto arg = key ? std::optional<std::string_view>(*key) : std::nullopt;
    EXPECT_EQ(articles::combo_label(arg), label) << key.value_or("NULL");
  }
}

// Six members go over, in an order that the text comparison pins down: article_id and grams are
// dropped, and the absent manufacturer and color_hex become null.
TEST(ColourKeys, DefaultColorsCopyTheSlotFields) {
  Json fil = Json::object();
  fil["article_id"] = 3;
  fil["slot"] = 1;
  fil["material"] = "PLA";
  fil["color"] = "Rot";
  fil["grams"] = 12.5;
  fil["price_per_kg"] = 20.0;
  const auto colors = articles::default_colors({fil});
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors[0].dump(),
            R"({"slot":1,"manufacturer":null,"material":"PLA","color":"Rot","color_hex":null,"price_per_kg":20.0})");
  EXPECT_TRUE(articles::default_colors({}).empty());
}

// NULL, a number, empty text and broken text give an empty array instead of an error. Valid text
// comes back whole, with extra members kept.
TEST(ColourKeys, ItemColors) {
  EXPECT_EQ(articles::item_colors(sql::Value()), Json::array());
  EXPECT_EQ(articles::item_colors(sql::Value("")), Json::array());
  EXPECT_EQ(articles::item_colors(sql::Value("{nicht json")), Json::array());
  EXPECT_EQ(articles::item_colors(sql::Value(5)), Json::array());
  const std::string text = R"([{"material":"PLA","color":"Rot","extra":1}])";
  EXPECT_EQ(articles::item_colors(sql::Value(text)), support::json::parse(text));
}

// A missing or zero price gives no state. A cost above the price is a loss, an equal one is not.
TEST(MarginState, PriceAgainstCostAndTarget) {
  struct Case {
    std::optional<double> price;
    double cost;
    std::optional<double> target;
    std::optional<std::string> state;
  };
  // The rows fit a margin in percent of the price, rounded to whole numbers before it meets the
  // target: a cost of 70.5 at price 100 leaves 29.5, taken as 30 and ok, while 70.6 leaves 29.4,
  // taken as 29 and low.
  const Case cases[] = {
      {std::nullopt, 5, 30, std::nullopt},
      {0.0, 5, 30, std::nullopt},
      {10, 12, std::nullopt, "loss"},
      {10, 10, std::nullopt, "ok"},
      {10, 10, 30, "low"},
      {100, 70.5, 30, "ok"},
      {100, 70.6, 30, "low"},
      {10, 9.99, 0, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(articles::margin_state(c.price, c.cost, c.target), c.state)
        << c.price.value_or(-1) << " " << c.cost << " " << c.target.value_or(-1);
  }
}

// Gives one result per slot of the key, from the first entry whose material and colour both match
// exactly, so #FF0000 beats the later #AA0000. An unknown slot and an entry with a null hex both
// give an empty result.
TEST(ComboHexes, FirstExactPickerEntry) {
  Json red = Json::object();
  red["material"] = "PLA";
  red["color"] = "Rot";
  red["hex"] = "#FF0000";
  Json red2 = red;
  red2["hex"] = "#AA0000";
  Json nocode = Json::object();
  nocode["material"] = "PETG";
  nocode["color"] = "Grau";
  nocode["hex"] = nullptr;
  Json nocolor = Json::object();
  nocolor["material"] = "PLA";
  nocolor["hex"] = "#123456";
  const std::vector<Json> options{red, red2, nocode, nocolor};
  using V = std::vector<std::optional<std::string>>;
  EXPECT_EQ(articles::combo_hexes("PLA|Rot;PETG|Blau", options), (V{"#FF0000", std::nullopt}));
  EXPECT_EQ(articles::combo_hexes("pla|rot", options), (V{std::nullopt}));
  EXPECT_EQ(articles::combo_hexes("PETG|Grau", options), (V{std::nullopt}));
  // A missing colour never equals the empty text.
  EXPECT_EQ(articles::combo_hexes("PLA|", options), (V{std::nullopt}));
  // An empty or absent key still yields one empty result, not an empty list.
  EXPECT_EQ(articles::combo_hexes("", options), (V{std::nullopt}));
  EXPECT_EQ(articles::combo_hexes(std::nullopt, {}), (V{std::nullopt}));
}

class StockTest : public ShopTest {
 protected:
  // The text stored with a part and the key it leads to. Tests book under red_key and add parts
  // with red, so the two have to describe the same slot.
  const std::string red = R"([{"material":"PLA","color":"Rot"}])";
  const std::string red_key = "PLA|Rot";
};

// One part of 2 pieces on a key with 10 booked in, for each order status.
TEST_F(StockTest, FiguresPerOrderStatus) {
  struct Case {
    const char* status;
    std::int64_t consumed, reserved, physical, free;
  };
  // The statuses fall into three groups: those that reserve, those that consume and those that do
  // neither. Physical is booked minus consumed and free is physical minus reserved, so angefragt
  // gives 10 and 8, versendet 8 and 8.
  const Case cases[] = {
      {"angefragt", 0, 2, 10, 8},  {"in_arbeit", 0, 2, 10, 8},     {"versendet", 2, 0, 8, 8},
      {"fertig", 2, 0, 8, 8},      {"widerruf_offen", 2, 0, 8, 8}, {"widerrufen", 2, 0, 8, 8},
      {"storniert", 0, 0, 10, 10}, {"abgebrochen", 0, 0, 10, 10},  {"abgelaufen", 0, 0, 10, 10},
  };
  for (const Case& c : cases) {
    // A fresh article for each status keeps the parts of earlier rounds out of the figures.
    const std::int64_t article = add_article();
    book(article, red_key, 10);
    add_part(add_order(c.status), article, red, 2);
    const auto overview = articles::stock(db(), article);
    ASSERT_EQ(overview.size(), 1u) << c.status;
    const articles::StockEntry* e = overview.find(red_key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, (articles::StockEntry{"Rot", 10, c.consumed, c.reserved, c.physical, c.free})) << c.status;
  }
}

TEST_F(StockTest, StatusChangesMoveTheFiguresWithoutWrites) {
  const std::int64_t article = add_article();
  book(article, red_key, 10);
  const std::int64_t order = add_order("angefragt");
  add_part(order, article, red, 3);
  const auto figures = [&] {
    // The entry is copied because the overview is a temporary that ends with this statement; a
    // pointer kept from find() would dangle.
    const auto e = *articles::stock(db(), article).find(red_key);
    return std::make_pair(e.physical, e.free);
  };
  EXPECT_EQ(figures(), std::make_pair(std::int64_t{10}, std::int64_t{7}));
  // Only the status changes: the 3 reserved pieces become consumed ones, so physical drops from 10
  // to 7 while free stays at 7.
  db().execute("UPDATE orders SET status = 'versendet' WHERE id = ?", {order});
  EXPECT_EQ(figures(), std::make_pair(std::int64_t{7}, std::int64_t{7}));
  db().execute("UPDATE orders SET status = 'storniert' WHERE id = ?", {order});
  EXPECT_EQ(figures(), std::make_pair(std::int64_t{10}, std::int64_t{10}));
}

TEST_F(StockTest, PartsWithoutReservationAndExcludedPartsDoNotCount) {
  const std::int64_t article = add_article();
  const std::int64_t order = add_order("angefragt");
  // A reservation of NULL, 0 or below creates no key at all, so the overview is empty rather than
  // filled with zeros.
  add_part(order, article, red, std::nullopt);
  add_part(order, article, R"([{"material":"PETG","color":"Blau"}])", 0);
  add_part(order, article, red, -2);
  EXPECT_TRUE(articles::stock(db(), article).empty());
  EXPECT_EQ(articles::stock_total(db(), article), std::make_pair(std::int64_t{0}, std::int64_t{0}));

  const std::int64_t kept = add_part(order, article, red, 2);
  const std::int64_t excluded = add_part(order, article, red, 5);
  const auto all = articles::stock(db(), article);
  EXPECT_EQ(all.find(red_key)->reserved, 7);
  // The third argument is the id of a part to leave out: 7 - 5 = 2 here, and 7 - 2 = 5 for the
  // other one.
  const auto without = articles::stock(db(), article, excluded);
  EXPECT_EQ(without.find(red_key)->reserved, 2);
  EXPECT_EQ(articles::stock(db(), article, kept).find(red_key)->reserved, 5);
  // Parts of another article never count.
  EXPECT_TRUE(articles::stock(db(), add_article()).empty());
}

TEST_F(StockTest, KeysAndOrder) {
  const std::int64_t article = add_article();
  book(article, "A|5", 5);
  book(article, "B|12", 12);
  book(article, "C|5", 5);
  book(article, "Null|Summe", 5);
  // The two bookings cancel out, yet the key stays in the overview with 0.
  book(article, "Null|Summe", -5);
  // A part with empty colours counts under the empty key; met only in a
  // consumed order, its physical stock is negative.
  add_part(add_order("fertig"), article, "", 1);
  // Text that is no JSON also leads to the empty key. With nothing booked, 1 consumed and 1
  // reserved, physical is -1 and free is -1 - 1 = -2. Keys run from the highest physical stock
  // down, so this one comes last.
  add_part(add_order("angefragt"), article, "kein json", 1);

  const auto overview = articles::stock(db(), article);
  std::vector<std::string> keys;
  for (const auto& [key, e] : overview) keys.push_back(key);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], "B|12");
  // Equal physical keeps the order met: bookings by key as the database
  // groups them, then keys met in order parts.
  EXPECT_EQ(keys[1], "A|5");
  EXPECT_EQ(keys[2], "C|5");
  EXPECT_EQ(keys[3], "Null|Summe");
  EXPECT_EQ(keys[4], "");
  EXPECT_EQ(*overview.find("Null|Summe"), (articles::StockEntry{"Summe", 0, 0, 0, 0, 0}));
  EXPECT_EQ(*overview.find(""), (articles::StockEntry{"–", 0, 1, 1, -1, -2}));
  // The negative shelf figure counts as 0 in the total.
  EXPECT_EQ(articles::stock_total(db(), article), std::make_pair(std::int64_t{22}, std::int64_t{1}));
}

TEST_F(StockTest, LowCombos) {
  const std::int64_t article = add_article();
  book(article, "PLA|Drei", 3);
  book(article, "PLA|Zwei", 2);
  book(article, "PLA|Minus", -1);
  // The row is read again after each update, because low_combos takes the switch and the minimum
  // from the row it is given.
  const auto set = [&](std::optional<int> enabled, std::optional<int> minimum) {
    db().execute("UPDATE articles SET stock_enabled = ?, stock_min = ? WHERE id = ?", {enabled, minimum, article});
    return articles::low_combos(db(), articles::get(db(), article));
  };
  using Low = std::vector<std::pair<std::string, std::int64_t>>;
  // Low means strictly below the minimum: 3 is not low at 3. The list keeps the overview's order,
  // highest stock first.
  EXPECT_EQ(set(1, 3), (Low{{"PLA|Zwei", 2}, {"PLA|Minus", -1}}));
  EXPECT_EQ(set(0, 3), Low{});
  EXPECT_EQ(set(std::nullopt, 3), Low{});
  // A minimum of 0 turns the check off; PLA|Minus at -1 would otherwise be below it.
  EXPECT_EQ(set(1, 0), Low{});
  EXPECT_EQ(set(1, std::nullopt), Low{});
  EXPECT_EQ(articles::low_combos(db(), std::nullopt), Low{});
  // Without any stock nothing is low, whatever the minimum.
  const std::int64_t empty = add_article();
  db().execute("UPDATE articles SET stock_enabled = 1, stock_min = 5 WHERE id = ?", {empty});
  EXPECT_EQ(articles::low_combos(db(), articles::get(db(), empty)), Low{});
}

// The stock of all articles at once is, for every article, the overview of
// its own reading, keys in the same order; bookings and parts of the
// articles are written interleaved.
TEST_F(StockTest, StockOfAllArticlesAsOfEach) {
  const std::int64_t first = add_article();
  const std::int64_t second = add_article();
  const std::int64_t bare = add_article();
  const std::int64_t open = add_order("angefragt");
  const std::int64_t done = add_order("fertig");
  const std::int64_t cancelled = add_order("storniert");
  book(second, "B|12", 12);
  book(first, "C|5", 5);
  add_part(open, second, red, 2);
  book(first, "A|5", 5);
  add_part(done, first, "", 1);
  // A booking with a NULL key counts under the empty key: 3 - 1 booked and 1 consumed leave 1,
  // which puts "" ahead of the two keys at 0.
  db().execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, NULL, 3)", {first});
  book(first, "", -1);
  add_part(open, first, R"([{"material":"PETG","color":"Blau"}])", 4);
  add_part(cancelled, first, red, 7);
  add_part(open, first, red, 5);
  book(second, red_key, 1);
  add_part(open, bare, red, 0);

  const auto all = articles::stock_by_article(db());
  EXPECT_EQ(all.size(), 2u);
  for (const std::int64_t id : {first, second}) {
    ASSERT_TRUE(all.count(id)) << id;
    // Comparing items() covers the order of the keys as well as their figures.
    EXPECT_EQ(all.at(id).items(), articles::stock(db(), id).items()) << id;
  }
  std::vector<std::string> keys;
  for (const auto& [key, e] : all.at(first)) keys.push_back(key);
  // A|5 and C|5 tie at 5 and come by key, although C|5 was booked first. PETG|Blau and PLA|Rot tie
  // at 0 and keep the order in which their parts were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"A|5", "C|5", "", "PETG|Blau", "PLA|Rot"}));
  EXPECT_FALSE(all.count(bare));
  EXPECT_TRUE(articles::stock(db(), bare).empty());
  // The totals and the low keys read from an overview are those read for the article.
  db().execute("UPDATE articles SET stock_enabled = 1, stock_min = 5 WHERE id = ?", {first});
  const auto row = articles::get(db(), first);
  // This overload takes no connection: it works from a row and an overview already read, so one
  // reading of all articles can serve many calls.
  EXPECT_EQ(articles::low_combos(*row, all.at(first)), articles::low_combos(db(), row));
  EXPECT_EQ(articles::stock_total(all.at(first)), articles::stock_total(db(), first));
}

// The booking of 4 and the part of 1 are not committed yet, but the same connection sees them: 4 -
// 1 = 3 free.
TEST_F(StockTest, ReadsUncommittedWritesOfTheSameConnection) {
  db().transaction([&] {
    const std::int64_t article = add_article();
    book(article, red_key, 4);
    add_part(add_order("angefragt"), article, red, 1);
    ASSERT_TRUE(db().in_transaction());
    EXPECT_EQ(articles::stock(db(), article).find(red_key)->free, 3);
  });
}

}  // namespace

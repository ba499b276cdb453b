/*
 * Checks the cost breakdown of an article, row by row, against amounts worked out by hand.
 * example() writes one article with its slots, accessories and the shop settings, cost() reads it
 * back and runs self_cost on it, and amount() picks one row by its label. Tests change the stored
 * rows between example() and cost(), so the order matters: the breakdown is computed from what the
 * database holds at that call. Expected amounts all build on the numbers listed above example().
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/articles/catalogue.h"
#include "app/articles/cost.h"
#include "app/db/connection.h"
#include "articles_test_support.h"

namespace {

using namespace articles_test;
namespace articles = app::articles;
using Json = support::json::Value;
using Rows = std::vector<std::pair<std::string, double>>;

class SelfCostTest : public ShopTest {
 protected:
  // The worked example: two slots (100 g at 20.00 per kg, 30 g without a
  // price), 3.0 h at 120 W and 0.30 per kWh, machine 0.40 per hour, failure
  // buffer 10 %, 10 minutes at 18.00 per hour, accessories 2 x 0.35 and
  // 1 x 1.10, packaging 1.20 per order.
  std::int64_t example(const std::string& kind = "druck", int individual = 0) {
    auto& d = db();
    const std::int64_t id = add_article(kind, individual);
    d.execute("UPDATE articles SET print_hours = 3.0, labor_minutes = 10 WHERE id = ?", {id});
    d.execute("INSERT INTO article_filaments (article_id, slot, grams, price_per_kg) VALUES (?, 1, 100, 20.0)", {id});
    d.execute("INSERT INTO article_filaments (article_id, slot, grams, price_per_kg) VALUES (?, 2, 30, NULL)", {id});
    d.execute(
        "INSERT INTO article_accessories (article_id, name, quantity, unit_price, sort_order) "
        "VALUES (?, 'Magnet', 2, 0.35, 1)",
        {id});
    d.execute(
        "INSERT INTO article_accessories (article_id, name, quantity, unit_price, sort_order) "
        "VALUES (?, 'Fuß', 1, 1.10, 2)",
        {id});
    // The settings belong to the shop and carry no article id, so a second example() in the same
    // test writes the same values again.
    app::db::set_setting(d, "printer_power_watts", "120");
    app::db::set_setting(d, "electricity_price_per_kwh", "0.30");
    app::db::set_setting(d, "machine_rate_per_hour", "0.40");
    app::db::set_setting(d, "failure_buffer_percent", "10");
    app::db::set_setting(d, "labor_rate_per_hour", "18.00");
    app::db::set_setting(d, "packaging_cost_per_order", "1.20");
    return id;
  }
  articles::ArticleCostBreakdown cost(std::int64_t id, const std::optional<std::vector<Json>>& colors = std::nullopt,
                                      std::int64_t part_count = 1) {
    return articles::self_cost(db(), *articles::get(db(), id), colors, part_count);
  }
  // Gives -1 when no row has the label, so that a missing row can be told from a row of 0.
  static double amount(const articles::ArticleCostBreakdown& b, const std::string& label) {
    for (const auto& [l, a] : b.rows) {
      if (l == label) return a;
    }
    return -1;
  }
};

TEST_F(SelfCostTest, WorkedExample) {
  const auto b = cost(example());
  // Material is 0.1 kg x 20.00, the slot without a price adding nothing. Power is 3.0 h x 0.12 kW
  // x 0.30 = 0.108, shown as 0.11; the machine is 3.0 x 0.40. The buffer is 10 % of these three,
  // about 0.33, and leaves labour, accessories and packaging out. Labour is 10 / 60 x 18.00. Row
  // order is part of the check.
  EXPECT_EQ(b.rows, (Rows{{"Material", 2.00},
                          {"Strom", 0.11},
                          {"Maschine", 1.20},
                          {"Fehldruck-Puffer", 0.33},
                          {"Arbeit", 3.00},
                          {"Zubehör", 1.80},
                          {"Verpackung", 1.20}}));
  EXPECT_DOUBLE_EQ(b.total, 9.64);
  EXPECT_FALSE(b.open);
}

TEST_F(SelfCostTest, ColourRecordsReplaceTheSlotPrice) {
  const std::int64_t id = example();
  Json first = Json::object();
  first["slot"] = 1;
  first["price_per_kg"] = 10.0;
  Json again = Json::object();
  again["slot"] = 1;
  again["price_per_kg"] = 30.0;  // the last record of a slot counts
  // 100 g at 30.00 per kg is 3.00; had the first record counted, it would be 1.00.
  EXPECT_DOUBLE_EQ(amount(cost(id, std::vector<Json>{first, again}), "Material"), 3.00);
  // A record without a price does not fall back to the slot's own price.
  Json no_price = Json::object();
  // The priced slot loses its price and slot 2 never had one, so the whole material row
  // disappears.
  no_price["slot"] = 1;
  EXPECT_DOUBLE_EQ(amount(cost(id, std::vector<Json>{no_price}), "Material"), -1);
  // A record for a slot the article lacks changes nothing.
  Json other = Json::object();
  other["slot"] = 9;
  other["price_per_kg"] = 99.0;
  EXPECT_DOUBLE_EQ(amount(cost(id, std::vector<Json>{other}), "Material"), 2.00);
}

TEST_F(SelfCostTest, PartCountSplitsThePackaging) {
  const std::int64_t id = example();
  // 1.20 over three parts is 0.40 each. A count of 0 is treated like 1 and does not divide by
  // zero.
  EXPECT_DOUBLE_EQ(amount(cost(id, std::nullopt, 3), "Verpackung"), 0.40);
  EXPECT_DOUBLE_EQ(amount(cost(id, std::nullopt, 0), "Verpackung"), 1.20);
}

TEST_F(SelfCostTest, ZeroRowsAreLeftOut) {
  const std::int64_t id = example();
  db().execute("UPDATE articles SET labor_minutes = NULL WHERE id = ?", {id});
  const auto b = cost(id);
  EXPECT_DOUBLE_EQ(amount(b, "Arbeit"), -1);
  // The full total of 9.64 less the 3.00 for labour.
  EXPECT_DOUBLE_EQ(b.total, 6.64);

  // Without settings there are no rates, so power, machine, buffer and packaging drop out too.
  // Material and accessories stay because their prices are stored with the article.
  db().execute("DELETE FROM settings");
  const auto bare = cost(id);
  EXPECT_EQ(bare.rows, (Rows{{"Material", 2.00}, {"Zubehör", 1.80}}));
  EXPECT_DOUBLE_EQ(bare.total, 3.80);
}

TEST_F(SelfCostTest, DigitalArticleCostsNothing) {
  // The article has the same slots, hours and accessories as the worked example, so only its kind
  // can empty the breakdown.
  const auto b = cost(example("digital", 1));
  EXPECT_TRUE(b.rows.empty());
  EXPECT_EQ(b.total, 0.0);
  EXPECT_FALSE(b.open);
}

TEST_F(SelfCostTest, OpenOnlyForIndividualArticlesWithoutPrintData) {
  struct Case {
    const char* change;
    bool individual_open;
  };
  // Each change spoils one piece of the print data. Hours of 0 count as missing, but grams of 0
  // count as a given value: only NULL grams leave the cost open, even when another slot is filled.
  const Case cases[] = {
      {"", false},
      {"UPDATE articles SET print_hours = 0 WHERE id = ?", true},
      {"UPDATE articles SET print_hours = NULL WHERE id = ?", true},
      {"DELETE FROM article_filaments WHERE article_id = ?", true},
      {"UPDATE article_filaments SET grams = NULL WHERE slot = 2 AND article_id = ?", true},
      {"UPDATE article_filaments SET grams = 0 WHERE slot = 2 AND article_id = ?", false},
  };
  for (const Case& c : cases) {
    for (int individual : {0, 1}) {
      // A new article for each round keeps one change from leaking into the next; the statements
      // touch this id alone.
      const std::int64_t id = example("druck", individual);
      if (*c.change) db().execute(c.change, {id});
      EXPECT_EQ(cost(id).open, individual == 1 && c.individual_open) << c.change << " " << individual;
    }
  }
}

}  // namespace

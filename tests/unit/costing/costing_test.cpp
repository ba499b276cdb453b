// The cost formula: rounding to cents, the breakdown of one print part and
// the two readers of cost rates.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "app/costing/cost_rates.h"
#include "sql/connection.h"

namespace {

using app::costing::CostBreakdown;
using app::costing::CostRates;
using app::costing::PrintItem;
using std::nullopt;

TEST(Cent, RoundsHalfUpIncludingBinaryHalvesJustBelow) {
  struct Case {
    double in, out;
  };
  for (const Case& c : {Case{2.675, 2.68}, Case{1.005, 1.01}, Case{0.125, 0.13}, Case{-1.235, -1.23}, Case{-0.005, 0.0},
                        Case{5, 5.0}, Case{0.004, 0.0}, Case{12.344999, 12.34}}) {
    SCOPED_TRACE(c.in);
    const auto result = app::costing::cent(c.in);
    ASSERT_TRUE(result);
    // Exact comparison is intended, since the result must be the very double that the literal
    // denotes. It cannot tell -0.0 from 0.0, hence the separate sign check below.
    EXPECT_EQ(*result, c.out);
  }
  EXPECT_FALSE(app::costing::cent(nullopt));
  // -0.005 gives a zero, not a negative zero shown as "-0,00".
  EXPECT_FALSE(std::signbit(*app::costing::cent(-0.005)));
}

// Order matters, as all four are plain optional numbers: machine rate per hour, failure buffer in
// percent, labour rate per hour, packaging per order.
CostRates rates(std::optional<double> machine, std::optional<double> buffer, std::optional<double> labor,
                std::optional<double> packaging) {
  return CostRates{{machine, buffer, labor, packaging}};
}

// 125 g at 24.99 per kg, 4.5 print hours and 15 minutes of labour.
const PrintItem example{125, 24.99, 4.5, 15};

// Material 125 / 1000 * 24.99 = 3.12, electricity 150 W * 4.5 h at 0.32 per kWh = 0.22 and machine
// 4.5 * 0.50 = 2.25 add up to print costs of 5.59. The buffer is 10 % of that, 0.56; labour is a
// quarter hour at 20.00, and packaging 1.50 is shared by 2 parts. The self cost is 5.59 + 0.56 +
// 5.00 + 0.75 = 11.90.
TEST(ItemCosts, WorkedExample) {
  const CostBreakdown b = app::costing::item_costs(example, 150, 0.32, rates(0.50, 10, 20.00, 1.50), 2);
  EXPECT_EQ(b, (CostBreakdown{3.12, 0.22, 2.25, 0.56, 5.00, 0.75, 5.59, 11.90}));
  // The names are tied to positions, so reordering the breakdown's entries breaks this.
  const auto items = b.items();
  EXPECT_EQ(items[0].first, "material_cost");
  EXPECT_EQ(items[7].first, "self_cost");
}

// Buffer, labour and packaging are absent rather than zero, so the self cost equals the print
// costs of 5.59.
TEST(ItemCosts, OwnOrderKeepsPrintCostsOnly) {
  const CostBreakdown b = app::costing::item_costs(example, 150, 0.32, rates(0.50, 10, 20.00, 1.50), 2, /*own=*/true);
  EXPECT_EQ(b, (CostBreakdown{3.12, 0.22, 2.25, nullopt, nullopt, nullopt, 5.59, 5.59}));
}

// An absent term and a term of 0.0 are different results. Zero hours with a valid rate give a
// machine cost of 0.0, but a rate of zero or below gives none. Without print data nothing is
// charged, not even the 15 minutes of labour or the packaging.
TEST(ItemCosts, Cases) {
  struct Case {
    const char* name;
    PrintItem item;
    CostRates rates;
    std::int64_t parts;
    CostBreakdown expected;
  };
  const CostRates all = rates(0.50, 10, 20.00, 1.50);
  const Case cases[] = {
      {"no print data", PrintItem{nullopt, nullopt, nullopt, 15}, all, 1, CostBreakdown{}},
      {"zero hours give machine 0.0, zero minutes no labour", PrintItem{100, 20, 0, 0}, rates(1, nullopt, 30, nullopt),
       1, CostBreakdown{2.0, nullopt, 0.0, nullopt, nullopt, nullopt, 2.0, 2.0}},
      {"grams without price", PrintItem{100, nullopt, 2, nullopt}, rates(1, nullopt, nullopt, nullopt), 1,
       CostBreakdown{nullopt, nullopt, 2.0, nullopt, nullopt, nullopt, 2.0, 2.0}},
      {"zero machine rate", PrintItem{100, 20, 2, nullopt}, rates(0, nullopt, nullopt, nullopt), 1,
       CostBreakdown{2.0, nullopt, nullopt, nullopt, nullopt, nullopt, 2.0, 2.0}},
      {"negative machine rate", PrintItem{100, 20, 2, nullopt}, rates(-3, nullopt, nullopt, nullopt), 1,
       CostBreakdown{2.0, nullopt, nullopt, nullopt, nullopt, nullopt, 2.0, 2.0}},
      {"part count 0 divides by 1", PrintItem{100, 20, nullopt, nullopt}, rates(nullopt, nullopt, nullopt, 1.5), 0,
       CostBreakdown{2.0, nullopt, nullopt, nullopt, nullopt, 1.5, 2.0, 3.5}},
      {"packaging split over three parts", PrintItem{100, 20, nullopt, nullopt}, rates(nullopt, nullopt, nullopt, 1.0),
       3, CostBreakdown{2.0, nullopt, nullopt, nullopt, nullopt, 0.33, 2.0, 2.33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without printer power: no electricity term.
    EXPECT_EQ(app::costing::item_costs(c.item, nullopt, 0.32, c.rates, c.parts), c.expected);
  }
}

// With only hours known and no rates, the totals stay absent too instead of becoming 0.0.
TEST(ItemCosts, ElectricityNeedsPowerAndPrice) {
  const PrintItem item{nullopt, nullopt, 4.5, nullopt};
  EXPECT_EQ(app::costing::item_costs(item, nullopt, 0.32, CostRates{}, 1), CostBreakdown{});
  EXPECT_EQ(app::costing::item_costs(item, 150, nullopt, CostRates{}, 1), CostBreakdown{});
}

class Rates : public ::testing::Test {
 protected:
  // The in-memory database lives as long as this connection, and the fixture is built anew for
  // each test, so no rows carry over.
  sql::Connection db{":memory:"};
  void SetUp() override { db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"); }
};

// Rates are stored as text and need a decimal point: '1,5' counts as no value, just like 'abc' or
// an empty string.
TEST_F(Rates, SettingsGiveNoValueForEmptyOrTextualRates) {
  db.execute(
      "INSERT INTO settings VALUES ('machine_rate_per_hour', '0.5'), ('failure_buffer_percent', ''), "
      "('labor_rate_per_hour', 'abc'), ('packaging_cost_per_order', '1,5')");
  EXPECT_EQ(app::costing::settings_rates(db), (CostRates{{0.5, nullopt, nullopt, nullopt}}));
}

// Buffer and packaging have no column here and the labour column is NULL; both cases read as no
// rate.
TEST_F(Rates, OrderWithoutRateColumnsCostsPrintOnly) {
  db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, machine_rate_per_hour REAL, labor_rate_per_hour REAL)");
  db.execute("INSERT INTO orders (id, machine_rate_per_hour) VALUES (1, 0.5)");
  const auto with_some = app::costing::order_rates(*db.query_one("SELECT * FROM orders"));
  EXPECT_EQ(with_some, (CostRates{{0.5, nullopt, nullopt, nullopt}}));

  const auto none = app::costing::order_rates(*db.query_one("SELECT id FROM orders"));
  EXPECT_EQ(none, CostRates{});
  // Without rates, material and electricity remain: 3.12 + 0.22 = 3.34, which is also the self
  // cost.
  const CostBreakdown b = app::costing::item_costs(example, 150, 0.32, none, 2);
  EXPECT_EQ(b, (CostBreakdown{3.12, 0.22, nullopt, nullopt, nullopt, nullopt, 3.34, 3.34}));
}

}  // namespace

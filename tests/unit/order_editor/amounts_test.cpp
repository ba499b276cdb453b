// The order title, the amount to charge and the price lock, as tables of
// cases over small orders in a real database.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace {

using namespace app::order_editor;
using Opt = std::optional<double>;

// Builds a row by hand, so the title cases need no database. Names and values are paired by
// position, so both lists must have the same order and length. The names go into a shared vector
// that the row keeps alive.
sql::Row part(const std::vector<std::string>& keys, std::vector<sql::Value> values) {
  return sql::Row(std::make_shared<const std::vector<std::string>>(keys), std::move(values));
}

// An empty label or wish stands for a part without a wish, and nullopt for a part without a
// quantity.
sql::Row wish_part(std::string description, std::string label, std::string wish, Opt quantity) {
  return part({"description", "wish_label", "wish_text", "quantity"},
              {sql::Value(description), sql::Value(label), sql::Value(wish), sql::Value(quantity)});
}

// A part joins a wish group only if its description reads exactly base, " – ", label, ": ", wish.
// "Vase – Farbe: rot" with label "Farbe" and wish "rot" thus has the base "Vase", and parts with
// the same base share one pair of brackets. Everything else is listed under its own description.
TEST(OrderTitle, WishGroupsAndPlainParts) {
  struct Case {
    const char* name;
    std::vector<sql::Row> items;
    std::string title;
  };
  // A count is shown only when it is set and not 1: 2.0 gives "2× rot", while 1.0 or no quantity
  // gives just the wish. Counts keep six significant digits, which turns 1234567 into 1.23457e+06.
  // A part with an empty description is skipped even if it has a wish, and absent columns read
  // like unset ones.
  const std::vector<Case> cases = {
      {"no parts", {}, "Auftrag ohne Beschreibung"},
      {"only empty descriptions",
       {wish_part("", "", "", std::nullopt), wish_part("", "Farbe", "rot", 2.0)},
       "Auftrag ohne Beschreibung"},
      {"group stands where its first part stood",
       {wish_part("Vase – Farbe: rot", "Farbe", "rot", 2.0), wish_part("Halter", "", "", std::nullopt),
        wish_part("Vase – Farbe: blau", "Farbe", "blau", std::nullopt)},
       "Vase (2× rot, blau), Halter"},
      {"description edited by hand is plain", {wish_part("Vase rot", "Farbe", "rot", 2.0)}, "Vase rot"},
      {"plain parts never merge",
       {wish_part("Deckel", "", "", 3.0), wish_part("Deckel", "", "", std::nullopt)},
       "Deckel, Deckel"},
      {"quantity 1 and 2.5 and a large count",
       {wish_part("Box – Farbe: rot", "Farbe", "rot", 1.0), wish_part("Box – Farbe: grün", "Farbe", "grün", 2.5),
        wish_part("Box – Farbe: gelb", "Farbe", "gelb", 1234567.0)},
       "Box (rot, 2.5× grün, 1.23457e+06× gelb)"},
      {"wish without label is plain", {wish_part("Box", "", "rot", 2.0)}, "Box"},
      {"rows without wish or quantity columns",
       {part({"description"}, {sql::Value("Halter")}),
        part({"description", "wish_label", "wish_text"},
             {sql::Value("Vase – Farbe: rot"), sql::Value("Farbe"), sql::Value("rot")})},
       "Halter, Vase (rot)"},
  };
  // The case name is printed with a failure, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(order_title_of(c.items), c.title) << c.name;
}

// Price parts are a snapshot made for comparison: amounts go to whole cents, missing ones become 0
// and item prices are sorted, so equality means that nothing changed in price.
TEST(PriceParts, RoundedSortedAndComparable) {
  // The double nearest to 5.005 lies slightly below it, so it rounds to 5.00 and not 5.01. The
  // missing price becomes 0 and sorts to the front.
  const PriceParts figures = _price_parts({20.0, std::nullopt, 5.005}, std::nullopt, 25.0);
  EXPECT_EQ(figures.item_prices, (std::vector<double>{0.0, 5.0, 20.0}));
  EXPECT_EQ(figures.shipping_cost, 0.0);
  EXPECT_EQ(figures.amount, 25.0);
  // The order of the parts plays no role, only the set of their prices.
  EXPECT_EQ(_price_parts({1.0, 2.0}, 4.9, 7.9), _price_parts({2.0, 1.0}, 4.9, 7.9));
  EXPECT_EQ(_price_parts({0.0}, 0.0, 0.0), _price_parts({std::nullopt}, std::nullopt, std::nullopt));
  // Differences below a cent vanish: 3.333, 1.001 and 4.333 become 3.33, 1.00 and 4.33.
  EXPECT_EQ(_price_parts({3.333}, 1.0, 4.333), _price_parts({3.33}, 1.001, 4.33));
  EXPECT_NE(_price_parts({1.0, 2.0}, 4.9, 7.9), _price_parts({1.0, 2.01}, 4.9, 7.9));
  // The same total is not enough for equality, as a change in shipping alone still counts.
  EXPECT_NE(_price_parts({1.0}, 4.9, 5.9), _price_parts({1.0}, 5.0, 5.9));
}

// Fixture with an open database and one customer, to whom the orders of all tests below belong.
class Amounts : public test_common::TestApp {
 protected:
  Amounts() : TestApp("editor-amounts") {}
  std::unique_ptr<sql::Connection> db;
  std::int64_t customer = 0;

  void SetUp() override {
    TestApp::SetUp();
    // Opened after the base set-up, from the base's config.
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name) VALUES ('Anna')");
    customer = db->last_insert_rowid();
  }
  void TearDown() override {
    // The connection is closed before the base tears down, so nothing holds the database open by
    // then.
    db.reset();
    TestApp::TearDown();
  }

  struct Item {
    Opt price, suggestion;
  };
  // Stores an order with its parts, numbered from 0 in the order given, and returns the row as
  // read back from the table, with all its columns and not just the ones set here.
  sql::Row order(Opt final_price, Opt shipping, const std::vector<Item>& items) {
    db->execute("INSERT INTO orders (customer_id, final_price, shipping_cost) VALUES (?, ?, ?)",
                {customer, final_price, shipping});
    // Must be read before the parts are inserted, because each insert replaces the last row id.
    const std::int64_t id = db->last_insert_rowid();
    int sort = 0;
    for (const Item& item : items)
      db->execute(
          "INSERT INTO order_items (order_id, sort_order, description, item_price, price_suggestion) "
          "VALUES (?, ?, 'Teil', ?, ?)",
          {id, sort++, item.price, item.suggestion});
    return *db->query_one("SELECT * FROM orders WHERE id = ?", {id});
  }
};

// A final price other than 0 is charged as it stands, with shipping already covered. Otherwise
// shipping is added to the sum of the item prices, or to the sum of the suggestions if no part has
// a price. A price of 0 is a price: with 0 and a suggestion of 30, only the shipping of 3 is
// charged.
TEST_F(Amounts, AmountToCharge) {
  struct Case {
    const char* name;
    Opt final_price, shipping;
    std::vector<Item> items;
    double amount;
  };
  // The last case shows that each suggestion is rounded before summing: 2.004 and 3.004 give 2.00
  // + 3.00 + 1.00 = 6.00, whereas rounding the sum 6.008 would give 6.01.
  const std::vector<Case> cases = {
      {"prices and an unpriced part plus shipping", std::nullopt, 4.9, {{10.0, 99.0}, {std::nullopt, 50.0}}, 14.9},
      {"no price: the suggestions", std::nullopt, std::nullopt, {{std::nullopt, 12.5}, {std::nullopt, 7.5}}, 20.0},
      {"a price of 0 wins over suggestions", std::nullopt, 3.0, {{0.0, std::nullopt}, {std::nullopt, 30.0}}, 3.0},
      {"and with no shipping it is 0", std::nullopt, 0.0, {{0.0, std::nullopt}, {std::nullopt, 30.0}}, 0.0},
      {"final price unchanged, no shipping added", 99.0, 5.0, {{120.0, std::nullopt}}, 99.0},
      {"final price 0 counts as not set", 0.0, 5.0, {{120.0, std::nullopt}}, 125.0},
      {"no parts: shipping", std::nullopt, 6.5, {}, 6.5},
      {"no parts: final price", 40.0, 6.5, {}, 40.0},
      {"nothing at all", std::nullopt, std::nullopt, {}, 0.0},
      {"suggestions count to the cent", std::nullopt, 1.0, {{std::nullopt, 2.004}, {std::nullopt, 3.004}}, 6.0},
  };
  // Each order alone, then all of them at once: the amounts of a list agree
  // with the amount of each order's own page.
  std::vector<sql::Row> orders;
  for (const Case& c : cases) {
    // Keeps orders and cases at the same index, which the loop over the list result relies on.
    orders.push_back(order(c.final_price, c.shipping, c.items));
    EXPECT_DOUBLE_EQ(order_amount(*db, orders.back()), c.amount) << c.name;
  }
  const std::map<std::int64_t, double> amounts = order_amounts(*db, orders);
  // Stops the test on a wrong size, since at() below would throw for a missing order.
  ASSERT_EQ(amounts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_DOUBLE_EQ(amounts.at(orders[i]["id"].as_int()), cases[i].amount) << cases[i].name;
  EXPECT_TRUE(order_amounts(*db, {}).empty());
  const sql::Row suggested = order(std::nullopt, std::nullopt, {{std::nullopt, 12.5}, {std::nullopt, 7.5}});
  EXPECT_DOUBLE_EQ(total_price_suggestion(*db, suggested["id"].as_int()), 20.0);
  EXPECT_DOUBLE_EQ(total_price_suggestion(*db, order(std::nullopt, std::nullopt, {})["id"].as_int()), 0.0);
}

// The parts are inserted out of order. B2 and B1 share sort order 1, so the lower id decides and
// B2 comes first, which sorting by description would get wrong.
TEST_F(Amounts, PartsInSortOrderThenId) {
  const sql::Row o = order(std::nullopt, std::nullopt, {});
  const std::int64_t id = o["id"].as_int();
  db->execute("INSERT INTO order_items (order_id, sort_order, description) VALUES (?, 2, 'C')", {id});
  db->execute("INSERT INTO order_items (order_id, sort_order, description) VALUES (?, 1, 'B2')", {id});
  db->execute("INSERT INTO order_items (order_id, sort_order, description) VALUES (?, 1, 'B1')", {id});
  db->execute("INSERT INTO order_items (order_id, sort_order, description) VALUES (?, 0, 'A')", {id});
  std::vector<std::string> seen;
  for (const sql::Row& row : order_items(*db, id)) seen.push_back(row["description"].as_text());
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B2", "B1", "C"}));
  EXPECT_TRUE(order_items(*db, id + 1000).empty());
}

// The list version must give the same titles as order_title_of gives for each order's own parts.
TEST_F(Amounts, TitlesOfManyOrdersAsEachAlone) {
  const std::int64_t vase = order(std::nullopt, std::nullopt, {})["id"].as_int();
  // "Halter" is inserted first but has sort order 1, so the title can only start with the vase if
  // the parts are read by sort order.
  db->execute(
      "INSERT INTO order_items (order_id, sort_order, description, wish_label, wish_text, quantity) VALUES "
      "(?, 1, 'Halter', NULL, NULL, NULL), (?, 0, 'Vase – Farbe: rot', 'Farbe', 'rot', 2), "
      "(?, 2, 'Vase – Farbe: blau', 'Farbe', 'blau', 1)",
      {vase, vase, vase});
  const std::int64_t plain =
      order(std::nullopt, std::nullopt, {{1.0, std::nullopt}, {2.0, std::nullopt}})["id"].as_int();
  const std::int64_t empty = order(std::nullopt, std::nullopt, {})["id"].as_int();
  // An id without an order still gets an entry, with the same title as an order without parts.
  const std::int64_t missing = empty + 1000;
  const std::map<std::int64_t, std::string> titles = order_titles(*db, {plain, vase, empty, missing});
  EXPECT_EQ(titles, (std::map<std::int64_t, std::string>{{vase, "Vase (2× rot, blau), Halter"},
                                                         {plain, "Teil, Teil"},
                                                         {empty, "Auftrag ohne Beschreibung"},
                                                         {missing, "Auftrag ohne Beschreibung"}}));
  for (const std::int64_t id : {vase, plain, empty}) EXPECT_EQ(titles.at(id), order_title_of(order_items(*db, id)));
  EXPECT_TRUE(order_titles(*db, {}).empty());
}

// The first reason that applies is reported: payment comes before acceptance, and acceptance
// before the payment link. A correcting invoice does not lift the lock set by the invoice it
// corrects.
TEST_F(Amounts, LockReasonsFirstThatApplies) {
  const std::string invoice =
      "Für diesen Auftrag existiert bereits eine Rechnung – der Preis kann nicht mehr geändert werden.";
  const std::string paid = "Dieser Auftrag wurde bereits bezahlt – der Preis kann nicht mehr geändert werden.";
  const std::string accepted =
      "Der Kunde hat das Angebot bereits bestätigt – der Preis kann nicht mehr geändert werden.";
  const std::string link =
      "Der Zahlungslink mit dem bisherigen Betrag ist bereits erstellt – der Preis ist gesperrt. Zum Ändern zuerst "
      "unter „Abwicklung“ den Zahlungslink entfernen, dann den Preis anpassen und das Angebot erneut senden.";
  struct Case {
    const char* name;
    const char* invoice;  // "", "plain" or "corrected"
    // A null pointer is stored as NULL and "" as an empty text; neither locks the price.
    const char *paid_at, *accepted_at, *link_id;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"free", "", nullptr, nullptr, nullptr, std::nullopt},
      {"empty texts count as not set", "", "", "", "", std::nullopt},
      {"invoice", "plain", nullptr, nullptr, nullptr, invoice},
      {"invoice followed by a correction", "corrected", nullptr, nullptr, nullptr, invoice},
      {"paid and accepted", "", "2026-01-02", "2026-01-01", "plink_1", paid},
      {"accepted", "", nullptr, "2026-01-01", "plink_1", accepted},
      {"payment link", "", nullptr, nullptr, "plink_1", link},
  };
  // Counts on across all cases, so every invoice gets its own number.
  int number = 0;
  for (const Case& c : cases) {
    const sql::Row o = order(std::nullopt, std::nullopt, {});
    const std::int64_t id = o["id"].as_int();
    auto text = [](const char* v) { return v ? sql::Value(v) : sql::Value(); };
    db->execute("UPDATE orders SET stripe_paid_at = ?, offer_accepted_at = ?, stripe_payment_link_id = ? WHERE id = ?",
                {text(c.paid_at), text(c.accepted_at), text(c.link_id), id});
    if (std::string(c.invoice) != "") {
      db->execute(
          "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, amount) "
          "VALUES (?, ?, ?, '2026-01-01', '2026-01-15', 10)",
          {"R-" + std::to_string(++number), id, customer});
      // Kept for the correction, which points back to this invoice.
      const std::int64_t first = db->last_insert_rowid();
      if (std::string(c.invoice) == "corrected")
        db->execute(
            "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, amount, "
            "credit_for_invoice_id) VALUES (?, ?, ?, '2026-01-02', '2026-01-16', -10, ?)",
            {"R-" + std::to_string(++number), id, customer, first});
    }
    // Read again because the row in o was fetched before the update and lacks the new values.
    const sql::Row stored = *db->query_one("SELECT * FROM orders WHERE id = ?", {id});
    const auto change = may_change_price(*db, stored);
    EXPECT_EQ(change.ok(), !c.reason) << c.name;
    // With no lock the error text is expected to be empty.
    EXPECT_EQ(change.error(), c.reason.value_or("")) << c.name;
  }
}

}  // namespace

// The order list: its four filters, the per-order title, total and payment
// badge, and the page through the test client on a temporary data folder.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "app/db/connection.h"
#include "app/order_pages/list.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Orders A-0001 … A-0006, created a day apart (A-0006 newest):
//   1 Anna, in_arbeit, part "Vase", paid through its link
//   2 Anna, fertig, part "Schale", reference "Geschenk Oma"
//   3 Bert, widerruf_offen, part "Becher"
//   4 own order, angefragt, part "Wandhalter"
//   5 "100 Teile GmbH", versendet, no parts, shipping 4.90
//   6 Bert, abgelaufen, parts "Vasenfuß" (12.50) and "Deckel" (null price), shipping null
class OrderList : public test_common::TestApp {
 protected:
  OrderList() : TestApp("orders-list") {}
  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    const auto anna = customer("Anna", 1), bert = customer("Bert", 2), gmbh = customer("100 Teile GmbH", 3);
    db->execute("INSERT INTO customers (name, internal) VALUES ('Eigener Auftrag', 1)");
    const auto internal = db->last_insert_rowid();
    add(1, anna, "in_arbeit", {"Vase"});
    db->execute("UPDATE orders SET stripe_paid_at = '2026-01-02 10:00:00' WHERE order_number = 1");
    add(2, anna, "fertig", {"Schale"});
    db->execute("UPDATE orders SET reference = 'Geschenk Oma' WHERE order_number = 2");
    add(3, bert, "widerruf_offen", {"Becher"});
    add(4, internal, "angefragt", {"Wandhalter"}, 1);
    add(5, gmbh, "versendet", {});
    db->execute("UPDATE orders SET shipping_cost = 4.9 WHERE order_number = 5");
    add(6, bert, "abgelaufen", {"Vasenfuß", "Deckel"});
    db->execute("UPDATE order_items SET price_suggestion = 12.5 WHERE description = 'Vasenfuß'");
    db->execute("UPDATE orders SET shipping_cost = NULL WHERE order_number = 6");
    db->commit();
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t customer(const std::string& name, int number) {
    db->execute("INSERT INTO customers (name, customer_number) VALUES (?, ?)", {name, number});
    return db->last_insert_rowid();
  }
  void add(int number, std::int64_t customer_id, const std::string& status, std::vector<std::string> parts,
           int own = 0) {
    db->execute(
        "INSERT INTO orders (order_number, customer_id, status, own_order, created_at) "
        "VALUES (?, ?, ?, ?, datetime('2026-01-01', ? || ' days'))",
        {number, customer_id, status, own, number});
    const auto id = db->last_insert_rowid();
    int sort = 0;
    for (const auto& description : parts)
      db->execute("INSERT INTO order_items (order_id, sort_order, description) VALUES (?, ?, ?)",
                  {id, ++sort, description});
  }

  app::order_pages::OrderList list(web::MultiDict args) {
    return app::order_pages::list_orders(*db, app::order_pages::filters_from(args));
  }
  static std::vector<int> numbers(const app::order_pages::OrderList& l) {
    std::vector<int> out;
    for (const auto& row : l.orders) out.push_back(static_cast<int>(row["order_number"].as_int()));
    return out;
  }
  std::int64_t id_of(int number) {
    return db->query_one("SELECT id FROM orders WHERE order_number = ?", {number}).value()["id"].as_int();
  }
};

TEST_F(OrderList, FiltersSelectOrdersNewestFirst) {
  struct Case {
    web::MultiDict args;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {{}, {6, 5, 4, 3, 2, 1}},
      // active leaves angefragt, in_arbeit and versendet; widerruf_offen is not active
      {{{"status", "active"}}, {5, 4, 1}},
      {{{"status", "fertig"}}, {2}},
      {{{"status", "abgelaufen"}}, {6}},
      {{{"status", "widerruf_offen"}}, {3}},
      {{{"status", "kaputt"}}, {6, 5, 4, 3, 2, 1}},
      {{{"status", ""}}, {6, 5, 4, 3, 2, 1}},
      {{{"art", "eigene"}}, {4}},
      {{{"art", "kunden"}}, {6, 5, 3, 2, 1}},
      {{{"art", "Eigene"}}, {6, 5, 4, 3, 2, 1}},
      {{{"customer", "anna"}}, {2, 1}},
      {{{"customer", "B_rt"}}, {6, 3}},  // "_" is one character
      {{{"customer", "1%GmbH"}}, {5}},   // "%" is any text
      {{{"customer", ""}}, {6, 5, 4, 3, 2, 1}},
      {{{"q", "Vase"}}, {6, 1}},    // part descriptions
      {{{"q", "VASENFUSS"}}, {6}},  // case-folded beyond A to Z: "ß" is "ss"
      {{{"customer", "ANNA"}}, {2, 1}},
      {{{"q", "oma"}}, {2}},  // the reference
      {{{"q", "0001"}}, {}},  // never the order number
      {{{"q", "A-0001"}}, {}},
      {{{"q", "Anna"}}, {}},  // nor the customer's name
      {{{"status", "active"}, {"art", "kunden"}, {"q", "Vase"}}, {1}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.args) label += k + "=" + v + " ";
    EXPECT_EQ(numbers(list(c.args)), c.expected) << label;
  }
}

TEST_F(OrderList, FiltersKeepTheirTextExceptAnUnknownKind) {
  auto f = app::order_pages::filters_from({{"status", "kaputt"}, {"art", "alle"}, {"q", " Vase "}});
  EXPECT_EQ(f.status, "kaputt");
  EXPECT_EQ(f.art, std::nullopt);
  EXPECT_EQ(f.q, " Vase ");  // used as typed
  EXPECT_EQ(f.customer, std::nullopt);
  f = app::order_pages::filters_from({{"art", "eigene"}});
  EXPECT_EQ(f.art, "eigene");
}

TEST_F(OrderList, TitlesTotalsAndPaymentStates) {
  db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, 30, '2026-01-05')", {id_of(2)});
  db->commit();
  const auto l = list({});
  EXPECT_EQ(l.order_titles.at(id_of(1)), "Vase");
  EXPECT_EQ(l.order_titles.at(id_of(5)), "Auftrag ohne Beschreibung");
  EXPECT_DOUBLE_EQ(l.total_suggestions.at(id_of(5)), 4.9);  // no parts: shipping only
  // The self cost 12,50 € of a print part priced with the shop's margin of
  // 40 %; a null price and null shipping count 0.
  EXPECT_DOUBLE_EQ(l.total_suggestions.at(id_of(6)), 20.83);
  EXPECT_EQ(l.payment_statuses.at(id_of(1)), "bezahlt");  // paid through its link
  EXPECT_EQ(l.payment_statuses.at(id_of(2)), "bezahlt");  // a payment row
  EXPECT_EQ(l.payment_statuses.at(id_of(3)), "keine");
  EXPECT_EQ(l.payment_statuses.at(id_of(4)), "keine");  // own order
  EXPECT_EQ(l.orders.front()["customer_name"].as_text(), "Bert");
}

// The payment badge from the payments that name the order: their sums paid
// and refunded, and a refund still waiting at the payment provider.
TEST_F(OrderList, PaymentStatesFromTheOrdersPayments) {
  struct Payment {
    double amount;
    std::optional<double> refunded;
    const char* session;    // checkout session at the provider
    const char* refund_id;  // refund reference at the provider
  };
  struct Case {
    const char* name;
    std::vector<Payment> payments;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"no payment", {}, "keine"},
      {"a payment", {{20.0, std::nullopt, "", ""}}, "bezahlt"},
      {"refunded in full over two payments", {{20.0, 20.0, "", ""}, {10.0, 9.999, "", ""}}, "erstattet"},
      {"refunded in part", {{20.0, 5.0, "", ""}, {10.0, std::nullopt, "", ""}}, "teilerstattet"},
      {"refund still pending at the provider", {{20.0, 20.0, "cs_1", ""}}, "bezahlt"},
      {"provider refund done", {{20.0, 20.0, "cs_2", "re_2"}}, "erstattet"},
  };
  const auto gmbh = db->query_one("SELECT id FROM customers WHERE name = '100 Teile GmbH'").value()["id"].as_int();
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    add(static_cast<int>(100 + i), gmbh, "fertig", {"Teil"});
    const std::int64_t order_id = id_of(static_cast<int>(100 + i));
    ids.push_back(order_id);
    for (const Payment& p : cases[i].payments)
      db->execute(
          "INSERT INTO payments (order_id, amount, refunded_amount, paid_at, stripe_checkout_session_id, "
          "stripe_refund_id) VALUES (?, ?, ?, '2026-01-05 10:00:00', ?, ?)",
          {order_id, p.amount, p.refunded ? sql::Value(*p.refunded) : sql::Value(), p.session, p.refund_id});
  }
  // A payment of no order belongs to none of them.
  db->execute("INSERT INTO payments (amount, refunded_amount, paid_at) VALUES (50, 50, '2026-01-05 10:00:00')");
  db->commit();
  const app::order_pages::OrderList l = list({});
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(l.payment_statuses.at(ids[i]), cases[i].state) << cases[i].name;
}

// An offer that ran out is marked expired as the list reads it, and the
// list shows the order as it is now, with its customer and its payment.
TEST_F(OrderList, ExpiredOffersAreListedAsExpired) {
  const auto anna = db->query_one("SELECT id FROM customers WHERE name = 'Anna'").value()["id"].as_int();
  add(7, anna, "angefragt", {"Krug"});
  add(8, anna, "angefragt", {"Teller"});
  db->execute("UPDATE orders SET offer_number = '2020-0001', offer_created_at = '2020-01-01' WHERE order_number = 7");
  db->execute("UPDATE orders SET offer_number = '2999-0001', offer_created_at = '2999-01-01' WHERE order_number = 8");
  db->execute("UPDATE orders SET stripe_payment_link_url = 'https://pay.example/x' WHERE order_number IN (7, 8)");
  db->commit();
  const web::AppContext app_ctx(*application);  // the expiry notifies the shop
  const auto l = list({});
  std::map<int, const sql::Row*> by_number;
  for (const auto& row : l.orders) by_number[static_cast<int>(row["order_number"].as_int())] = &row;
  ASSERT_TRUE(by_number.count(7) && by_number.count(8));
  EXPECT_EQ((*by_number[7])["status"].as_text(), "abgelaufen");
  EXPECT_EQ((*by_number[7])["customer_name"].as_text(), "Anna");
  EXPECT_EQ((*by_number[8])["status"].as_text(), "angefragt");
  EXPECT_EQ(l.payment_statuses.at(id_of(8)), "wartend");  // its payment link is open
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = 'offer_expired'",
                       {id_of(7)})
                .as_int(),
            1);
  EXPECT_EQ(db->query_one("SELECT status FROM orders WHERE order_number = 7").value()["status"].as_text(),
            "abgelaufen");
}

// The filters hold for the orders as they were asked for: an offer that runs
// out as the list is read stays in a list of open or active orders, now as
// expired; a list of expired orders does not look at open offers.
TEST_F(OrderList, OfferExpiredWhileListedStaysInTheFilteredList) {
  const auto anna = db->query_one("SELECT id FROM customers WHERE name = 'Anna'").value()["id"].as_int();
  struct Case {
    web::MultiDict filters;
    std::vector<int> numbers;
    const char* status_of_7;  // afterwards
  };
  const std::vector<Case> cases = {
      {{{"status", "angefragt"}}, {9, 7, 4}, "abgelaufen"},
      {{{"status", "active"}}, {9, 7, 5, 4, 1}, "abgelaufen"},
      {{{"status", "angefragt"}, {"customer", "Anna"}}, {9, 7}, "abgelaufen"},
      {{{"status", "abgelaufen"}}, {6}, "angefragt"},
  };
  add(7, anna, "angefragt", {"Krug"});
  add(9, anna, "angefragt", {"Teller"});
  db->execute("UPDATE orders SET offer_number = '2020-0001', offer_created_at = '2020-01-01' WHERE order_number = 7");
  db->execute("UPDATE orders SET offer_number = '2999-0001', offer_created_at = '2999-01-01' WHERE order_number = 9");
  const web::AppContext app_ctx(*application);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.get("status").value_or("") + " " + c.filters.get("customer").value_or(""));
    db->execute("UPDATE orders SET status = 'angefragt' WHERE order_number = 7");
    db->commit();
    const auto l = list(c.filters);
    EXPECT_EQ(numbers(l), c.numbers);
    for (const auto& row : l.orders) {
      if (row["order_number"].as_int() == 7) {
        EXPECT_EQ(row["status"].as_text(), "abgelaufen");
      }
    }
    EXPECT_EQ(db->query_one("SELECT status FROM orders WHERE order_number = 7").value()["status"].as_text(),
              c.status_of_7);
  }
  // The page shows it with its label.
  db->execute(
      "INSERT INTO orders (order_number, customer_id, status, offer_number, offer_created_at, created_at) "
      "VALUES (10, ?, 'angefragt', '2020-0002', '2020-01-01', '2026-02-01')",
      {anna});
  db->commit();
  const auto page = client->get("/auftraege/?status=angefragt");
  ASSERT_EQ(page.status, 200);
  const std::size_t row = page.body.find("A-0010");
  ASSERT_NE(row, std::string::npos);
  const std::size_t next = page.body.find("</tr>", row);
  EXPECT_NE(page.body.substr(row, next - row).find("Abgelaufen"), std::string::npos);
  EXPECT_EQ(db->query_one("SELECT status FROM orders WHERE order_number = 10").value()["status"].as_text(),
            "abgelaufen");
}

TEST_F(OrderList, PageListsAndFilters) {
  auto r = client->get("/auftraege/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "A-0001"));
  EXPECT_TRUE(has(r.body, "A-0006"));
  EXPECT_TRUE(has(client->get("/").body, "href=\"/auftraege/\""));

  r = client->get("/auftraege/?q=Vase");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "A-0001"));
  EXPECT_TRUE(has(r.body, "Bezahlt"));
  EXPECT_FALSE(has(r.body, "A-0002"));

  r = client->get("/auftraege/?status=active");
  EXPECT_TRUE(has(r.body, "A-0001"));
  EXPECT_FALSE(has(r.body, "A-0002"));

  r = client->get("/auftraege/?art=eigene");
  EXPECT_TRUE(has(r.body, "A-0004"));
  EXPECT_TRUE(has(r.body, "Offen"));  // own-order label of angefragt
  EXPECT_FALSE(has(r.body, "A-0001"));

  r = client->get("/auftraege/?status=kaputt&q=gibt-es-nicht");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Keine passenden Aufträge"));
}

}  // namespace

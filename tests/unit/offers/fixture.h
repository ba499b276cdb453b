/*
 * Backs the offer tests with real database rows. SetUp opens the connection and fixes the clock;
 * the write helpers then commit at once, so that the application under test and further
 * connections see the rows, and the read helpers fetch the results back over `db`. The clock
 * belongs to app::offers and not to the fixture, so TearDown has to give it back, or the next test
 * would inherit the fixed day.
 */
#pragma once
// A fresh application with a connection of its own on its database, an
// application context, the offers' clock set to a fixed local day, and quick
// ways to put customers, orders and parts in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "app/offers/numbers.h"
#include "common/local_time.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace offers_test {

class OfferTest : public test_common::TestApp {
 protected:
  OfferTest() : TestApp("offers") {}
  std::unique_ptr<sql::Connection> db;
  std::unique_ptr<web::AppContext> app_ctx;

  void SetUp() override {
    // The base comes first, because `config` and `application` are used right below.
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->commit();
    app_ctx = std::make_unique<web::AppContext>(*application);
    today(2026, 3, 10);
  }
  void TearDown() override {
    app::offers::set_clock({});
    app_ctx.reset();
    db.reset();
    TestApp::TearDown();
  }

  // The offers' "today" (noon, local time).
  void today(int y, int m, int d) {
    const auto at = test_common::local_time(y, m, d);
    // The lambda keeps its own copy of `at`, so time stands still until today() is called again.
    app::offers::set_clock([at] { return at; });
  }

  void set(const std::string& key, const std::string& value) {
    app::db::set_setting(*db, key, value);
    db->commit();
  }
  std::int64_t add_customer(const std::string& name, std::int64_t number = 1) {
    db->execute("INSERT INTO customers (name, customer_number) VALUES (?, ?)", {name, number});
    db->commit();
    return db->last_insert_rowid();
  }
  // `order_number` AUTO: the next free one.
  static constexpr std::int64_t AUTO = -1;
  std::int64_t add_order(std::int64_t customer_id, sql::Value order_number = AUTO,
                         const std::string& status = "angefragt") {
    // AUTO (-1) becomes the highest number plus one, 1 on an empty table. A null Value passes
    // through and is stored as NULL, which makes an order without a number.
    if (order_number.is_int() && order_number.as_int() == AUTO)
      order_number = db->scalar("SELECT COALESCE(MAX(order_number), 0) + 1 FROM orders");
    db->execute("INSERT INTO orders (customer_id, order_number, status) VALUES (?, ?, ?)",
                {customer_id, order_number, status});
    db->commit();
    return db->last_insert_rowid();
  }
  void add_part(std::int64_t order_id, const std::string& description, sql::Value price, sql::Value quantity) {
    db->execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, ?, ?, ?)",
                {order_id, description, price, quantity});
    db->commit();
  }
  void update(const std::string& sql, const sql::Params& params) {
    db->execute(sql, params);
    db->commit();
  }
  // The order must exist: the result is dereferenced without a check.
  sql::Row order_row(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    return db->scalar(sql, params).as_int();
  }
  std::int64_t events(std::int64_t order_id, const std::string& type) {
    return count("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = ?", {order_id, type});
  }
  std::optional<std::string> setting(const std::string& key) { return app::db::get_setting(*db, key); }
};

}  // namespace offers_test

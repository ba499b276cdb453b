/*
 * Builds search data row by row through a second connection opened from the test application's
 * configuration. Each insert commits at once, so other connections to the database see the row.
 * Rows build on one another: customer returns the id that order needs, and order the id that part
 * needs.
 */
#pragma once
// The test application with a connection of its own, setup marked done, and
// small inserts of the customers, orders and parts the search reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace search_test {

class AppTest : public test_common::TestApp {
 protected:
  AppTest() : TestApp("search") {}

  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->commit();
  }
  void TearDown() override {
    // The connection goes first, because the base class then tears down the application whose
    // database it uses.
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t customer(const std::string& name, std::optional<std::int64_t> number = std::nullopt, int internal = 0,
                        const std::string& city = "") {
    // Without a number the column is NULL, whereas an empty city is stored as an empty string.
    db->execute("INSERT INTO customers (name, customer_number, internal, city) VALUES (?, ?, ?, ?)",
                {name, number ? sql::Value(*number) : sql::Value(), internal, city});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t order(std::int64_t customer_id, std::int64_t number, const std::string& status,
                     const std::string& created_at, const std::string& reference = "") {
    // An empty reference is stored as NULL, so no order holds an empty text there.
    db->execute("INSERT INTO orders (order_number, customer_id, status, created_at, reference) VALUES (?, ?, ?, ?, ?)",
                {number, customer_id, status, created_at, reference.empty() ? sql::Value() : sql::Value(reference)});
    db->commit();
    return db->last_insert_rowid();
  }
  void part(std::int64_t order_id, const std::string& description, int quantity = 1) {
    db->execute("INSERT INTO order_items (order_id, description, quantity) VALUES (?, ?, ?)",
                {order_id, description, quantity});
    db->commit();
  }
};

}  // namespace search_test

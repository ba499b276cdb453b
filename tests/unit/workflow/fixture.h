/*
 * Gives the workflow tests two ways into one application: requests go through the test client,
 * while rows are prepared and checked over a database connection of the fixture's own. The add
 * helpers and set commit at once, so the application can see their rows at the next request; SQL
 * that a test executes itself needs its own commit. A typical test adds an order, posts to
 * path(order, action) and then reads the redirect, the flash, the order row or the events. The
 * connection exists only between SetUp and TearDown.
 */
#pragma once
// An application on a fresh data folder with one customer, helpers to add
// orders, invoices and payments with sqlite, to post forms and to read back
// the newest flashed message and the order's events.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "common/app_records.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/testing.h"

namespace workflow_test {

using Flash = std::pair<std::string, std::string>;

class WorkflowApp : public test_common::TestApp {
 protected:
  explicit WorkflowApp(std::string prefix) : TestApp(std::move(prefix), std::string(64, 'k')) {}

  std::unique_ptr<sql::Connection> db;
  std::int64_t anna = 0;

  void SetUp() override {
    // Has to run first: the connection below opens the database named in the config of the base
    // class.
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name, email) VALUES ('Anna', 'anna@example.org')");
    anna = db->last_insert_rowid();
    db->commit();
  }
  void TearDown() override {
    // Closes the connection before the base class takes the application down.
    db.reset();
    TestApp::TearDown();
  }

  // Writes the state directly, without a status change and so without an event. Shipping is an
  // sql::Value so that a test can pass null.
  std::int64_t add_order(int number, const std::string& status, int own = 0, const sql::Value& shipping = "versand",
                         const std::string& type = "individual") {
    db->execute(
        "INSERT INTO orders (order_number, customer_id, status, own_order, shipping_method, order_type) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {number, anna, status, own, shipping, type});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // The amount is fixed at 10. A test with several invoices passes its own numbers, as the default
  // is the same each time.
  std::int64_t add_invoice(std::int64_t order, const std::string& number = "R-2026-0001") {
    db->execute(
        "INSERT INTO invoices (invoice_number, customer_id, order_id, issue_date, due_date, amount) "
        "VALUES (?, ?, ?, '2026-12-01', '2026-12-15', 10)",
        {number, anna, order});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  std::int64_t add_payment(std::int64_t order) {
    db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, 10, '2026-12-01')", {order});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
  }
  // Replaces the value of a key that is already there, so a test may switch a setting back and
  // forth.
  void set(const std::string& key, const std::string& value) {
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db->commit();
  }

  // An empty action gives the order's page without a slash at the end: path(7, "") is
  // "/auftraege/7", path(7, "status") is "/auftraege/7/status".
  static std::string path(std::int64_t order, const std::string& action) {
    return "/auftraege/" + support::int_str(order) + (action.empty() ? "" : "/" + action);
  }
  web::Response post(const std::string& where, web::MultiDict form = {}) {
    return client->post(where, std::move(form));
  }
  Flash flashed() { return test_common::newest_flash(*db); }
  int flash_count() {
    return static_cast<int>((*db->query_one("SELECT COUNT(*) AS n FROM notifications"))["n"].as_int());
  }
  std::string status_of(std::int64_t order) {
    return (*db->query_one("SELECT status FROM orders WHERE id = ?", {order}))["status"].as_text();
  }
  // The order must exist. The row is a copy and does not follow later changes.
  sql::Row order_row(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
  // The order's events as "type old>new {metadata}", oldest first.
  std::vector<std::string> events(std::int64_t order) { return test_common::order_events(*db, order); }
  // Empty when the response is no redirect, so a comparison with a path fails instead of breaking
  // off.
  static std::string location(const web::Response& response) { return response.headers.get("Location", ""); }
};

}  // namespace workflow_test

/*
 * Gives each test a direct connection to the database that the running test application uses.
 * SetUp starts the application before it connects, and TearDown closes in the reverse order. The
 * inserts share this one connection and commit at once, so a request made afterwards sees their
 * rows. Those that return a row id supply what later inserts refer to, so a customer comes before
 * its orders and invoices.
 */
#pragma once
// The test application with a connection of its own, setup marked done, and
// small inserts of the rows the start page reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace dashboard_test {

class AppTest : public test_common::TestApp {
 protected:
  AppTest() : TestApp("dashboard") {}

  // Empty before SetUp and after TearDown, so the inserts work only in between.
  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    // The base class goes first because config.DATABASE is needed on the next line.
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->commit();
  }
  void TearDown() override {
    // Closed before the base class cleans up, so that no connection is still open by then.
    db.reset();
    TestApp::TearDown();
  }

  // Only a missing value becomes NULL; an empty text stays an empty text, so a test can store both
  // kinds of absent date.
  static sql::Value opt(const std::optional<std::string>& text) { return text ? sql::Value(*text) : sql::Value(); }

  std::int64_t customer(const std::string& name, std::optional<std::int64_t> number = std::nullopt, int internal = 0,
                        const std::string& city = "") {
    db->execute("INSERT INTO customers (name, customer_number, internal, city) VALUES (?, ?, ?, ?)",
                {name, number ? sql::Value(*number) : sql::Value(), internal, city});
    db->commit();
    return db->last_insert_rowid();
  }
  // Returns the row id, not the order number passed in. An empty reference is stored as NULL,
  // unlike an empty city of a customer.
  std::int64_t order(std::int64_t customer_id, std::int64_t number, const std::string& status,
                     const std::string& created_at, const std::string& reference = "") {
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
  // paid_date has no default, so each call has to say whether the invoice has one. The default due
  // date is far ahead, which keeps an open invoice from being overdue unless a test asks for it.
  std::int64_t invoice(const std::string& number, std::int64_t customer_id, double amount, const std::string& status,
                       std::optional<std::string> paid_date, const std::string& issue_date = "2025-01-01",
                       const std::string& due_date = "2099-01-01",
                       const std::string& created_at = "2025-01-01 00:00:00",
                       std::optional<std::int64_t> order_id = std::nullopt) {
    db->execute(
        "INSERT INTO invoices (invoice_number, customer_id, order_id, issue_date, due_date, status, amount, paid_date, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {number, customer_id, order_id ? sql::Value(*order_id) : sql::Value(), issue_date, due_date, status, amount,
         opt(paid_date), created_at});
    db->commit();
    return db->last_insert_rowid();
  }
  // Without an invoice id the payment is a direct sale. A missing refund is stored as NULL, not as
  // 0.
  void payment(double amount, const std::string& paid_at, std::optional<double> refunded = std::nullopt,
               std::optional<std::int64_t> invoice_id = std::nullopt,
               std::optional<std::int64_t> order_id = std::nullopt) {
    db->execute("INSERT INTO payments (amount, paid_at, refunded_amount, invoice_id, order_id) VALUES (?, ?, ?, ?, ?)",
                {amount, paid_at, refunded ? sql::Value(*refunded) : sql::Value(),
                 invoice_id ? sql::Value(*invoice_id) : sql::Value(), order_id ? sql::Value(*order_id) : sql::Value()});
    db->commit();
  }
  void expense(const std::string& date, double amount) {
    db->execute("INSERT INTO expenses (date, category, description, amount) VALUES (?, 'Material', 'x', ?)",
                {date, amount});
    db->commit();
  }
};

}  // namespace dashboard_test

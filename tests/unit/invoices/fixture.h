/*
 * Gives the invoice tests a running application plus a second way into its database. The helpers
 * write rows through that extra connection and commit at once, so that requests handled by the
 * application see them. Those that create customers, orders and invoices return the new id, which
 * the next call takes: customer, then order, then parts or invoice. The connection lives between
 * SetUp and TearDown, inside the lifetime of the base class's application.
 */
#pragma once
// A fresh application with a connection of its own on its database and
// quick ways to put customers, orders, parts and invoices in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace invoices_test {

class DbTest : public test_common::TestApp {
 protected:
  DbTest() : TestApp("invoices") {}
  std::unique_ptr<sql::Connection> db;

  // The base set-up must run first, because config.DATABASE is read after it.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
  }
  // Closes the connection before the base class clears up.
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t add_customer(const std::string& name) {
    db->execute("INSERT INTO customers (name) VALUES (?)", {name});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t add_order(std::int64_t customer_id, sql::Value shipping_method = nullptr,
                         sql::Value shipping_cost = nullptr, const std::string& order_type = "individual") {
    db->execute("INSERT INTO orders (customer_id, shipping_method, shipping_cost, order_type) VALUES (?, ?, ?, ?)",
                {customer_id, shipping_method, shipping_cost, order_type});
    db->commit();
    return db->last_insert_rowid();
  }
  void add_part(std::int64_t order_id, const std::string& description, sql::Value price, sql::Value quantity,
                int sort_order = 0) {
    db->execute(
        "INSERT INTO order_items (order_id, description, item_price, quantity, sort_order) "
        "VALUES (?, ?, ?, ?, ?)",
        {order_id, description, price, quantity, sort_order});
    db->commit();
  }
  // The issue date is always 2026-03-01; tests that need another one update the row. Passing
  // credit_for makes the invoice a correction of that one.
  std::int64_t add_invoice(std::int64_t customer_id, const std::string& number, sql::Value order_id = nullptr,
                           const std::string& due_date = "", const std::string& status = "offen", double amount = 0,
                           sql::Value credit_for = nullptr, sql::Value note = nullptr) {
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "credit_for_invoice_id, note) VALUES (?, ?, ?, '2026-03-01', ?, ?, ?, ?, ?)",
        {number, order_id, customer_id, due_date, status, amount, credit_for, note});
    db->commit();
    return db->last_insert_rowid();
  }
  void add_line(std::int64_t invoice_id, const std::string& description, sql::Value price, int sort_order) {
    db->execute("INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (?, ?, ?, ?)",
                {invoice_id, description, price, sort_order});
    db->commit();
  }
  // The id must exist, as the result is dereferenced unchecked.
  sql::Row invoice_row(std::int64_t id) { return *db->query_one("SELECT * FROM invoices WHERE id = ?", {id}); }
  sql::Row order_row(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
};

}  // namespace invoices_test

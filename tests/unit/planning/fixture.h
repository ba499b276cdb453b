/*
 * Gives each planning test a database it can fill directly and a client that sends requests to the
 * application using it. SetUp opens the second connection and inserts one customer, whose id
 * add_order puts into its orders. The add helpers commit at once, so other connections see their
 * rows, and return the new row id for the next call: an order first, then its parts. Rows changed
 * with db->execute need a commit by the test.
 */
#pragma once
// The test application with a connection of its own, setup marked done, the
// local time zone pinned to Europe/Berlin, and helpers that insert customers,
// orders, parts, printers and blocked times.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace planning_test {

// Local times of the tests are Berlin wall-clock times, whatever runs them.
class PinnedZone {
 public:
  PinnedZone() {
    // Copied, because setenv may invalidate the text getenv points to.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  ~PinnedZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set; the destructor then removes it, since an empty TZ would mean UTC.
  std::optional<std::string> saved_;
};

class BoardApp : public test_common::TestApp {
 protected:
  BoardApp() : TestApp("planning") {}

  // As a member it takes effect before SetUp runs and lasts until after TearDown.
  PinnedZone zone;
  std::unique_ptr<sql::Connection> db;
  std::int64_t customer = 0;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->execute("INSERT INTO customers (name) VALUES ('Anna Beispiel')");
    customer = db->last_insert_rowid();
    db->commit();
  }
  void TearDown() override {
    // Closes the connection before the base class tears down the application.
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t add_order(sql::Value number, const std::string& status, const std::string& type = "individual",
                         const std::string& created = "2025-01-01 10:00:00") {
    db->execute("INSERT INTO orders (order_number, customer_id, status, order_type, created_at) VALUES (?, ?, ?, ?, ?)",
                {number, customer, status, type, created});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t add_part(std::int64_t order, sql::Value hours, sql::Value planned = {}, int sort = 0,
                        const std::string& description = "Halter") {
    db->execute(
        "INSERT INTO order_items (order_id, description, print_time_hours, planned_start, sort_order) "
        "VALUES (?, ?, ?, ?, ?)",
        {order, description, hours, planned, sort});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t add_printer(const std::string& name, int sort = 0) {
    db->execute("INSERT INTO printers (name, sort_order) VALUES (?, ?)", {name, sort});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t add_block(const std::string& start, const std::string& title = "Wartung") {
    db->execute("INSERT INTO printer_blocks (title, start, hours) VALUES (?, ?, 1.0)", {title, start});
    db->commit();
    return db->last_insert_rowid();
  }
  web::Response post(const std::string& path, web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client->open(r);
  }
};

}  // namespace planning_test

/*
 * Tests derive from AppTest, send requests through the inherited client and check the outcome
 * through db, a separate connection to the database named in the configuration. Rows written on db
 * have to be committed before a request can see them, so SetUp and add_expense commit by
 * themselves; a test that writes with db directly must do the same.
 */
#pragma once
// The test application with a connection of its own, setup marked done, and
// small helpers to post forms (with files) and read expense rows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "support/local_time.h"

namespace accounting_test {

class AppTest : public test_common::TestApp {
 protected:
  AppTest() : TestApp("accounting") {}

  std::unique_ptr<sql::Connection> db;
  std::string year = support::format_local_now("%Y");

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->commit();
  }
  void TearDown() override {
    // Closed ahead of the base class's teardown, in the reverse order of SetUp.
    db.reset();
    TestApp::TearDown();
  }

  web::Response post(const std::string& path, web::MultiDict form = {}, std::vector<web::TestFile> files = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    r.files = std::move(files);
    return client->open(r);
  }
  static bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }
  std::int64_t add_expense(const std::string& date, const std::string& category, const std::string& description,
                           double amount, const std::string& receipt = "") {
    // An empty receipt name is stored as NULL, the state of an expense without one.
    db->execute("INSERT INTO expenses (date, category, description, amount, receipt_path) VALUES (?, ?, ?, ?, ?)",
                {date, category, description, amount, receipt.empty() ? sql::Value() : sql::Value(receipt)});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t count(const std::string& table) { return db->scalar("SELECT COUNT(*) FROM " + table).as_int(); }
};

}  // namespace accounting_test

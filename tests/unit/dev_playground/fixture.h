#pragma once
// The test application with a connection of its own and setup marked done.

#include <cstdint>
#include <memory>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace dev_playground_test {

class AppTest : public test_common::TestApp {
 protected:
  AppTest() : TestApp("dev-playground") {}

  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->commit();
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  // A Bambu Lab printer reached in the home network, which counts as configured.
  std::int64_t add_bambu_printer(const std::string& name, int sort) {
    db->execute(
        "INSERT INTO printers (name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) "
        "VALUES (?, ?, ?, 'lan', '127.0.0.1', '12345678', 'bambu')",
        {name, "SN-" + name, sort});
    db->commit();
    return db->last_insert_rowid();
  }

  template <class Fn>
  auto in_context(Fn fn) {
    web::AppContext ctx(*application);
    return fn();
  }
};

}  // namespace dev_playground_test

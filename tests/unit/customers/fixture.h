#pragma once
// The shared test application with a connection of its own to the database
// (foreign keys on, busy wait, as the program's connections) and a quick way
// to put a customer row in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace customers_test {

class AppTest : public test_common::TestApp {
 protected:
  AppTest() : TestApp("customers") {}

  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t add_customer(const std::string& name, const std::string& email = "", const std::string& zip = "",
                            std::optional<std::int64_t> number = std::nullopt, int internal = 0,
                            const std::string& street = "", const std::string& city = "",
                            const std::string& phone = "") {
    db->execute(
        "INSERT INTO customers (name, email, zip_code, customer_number, internal, street, city, phone) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {name, email, zip, number, internal, street, city, phone});
    db->commit();
    return db->last_insert_rowid();
  }
};

}  // namespace customers_test

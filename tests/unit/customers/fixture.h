#pragma once
// An application on a fresh temporary data folder, a connection of its own
// to the database, and a test client.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "app/db.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/testing.h"

namespace customers_test {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("NORVELKA_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline std::filesystem::path shared_dir() {
  const char* dir = std::getenv("NORVELKA_SHARED_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path("/work/shared");
}

class AppTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir;
  app::config::Config config;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::TestClient> client;
  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    std::random_device rd;
    data_dir = std::filesystem::temp_directory_path() /
               ("customers-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(data_dir);
    config = app::config::make_config(source_dir(), data_dir.string(), std::nullopt);
    application = app::create_app(config);
    client = application->test_client();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
  }
  void TearDown() override {
    db.reset();
    client.reset();
    application.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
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

/*
 * Gives every test derived from ShopTest a database of its own, held in a temporary folder. SetUp
 * builds the folder, the config, the application and its context in that order; db() and the
 * writers that go through it rely on that open context. The add_ writers return the id of the new
 * row, which callers pass on: an order id and an article id go into add_part. TearDown takes the
 * parts down in reverse.
 */
#pragma once
// A shop on a fresh temporary data folder: the application set up with the
// full schema, an application context open and its database connection, plus
// small writers for articles, slots, accessories, bookings and order parts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"
#include "app/db/connection.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/context.h"

namespace articles_test {

namespace fs = std::filesystem;

using test_common::read_file;
using test_common::source_dir;
using test_common::write_file;

class ShopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_common::make_temp_dir("norvelka-articles");
    data_dir = root_ / "data";
    fs::create_directories(data_dir);
    config = app::config::make_config(source_dir(), data_dir.string(), std::nullopt);
    application = std::make_unique<web::Application>();
    application->config().values["DATA_DIR"] = data_dir.string();
    app::db::init_app(*application, config);
    context = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    // The context was built from a reference to the application, so it has to go first. The folder
    // is removed last, once both are gone.
    context.reset();
    application.reset();
    test_common::remove_tree(root_);
  }

  sql::Connection& db() { return app::db::get_db(); }

  std::int64_t add_article(const std::string& kind = "druck", int individual = 0,
                           std::optional<std::int64_t> number = std::nullopt,
                           std::optional<std::string> sku = std::nullopt) {
    return db()
        .execute(
            "INSERT INTO articles (kind, individual, name, article_number, sku) "
            "VALUES (?, ?, ?, ?, ?)",
            {kind, individual, "Vase", number, sku})
        .lastrowid();
  }

  // The customer number is fixed at 1, so tests should get their customer through add_order, which
  // calls this once.
  std::int64_t add_customer() {
    return db().execute("INSERT INTO customers (name, customer_number) VALUES ('Anna', 1)").lastrowid();
  }

  std::int64_t add_order(const std::string& status) {
    // The first order of a test creates the customer and later orders share it. GoogleTest makes a
    // new fixture object for each test, so the kept id never outlives its database.
    if (!customer_) customer_ = add_customer();
    return db().execute("INSERT INTO orders (customer_id, status) VALUES (?, ?)", {*customer_, status}).lastrowid();
  }

  // The quantity is 5 whatever is passed as reserved, so a caller can choose a reservation below,
  // at or above it.
  std::int64_t add_part(std::int64_t order_id, std::int64_t article_id, std::optional<std::string> colors,
                        std::optional<std::int64_t> reserved) {
    return db()
        .execute(
            "INSERT INTO order_items (order_id, article_id, article_colors, stock_reserved, "
            "quantity) VALUES (?, ?, ?, ?, 5)",
            {order_id, article_id, colors, reserved})
        .lastrowid();
  }

  void book(std::int64_t article_id, const std::string& combo, std::int64_t delta) {
    db().execute("INSERT INTO article_stock_moves (article_id, combo, delta, note) VALUES (?, ?, ?, '')",
                 {article_id, combo, delta});
  }

  fs::path root_;
  fs::path data_dir;
  app::config::Config config;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::AppContext> context;

 private:
  std::optional<std::int64_t> customer_;
};

}  // namespace articles_test

#pragma once
// An application built by create_app on a fresh temporary data folder, with
// the program files of the source tree, and a test client on it. Setup is
// marked done unless a test of the first-run wizard clears mark_setup_done.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/application.h"
#include "app/core/config.h"
#include "common/setup_done.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/testing.h"

namespace test_common {

class TestApp : public ::testing::Test {
 protected:
  // `prefix` names the temporary data folder; `secret` is the configured
  // secret key (none: the application makes and keeps its own).
  explicit TestApp(std::string prefix = "norvelka-app", std::optional<std::string> secret = std::nullopt)
      : prefix_(std::move(prefix)), secret_(std::move(secret)) {}

  std::filesystem::path data_dir;
  app::config::Config config;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::TestClient> client;
  // False keeps the fresh folder's first-run state (tests of the wizard).
  bool mark_setup_done = true;

  // Runs on the fresh data folder before the application is created.
  virtual void before_build() {}

  // A new application and client on the same data folder.
  void build(std::optional<std::string> secret) {
    config = app::config::make_config(source_dir(), data_dir.string(), std::move(secret));
    application = app::create_app(config);
    client = application->test_client();
  }
  void build() { build(secret_); }

  void SetUp() override {
    data_dir = make_temp_dir(prefix_);
    before_build();
    build();
    if (mark_setup_done) {
      // Most tests are about pages, not the first-run wizard that a
      // fresh data folder would send them to.
      test_common::mark_setup_done(config.DATABASE);
    }
  }
  void TearDown() override {
    client.reset();
    application.reset();
    remove_tree(data_dir);
  }

  // A connection of its own on the application's database.
  sql::Connection open_db() { return sql::Connection(config.DATABASE); }

 private:
  std::string prefix_;
  std::optional<std::string> secret_;
};

}  // namespace test_common

/*
 * Lets a test talk to a whole application without a network server. SetUp makes the data folder,
 * and build() derives the configuration from it, creates the application and takes the client from
 * that. A test may call build() again to start anew on the same folder, for example with another
 * secret.
 */
#pragma once
// An application built by create_app on a fresh temporary data folder, with
// the program files of the source tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "web/app.h"
#include "web/testing.h"

namespace appcore_test {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("NORVELKA_SOURCE_DIR");
  // Without the variable, the tests have to be started in the source folder.
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

class AppFixture : public ::testing::Test {
 protected:
  std::filesystem::path data_dir;
  app::config::Config config;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::TestClient> client;

  void build(std::optional<std::string> secret = std::nullopt) {
    config = app::config::make_config(source_dir(), data_dir.string(), secret);
    application = app::create_app(config);
    client = application->test_client();
  }
  void SetUp() override {
    data_dir = make_temp_dir("appcore");
    build();
  }
  void TearDown() override {
    // The client came from the application and therefore goes first.
    client.reset();
    application.reset();
    // With an error code, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
};

}  // namespace appcore_test

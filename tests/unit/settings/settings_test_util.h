#pragma once
// A settings table in memory for the accessors, and an application built by
// create_app on a fresh data folder for the page and the wizard hand-back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/testing.h"

namespace settings_test {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("NORVELKA_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// An empty settings table; `store` writes raw values as a hand edit or an
// older version might have left them.
class SettingsDb : public ::testing::Test {
 protected:
  sql::Connection db{":memory:"};
  void SetUp() override { db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"); }
  void store(const std::string& key, const sql::Value& value) {
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.commit();
  }
  void clear() {
    db.execute("DELETE FROM settings");
    db.commit();
  }
};

// A temporary folder removed after the test.
class TempFolder : public SettingsDb {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    SettingsDb::SetUp();
    dir = make_temp_dir("settings");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(const std::filesystem::path& relative, std::size_t bytes = 10) {
    const auto path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string data(bytes, 'x');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
};

class AppFixture : public ::testing::Test {
 protected:
  std::filesystem::path data_dir;
  app::config::Config config;
  std::unique_ptr<web::Application> application;
  std::unique_ptr<web::TestClient> client;

  virtual void before_build() {}
  void SetUp() override {
    data_dir = make_temp_dir("settings-app");
    before_build();
    config = app::config::make_config(source_dir(), data_dir.string(), std::string(64, 'k'));
    application = app::create_app(config);
    client = application->test_client();
  }
  void TearDown() override {
    client.reset();
    application.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
  // A connection of its own on the application's database.
  sql::Connection open_db() { return sql::Connection(config.DATABASE); }
};

}  // namespace settings_test

#pragma once
// A settings table in memory for the accessors, and an application built by
// create_app on a fresh data folder for the page and the wizard hand-back.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/temp_dir.h"
#include "common/test_app.h"
#include "sql/connection.h"

namespace settings_test {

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
    dir = test_common::make_temp_dir("settings");
  }
  void TearDown() override { test_common::remove_tree(dir); }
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

class AppFixture : public test_common::TestApp {
 protected:
  AppFixture() : TestApp("settings-app", std::string(64, 'k')) {}
};

}  // namespace settings_test

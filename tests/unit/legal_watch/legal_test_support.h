#pragma once
// An application on a fresh data folder with its context open, so that the
// store and the watcher find the data folder and the database.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "app/legal_watch.h"
#include "common/local_time.h"
#include "common/test_app.h"
#include "support/files.h"
#include "web/context.h"

namespace legal_test {

class LegalApp : public test_common::TestApp {
 protected:
  LegalApp() : TestApp("legal", std::string(64, 'k')) {}
  std::unique_ptr<web::AppContext> ctx;
  void SetUp() override {
    TestApp::SetUp();
    ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    ctx.reset();
    TestApp::TearDown();
  }
  sql::Connection& db() { return app::db::get_db(); }
  std::string setting(const std::string& key) { return app::db::get_setting(db(), key).value_or("<fehlt>"); }
  void set(const std::string& key, const std::string& value) {
    app::db::set_setting(db(), key, value);
    db().commit();
  }
  std::filesystem::path rechtstexte() const { return data_dir / "rechtstexte"; }
  std::string read(const std::filesystem::path& path) { return support::files::read_file(path); }
  static app::legal_watch::Clock at(int y, int mo, int d, int h = 12, int mi = 0) {
    const auto when = test_common::local_time(y, mo, d, h, mi);
    return [when] { return when; };
  }
};

}  // namespace legal_test

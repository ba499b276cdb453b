#pragma once
// An application with setup done for the form posts of the settings page:
// posts with fields and files, stored settings and the messages a post
// flashed.

#include <string>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "web/testing.h"

namespace settings_test {

using Form = std::vector<std::pair<std::string, std::string>>;
using Flash = std::pair<std::string, std::string>;
using Flashes = std::vector<Flash>;

class SettingsPost : public test_common::TestApp {
 protected:
  explicit SettingsPost(std::string prefix) : TestApp(std::move(prefix), std::string(64, 'k')) {}
  void SetUp() override {
    TestApp::SetUp();
    auto db = open_db();
    db.commit();
  }
  std::string setting(const std::string& key) {
    auto db = open_db();
    return app::db::get_setting(db, key).value_or("<none>");
  }
  void set(const Form& values) {
    auto db = open_db();
    for (const auto& [k, v] : values) app::db::set_setting(db, k, v);
    db.commit();
  }
  // Every setting, to show that a refused post changed nothing.
  std::vector<std::pair<std::string, std::string>> all_settings() {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = open_db();
    for (const auto& row : db.query("SELECT key, value FROM settings ORDER BY key"))
      out.emplace_back(row["key"].as_text(), row["value"].is_null() ? "<null>" : row["value"].repr());
    return out;
  }
  long long last_id() {
    auto db = open_db();
    const auto row = db.query_one("SELECT COALESCE(MAX(id), 0) FROM notifications");
    return row ? (*row)[0].as_int() : 0;
  }
  Flashes flashes_since(long long after) {
    Flashes out;
    auto db = open_db();
    for (const auto& row :
         db.query("SELECT category, message FROM notifications WHERE quiet = 1 AND id > ? ORDER BY id", {after}))
      out.emplace_back(row["category"].as_text(), row["message"].as_text());
    return out;
  }
  // Posts and returns what it flashed; the answer goes to `answer`. A
  // `remote` address posts as another device in the home network.
  Flashes post(const std::string& path, const Form& form, web::Response* answer = nullptr,
               std::vector<web::TestFile> files = {}, const std::string& remote = "") {
    const long long before = last_id();
    web::TestRequest request;
    request.method = "POST";
    request.path = path;
    request.remote_addr = remote;
    for (const auto& [k, v] : form) request.form.add(k, v);
    request.files = std::move(files);
    web::Response response = client->open(std::move(request));
    if (answer) *answer = std::move(response);
    return flashes_since(before);
  }
};

}  // namespace settings_test

#pragma once
// An application on a fresh data folder with the helpers the costing tab's
// tests share: stored settings and printers, pending messages, a planned
// part. Loopback peers are reachable through the printer test seam.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../settings/test_views.h"
#include "app/printers/peer_access.h"
#include "common/loopback.h"
#include "common/test_app.h"

namespace costing_tab {

// A loopback port on which nothing listens (bound once, then released).
inline int closed_port() {
  return test_common::free_port();
}

class CostingTab : public test_common::TestApp {
 protected:
  CostingTab() : TestApp("norvelka-costing-tab", std::string(64, 'k')) {}
  // The seam's CA file; tests that need none leave it at a path that does
  // not exist (loopback is then reachable, nothing else changes).
  std::string test_ca = "/nonexistent-test-ca.pem";

  void before_build() override { settings_test::add_test_views(); }
  void SetUp() override {
    ::setenv(app::printers::TEST_CA_ENV, test_ca.c_str(), 1);
    TestApp::SetUp();
  }
  void TearDown() override {
    TestApp::TearDown();
    ::unsetenv(app::printers::TEST_CA_ENV);
  }

  std::optional<std::string> setting(const std::string& key) {
    sql::Connection db = open_db();
    const auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return (*row)[0].as_text();
  }
  void store_setting(const std::string& key, const std::string& value) {
    sql::Connection db = open_db();
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.commit();
  }
  std::int64_t add_printer(const std::string& name, const std::string& device_id, const std::string& connection,
                           const std::optional<std::string>& ip = std::nullopt,
                           const std::optional<std::string>& code = std::nullopt, const std::string& kind = "bambu") {
    sql::Connection db = open_db();
    const std::int64_t order = db.scalar("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM printers").as_int();
    db.execute(
        "INSERT INTO printers (name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {name, device_id, order, connection, ip, code, kind});
    const std::int64_t id = db.last_insert_rowid();
    db.commit();
    return id;
  }
  // A part of a new order planned on `printer`; its id.
  std::int64_t plan_part(std::int64_t printer) {
    sql::Connection db = open_db();
    db.execute("INSERT INTO customers (name) VALUES ('K')");
    db.execute("INSERT INTO orders (customer_id) VALUES (?)", {db.last_insert_rowid()});
    db.execute(
        "INSERT INTO order_items (order_id, planned_start, planned_printer_id) VALUES (?, '2026-03-02 08:00', ?)",
        {db.last_insert_rowid(), printer});
    const std::int64_t id = db.last_insert_rowid();
    db.commit();
    return id;
  }
  // name|device_id|connection|lan_ip|code of every printer, in display order.
  std::vector<std::string> printers() {
    sql::Connection db = open_db();
    std::vector<std::string> out;
    for (const auto& r : db.query(
             "SELECT COALESCE(name, '-') || '|' || COALESCE(device_id, '-') || '|' || connection || '|' || "
             "COALESCE(lan_ip, '-') || '|' || COALESCE(lan_access_code, '-') FROM printers ORDER BY sort_order, id"))
      out.push_back(r[0].as_text());
    return out;
  }
  // The messages flashed and not yet shown: [[category, message], ...].
  nlohmann::json flashes() { return client->get("/einstellungen/_test/flashes").json(); }
  static nlohmann::json one(const std::string& category, const std::string& message) {
    return nlohmann::json::array({nlohmann::json::array({category, message})});
  }
};

}  // namespace costing_tab

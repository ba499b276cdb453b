/*
 * Runs order actions against a test application whose provider calls go to a double, and reads
 * their effects back through a connection of its own. SetUp starts the application, points the
 * provider client at the double and then opens that connection; TearDown undoes the last two
 * before the base class finishes. Helpers that write commit at once, since the application can see
 * only committed rows. A case usually prepares settings, calls post and then checks the returned
 * messages and the rows.
 */
#pragma once
// The test application of an order's payment tests: the provider double as
// the payment provider (no key stored), the customer Anna, and small helpers
// to set settings, read orders and post an order action.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/stripe_client.h"
#include "common/test_app.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "web/testing.h"

namespace payments_test {

class OrderPaymentApp : public test_common::TestApp {
 protected:
  explicit OrderPaymentApp(const std::string& name) : TestApp(name) {}

  test_peers::StripeDouble peer;
  std::unique_ptr<sql::Connection> db;
  std::string year = support::format_local_now("%Y");
  std::int64_t anna = 0;

  void SetUp() override {
    // tzset makes the C library take up the changed TZ; both come before the application starts.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    TestApp::SetUp();
    app::stripe_client::set_api_base(peer.base());
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    set("setup_completed", "1");
    db->execute("INSERT INTO customers (name, email) VALUES ('Anna', 'anna@example.org')");
    db->commit();
    anna = db->last_insert_rowid();
  }
  void TearDown() override {
    // The base address is held outside the fixture and would outlive it, so the default is put
    // back.
    app::stripe_client::set_api_base(std::string(app::stripe_client::DEFAULT_API_BASE));
    db.reset();
    TestApp::TearDown();
  }

  void set(const std::string& key, const std::string& value) {
    app::db::set_setting(*db, key, value);
    db->commit();
  }
  void unset(const std::string& key) {
    db->execute("DELETE FROM settings WHERE key = ?", {key});
    db->commit();
  }
  // Stores the key the double itself hands out. Until a case calls this, the setting stays unset.
  void set_key() { set(std::string(app::stripe_client::STRIPE_SECRET_KEY_SETTING), peer.key()); }
  // The company data documents need.
  void company() {
    for (const char* key : {"company_owner_name", "company_street", "company_zip_code", "company_city", "company_email",
                            "company_tax_number"})
      set(key, std::string("x-") + key);
  }
  // Dereferences the result unchecked, so the order must exist.
  sql::Row order(std::int64_t id) { return *db->query_one("SELECT * FROM orders WHERE id = ?", {id}); }
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    return db->scalar(sql, params).as_int();
  }

  // Posts to /auftraege/<id>/<action> and returns the flashed messages as
  // "category: message"; checks the redirect target.
  std::vector<std::string> post(std::int64_t id, const std::string& action,
                                const std::string& target_prefix = "/auftraege/") {
    // Empties the table first, so that the messages read below come from this one request.
    db->execute("DELETE FROM notifications");
    db->commit();
    web::TestRequest r;
    r.method = "POST";
    r.path = "/auftraege/" + std::to_string(id) + "/" + action;
    const auto answer = client->open(r);
    EXPECT_EQ(answer.status, 302) << action;
    // Position 0 means the location starts with the prefix; a missing location is treated as empty
    // and fails.
    EXPECT_EQ(answer.location().value_or("").find(target_prefix), 0u) << answer.location().value_or("");
    std::vector<std::string> out;
    for (const auto& row : db->query("SELECT category, message FROM notifications ORDER BY id"))
      out.push_back(row["category"].as_text() + ": " + row["message"].as_text());
    return out;
  }
};

}  // namespace payments_test

// A database the program cannot write or that another program holds: the
// pages say so in German with status 503 instead of the page of an
// unexpected error, and the request after the fault works again without a
// restart (the kept connection of the thread is not reused).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/testing.h"

namespace {

class DatabaseFaults : public test_common::TestApp {
 protected:
  DatabaseFaults() : TestApp("db-faults") {}

  void TearDown() override {
    app::db::_open_read_only_for_tests(false);
    app::db::_busy_timeout_for_tests(std::nullopt);
    TestApp::TearDown();
  }

  web::Response new_customer(const std::string& name) {
    web::TestRequest r;
    r.method = "POST";
    r.path = "/kunden/neu";
    r.form = {{"name", name}};
    return client->open(r);
  }
  std::int64_t customers() { return open_db().scalar("SELECT count(*) FROM customers").as_int(); }
  static bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }
};

const std::string READ_ONLY_TITLE = "Datenordner nicht beschreibbar";
const std::string BUSY_TEXT = "Die Datenbank ist gerade von einem anderen Programm belegt";

// Connections opened for reading only, as SQLite opens them by itself while
// the data folder is read-only: saving shows the German page and stores
// nothing; once the folder can be written again, the next request on the
// same thread saves.
TEST_F(DatabaseFaults, ReadOnlyPeriodShowsItsPageAndEndsWithoutRestart) {
  app::db::_open_read_only_for_tests(true);
  build();  // a start on the read-only folder
  auto r = new_customer("Anna");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(has(r, READ_ONLY_TITLE)) << r.data().substr(0, 2000);
  EXPECT_EQ(customers(), 0);
  for (const char* page : {"/", "/rechnungen/", "/kunden/"}) {
    r = client->get(page);
    EXPECT_NE(r.status, 500) << page;
    if (r.status != 200) {
      EXPECT_TRUE(has(r, READ_ONLY_TITLE)) << page;
    }
  }

  app::db::_open_read_only_for_tests(false);
  r = new_customer("Anna");
  EXPECT_EQ(r.status, 302) << r.data().substr(0, 2000);
  EXPECT_EQ(customers(), 1);
  EXPECT_EQ(client->get("/").status, 200);
}

// A connection that only read during the read-only period is not kept
// either: the first write after it succeeds.
TEST_F(DatabaseFaults, AConnectionThatFellBackToReadingIsNotKept) {
  app::db::_open_read_only_for_tests(true);
  build();
  client->get("/kunden/");
  app::db::_open_read_only_for_tests(false);
  EXPECT_EQ(new_customer("Anna").status, 302);
  EXPECT_EQ(customers(), 1);
}

// Another program holds the database exclusively: after the (shortened)
// busy wait the German page with 503; the pages work again once it lets go.
TEST_F(DatabaseFaults, DatabaseHeldByAnotherProgramGives503) {
  app::db::_busy_timeout_for_tests(std::chrono::milliseconds(50));
  build();
  ASSERT_EQ(client->get("/").status, 200);
  sql::Connection other = open_db();
  other.execute("BEGIN EXCLUSIVE");
  struct Case {
    const char* what;
    std::function<web::Response()> send;
  } cases[] = {
      {"start page", [&] { return client->get("/"); }},
      {"new customer", [&] { return new_customer("Anna"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.send();
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(has(r, BUSY_TEXT)) << r.data().substr(0, 2000);
  }
  const auto api = client->get("/api/status");
  if (api.status == 503) {
    EXPECT_TRUE(has(api, "Datenbank belegt")) << api.data();
  }
  other.rollback();
  EXPECT_EQ(client->get("/").status, 200);
  EXPECT_EQ(new_customer("Anna").status, 302);
  EXPECT_EQ(customers(), 1);
}

}  // namespace

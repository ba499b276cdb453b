// A database the program cannot write or that another program holds: the
// pages say so in German with status 503 instead of the page of an
// unexpected error, and the request after the fault works again without a
// restart (the kept connection of the thread is not reused). A database
// damaged while the program runs gets its own page naming the newest backup;
// an empty or missing database beside a shop's backups or documents stops
// the start instead of laying a new shop over them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "app/application.h"
#include "app/db/connection.h"
#include "support/files.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/routing.h"
#include "web/testing.h"

namespace {

class DatabaseFaults : public test_common::TestApp {
 protected:
  DatabaseFaults() : TestApp("db-faults") {}

  void TearDown() override {
    app::db::detail::_open_read_only_for_tests(false);
    app::db::detail::_busy_timeout_for_tests(std::nullopt);
    TestApp::TearDown();
  }

  web::Response new_customer(const std::string& name) {
    web::TestRequest r;
    r.method = "POST";
    r.path = "/kunden/neu";
    r.form = {{"name", name}};
    return client->open(r);
  }
  std::int64_t count(const std::string& query) { return open_db().scalar(query).as_int(); }
  std::int64_t customers() { return count("SELECT count(*) FROM customers"); }
  static bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }
};

const std::string READ_ONLY_TITLE = "Datenordner nicht beschreibbar";
const std::string BUSY_TEXT = "Die Datenbank ist gerade von einem anderen Programm belegt";

// Connections opened for reading only, as SQLite opens them by itself while
// the data folder is read-only: saving shows the German page and stores
// nothing; once the folder can be written again, the next request on the
// same thread saves.
TEST_F(DatabaseFaults, ReadOnlyPeriodShowsItsPageAndEndsWithoutRestart) {
  app::db::detail::_open_read_only_for_tests(true);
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

  app::db::detail::_open_read_only_for_tests(false);
  r = new_customer("Anna");
  EXPECT_EQ(r.status, 302) << r.data().substr(0, 2000);
  EXPECT_EQ(customers(), 1);
  EXPECT_EQ(client->get("/").status, 200);
}

// A connection that only read during the read-only period is not kept
// either: the first write after it succeeds.
TEST_F(DatabaseFaults, AConnectionThatFellBackToReadingIsNotKept) {
  app::db::detail::_open_read_only_for_tests(true);
  build();
  client->get("/kunden/");
  app::db::detail::_open_read_only_for_tests(false);
  EXPECT_EQ(new_customer("Anna").status, 302);
  EXPECT_EQ(customers(), 1);
}

// Another program holds the database exclusively: after the (shortened)
// busy wait the German page with 503; the pages work again once it lets go.
TEST_F(DatabaseFaults, DatabaseHeldByAnotherProgramGives503) {
  app::db::detail::_busy_timeout_for_tests(std::chrono::milliseconds(50));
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
      {"new invoice page", [&] { return client->get("/rechnungen/neu"); }},
      {"new invoice posted",
       [&] {
         web::TestRequest r;
         r.method = "POST";
         r.path = "/rechnungen/neu";
         r.form = {{"customer_id", "1"}, {"item_description", "Vase"}, {"item_price", "25,00"}};
         return client->open(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.send();
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(has(r, BUSY_TEXT)) << r.data().substr(0, 2000);
    EXPECT_FALSE(has(r, "neu starten"));
  }
  const auto api = client->get("/api/status");
  if (api.status == 503) {
    EXPECT_TRUE(has(api, "Datenbank belegt")) << api.data();
  }
  other.rollback();
  const auto start = client->get("/");
  EXPECT_EQ(start.status, 200);
  EXPECT_FALSE(has(start, "neu starten")) << "no message of the held time is left";
  EXPECT_EQ(count("SELECT count(*) FROM invoices"), 0);
  EXPECT_EQ(new_customer("Anna").status, 302);
  EXPECT_EQ(customers(), 1);
}

// Every address of the program, asked with each of its methods while another
// program holds the database: whatever needs the database answers with the
// German busy page and status 503 (JSON under /api/), never with another
// error, a redirect with a message of its own or advice to restart; nothing
// is written to the data folder. A post whose form is refused before the
// database is asked may say so. Once the lock is gone no message of the held
// time is left over.
TEST_F(DatabaseFaults, EveryAddressAnswersAHeldDatabaseWithTheBusyPage) {
  app::db::detail::_busy_timeout_for_tests(std::chrono::milliseconds(20));
  build();
  // Pages that read no database: a step or file that does not exist, the
  // wizard's first address, which only leads on to its first step.
  const std::set<std::string> without_database = {"/einrichtung/", "/einrichtung/probe.pdf",
                                                  "/einstellungen/logo/anzeigen", "/einstellungen/lizenzen/text/1",
                                                  "/einstellungen/lizenzen/THIRD_PARTY_NOTICES.txt"};
  const auto files_of = [&] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir)) {
      const std::string name = std::filesystem::relative(entry.path(), data_dir).string();
      // The folder of short-lived upload files appears with the first
      // upload, the backup folder (empty) when it is opened on this PC.
      if (name.starts_with("database.db") || name == "tmp" || (name == "backups" && std::filesystem::is_empty(entry)))
        continue;
      out.insert(name);
    }
    return out;
  };
  const auto files_before = files_of();
  sql::Connection other = open_db();
  other.execute("BEGIN EXCLUSIVE");
  int asked = 0;
  int busy = 0;
  for (const web::Rule& rule : application->url_map().rules()) {
    if (rule.endpoint() == "static") continue;
    web::UrlValues values;
    for (const std::string& argument : rule.arguments())
      values.add(argument, argument.ends_with("_id") || argument == "id" ? std::string("1") : std::string("probe.pdf"));
    const std::string path = application->url_map().build(rule.endpoint(), values);
    for (const std::string method : {"GET", "POST"}) {
      if (!rule.methods().contains(method)) continue;
      SCOPED_TRACE(method + " " + path);
      web::TestRequest r;
      r.method = method;
      r.path = path;
      const auto answer = client->open(r);
      ++asked;
      EXPECT_FALSE(has(answer, "neu starten"));
      if (answer.status == 503) ++busy;
      if (path.starts_with("/api/")) {
        if (answer.status >= 500) {
          EXPECT_EQ(answer.status, 503);
          EXPECT_EQ(answer.json().value("error", ""), "Datenbank belegt") << answer.data();
        }
        continue;
      }
      if (answer.status >= 500 || (method == "GET" && !without_database.contains(path))) {
        EXPECT_EQ(answer.status, 503) << answer.headers.get("Location", "") << answer.data().substr(0, 300);
        EXPECT_TRUE(has(answer, BUSY_TEXT)) << answer.data().substr(0, 300);
      }
    }
  }
  EXPECT_GE(asked, 200) << "every address of the program";
  EXPECT_GE(busy, 150);
  EXPECT_EQ(files_of(), files_before);
  other.rollback();
  const auto start = client->get("/");
  EXPECT_EQ(start.status, 200);
  EXPECT_FALSE(has(start, "neu starten")) << start.data();
  EXPECT_FALSE(has(start, "konnten gerade nicht gelesen werden"));
}

// Overwrites part of the database file in place, as a failing drive or a
// careless tool would while the program runs.
void overwrite(const std::filesystem::path& file, std::streamoff offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(DatabaseFaults, DamagedWhileRunningGivesTheDamagedDatabasePage) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      // Page 1 stays, with its change counter moved on so that no cached page is trusted.
      {"pages overwritten",
       [](const std::filesystem::path& file) {
         overwrite(file, 4096, std::string(8 * 4096, '\x5a'));
         overwrite(file, 24, std::string("\x7f\x01\x02\x03", 4));
       }},
      {"header overwritten", [](const std::filesystem::path& file) { overwrite(file, 0, std::string(100, 'x')); }},
  };
  const std::filesystem::path backup = data_dir / "backups" / "database-2026-03-01.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    test_common::mark_setup_done(config.DATABASE);
    {
      auto db = open_db();
      for (int i = 0; i < 300; ++i)
        db.execute("INSERT INTO customers (name, street) VALUES (?, ?)",
                   {"Kunde " + std::to_string(i), std::string(200, 'n')});
      db.commit();
    }
    std::filesystem::create_directories(backup.parent_path());
    support::files::write_atomic(backup, "SQLite format 3");
    ASSERT_EQ(client->get("/kunden/").status, 200);
    c.damage(config.DATABASE);

    for (const char* page : {"/kunden/", "/"}) {
      const auto r = client->get(page);
      EXPECT_EQ(r.status, 503) << page;
      EXPECT_TRUE(has(r, "Datenbank beschädigt")) << page << r.data().substr(0, 3000);
      EXPECT_TRUE(has(r, backup.string())) << "names the newest backup";
      EXPECT_FALSE(has(r, "Bereits gespeicherte Daten sind nicht betroffen"));
    }
    const auto posted = new_customer("Anna");
    EXPECT_EQ(posted.status, 503);
    const auto api = client->get("/api/status");
    if (api.status >= 500) {
      EXPECT_EQ(api.status, 503);
      EXPECT_EQ(api.json()["error"], "Datenbank beschädigt") << api.data();
    }
    client.reset();
    application.reset();
    std::filesystem::remove(config.DATABASE);
    std::filesystem::remove(backup);
  }
}

// The start on a data folder whose database is empty (0 bytes) or missing:
// beside backups or documents it stops with the newest backup named and
// leaves the file as it was; a truly fresh folder starts the wizard.
TEST(LostDatabase, IsRefusedBesideTheShopsDataAndAFreshFolderStarts) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool empty_file;                    // else missing
    std::vector<std::string> files;     // below the data folder
    std::vector<std::string> expected;  // parts of the refusal; none: the start goes ahead
  } cases[] = {
      {"empty beside a backup",
       true,
       {"backups/database-2026-02-01.db", "backups/database-2026-02-02_101500-vor-import.db"},
       {"ist leer", "Die neueste Sicherung ist „<dir>/backups/database-2026-02-02_101500-vor-import.db“",
        "als „database.db“ in den Datenordner „<dir>“", "keinen neuen Shop"}},
      {"missing beside documents",
       false,
       {"rechnungen/2026/RE-2026-0001.pdf"},
       {"fehlt", "Im Ordner „<dir>/backups“ liegt keine Sicherung."}},
      {"empty in a fresh folder", true, {}, {}},
      {"missing in a fresh folder", false, {}, {}},
      {"older database name beside a backup", false, {"kestrun.db:sqlite", "backups/database-2026-02-01.db"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = test_common::make_temp_dir("norvelka-verloren");
    const auto config = app::config::make_config(test_common::source_dir(), dir.string(), std::string(64, 'k'));
    for (std::string file : c.files) {
      if (file == "kestrun.db:sqlite") {
        sql::Connection legacy(dir / "kestrun.db");
        legacy.execute("CREATE TABLE t (x)");
        legacy.commit();
        continue;
      }
      std::filesystem::create_directories((dir / file).parent_path());
      support::files::write_atomic(dir / file, "x");
    }
    // Backups are judged by their age: the later named one is the newer file.
    if (c.files.size() == 2 && fs::exists(dir / "backups" / "database-2026-02-01.db"))
      fs::last_write_time(dir / "backups" / "database-2026-02-01.db",
                          fs::last_write_time(dir / "backups" / "database-2026-02-01.db") - std::chrono::hours(24));
    if (c.empty_file) support::files::write_atomic(dir / "database.db", "");

    std::string refusal;
    try {
      auto application = app::create_app(config);
    } catch (const app::db::LostDatabaseError& e) {
      refusal = e.reason();
    }
    if (c.expected.empty()) {
      EXPECT_EQ(refusal, "");
      EXPECT_GT(fs::file_size(dir / "database.db"), 0u) << "a new or renamed database";
    } else {
      for (std::string part : c.expected) {
        for (std::size_t at; (at = part.find("<dir>")) != std::string::npos;) part.replace(at, 5, dir.string());
        EXPECT_NE(refusal.find(part), std::string::npos) << refusal << "\n  lacks: " << part;
      }
      EXPECT_EQ(fs::exists(dir / "database.db"), c.empty_file);
      if (c.empty_file) {
        EXPECT_EQ(fs::file_size(dir / "database.db"), 0u) << "nothing laid over it";
      }
    }
    test_common::remove_tree(dir);
  }
}

}  // namespace

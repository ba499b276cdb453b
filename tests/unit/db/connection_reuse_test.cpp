// A request's connection may go on to the next request on the same thread,
// but only clean: nothing a request leaves behind reaches the next one, a
// kept connection never serves another data folder or a database file that
// was replaced, and it is closed when its thread ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "db_test_util.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/context.h"
#include "web/server.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;
using db_test::TempDir;
using Work = std::function<void(sql::Connection&)>;

// An application whose route "/run" hands the request's connection to `work`.
struct RunApp {
  web::Application app;
  std::unique_ptr<web::TestClient> client;
  Work work;

  explicit RunApp(const app::config::Config& cfg) {
    fs::create_directories(cfg.DATA_DIR);
    app::db::register_application(app, cfg);
    app.add_url_rule("/run", "run", [this](web::Request&) {
      work(app::db::get_db());
      return web::text("ok");
    });
    client = app.test_client();
  }
  int run(Work w) {
    work = std::move(w);
    return client->get("/run").status;
  }
};

void create_tables(const fs::path& database, const std::string& name) {
  sql::Connection db(database);
  db.executescript("CREATE TABLE t (x); CREATE TABLE marks (m); CREATE TABLE who (name);");
  db.execute("INSERT INTO who VALUES (?)", {name});
  db.commit();
}

std::string who(sql::Connection& db) {
  return db.scalar("SELECT name FROM who").as_text();
}

class ConnectionReuseTest : public TempDir {};

struct Leftover {
  const char* what;
  Work leave;
  bool reused;  // whether the next request gets the same connection
};

TEST_F(ConnectionReuseTest, NothingOfARequestReachesTheNextOneOnTheSameThread) {
  RunApp a(config());
  create_tables(database(), "a");
  const Leftover cases[] = {
      {"nothing", [](sql::Connection&) {}, true},
      {"uncommitted insert",
       [](sql::Connection& db) {
         db.execute("BEGIN IMMEDIATE");
         db.execute("INSERT INTO t VALUES (1)");
       },
       true},
      {"open transaction", [](sql::Connection& db) { db.execute("BEGIN IMMEDIATE"); }, true},
      {"request failed after a write",
       [](sql::Connection& db) {
         db.execute("BEGIN IMMEDIATE");
         db.execute("INSERT INTO t VALUES (1)");
         throw std::runtime_error("kaputt");
       },
       true},
      {"busy wait changed", [](sql::Connection& db) { db.set_busy_timeout(std::chrono::milliseconds(0)); }, true},
      {"foreign keys off", [](sql::Connection& db) { db.execute("PRAGMA foreign_keys = OFF"); }, false},
      {"temp table",
       [](sql::Connection& db) {
         db.execute("CREATE TEMP TABLE scratch (a)");
         db.transaction([&] { db.execute("INSERT INTO scratch VALUES (1)"); });
       },
       false},
      {"attached database",
       [this](sql::Connection& db) { db.execute("ATTACH ? AS other", {(dir() / "other.db").string()}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A committed write marks the connection: a new one starts with no changes.
    a.run([&](sql::Connection& db) {
      db.transaction([&] { db.execute("INSERT INTO marks VALUES (1)"); });
      c.leave(db);
    });
    EXPECT_EQ(a.run([&](sql::Connection& db) {
      EXPECT_EQ(db.total_changes() > 0, c.reused);
      EXPECT_FALSE(db.in_transaction());
      EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
      EXPECT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 1);
      EXPECT_EQ(db.busy_timeout(), std::chrono::milliseconds(app::db::BUSY_TIMEOUT_MS));
      EXPECT_EQ(db.scalar("SELECT count(*) FROM temp.sqlite_master").as_int(), 0);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')").as_int(), 0);
      // Another connection may write: no lock is left behind.
      sql::Connection other = app::db::open_connection(database());
      other.transaction([&] {
        other.execute("INSERT INTO t VALUES (2)");
        throw sql::Rollback{};
      });
    }),
              200);
  }
}

TEST_F(ConnectionReuseTest, AKeptConnectionServesOnlyItsOwnDatabaseFile) {
  auto cfg_a = config_for(dir() / "a");
  auto cfg_b = config_for(dir() / "b");
  RunApp a(cfg_a);
  RunApp b(cfg_b);
  create_tables(cfg_a.DATABASE, "a");
  create_tables(cfg_b.DATABASE, "b");
  std::string seen;
  const Work look = [&](sql::Connection& db) { seen = who(db); };

  // Two applications on one thread, each with its own data folder.
  for (const char* expected : {"a", "b", "a", "b"}) {
    (std::string(expected) == "a" ? a : b).run(look);
    EXPECT_EQ(seen, expected);
  }

  // A nested context within a request has a connection of its own.
  a.run([&](sql::Connection& outer) {
    web::AppContext inner(a.app);
    EXPECT_NE(&app::db::get_db(), &outer);
  });

  // The database file replaced on disk, as a restore does it.
  create_tables(dir() / "restored.db", "a restored");
  fs::rename(dir() / "restored.db", cfg_a.DATABASE);
  a.run(look);
  EXPECT_EQ(seen, "a restored");

  // The data folder moved away: the old file is not used any more.
  fs::rename(cfg_a.DATA_DIR, dir() / "a-moved");
  seen.clear();
  EXPECT_EQ(a.run(look), 500);
  EXPECT_EQ(seen, "");
}

// A request writes only inside a transaction: a write outside one is refused
// and stores nothing; outside a request (a background job) it takes effect.
TEST_F(ConnectionReuseTest, ARequestsConnectionRefusesAWriteOutsideATransaction) {
  RunApp a(config());
  create_tables(database(), "a");
  EXPECT_EQ(a.run([](sql::Connection& db) { db.execute("INSERT INTO t VALUES (1)"); }), 500);
  EXPECT_EQ(a.run([](sql::Connection& db) {
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
    db.transaction([&] { db.execute("INSERT INTO t VALUES (2)"); });
  }),
            200);
  {
    web::AppContext ctx(a.app);
    app::db::get_db().execute("INSERT INTO t VALUES (3)");
  }
  sql::Connection db(database());
  EXPECT_EQ(db.scalar("SELECT group_concat(x) FROM t").as_text(), "2,3");
}

// Links of this process's open files that lead to `file`.
int open_handles_on(const fs::path& file) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) ++count;
  }
  return count;
}

TEST_F(ConnectionReuseTest, AServerThreadClosesItsConnectionWhenItEnds) {
  RunApp a(config());
  create_tables(database(), "a");
  const fs::path file = fs::canonical(database());
  a.work = [](sql::Connection& db) {
    db.execute("BEGIN IMMEDIATE");
    db.execute("INSERT INTO t VALUES (1)");
  };
  web::Server server(a.app);
  const int port = server.start("127.0.0.1", 0);
  {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
      auto res = client.Get("/run");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    // One connection kept by the one server thread that answered all three.
    EXPECT_EQ(open_handles_on(file), 1);
  }
  server.stop();
  // The thread closes it as it ends, just after the server has let it go.
  for (int i = 0; i < 500 && open_handles_on(file) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_handles_on(file), 0);
  EXPECT_EQ(app::db::open_connection(database()).scalar("SELECT count(*) FROM t").as_int(), 0);
}

// However many server threads have answered, at most 16 keep a connection
// between requests (each holds its schema and statements); the others close
// theirs and still answer.
TEST_F(ConnectionReuseTest, AtMostSixteenServerThreadsKeepAConnection) {
  RunApp a(config());
  create_tables(database(), "a");
  const fs::path file = fs::canonical(database());
  a.work = [](sql::Connection& db) { db.scalar("SELECT count(*) FROM t"); };
  web::Server server(a.app);
  const int port = server.start("127.0.0.1", 0);
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    clients.back()->set_keep_alive(true);
    auto res = clients.back()->Get("/run");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(open_handles_on(file), 16);
  for (auto& client : clients) {
    auto res = client->Get("/run");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(open_handles_on(file), 16);
  clients.clear();
  server.stop();
  for (int i = 0; i < 500 && open_handles_on(file) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_handles_on(file), 0);
}

}  // namespace

// A connection handed from one user to the next: reset_for_reuse rolls back and
// says whether anything else of the previous user is still on it; file_moved
// notices a database file that is no longer the one opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "sql/sql.h"
#include "temp_db.h"

namespace {

namespace fs = std::filesystem;
using sql_test::TempDir;

// SetUp's own connection goes out of scope before the test body runs, so each test begins with an
// empty table t on disk and no other connection to it.
class ReuseTest : public TempDir {
 protected:
  void SetUp() override {
    // The base class has to go first, because db_path() is built from the folder it creates.
    TempDir::SetUp();
    sql::Connection db(db_path());
    db.executescript("CREATE TABLE t (id INTEGER PRIMARY KEY, x);");
  }
  // Both options matter to the tests: without reusable a reset is expected to answer false, and
  // 5000 ms is the value looked for again after a reset.
  sql::Connection open_reusable() {
    sql::OpenOptions options;
    options.busy_timeout = std::chrono::milliseconds(5000);
    options.serialized = false;
    options.reusable = true;
    return sql::Connection(db_path(), options);
  }
};

struct LeftOver {
  const char* what;
  std::function<void(sql::Connection&)> leave;
  bool reusable;  // what reset_for_reuse answers afterwards
};

TEST_F(ReuseTest, ResetRollsBackAndRefusesConnectionsWithLastingState) {
  // Declared outside the loop so that a prepared statement outlives the lambda that made it and is
  // still there when reset_for_reuse is called.
  std::optional<sql::Statement> held;
  const LeftOver cases[] = {
      {"nothing", [](sql::Connection&) {}, true},
      {"uncommitted insert",
       [](sql::Connection& db) {
         db.execute("BEGIN");
         db.execute("INSERT INTO t (x) VALUES (1)");
       },
       true},
      {"open read transaction",
       [](sql::Connection& db) {
         // In SQLite a plain BEGIN takes no lock yet; it is the query after it that starts the
         // read transaction.
         db.execute("BEGIN");
         db.query("SELECT * FROM t");
       },
       true},
      {"open savepoint", [](sql::Connection& db) { db.execute("SAVEPOINT s"); }, true},
      {"committed table", [](sql::Connection& db) { db.execute("CREATE TABLE IF NOT EXISTS kept (y)"); }, true},
      {"reading pragmas",
       [](sql::Connection& db) {
         db.query("PRAGMA foreign_keys");
         db.query("PRAGMA table_info(t)");
         db.query("SELECT * FROM pragma_index_list('t')");
       },
       true},
      {"changed busy time-out", [](sql::Connection& db) { db.set_busy_timeout(std::chrono::milliseconds(1)); }, true},
      {"foreign keys off", [](sql::Connection& db) { db.execute("PRAGMA foreign_keys = OFF"); }, false},
      {"cache size", [](sql::Connection& db) { db.execute("PRAGMA cache_size = 10"); }, false},
      {"case-sensitive LIKE", [](sql::Connection& db) { db.execute("PRAGMA case_sensitive_like(1)"); }, false},
      {"temp table", [](sql::Connection& db) { db.execute("CREATE TEMP TABLE scratch (a)"); }, false},
      {"table in temp", [](sql::Connection& db) { db.execute("CREATE TABLE temp.scratch (a)"); }, false},
      {"temp view", [](sql::Connection& db) { db.execute("CREATE TEMP VIEW v AS SELECT 1"); }, false},
      {"temp trigger",
       [](sql::Connection& db) { db.execute("CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END"); }, false},
      {"attached database",
       [this](sql::Connection& db) { db.execute("ATTACH ? AS other", {path("other.db").string()}); }, false},
      {"attached and detached",
       [](sql::Connection& db) {
         // Nothing is attached any more by the time of the reset, yet the expected answer is
         // false: having attached at all is enough.
         db.execute("ATTACH ':memory:' AS other");
         db.execute("DETACH other");
       },
       false},
      {"statement still held",
       [&held](sql::Connection& db) {
         // Table t has no rows, so the step reaches the end at once; the case is about a statement
         // that still exists, not about rows left to read.
         held.emplace(db.prepare("SELECT * FROM t"));
         held->step();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection per case keeps lasting state from changing the next answer. The file is
    // shared, so an insert that was not rolled back would show up in the count below.
    sql::Connection db = open_reusable();
    c.leave(db);
    EXPECT_EQ(db.reset_for_reuse(), c.reusable);
    // Released only after the check, but before db goes out of scope at the end of the round, so
    // the statement does not outlive its connection.
    held.reset();
    // Nothing is expected of the state of a refused connection beyond the answer itself.
    if (!c.reusable) continue;
    // As a new connection sees it: nothing uncommitted, no transaction, settings as opened.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
    // SQLite normally starts with foreign keys off, so the 1 comes from the way Connection opens a
    // database.
    EXPECT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 1);
    EXPECT_EQ(db.busy_timeout(), std::chrono::milliseconds(5000));
    // The reset and the queries above must not themselves leave anything that makes the connection
    // unfit.
    EXPECT_TRUE(db.reset_for_reuse());
  }
}

// The two refusals differ: plain was opened with default options, while db was opened for reuse
// but is already closed, which gives false and not an exception.
TEST_F(ReuseTest, OnlyOpenConnectionsOpenedForReuseAreReusable) {
  sql::Connection plain(db_path());
  EXPECT_FALSE(plain.reset_for_reuse());
  sql::Connection db = open_reusable();
  db.close();
  EXPECT_FALSE(db.reset_for_reuse());
}

struct FileChange {
  const char* what;
  std::function<void()> change;
  bool moved;
};

TEST_F(ReuseTest, FileMovedWhenTheDatabaseFileIsNoLongerTheOneOpened) {
  const FileChange cases[] = {
      {"untouched", [] {}, false},
      {"written by another connection",
       [this] {
         // This alters the content but not which file the path leads to, so it does not count as
         // moved.
         sql::Connection other(db_path());
         other.execute("INSERT INTO t (x) VALUES (1)");
         other.commit();
       },
       false},
      {"renamed", [this] { fs::rename(db_path(), path("moved.db")); }, true},
      {"deleted", [this] { fs::remove(db_path()); }, true},
      {"replaced by another file",
       [this] {
         {
           sql::Connection other(path("restored.db"));
           other.executescript("CREATE TABLE t (x)");
         }
         // The path exists again after the rename but names a different file, so asking only
         // whether it exists would miss this case.
         fs::rename(path("restored.db"), db_path());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have moved, deleted or replaced the file; remove does not fail when it
    // is already gone.
    fs::remove(db_path());
    {
      sql::Connection fresh(db_path());
      fresh.executescript("CREATE TABLE t (id INTEGER PRIMARY KEY, x)");
    }
    sql::Connection db = open_reusable();
    c.change();
    EXPECT_EQ(db.file_moved(), c.moved);
  }
}

}  // namespace

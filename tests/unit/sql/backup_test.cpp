/*
 * Checks copying a database with backup_to, into a file and into an open connection. The fixture
 * fills a fresh source database, and the tests compare a copy with it by the sqlite3 program's
 * dump, by row counts and by the schema version. The other tests cover an old target file, another
 * connection's open transaction, and the cases that must be refused.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>

#include <array>

#include "sql/sql.h"
#include "temp_db.h"

namespace {

using sql_test::TempDir;

// The database's text dump by Debian's sqlite3 command-line program.
std::string cli_dump(const std::filesystem::path& db) {
  // Error output is merged in, so a failing sqlite3 run shows up as text in the comparison.
  std::string command = "sqlite3 '" + db.string() + "' .dump 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

class BackupTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    sql::Connection db(db_path());
    db.executescript(
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, photo BLOB);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id) ON DELETE "
        "CASCADE, total REAL);"
        "CREATE UNIQUE INDEX idx_name ON customers(name);"
        "CREATE VIEW big AS SELECT * FROM orders WHERE total > 100;");
    // The photos take i % 50 bytes, so rows 0, 50, 100 and so on get an empty one.
    for (int i = 0; i < 300; ++i) {
      db.execute("INSERT INTO customers (name, photo) VALUES (?, ?)",
                 {"Kundin Nr. " + std::to_string(i) + " Müller",
                  sql::Blob(static_cast<std::size_t>(i % 50), static_cast<std::uint8_t>(i))});
      // The row id must be read right after the customer's insert to link the pair. Totals pass
      // 100 from i = 81 (101.25), so the view has rows to show.
      db.execute("INSERT INTO orders (customer_id, total) VALUES (?, ?)", {db.last_insert_rowid(), i * 1.25});
    }
    db.commit();
    sql::set_user_version(db, 7);
  }
};

TEST_F(BackupTest, BackupToAFileGivesAnIdenticalDump) {
  sql::Connection db(db_path());
  // -1 copies everything in one step, 1 goes page by page; both must end in the same content.
  for (int pages : {-1, 1}) {
    auto copy = path("copy" + std::to_string(pages) + ".db");
    db.backup_to(copy, pages);
    EXPECT_EQ(cli_dump(copy), cli_dump(db_path())) << "pages per step " << pages;
    sql::Connection c(copy);
    EXPECT_EQ(sql::user_version(c), 7);
    EXPECT_EQ(c.integrity_check(), (std::vector<std::string>{"ok"}));
  }
  // Two failed dumps could be equal too; finding the view proves that real content was compared.
  EXPECT_NE(cli_dump(db_path()).find("CREATE VIEW big"), std::string::npos);
}

TEST_F(BackupTest, BackupReplacesAnExistingTargetAndSkipsOthersUncommittedWork) {
  {
    sql::Connection stale(path("copy.db"));
    stale.execute("CREATE TABLE leftover (x)");
  }
  sql::Connection writer(db_path());
  writer.execute("BEGIN");
  writer.execute("DELETE FROM orders");  // open, uncommitted; holds the write lock only

  sql::Connection source(db_path());
  source.backup_to(path("copy.db"));
  sql::Connection copy(path("copy.db"));
  // The target is replaced as a whole, not merged, so the old table must be gone.
  EXPECT_FALSE(sql::table_exists(copy, "leftover"));
  EXPECT_EQ(copy.scalar("SELECT count(*) FROM orders").as_int(), 300);
  writer.rollback();
}

TEST_F(BackupTest, BackupIntoAnOpenConnectionAndItsRefusals) {
  sql::Connection source(db_path());
  sql::Connection target(path("target.db"));
  source.backup_to(target);
  EXPECT_EQ(target.scalar("SELECT count(*) FROM customers").as_int(), 300);

  target.execute("BEGIN");
  target.execute("INSERT INTO customers (name) VALUES ('neu')");
  EXPECT_THROW(source.backup_to(target), sql::Error);  // target inside a transaction
  target.rollback();
  EXPECT_THROW(source.backup_to(source), sql::Error);

  // A source held exclusively by another connection: waits for the time-out, then BusyError.
  sql::Connection holder(db_path());
  holder.execute("BEGIN EXCLUSIVE");
  source.set_busy_timeout(std::chrono::milliseconds(100));
  EXPECT_THROW(source.backup_to(path("busy.db")), sql::BusyError);
  holder.rollback();
  // The same call succeeds once the lock is gone, so the time-out left the source usable.
  EXPECT_NO_THROW(source.backup_to(path("busy.db")));

  // A folder that does not exist cannot take a copy.
  EXPECT_THROW(source.backup_to(path("no/such/folder/x.db")), sql::Error);
}

}  // namespace

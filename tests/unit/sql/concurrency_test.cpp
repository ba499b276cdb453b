/*
 * Exercises transaction() and the busy time-out with several connections to one database file,
 * some of them on threads of their own. The counter test has threads read and rewrite one settings
 * row through take_number and then checks the collected numbers for repeats and gaps. The other
 * tests follow who owns a transaction when transaction() is called inside an open one, and what a
 * writer meets when another connection holds the write lock.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "sql/sql.h"
#include "temp_db.h"

namespace {

using namespace std::chrono_literals;
using sql_test::TempDir;

class ConcurrencyTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    sql::Connection db(db_path());
    // The upsert in take_number names key as its conflict target, which needs the UNIQUE
    // constraint here.
    db.executescript(
        "CREATE TABLE settings (key TEXT UNIQUE, value TEXT);"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, x);");
  }
};

// The read-then-write of a yearly counter, as the payment numbers need it.
std::int64_t take_number(sql::Connection& db) {
  std::int64_t n = 0;
  // Reading and writing must lie in one write transaction; otherwise two connections could read
  // the same value and hand it out twice.
  db.transaction([&] {
    auto current = db.scalar("SELECT value FROM settings WHERE key = 'counter'");
    // The row stores the next number to hand out. With no row yet, the first call returns 1 and
    // stores 2; the second returns 2 and stores 3.
    n = current.is_null() ? 1 : std::stoll(current.as_text());
    db.execute(
        "INSERT INTO settings (key, value) VALUES ('counter', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {std::to_string(n + 1)});
  });
  return n;
}

TEST_F(ConcurrencyTest, ImmediateTransactionsHandOutDistinctNumbersAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::future<std::vector<std::int64_t>>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [this] {
      sql::Connection db(db_path());  // one connection per thread
      std::vector<std::int64_t> numbers;
      for (int i = 0; i < kEach; ++i) numbers.push_back(take_number(db));
      return numbers;
    }));
  }
  std::set<std::int64_t> all;
  for (auto& f : results) {
    // get() also rethrows whatever a thread threw, so a busy error there fails the test.
    for (auto n : f.get()) EXPECT_TRUE(all.insert(n).second) << "number " << n << " handed out twice";
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  // 160 distinct numbers with smallest 1 and largest 160 leave no gap.
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_F(ConcurrencyTest, TransactionRollsBackOnAThrowAndOnRollback) {
  sql::Connection db(db_path());
  EXPECT_THROW(db.transaction([&] {
    EXPECT_TRUE(db.in_transaction());
    db.execute("INSERT INTO t (x) VALUES (1)");
    throw std::runtime_error("failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
  // A refusal found after a write: undone without an error.
  EXPECT_NO_THROW(db.transaction([&] {
    db.execute("INSERT INTO t (x) VALUES (2)");
    // Unlike other exceptions, sql::Rollback does not reach the caller of transaction().
    throw sql::Rollback{};
  }));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
}

TEST_F(ConcurrencyTest, TransactionJoinsAnOpenWriteTransactionAndRefusesAReadOne) {
  sql::Connection db(db_path());
  db.execute("BEGIN");
  db.execute("INSERT INTO t (x) VALUES ('invoice')");  // write lock held
  db.transaction([&] { db.execute("INSERT INTO t (x) VALUES ('payment')"); });
  EXPECT_TRUE(db.in_transaction());  // joined: the commit stays the caller's
  db.commit();                       // commits both writes together
  sql::Connection other(db_path());
  EXPECT_EQ(other.scalar("SELECT count(*) FROM t").as_int(), 2);

  // Joined and rolled back: only the joined step's work goes.
  db.execute("BEGIN");
  db.execute("INSERT INTO t (x) VALUES ('a')");
  db.transaction([&] {
    db.execute("INSERT INTO t (x) VALUES ('b')");
    throw sql::Rollback{};
  });
  db.commit();
  // Two rows from before plus 'a'; 'b' was undone although the outer commit followed.
  EXPECT_EQ(other.scalar("SELECT count(*) FROM t").as_int(), 3);

  db.execute("BEGIN");
  // The query makes this a read transaction without the write lock, which the default mode refuses
  // to join.
  db.query("SELECT * FROM t");
  EXPECT_THROW(db.transaction([&] { db.execute("INSERT INTO t (x) VALUES ('c')"); }), sql::Error);
  // A deferred step may join it.
  EXPECT_NO_THROW(db.transaction([] {}, sql::TransactionMode::Deferred));
  db.rollback();
  EXPECT_EQ(other.scalar("SELECT count(*) FROM t").as_int(), 3);
}

TEST_F(ConcurrencyTest, BusyTimeoutWaitsThenFailsWithBusyError) {
  sql::Connection holder(db_path());
  holder.execute("BEGIN IMMEDIATE");

  sql::OpenOptions quick;
  quick.busy_timeout = 200ms;
  sql::Connection waiter(db_path(), quick);
  EXPECT_EQ(waiter.busy_timeout(), 200ms);
  auto start = std::chrono::steady_clock::now();
  try {
    waiter.execute("INSERT INTO t (x) VALUES (1)");
    FAIL() << "write went through a held lock";
  } catch (const sql::BusyError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_EQ(e.sqlite_message(), "database is locked");
  }
  // The bound lies below the 200 ms time-out to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // it did wait
  waiter.rollback();
  // Reading still works while another connection only holds the write lock.
  EXPECT_EQ(waiter.scalar("SELECT count(*) FROM t").as_int(), 0);
  // A lock released within the time-out lets the writer through.
  waiter.set_busy_timeout(20s);
  // While this task uses holder, the main thread touches waiter alone; no connection is used by
  // two threads at once.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    holder.execute("INSERT INTO t (x) VALUES ('holder')");
    holder.commit();
  });
  waiter.execute("INSERT INTO t (x) VALUES ('waiter')");
  waiter.commit();
  // Joins the task and passes on any exception from it before the rows are counted.
  release.get();
  EXPECT_EQ(waiter.scalar("SELECT count(*) FROM t").as_int(), 2);
}

}  // namespace

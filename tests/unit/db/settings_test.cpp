// Settings accessors and the yearly payment numbers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "app/db/connection.h"
#include "db_test_util.h"
#include "sql/error.h"

namespace {

using namespace db_test;
using app::db::get_setting;
using app::db::get_setting_float;
using app::db::next_payment_number;
using app::db::set_setting;

// Exercises the settings table as a typed key-value store and as the counter behind payment
// numbers. SetUp runs a full start, so the tests open their connections on a migrated database.
// The first tests pin down how stored values are read and written, the later ones how
// next_payment_number reads a year's counter, hands out its value and stores the next one. The
// locking tests use a second connection or several threads to show that a number cannot be taken
// twice.
class SettingsTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    start();
  }
  // Stores a raw value as an older version or a hand edit might have left it.
  void store(sql::Connection& db, const char* key, const sql::Value& value) {
    // Goes past set_setting so that NULL and numbers are bound as they are. It is a plain INSERT
    // that replaces nothing, so callers use a fresh key for each value.
    db.execute("INSERT INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.commit();
  }
};

TEST_F(SettingsTest, GetSettingGivesTheStoredValueAndTheDefaultOnlyForAMissingRow) {
  sql::Connection db = open();
  store(db, "empty", "");
  store(db, "null", sql::Value());
  store(db, "zero", "0");
  store(db, "number", 5);
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {{"missing", "dflt"}, {"empty", ""}, {"null", std::nullopt}, {"zero", "0"}, {"number", "5"}};
  // The default stands in for a missing row and not for an odd value: "empty" gives "", and "null"
  // gives nullopt even though "dflt" was passed.
  for (const auto& c : cases) EXPECT_EQ(get_setting(db, c.key, "dflt"), c.expected) << c.key;
  EXPECT_EQ(get_setting(db, "missing"), std::nullopt);
}

TEST_F(SettingsTest, GetSettingFloatReadsDecimalNumbersAndFallsBackOtherwise) {
  sql::Connection db = open();
  // Outer white space is dropped and a single underscore may stand between digits, so "1_000.5"
  // reads as 1000.5 while "1__0" falls back to 7.0. A decimal comma is no number either. Unlike
  // get_setting, a stored NULL gives the default here.
  struct Case {
    sql::Value stored;
    std::optional<double> expected;  // with default 7.0
  } cases[] = {
      {"", 7.0},         {"1,5", 7.0},           {" 1.5 \n", 1.5}, {"1_000.5", 1000.5}, {"1__0", 7.0},
      {"-2e3", -2000.0}, {"12.0", 12.0},         {"abc", 7.0},     {sql::Value(), 7.0}, {3, 3.0},
      {2.25, 2.25},      {"Infinity", INFINITY}, {"+.5", 0.5},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "k" + std::to_string(i++);
    store(db, key.c_str(), c.stored);
    EXPECT_EQ(get_setting_float(db, key, 7.0), c.expected) << c.stored.repr();
  }
  // NaN is tested apart from the table because it compares unequal to itself, so EXPECT_EQ could
  // not pass.
  store(db, "nan", "NaN");
  auto nan = get_setting_float(db, "nan", 7.0);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(get_setting_float(db, "missing", 7.0), 7.0);
  EXPECT_EQ(get_setting_float(db, "missing"), std::nullopt);
}

TEST_F(SettingsTest, SetSettingStoresTextFormsReplacesAndDoesNotCommit) {
  {
    sql::Connection db = open();
    db.transaction([&] {
      set_setting(db, "a", "eins");
      set_setting(db, "a", "zwei");
      // A double keeps its decimal point in the text form: 12.0 is stored as "12.0", not as "12".
      set_setting(db, "twelve", 12.0);
      set_setting(db, "tenth", 0.1);
      set_setting(db, "count", 42);
      // 2 to the power of 40 does not fit into 32 bits, so a narrowing on the way to text would
      // show.
      set_setting(db, "big", std::int64_t{1} << 40);
      EXPECT_TRUE(db.in_transaction());
      EXPECT_EQ(db.scalar("SELECT count(*) FROM settings WHERE key = 'a'"), sql::Value(1));
      EXPECT_EQ(get_setting(db, "a"), "zwei");
      EXPECT_EQ(get_setting(db, "twelve"), "12.0");
      EXPECT_EQ(get_setting_float(db, "twelve"), 12.0);
      EXPECT_EQ(get_setting(db, "tenth"), "0.1");
      EXPECT_EQ(get_setting(db, "count"), "42");
      EXPECT_EQ(get_setting(db, "big"), "1099511627776");
      // The caller's transaction goes: all of it is discarded.
      throw sql::Rollback{};
    });
  }
  sql::Connection db = open();
  EXPECT_EQ(get_setting(db, "a"), std::nullopt);
  EXPECT_EQ(get_setting(db, "twelve"), std::nullopt);
}

// The setting holds the next free number, not the last one used: the first call finds no row,
// gives 0001 and stores "2". The year may be passed as text or as an integer and leads to the same
// counter.
TEST_F(SettingsTest, PaymentNumbersCountPerYear) {
  sql::Connection db = open();
  EXPECT_EQ(next_payment_number(db, "2025"), "PAY-2025-0001");
  EXPECT_EQ(get_setting(db, "next_payment_number_2025"), "2");
  EXPECT_EQ(next_payment_number(db, 2025), "PAY-2025-0002");
  EXPECT_EQ(next_payment_number(db, "2024"), "PAY-2024-0001");
  // Four digits are a minimum width, so 10000 is written in full.
  set_setting(db, "next_payment_number_2026", "10000");
  EXPECT_EQ(next_payment_number(db, "2026"), "PAY-2026-10000");
  // The counter is read as leniently as other numbers: " 1_2 " means 12, which gives 0012 and is
  // stored back as "13".
  set_setting(db, "next_payment_number_2027", " 1_2 ");
  EXPECT_EQ(next_payment_number(db, "2027"), "PAY-2027-0012");
  EXPECT_EQ(get_setting(db, "next_payment_number_2027"), "13");
  db.commit();
}

TEST_F(SettingsTest, BrokenCounterFailsAndWritesNothing) {
  sql::Connection db = open();
  // "12.0" would do for get_setting_float, but a counter has to be a whole number. An empty text
  // is refused too and does not count as a missing row that starts at 1.
  for (const char* bad : {"12.0", "", "zwölf"}) {
    set_setting(db, "next_payment_number_2025", bad);
    db.commit();
    try {
      next_payment_number(db, "2025");
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(),
                "Zahlungsnummern-Zähler next_payment_number_2025 ist keine ganze Zahl: " + std::string(bad));
    }
    // The failed call leaves neither an open transaction nor a changed counter behind.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(get_setting(db, "next_payment_number_2025"), bad);
  }
}

TEST_F(SettingsTest, PaymentNumberHoldsTheWriteLockUntilTheCallerCommits) {
  sql::Connection a = open();
  sql::Connection b = open();
  // A short wait, since b is meant to run into the lock and give up.
  b.set_busy_timeout(std::chrono::milliseconds(50));
  a.transaction([&] {
    std::string number = next_payment_number(a, "2025");
    EXPECT_TRUE(a.in_transaction());
    // Another connection cannot take a number before the first one commits.
    EXPECT_THROW(next_payment_number(b, "2025"), sql::BusyError);
    a.execute("INSERT INTO payments (amount, paid_at, payment_number) VALUES (1, '2025-01-01', ?)", {number});
  });
  // The lock is free after a's commit, so b gets 0002. Its rollback takes the counter back as
  // well, which is why a is given 0002 again below.
  b.transaction([&] {
    EXPECT_EQ(next_payment_number(b, "2025"), "PAY-2025-0002");
    throw sql::Rollback{};
  });

  // Inside an open write transaction; an explicit deferred BEGIN that has
  // read is refused, because taking the lock then could deadlock.
  a.transaction([&] {
    a.execute("INSERT INTO customers (name) VALUES ('X')");
    EXPECT_EQ(next_payment_number(a, "2025"), "PAY-2025-0002");
  });
  a.execute("BEGIN");
  a.query("SELECT * FROM settings");
  EXPECT_THROW(next_payment_number(a, "2025"), sql::Error);
  a.rollback();
  // The refused call used up no number: after the committed 0002 comes 0003.
  EXPECT_EQ(next_payment_number(a, "2025"), "PAY-2025-0003");
}

// A write step holds the write lock in every state it is called in where it
// can take it safely, and changes no row by taking it.
TEST_F(SettingsTest, TransactionHoldsTheLockInEveryTransactionState) {
  struct Case {
    const char* what;
    std::function<void(sql::Connection&)> prepare;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no transaction", [](sql::Connection&) {}, false},
      {"deferred read transaction",
       [](sql::Connection& db) {
         db.execute("BEGIN");
         db.query("SELECT * FROM settings");
       },
       true},
      {"transaction that wrote",
       [](sql::Connection& db) {
         db.execute("BEGIN");
         set_setting(db, "other", "1");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql::Connection a = open();
    // Written while no transaction is open, so it outlasts the rollback at the end of the loop,
    // where it must still read "7".
    set_setting(a, "counter", "7");
    c.prepare(a);
    // Taken after prepare, whose own write counts too. Getting the lock by means of a dummy UPDATE
    // would raise this figure.
    const auto changes_before = sqlite3_total_changes(a.handle());
    bool held = false;
    const auto step = [&] {
      a.transaction([&] {
        EXPECT_TRUE(a.in_transaction());
        EXPECT_EQ(sqlite3_txn_state(a.handle(), "main"), SQLITE_TXN_WRITE);
        EXPECT_EQ(sqlite3_total_changes(a.handle()), changes_before);
        sql::Connection b = open();
        b.set_busy_timeout(std::chrono::milliseconds(50));
        EXPECT_THROW(b.execute("BEGIN IMMEDIATE"), sql::BusyError);
        // Proves that the body ran to its end; in the refused case it must not have been entered.
        held = true;
      });
    };
    if (c.refused)
      EXPECT_THROW(step(), sql::Error);
    else
      step();
    EXPECT_EQ(held, !c.refused);
    a.rollback();
    EXPECT_EQ(get_setting(a, "counter"), "7");
    // transaction() inside an already open transaction does not commit it, so the rollback still
    // discards "other".
    EXPECT_EQ(get_setting(a, "other"), std::nullopt);
  }
}

TEST_F(SettingsTest, ConcurrentConnectionsGetDistinctNumbers) {
  constexpr int threads = 4;
  constexpr int per_thread = 20;
  // Sized before the threads start, and each thread appends to its own list, so no lock is needed
  // around the lists.
  std::vector<std::vector<std::string>> numbers(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // An exception that left the thread function would end the whole process, so it is turned
      // into a test failure here.
      try {
        sql::Connection db = open();
        for (int i = 0; i < per_thread; ++i) {
          std::string number = next_payment_number(db, "2025");
          db.execute("INSERT INTO payments (amount, paid_at, payment_number) VALUES (1, '2025-02-01', ?)", {number});
          db.commit();
          numbers[t].push_back(number);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_EQ(failures, 0);
  std::set<std::string> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  sql::Connection db = open();
  // 4 threads with 20 numbers each make 80 distinct numbers, so the counter must stand at 81: none
  // was skipped.
  EXPECT_EQ(get_setting(db, "next_payment_number_2025"), std::to_string(threads * per_thread + 1));
}

}  // namespace

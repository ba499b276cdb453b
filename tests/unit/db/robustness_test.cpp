// A step interrupted half-way is undone as a whole and done at the next
// start; guards are not fooled by comments in the stored table SQL.

#include <gtest/gtest.h>

#include <functional>

#include "app/db/connection.h"
#include "app/db/migrations.h"
#include "db_test_util.h"
#include "sql/schema.h"

namespace {

using namespace db_test;
using V = sql::Value;

// Breaks a migration off at a chosen step and checks that this step is undone as a whole. StepHook
// throws SimulatedCrash when its step number comes up, the case's undone check then looks at the
// file as the crash left it, and a second start without the hook has to finish the work. The
// result is compared by dump with the same fixture migrated without a break. Two further tests
// cover the guards: one starts on today's schema with misleading comments in it, the other feeds
// texts straight to the functions that strip comments and literals.
struct SimulatedCrash : std::runtime_error {
  SimulatedCrash() : std::runtime_error("simulated crash") {}
};

// The hook is set through a free function and stays set across calls to start(), so the destructor
// has to clear it. Left in place, it would throw again in the start that is meant to finish the
// work. fail_at is captured by value because the stored function is called after the constructor
// has returned.
class StepHook {
 public:
  explicit StepHook(int fail_at) {
    app::db::testing::set_step_hook([fail_at](int step) {
      if (step == fail_at) throw SimulatedCrash();
    });
  }
  ~StepHook() { app::db::testing::set_step_hook(nullptr); }
};

// The dump with the times the database writes itself blanked out.
std::string comparable_dump(const fs::path& database) {
  auto db = app::db::open_connection(database);
  db.execute("UPDATE settings SET value = 'now' WHERE key LIKE '%_at'");
  for (const auto& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    auto cols = sql::column_names(db, t[0].as_text());
    // Tables without created_at are passed over, as the UPDATE below would fail on an unknown
    // column.
    if (std::find(cols.begin(), cols.end(), "created_at") == cols.end()) continue;
    // Blanks recent times alone. The bound is a bare date such as '2024-05-01', and '2024-05-01
    // 09:00:00' compares greater as text, so times from that day on are covered. Older times come
    // from the fixture and stay in the comparison, so a migration that changed them would show.
    db.execute("UPDATE " + t[0].as_text() + " SET created_at = 'now' WHERE created_at >= date('now', '-1 day')");
  }
  std::string dump = full_dump(db);
  db.rollback();
  return dump;
}

// One crash to play through: the fixture to load, the step at which the hook throws, and a check
// that gets a newly opened connection before the second start.
struct CrashCase {
  const char* fixture;
  int step;
  // What must hold right after the crash: the step left no trace.
  std::function<void(sql::Connection&)> undone;
};

class CrashMidStep : public TempDir, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashMidStep, LeavesTheStepUndoneAndTheNextStartDoesIt) {
  const CrashCase& c = GetParam();
  // The same database migrated without interruption.
  auto clean = config_for(dir() / "clean");
  fs::create_directories(clean.DATA_DIR);
  {
    sql::OpenOptions options;
    // Foreign keys are off while the script runs, so the fixture's rows may go in whatever order
    // it lists them.
    options.foreign_keys = false;
    sql::Connection db(clean.DATABASE, options);
    db.executescript(read_file(source_dir() / "tests/unit/db/fixtures" / c.fixture));
  }
  start(clean);

  load_fixture(c.fixture);
  {
    StepHook hook(c.step);
    // The exception has to come out of start() itself. Steps before the failing one stay done,
    // which several cases below check as well.
    EXPECT_THROW(start(), SimulatedCrash);
  }
  {
    sql::Connection db = open();
    // A rebuild cut off half-way would show here as an orders_old left behind or as a missing
    // orders.
    EXPECT_FALSE(sql::table_exists(db, "orders_old"));
    EXPECT_TRUE(sql::table_exists(db, "orders"));
    c.undone(db);
  }
  start();
  // Compared as a whole, reported briefly: the dumps are long.
  EXPECT_TRUE(comparable_dump(database()) == comparable_dump(clean.DATABASE));
}

bool has_column(sql::Connection& db, const char* table, const char* column) {
  auto cols = sql::column_names(db, table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashMidStep,
    ::testing::Values(
        // Order numbers: the column and the numbers come together or not at all.
        CrashCase{"era1_first.sql", 9,
                  [](sql::Connection& db) {
                    EXPECT_FALSE(has_column(db, "orders", "order_number"));
                    EXPECT_EQ(db.scalar("SELECT count(*) FROM order_items"), V(3));  // step 6 stays done
                    EXPECT_EQ(app::db::get_setting(db, "next_order_number"), std::nullopt);
                  }},
        // A rebuild: the status update and the new layout are undone together.
        CrashCase{"era1_first.sql", 11,
                  [](sql::Connection& db) {
                    // The old layout still names 'bezahlt' and the row below still has that
                    // status, so text and data match again after the crash.
                    EXPECT_NE(app::db::stored_table_sql(db, "orders")->find("'bezahlt'"), std::string::npos);
                    EXPECT_EQ(db.scalar("SELECT status FROM orders WHERE id = 1"), V("bezahlt"));
                    // The column belongs to step 9, which was finished before step 11 failed. It
                    // shows that the crash takes back one step and not the whole run.
                    EXPECT_TRUE(has_column(db, "orders", "order_number"));
                  }},
        // A one-time back-fill and its marker.
        CrashCase{"era1_first.sql", 17,
                  [](sql::Connection& db) {
                    // Rows and marker have to vanish together: a marker that outlived its rows
                    // would make the one-time back-fill look done.
                    EXPECT_EQ(db.scalar("SELECT count(*) FROM order_status_history"), V(0));
                    EXPECT_EQ(app::db::get_setting(db, app::db::MARKER_ORDER_STATUS_HISTORY), std::nullopt);
                  }},
        // Payment numbers with their counters.
        CrashCase{"era3_layout_b.sql", 26,
                  [](sql::Connection& db) {
                    EXPECT_FALSE(has_column(db, "payments", "payment_number"));
                    // The counter is undone along with the numbers. Had it kept an advance, the
                    // second start would number the same payments from a higher value and leave a
                    // gap.
                    EXPECT_EQ(app::db::get_setting(db, "next_payment_number_2023"), "7");
                  }},
        // Fee expenses with the payment column.
        CrashCase{"era3_layout_b.sql", 29,
                  [](sql::Connection& db) {
                    EXPECT_FALSE(has_column(db, "expenses", "payment_id"));
                    // The one expense is there without the step; fee expenses that had survived
                    // the crash would raise the count, and the second start could add them again.
                    EXPECT_EQ(db.scalar("SELECT count(*) FROM expenses"), V(1));
                  }},
        // Refunds with the refund columns.
        CrashCase{"era6_layout_e.sql", 30,
                  [](sql::Connection& db) { EXPECT_FALSE(has_column(db, "payments", "refunded_amount")); }},
        // Article numbers with their column.
        CrashCase{"era4_layout_c.sql", 44, [](sql::Connection& db) {
                    EXPECT_FALSE(has_column(db, "articles", "article_number"));
                    EXPECT_EQ(db.scalar("SELECT sku FROM articles WHERE id = 1"), V("ART-0007"));
                  }}));

class CommentGuards : public TempDir {};

// A database in today's layout whose stored table texts carry comments with
// the words the guards look for.
TEST_F(CommentGuards, CommentsInStoredTableSqlDecideNoGuard) {
  std::string script = read_file(app::db::schema_path(source_dir()));
  auto insert_after = [&](const std::string& anchor, const std::string& text) {
    auto pos = script.find(anchor);
    // Fails the test when the schema no longer has this opening line; otherwise the comment would
    // be left out and the guards would meet nothing misleading.
    ASSERT_NE(pos, std::string::npos) << anchor;
    script.insert(pos + anchor.size(), text);
  };
  // Each text goes in behind the opening parenthesis, because SQLite keeps comments inside the
  // table body as part of the stored CREATE text.
  insert_after("CREATE TABLE IF NOT EXISTS expenses (\n", "    -- categories are free text now; no CHECK on them\n");
  insert_after("CREATE TABLE IF NOT EXISTS orders (\n", "    /* status 'bezahlt' is gone */\n");
  insert_after("CREATE TABLE IF NOT EXISTS payments (\n", "    -- was: customer_id INTEGER NOT NULL\n");
  insert_after("CREATE TABLE IF NOT EXISTS invoices (\n", "    -- no longer points to orders_old\n");
  insert_after("CREATE TABLE IF NOT EXISTS order_items (\n", "    -- rebuilt from orders_old once\n");
  fs::create_directories(config().DATA_DIR);
  {
    sql::Connection db(database());
    db.executescript(script);
    // The rows fill the columns that are read back after the start, so a needless rebuild that
    // dropped one of them would be noticed. Parents come before the rows that refer to them:
    // customer, order, payment, expense.
    db.executescript(
        "INSERT INTO customers (id, name) VALUES (1, 'K');"
        "INSERT INTO orders (id, order_number, customer_id, machine_rate_per_hour, own_order) VALUES (1, 1, 1, 2.5, 1);"
        "INSERT INTO payments (id, order_id, amount, fee_amount, paid_at, payment_number, refunded_amount) "
        "VALUES (1, 1, 10, 0.4, '2024-01-01 10:00:00', 'PAY-2024-0001', 3);"
        "INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
        "VALUES ('2024-01-01', 'Stripe-Gebühren', 'Stripe-Gebühr zu PAY-2024-0001', 0.4, 1, 'stripe_fee');"
        "INSERT INTO order_items (order_id, description, wish_text) VALUES (1, 'T', 'blau');");
  }
  start();
  std::string first;
  {
    sql::Connection db = open();
    EXPECT_EQ(db.scalar("SELECT payment_id FROM expenses"), V(1));
    // The payment's fee of 0.4 already has its expense, so the start must not add a second one.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM expenses"), V(1));
    EXPECT_EQ(db.scalar("SELECT machine_rate_per_hour FROM orders"), V(2.5));
    EXPECT_EQ(db.scalar("SELECT refunded_amount FROM payments"), V(3.0));
    EXPECT_EQ(db.scalar("SELECT wish_text FROM order_items"), V("blau"));
    // The comments are still there: nothing was rebuilt.
    EXPECT_NE(app::db::stored_table_sql(db, "expenses"), std::nullopt);
    // Reads the raw text from sqlite_master, since the comment itself is what has to survive.
    EXPECT_NE(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'expenses'").as_text().find("no CHECK"),
              std::string::npos);
    first = full_dump(db);
  }
  start();
  sql::Connection db = open();
  EXPECT_EQ(full_dump(db), first);
}

// A comment becomes one space and the newline after a line comment stays, so "a -- CHECK\nb" turns
// into "a", two spaces, newline, "b". An unclosed block comment runs to the end of the text.
// code_only also empties single-quoted literals, with a doubled quote counted as part of the
// literal: 'it''s' becomes ''. Names in double quotes, brackets or backticks are kept, and comment
// signs inside them open no comment.
TEST(SqlText, CommentsAndLiterals) {
  struct Case {
    const char* sql;
    const char* without_comments;
    const char* code_only;
  } cases[] = {
      {"a -- CHECK\nb", "a  \nb", "a  \nb"},
      {"a /* 'x' */ b", "a   b", "a   b"},
      {"c CHECK (s IN ('a--b', 'it''s'))", "c CHECK (s IN ('a--b', 'it''s'))", "c CHECK (s IN ('', ''))"},
      {"REFERENCES \"orders_old\"(id) -- x", "REFERENCES \"orders_old\"(id)  ", "REFERENCES \"orders_old\"(id)  "},
      {"d DEFAULT '/* no */' /* open", "d DEFAULT '/* no */'  ", "d DEFAULT ''  "},
      {"[we--ird] `na/*me`", "[we--ird] `na/*me`", "[we--ird] `na/*me`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::db::strip_sql_comments(c.sql), c.without_comments) << c.sql;
    EXPECT_EQ(app::db::sql_code_only(c.sql), c.code_only) << c.sql;
  }
}

}  // namespace

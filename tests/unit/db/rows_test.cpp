#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/db/rows.h"
#include "sql/connection.h"

namespace db = app::db;

// One row with a value of every storage class; each reader of every column,
// and of a column the row does not have (read like NULL).
TEST(RowReaders, EachStorageClassAndAMissingColumn) {
  sql::Connection conn{":memory:"};
  const sql::Row row = *conn.query_one(
      "SELECT NULL AS n, 7 AS i, 0 AS z, 2.5 AS r, 120.0 AS w, '12.5' AS t, '' AS e, x'' AS b, x'01' AS f");
  struct Case {
    const char* column;
    std::string text_of, text_only, shown_text;
    std::optional<double> number_of;
    double stored_amount;
    bool truthy;
  } cases[] = {
      {"n", "", "", "", std::nullopt, 0.0, false}, {"i", "7", "", "7", 7.0, 7.0, true},
      {"z", "0", "", "0", 0.0, 0.0, false},        {"r", "", "", "2.5", 2.5, 2.5, true},
      {"w", "", "", "120.0", 120.0, 120.0, true},  {"t", "12.5", "12.5", "12.5", 12.5, 0.0, true},
      {"e", "", "", "", std::nullopt, 0.0, false}, {"b", "", "", "", std::nullopt, 0.0, false},
      {"f", "", "", "", std::nullopt, 0.0, true},  {"missing", "", "", "", std::nullopt, 0.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::text_of(row, c.column), c.text_of) << c.column;
    EXPECT_EQ(db::text_only(row, c.column), c.text_only) << c.column;
    EXPECT_EQ(db::shown_text(row, c.column), c.shown_text) << c.column;
    EXPECT_EQ(db::number_of(row, c.column), c.number_of) << c.column;
    EXPECT_EQ(db::stored_amount(row, c.column), c.stored_amount) << c.column;
    EXPECT_EQ(db::truthy(row, c.column), c.truthy) << c.column;
  }
  EXPECT_EQ(db::amount_of(row["t"]), 12.5);
  EXPECT_EQ(db::amount_of(row["n"]), 0.0);
  EXPECT_EQ(db::stored_number(row["t"]), std::nullopt);
  EXPECT_EQ(db::name_part(row["n"]), "None");
  EXPECT_EQ(db::name_part(row["w"]), "120.0");
}

// A stored amount reads as the same cents in a row (stored_cents) and in a
// sum that SQL adds up (cents_sql): whole cents as they are, a half cent
// away from zero as written, NULL as nothing.
TEST(RowReaders, StoredCentsReadAlikeInARowAndInSql) {
  sql::Connection conn{":memory:"};
  conn.execute("CREATE TABLE t (amount REAL)");
  const double amounts[] = {0.0,    12.34,      -12.34, 0.1 + 0.2, 1.005, -2.675,     0.335, 0.105,
                            -0.005, 9999999.99, 1e7,    19.99,     0.004, 123456.785, -0.01};
  for (const double amount : amounts) {
    conn.execute("DELETE FROM t");
    conn.execute("INSERT INTO t (amount) VALUES (?)", {amount});
    const sql::Row row = *conn.query_one("SELECT amount, " + db::cents_sql("amount") + " AS cents FROM t");
    const app::Cents in_row = db::stored_cents(row, "amount");
    EXPECT_EQ(in_row, app::Cents::from_real(amount)) << amount;
    EXPECT_EQ(db::summed_cents(row, "cents"), in_row) << amount;
  }
  const sql::Row empty = *conn.query_one("SELECT SUM(" + db::cents_sql("NULL") + ") AS cents, NULL AS amount");
  EXPECT_EQ(db::summed_cents(empty, "cents"), app::Cents());
  EXPECT_EQ(db::stored_cents(empty, "amount"), app::Cents());
  EXPECT_EQ(db::summed_cents(empty, "missing"), app::Cents());
}

/*
 * Checks what becomes of values on their way into SQLite and back, and how the resulting rows are
 * addressed. Values are bound, stored and read again with their storage class compared, as_ and
 * get conversions either give the asked type or throw TypeError, and columns are found by position
 * or by name. Tests that need a database open it themselves in the fixture's temporary folder; the
 * conversion test works on bare values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/sql.h"
#include "temp_db.h"

namespace {

using sql_test::TempDir;

class ValueRowTest : public TempDir {};

// sqlite_type is what typeof() must report for the stored value, so a value kept in the wrong
// storage class is noticed inside the database too.
struct RoundTrip {
  const char* name;
  sql::Value value;
  const char* sqlite_type;
};

TEST_F(ValueRowTest, EveryStorageClassRoundTripsUnchanged) {
  // The explicit length keeps what follows the NUL; built from the literal alone, the string would
  // end after the a.
  const std::string with_nul("a\0b", 3);
  const sql::Blob bytes{0x00, 0xff, 0x00, 0x10, 0x00};
  const RoundTrip cases[] = {
      {"null", sql::Value(), "null"},
      {"nullopt", sql::Value(std::optional<int>()), "null"},
      {"zero", 0, "integer"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "integer"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "integer"},
      {"bool", true, "integer"},
      {"real", 1.5, "real"},
      {"negative zero", -0.0, "real"},
      {"tiny real", 5e-324, "real"},
      {"empty text", "", "text"},
      {"umlauts", std::string("Grüße – „Öl“ ß 😀"), "text"},
      {"text with NUL", with_nul, "text"},
      {"blob with NULs", bytes, "blob"},
      {"empty blob", sql::Blob{}, "blob"},
      {"optional text", std::optional<std::string>("x"), "text"},
  };
  sql::Connection db(db_path());
  db.execute("CREATE TABLE v (a)");  // no declared type: nothing is converted
  for (const auto& c : cases) {
    // With the table emptied first, query_one can only find the value inserted in this round.
    db.execute("DELETE FROM v");
    db.execute("INSERT INTO v VALUES (?)", {c.value});
    auto row = db.query_one("SELECT a, typeof(a) AS t FROM v");
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ((*row)["t"].as_text(), c.sqlite_type) << c.name;
    EXPECT_EQ((*row)["a"], c.value) << c.name << ": " << (*row)["a"].repr();
  }
  // As numbers -0.0 and 0.0 are equal, so a comparison does not prove that the sign survived;
  // signbit does.
  EXPECT_TRUE(std::signbit(db.scalar("SELECT ?", {-0.0}).as_double()));
  EXPECT_EQ(db.scalar("SELECT length(?)", {with_nul}).as_int(), 1);  // SQLite's length stops at NUL
  // A blob is measured in bytes, and a, NUL and b make 3, which shows that the part after the NUL
  // was bound as well.
  EXPECT_EQ(db.scalar("SELECT length(CAST(? AS BLOB))", {with_nul}).as_int(), 3);
}

// Declared types act through SQLite's affinity while the row is inserted. Reading reports the
// storage class it finds, so a date in a TEXT column stays text.
TEST_F(ValueRowTest, DeclaredTypesDoNotConvertOnRead) {
  sql::Connection db(db_path());
  db.execute("CREATE TABLE d (created TEXT DEFAULT (datetime('now')), n REAL, i INTEGER)");
  db.execute("INSERT INTO d (n, i) VALUES (2, '7')");
  auto row = *db.query_one("SELECT * FROM d");
  EXPECT_TRUE(row["created"].is_text());
  EXPECT_EQ(row["created"].as_text().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_TRUE(row["n"].is_double());                // REAL affinity stored 2 as 2.0
  EXPECT_TRUE(row["i"].is_int());                   // INTEGER affinity stored '7' as 7
}

TEST_F(ValueRowTest, ConversionsWhereTheyMatter) {
  // Reals are cut towards zero and not rounded: 2.9 gives 2, and -2.9 gives -2 where rounding down
  // would give -3.
  EXPECT_EQ(sql::Value(2.9).as_int(), 2);
  EXPECT_EQ(sql::Value(-2.9).as_int(), -2);
  EXPECT_EQ(sql::Value(3).as_double(), 3.0);
  // Neither NaN nor 1e30 has a 64-bit integer counterpart, the largest being about 9.2e18; a bare
  // C++ cast of them would be undefined behaviour.
  EXPECT_THROW(sql::Value(std::nan("")).as_int(), sql::TypeError);
  EXPECT_THROW(sql::Value(1e30).as_int(), sql::TypeError);
  // Text is not parsed even when it looks like a number, and a number is not turned into text on
  // request.
  EXPECT_THROW(sql::Value("5").as_int(), sql::TypeError);
  EXPECT_THROW(sql::Value().as_text(), sql::TypeError);
  EXPECT_THROW(sql::Value(5).as_text(), sql::TypeError);
  EXPECT_THROW(sql::Value("x").as_blob(), sql::TypeError);
  // Cast to void: as a bare statement Clang reads it as declaring a function.
  EXPECT_THROW(static_cast<void>(sql::Value(std::numeric_limits<std::uint64_t>::max())), sql::TypeError);

  // An optional target turns null into nullopt while a plain one throws, so a column that may be
  // null has to be read through the optional form.
  EXPECT_EQ(sql::Value().get<std::optional<std::string>>(), std::nullopt);
  EXPECT_EQ(sql::Value("a").get<std::optional<std::string>>(), "a");
  EXPECT_THROW(sql::Value().get<std::int64_t>(), sql::TypeError);
  EXPECT_TRUE(sql::Value(2).get<bool>());
  EXPECT_FALSE(sql::Value(0).get<bool>());
  EXPECT_EQ(sql::Value(7).get<std::optional<double>>(), 7.0);
  EXPECT_NE(sql::Value(1), sql::Value(1.0));  // storage class counts
  // repr writes text as an SQL literal, with the quote inside it doubled.
  EXPECT_EQ(sql::Value("it's").repr(), "'it''s'");
}

TEST_F(ValueRowTest, RowsAreAddressedByPositionAndByNameIgnoringCase) {
  sql::Connection db(db_path());
  db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, Order_Number TEXT, total REAL, note TEXT)");
  db.execute("INSERT INTO orders (order_number, total, note) VALUES ('A-0001', 12.5, NULL)");
  // Two columns are equal when case is ignored, id with the value 1 and the alias ID with 99, to
  // show which of them a lookup by name finds.
  auto row = *db.query_one("SELECT id, order_number, total, note, total * 2 AS Doppelt, 99 AS ID FROM orders");

  // A plain column keeps its declared spelling; an alias keeps its own; the first of equal names wins.
  EXPECT_EQ(row.keys(), (std::vector<std::string>{"id", "Order_Number", "total", "note", "Doppelt", "ID"}));
  EXPECT_EQ(row.size(), 6u);
  for (const char* name : {"order_number", "ORDER_NUMBER", "Order_Number"}) {
    EXPECT_EQ(row[name].as_text(), "A-0001") << name;
  }
  EXPECT_EQ(row["doppelt"].as_double(), 25.0);
  // The first match is the primary key with 1, not the 99 behind the alias ID.
  EXPECT_EQ(row["id"].as_int(), 1);
  EXPECT_EQ(row[0].as_int(), 1);
  EXPECT_EQ(row[2].as_double(), 12.5);
  EXPECT_EQ(row.get<std::string>(1), "A-0001");
  EXPECT_EQ(row.get<std::optional<std::string>>("note"), std::nullopt);
  EXPECT_EQ(row.get<double>("TOTAL"), 12.5);
  EXPECT_EQ(*row.index_of("Note"), 3u);
  EXPECT_TRUE(row.contains("NOTE"));
  EXPECT_FALSE(row.contains("missing"));
  EXPECT_THROW(row["missing"], std::out_of_range);
  // Six columns make 5 the last valid index. A negative index is refused as well and does not
  // count from the end.
  EXPECT_THROW(row[6], std::out_of_range);
  EXPECT_THROW(row[-1], std::out_of_range);
  // Non-ASCII letters are compared exactly, as sqlite3.Row does.
  db.execute("CREATE TABLE u (größe INTEGER)");
  db.execute("INSERT INTO u VALUES (3)");
  auto urow = *db.query_one("SELECT * FROM u");
  // Only the ASCII letters G, R and E differ in case from the declared name; ö and ß are written
  // the same in both.
  EXPECT_EQ(urow["GRößE"].as_int(), 3);
  // Here Ö would have to match ö, and SS would have to match ß; neither happens.
  EXPECT_FALSE(urow.contains("GRÖSSE"));
  // Copies are independent values.
  sql::Row copy = row;
  EXPECT_EQ(copy, row);
}

}  // namespace

/*
 * Pins down how sql::Connection behaves on a real database file: when writes are committed, how
 * errors are classified, how parameters bind, and how cursors, statements and rows live on. Tests
 * start from the tables made by reset_schema, and many of them check a result through a second
 * connection, since that one sees committed data and not the first one's open work. The later
 * tests cover the text functions casefold and folded_like, the schema helpers and the integrity
 * check, the last on a file damaged on purpose.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "sql/sql.h"
#include "temp_db.h"

namespace {

using sql_test::TempDir;

class ConnectionTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    reset_schema();
  }
  // A new database file with the tables of the tests.
  void reset_schema() {
    // Connections to the old file must be closed before this; on Linux an open one would go on
    // working with the deleted file.
    std::filesystem::remove(db_path());
    sql::Connection db(db_path());
    db.executescript(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, x);"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));");
  }
  // Rows of t as another connection sees them (committed state only).
  std::int64_t committed_rows() {
    // Opened anew on each call, so the count reflects the file at that moment and not the caller's
    // uncommitted rows.
    sql::Connection other(db_path());
    return other.scalar("SELECT count(*) FROM t").as_int();
  }
};

// Which statements count as writes (first keyword INSERT, UPDATE, DELETE or
// REPLACE after white space and comments). None of them opens a transaction;
// a connection opened with writes_need_transaction refuses the writes outside
// one and takes them inside transaction().
struct WriteCase {
  const char* sql;
  // Whether a strict connection refuses the statement outside a transaction. This follows the
  // first keyword, not the effect.
  bool writes;
};

TEST_F(ConnectionTest, NoStatementOpensATransactionAndWritesOutsideOneCanBeRefused) {
  const WriteCase cases[] = {
      {"INSERT INTO t (x) VALUES (1)", true},
      {"insert into t (x) values (1)", true},
      {"  /* c */ -- x\n INSERT INTO t (x) VALUES (1)", true},
      {"INSERT OR IGNORE INTO t (x) VALUES (1)", true},
      {"UPDATE t SET x = 2", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t (id, x) VALUES (1, 3)", true},
      {"WITH a AS (SELECT 1) INSERT INTO t (x) SELECT * FROM a", false},
      {"SELECT * FROM t", false},
      {"CREATE TABLE u (y)", false},
      {"CREATE INDEX i ON t (x)", false},
      {"ALTER TABLE t ADD COLUMN z", false},
      {"DROP TABLE parent", false},
      {"PRAGMA user_version = 3", false},
  };
  sql::OpenOptions strict;
  strict.writes_need_transaction = true;
  for (const auto& c : cases) {
    // Each case needs fresh tables: some statements add or drop a table or column, and the same
    // statement runs again on the strict connection below.
    reset_schema();
    {
      sql::Connection db(db_path());
      db.execute(c.sql);
      // A statement run without BEGIN must leave nothing open, whether it counts as a write or
      // not.
      EXPECT_FALSE(db.in_transaction()) << c.sql;
    }
    reset_schema();
    sql::Connection db(db_path(), strict);
    if (c.writes) {
      const std::int64_t before = committed_rows();
      try {
        db.execute(c.sql);
        ADD_FAILURE() << "write outside a transaction taken: " << c.sql;
      } catch (const sql::Error& e) {
        // The refusal carries SQLite's misuse code, which tells it apart from a constraint or lock
        // error.
        EXPECT_EQ(e.code(), SQLITE_MISUSE) << c.sql;
      }
      EXPECT_FALSE(db.in_transaction()) << c.sql;
      EXPECT_EQ(committed_rows(), before) << c.sql;
    }
    // Runs for the harmless cases too, and for a refused write on the same connection, so the
    // refusal must not have spoilt it.
    EXPECT_NO_THROW(db.transaction([&] { db.execute(c.sql); })) << c.sql;
  }
}

TEST_F(ConnectionTest, StatementsWithoutTransactionTakeEffectAtOnce) {
  sql::Connection db(db_path());
  db.execute("WITH a AS (SELECT 7) INSERT INTO t (x) SELECT * FROM a");
  db.execute("CREATE TABLE u (y)");
  EXPECT_FALSE(db.in_transaction());
  // No commit was called; the second connection sees the row and the table because each statement
  // committed itself.
  sql::Connection other(db_path());
  EXPECT_EQ(other.scalar("SELECT x FROM t").as_int(), 7);
  EXPECT_TRUE(sql::table_exists(other, "u"));
}

TEST_F(ConnectionTest, CommitKeepsRollbackAndCloseDiscard) {
  {
    sql::Connection db(db_path());
    db.execute("BEGIN");
    db.execute("INSERT INTO t (x) VALUES (1)");
    // The open transaction's row is invisible to others, and reading beside it is not blocked.
    EXPECT_EQ(committed_rows(), 0);
    db.commit();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(committed_rows(), 1);

    db.execute("BEGIN");
    db.execute("INSERT INTO t (x) VALUES (2)");
    db.rollback();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 1);

    db.commit();    // nothing open: no error
    db.rollback();  // nothing open: no error

    db.execute("BEGIN");
    db.execute("INSERT INTO t (x) VALUES (3)");
    db.close();  // uncommitted: discarded
    EXPECT_FALSE(db.is_open());
    db.close();  // twice is fine
    EXPECT_THROW(db.execute("SELECT 1"), sql::Error);
  }
  // Of the three inserts, the first alone was committed; 2 was rolled back and 3 was lost on
  // close().
  EXPECT_EQ(committed_rows(), 1);
  {
    sql::Connection db(db_path());
    db.execute("BEGIN");
    db.execute("UPDATE t SET x = 99");
    // Destroyed without commit.
  }
  sql::Connection db(db_path());
  // x is still 1 and not 99, so the destructor discards open work just as close() does.
  EXPECT_EQ(db.scalar("SELECT x FROM t").as_int(), 1);
}

TEST_F(ConnectionTest, SchemaChangeInsideAnOpenTransactionIsRolledBackWithIt) {
  sql::Connection db(db_path());
  db.execute("BEGIN");
  db.execute("INSERT INTO t (x) VALUES (1)");
  // SQLite's schema changes belong to the transaction, so the new table vanishes together with the
  // row.
  db.execute("CREATE TABLE u (y)");
  db.rollback();
  EXPECT_FALSE(sql::table_exists(db, "u"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
}

TEST_F(ConnectionTest, ExecutescriptCommitsThePendingTransactionFirst) {
  sql::Connection db(db_path());
  db.execute("BEGIN");
  db.execute("INSERT INTO t (x) VALUES (1)");
  ASSERT_TRUE(db.in_transaction());
  db.executescript("INSERT INTO t (x) VALUES (2); -- comment\n INSERT INTO t (x) VALUES (3);  ");
  EXPECT_FALSE(db.in_transaction());  // each script statement commits by itself
  // Nothing is left to undo: row 1 was committed before the script began, rows 2 and 3 by the
  // script itself, which makes three.
  db.rollback();
  EXPECT_EQ(committed_rows(), 3);

  // A failing statement stops the script; what ran before it stays.
  EXPECT_THROW(db.executescript("INSERT INTO t (x) VALUES (4); INSERT INTO nowhere VALUES (5);"), sql::Error);
  // Row 4 was committed before the second statement failed on the missing table, so the count goes
  // from three to four.
  EXPECT_EQ(committed_rows(), 4);
}

TEST_F(ConnectionTest, TransactionRunsAStepAtomicallyIncludingSchemaChanges) {
  sql::Connection db(db_path());
  db.transaction([&] {
    db.execute("ALTER TABLE t ADD COLUMN done INTEGER");
    db.execute("INSERT INTO t (x, done) VALUES (1, 1)");
  });
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(committed_rows(), 1);

  EXPECT_THROW(db.transaction([&] {
    db.execute("ALTER TABLE t ADD COLUMN half INTEGER");
    // run_script stays within the open transaction, as the check below shows, whereas
    // executescript would commit it first. Inside transaction() that would make the ALTER TABLE
    // permanent in spite of the later throw.
    db.run_script("UPDATE t SET half = 1; INSERT INTO t (x) VALUES (2);");
    EXPECT_TRUE(db.in_transaction());
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(db.in_transaction());
  // The column "half" is gone again, while "done" from the committed first step remains.
  EXPECT_EQ(sql::column_names(db, "t"), (std::vector<std::string>{"id", "x", "done"}));
  EXPECT_EQ(committed_rows(), 1);
}

TEST_F(ConnectionTest, TransactionInsideAnOpenTransactionUndoesOnlyItsOwnWork) {
  sql::Connection db(db_path());
  db.execute("BEGIN");
  db.execute("INSERT INTO t (x) VALUES (1)");
  EXPECT_THROW(db.transaction([&] {
    db.execute("INSERT INTO t (x) VALUES (2)");
    throw std::runtime_error("inner");
  }),
               std::runtime_error);
  EXPECT_TRUE(db.in_transaction());
  db.transaction([&] { db.execute("INSERT INTO t (x) VALUES (3)"); });
  EXPECT_TRUE(db.in_transaction());  // the outer transaction is still the caller's to commit
  // Two steps have run inside the outer transaction, one undone and one kept, but nothing reaches
  // the file until the caller commits.
  EXPECT_EQ(committed_rows(), 0);
  db.commit();
  sql::Connection other(db_path());
  auto rows = other.query("SELECT x FROM t ORDER BY x");
  // Rows 1 and 3 remain. Row 2 went with the failed inner step, which left the outer write of row
  // 1 alone.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["x"].as_int(), 1);
  EXPECT_EQ(rows[1]["x"].as_int(), 3);
}

TEST_F(ConnectionTest, ForeignKeysAreEnforcedAndConstraintKindsDistinguishable) {
  sql::Connection db(db_path());
  try {
    db.execute("INSERT INTO child (parent_id) VALUES (42)");
    FAIL() << "foreign key not enforced";
  } catch (const sql::ConstraintError& e) {
    EXPECT_TRUE(e.is_foreign_key());
    EXPECT_FALSE(e.is_unique());
    EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(e.sqlite_message(), "FOREIGN KEY constraint failed");
    // what() is the SQLite message followed by the name of the extended code in brackets;
    // sqlite_message() is the bare text.
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed (SQLITE_CONSTRAINT_FOREIGNKEY)");
  }
  // The failures that follow happen inside one open transaction, so that the end of the test can
  // check that it survived them.
  db.execute("BEGIN");
  db.execute("INSERT INTO parent (name) VALUES ('a')");
  try {
    db.execute("INSERT INTO parent (name) VALUES ('a')");
    FAIL() << "unique not enforced";
  } catch (const sql::ConstraintError& e) {
    EXPECT_TRUE(e.is_unique());
    EXPECT_FALSE(e.is_foreign_key());
    EXPECT_EQ(e.sqlite_message(), "UNIQUE constraint failed: parent.name");
  }
  try {
    // The row 'a' got id 1, so this collides on the primary key although the name is new. A
    // primary key conflict counts as is_unique() too.
    db.execute("INSERT INTO parent (id, name) VALUES (1, 'b')");
    FAIL() << "primary key not enforced";
  } catch (const sql::ConstraintError& e) {
    EXPECT_TRUE(e.is_unique());
  }
  try {
    db.execute("INSERT INTO parent (name) VALUES (NULL)");
    FAIL() << "not null not enforced";
  } catch (const sql::ConstraintError& e) {
    EXPECT_TRUE(e.is_not_null());
  }
  // A failed statement leaves the open transaction open with the earlier write.
  EXPECT_TRUE(db.in_transaction());
  // The three failed inserts undid themselves and no more; 'a' is still there, uncommitted.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM parent").as_int(), 1);

  sql::OpenOptions no_keys;
  no_keys.foreign_keys = false;
  sql::Connection loose(path("loose.db"), no_keys);
  loose.executescript("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id));");
  // With foreign_keys off, the reference to the absent row 5 is accepted; the same kind of insert
  // failed above with the default options.
  EXPECT_NO_THROW(loose.execute("INSERT INTO c VALUES (5)"));
}

TEST_F(ConnectionTest, ReadOnlyOpenRefusesWritesAndCreatesNothing) {
  {
    sql::Connection db(db_path());
    db.execute("INSERT INTO t (x) VALUES (1)");
    db.commit();
  }
  sql::OpenOptions ro;
  ro.mode = sql::OpenMode::ReadOnly;
  sql::Connection db(db_path(), ro);
  EXPECT_EQ(db.scalar("SELECT x FROM t").as_int(), 1);
  try {
    db.execute("INSERT INTO t (x) VALUES (2)");
    FAIL() << "write allowed";
  } catch (const sql::Error& e) {
    // The connection opened and read without trouble; the refusal comes when the write is
    // attempted.
    EXPECT_EQ(e.code(), SQLITE_READONLY);
  }
  EXPECT_THROW(db.execute("CREATE TABLE u (y)"), sql::Error);

  // The URI form works when asked for.
  sql::OpenOptions uri;
  uri.uri = true;
  // The read-only mode comes from the query part of the address here, not from OpenOptions::mode.
  sql::Connection by_uri("file:" + db_path().string() + "?mode=ro", uri);
  EXPECT_EQ(by_uri.scalar("SELECT count(*) FROM t").as_int(), 1);
  EXPECT_THROW(by_uri.execute("DELETE FROM t"), sql::Error);

  // A missing file is an error in read-only mode and is not created.
  try {
    sql::Connection missing(path("missing.db"), ro);
    FAIL() << "missing file opened";
  } catch (const sql::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(path("missing.db")));

  // Without the URI flag, '#', '%' and '?' in a path are just characters.
  auto odd = path("a#b%20c?mode=rw.db");
  {
    sql::Connection create(odd);
    create.execute("CREATE TABLE z (a)");
  }
  // Read-only mode does not create files, so finding the table proves that both opens took the odd
  // name to mean the same file.
  sql::Connection odd_ro(odd, ro);
  EXPECT_TRUE(sql::table_exists(odd_ro, "z"));
}

TEST_F(ConnectionTest, ParametersBindPositionallyOrByName) {
  sql::Connection db(db_path());
  db.execute("INSERT INTO t (id, x) VALUES (?, ?)", {1, "eins"});
  // Names are given without the colon that marks them in the SQL.
  db.execute("INSERT INTO t (id, x) VALUES (:id, :x)", sql::Params::named({{"id", 2}, {"x", "zwei"}}));
  sql::Params p;
  // set() can be chained in any order, and a name the statement does not use is ignored.
  // Positional values are stricter: one too many is an error, as the bad calls below show.
  p.set("x", "drei").set("id", 3).set("unused", 0);
  db.execute("INSERT INTO t (id, x) VALUES (:id, :x)", p);
  auto rows = db.query("SELECT x FROM t WHERE id >= ? ORDER BY id", {1});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["x"].as_text(), "drei");

  // Outside input stays data: a quote in a value changes nothing.
  db.execute("INSERT INTO t (x) VALUES (?)", {"'); DROP TABLE t; --"});
  EXPECT_EQ(db.scalar("SELECT x FROM t WHERE id = ?", {db.last_insert_rowid()}).as_text(), "'); DROP TABLE t; --");

  struct BadCall {
    const char* sql;
    sql::Params params;
  };
  // In turn: too few values, too many, none at all, a name without a value, and a second statement
  // after the first. Running just the first statement or binding NULL for the gap would hide a
  // mistake by the caller.
  const BadCall bad[] = {
      {"SELECT ?, ?", {1}},       {"SELECT ?", {1, 2}},
      {"SELECT ?", {}},           {"SELECT :a, :b", sql::Params::named({{"a", 1}})},
      {"SELECT 1; SELECT 2", {}},
  };
  for (const auto& b : bad) EXPECT_THROW(db.execute(b.sql, b.params), sql::Error) << b.sql;
  // Trailing white space and comments are not a second statement; an empty statement does nothing.
  EXPECT_EQ(db.scalar("SELECT 5; -- five\n /* end */ ").as_int(), 5);
  EXPECT_TRUE(db.execute("  -- nothing\n").fetchall().empty());
}

// casefold(text) on every connection: all letters folded, not only A to Z;
// the sharp s folds to "ss" (full folding), so "STRASSE" and "Straße" meet.
TEST_F(ConnectionTest, CasefoldFoldsEveryLetter) {
  sql::Connection db(db_path());
  struct Case {
    sql::Value in;
    const char* folded;  // nullptr: NULL
  };
  // Wildcard characters and the empty string come back unchanged. A number is folded as its text,
  // so 42 gives "42", and NULL stays NULL instead of turning into an empty string.
  const Case cases[] = {
      {"KÖLN", "köln"},
      {"Köln", "köln"},
      {"JÄGER", "jäger"},
      {"Ärger", "ärger"},
      {"ÜBER", "über"},
      {"Ökologische", "ökologische"},
      {"ö ä ü", "ö ä ü"},
      {"Straße", "strasse"},
      {"STRAẞE", "strasse"},
      {"STRASSE", "strasse"},
      {"Erna K-0012", "erna k-0012"},
      {"%_", "%_"},
      {"", ""},
      {"\u0390", "\u03B9\u0308\u0301"},  // one letter folds to three
      {42, "42"},
      {sql::Value(), nullptr},
  };
  for (const Case& c : cases) {
    const sql::Value out = db.scalar("SELECT casefold(?)", {c.in});
    if (!c.folded) {
      EXPECT_TRUE(out.is_null());
      continue;
    }
    EXPECT_EQ(out.as_text(), c.folded) << c.folded;
  }
  // A second connection, opened read-only, knows it too.
  sql::OpenOptions read_only;
  read_only.mode = sql::OpenMode::ReadOnly;
  sql::Connection reader(db_path(), read_only);
  // The function belongs to the connection and is not stored in the file, so it needs no write
  // access to be available.
  EXPECT_EQ(reader.scalar("SELECT casefold('MÜLLER') = casefold('müller')").as_int(), 1);
}

// folded_like(text, pattern) answers as casefold(text) LIKE pattern does,
// for every letter case, umlauts and the sharp s, wildcards, numbers and NULL.
TEST_F(ConnectionTest, FoldedLikeAnswersAsCasefoldThenLike) {
  sql::Connection db(db_path());
  struct Case {
    sql::Value text;
    const char* pattern;  // nullptr: NULL
    int expected;         // -1: NULL
  };
  const Case cases[] = {
      {"Erna Müller", "%müller%", 1},
      {"ERNA MÜLLER", "%müller%", 1},
      {"Erna Muller", "%müller%", 0},  // an umlaut is not its base letter
      {"Köln", "%KÖLN%", 0},           // the pattern comes folded; an unfolded Ö stays upper case
      {"Köln", "%köln%", 1},
      {"KÖLN", "k_ln", 1},  // "_" stands for one letter, also for an umlaut
      {"Straße", "%strasse%", 1},
      {"STRAẞE", "%strasse%", 1},
      {"Straße", "%stra_e%", 0},  // the sharp s folds to two letters
      {"Straße", "%stra__e%", 1},
      {"Otto", "%OTTO%", 1},  // A to Z ignore case on both sides, as LIKE does
      {"otto", "o%", 1},
      {"otto", "t%", 0},
      {"50%", "%0%%", 1},
      {"", "%", 1},
      {"", "_", 0},
      {"a\\b", "%\\\\%", 0},  // no escape character: the backslash is a plain letter
      {"a\\b", "%\\%", 1},
      {42, "%2%", 1},
      {4.5, "4.5", 1},
      {sql::Value(), "%", -1},
      {"x", nullptr, -1},
  };
  for (const Case& c : cases) {
    const sql::Value pattern = c.pattern ? sql::Value(c.pattern) : sql::Value();
    // Both forms are evaluated in one row, so they get exactly the same inputs. A SELECT without
    // FROM yields one row, which is why the result is dereferenced unchecked.
    const sql::Row row =
        *db.query_one("SELECT folded_like(?, ?), casefold(?) LIKE ?", {c.text, pattern, c.text, pattern});
    const std::string label =
        (c.text.is_text() ? c.text.as_text() : "(no text)") + " " + (c.pattern ? c.pattern : "NULL");
    if (c.expected < 0) {
      EXPECT_TRUE(row[0].is_null()) << label;
    } else {
      EXPECT_EQ(row[0].as_int(), c.expected) << label;
    }
    // Compares with the real LIKE besides the expected number, so a wrong expectation in the table
    // cannot hide a difference. For the NULL cases both sides hold NULL and compare equal as
    // values.
    EXPECT_EQ(row[0], row[1]) << label;
  }
  // Across the rows of one statement the pattern is read once and kept.
  db.execute("CREATE TABLE names (name TEXT)");
  for (const char* name : {"Müller", "MÜLLER", "Mueller", "müllerin", "Schmidt", "Müllner"})
    db.execute("INSERT INTO names (name) VALUES (?)", {name});
  std::vector<std::string> found;
  for (const sql::Row& row : db.query("SELECT name FROM names WHERE folded_like(name, ?) ORDER BY rowid", {"%müller%"}))
    found.push_back(row[0].as_text());
  // "Mueller" is spelt without the umlaut and "Müllner" has an n where the pattern wants an e, so
  // neither matches; "müllerin" does through the trailing wildcard.
  EXPECT_EQ(found, (std::vector<std::string>{"Müller", "MÜLLER", "müllerin"}));
  // An overlong pattern is refused as LIKE refuses it.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 10);
  EXPECT_THROW(db.scalar("SELECT folded_like('x', ?)", {std::string(11, '%')}), sql::Error);
  EXPECT_THROW(db.scalar("SELECT 'x' LIKE ?", {std::string(11, '%')}), sql::Error);
  // Exactly at the limit of 10 the pattern is still accepted; the 11 characters above were one too
  // many.
  EXPECT_EQ(db.scalar("SELECT folded_like('x', ?)", {std::string(10, '%')}).as_int(), 1);
}

TEST_F(ConnectionTest, CursorReportsRowcountLastrowidAndChanges) {
  sql::Connection db(db_path());
  auto c1 = db.execute("INSERT INTO t (x) VALUES (1)");
  EXPECT_EQ(c1.rowcount(), 1);
  EXPECT_EQ(c1.lastrowid(), 1);
  db.execute("INSERT INTO t (x) VALUES (2)");
  EXPECT_EQ(db.last_insert_rowid(), 2);
  auto c2 = db.execute("UPDATE t SET x = x + 1");
  EXPECT_EQ(c2.rowcount(), 2);
  EXPECT_EQ(db.changes(), 2);
  // Two inserts of one row each plus an update of two rows make 4, while changes() reports the
  // latest statement's 2.
  EXPECT_EQ(db.total_changes(), 4);
  auto c3 = db.execute("SELECT * FROM t");
  // A SELECT has no count of changed rows and reports -1.
  EXPECT_EQ(c3.rowcount(), -1);
  EXPECT_EQ(c3.columns(), (std::vector<std::string>{"id", "x"}));
  int n = 0;
  for (const sql::Row& row : c3) {
    // Column lookup ignores case: "X" finds x. The rows began with x equal to id, and the update
    // added 1.
    EXPECT_EQ(row["X"].as_int(), row["id"].as_int() + 1);
    ++n;
  }
  EXPECT_EQ(n, 2);
  // The loop has used up the cursor; fetching again gives an empty result and does not start over.
  EXPECT_FALSE(c3.fetchone());
  EXPECT_FALSE(db.query_one("SELECT * FROM t WHERE id = 99"));
  // scalar() gives NULL when no row matches, so a caller cannot tell a missing row from a stored
  // NULL by it.
  EXPECT_TRUE(db.scalar("SELECT x FROM t WHERE id = 99").is_null());
}

TEST_F(ConnectionTest, CachedStatementsStayIndependentAndFollowSchemaChanges) {
  sql::Connection db(db_path());
  for (int i = 1; i <= 3; ++i) db.execute("INSERT INTO t (x) VALUES (?)", {i * 10});
  // Two cursors of the same SQL at once must not share a statement.
  auto a = db.execute("SELECT x FROM t WHERE x >= ? ORDER BY x", {10});
  // The fetches below are interleaved on purpose. If both cursors shared one statement, binding 30
  // here would disturb the first cursor, which still has to deliver 10 and 20.
  auto b = db.execute("SELECT x FROM t WHERE x >= ? ORDER BY x", {30});
  EXPECT_EQ(b.fetchone()->get<int>("x"), 30);
  EXPECT_EQ(a.fetchone()->get<int>("x"), 10);
  EXPECT_EQ(a.fetchone()->get<int>("x"), 20);
  EXPECT_FALSE(b.fetchone());

  auto before = db.query("SELECT * FROM t");
  EXPECT_EQ(before[0].size(), 2u);
  db.execute("ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'neu'");
  auto after = db.query("SELECT * FROM t");
  // The SQL text is the same as before the ALTER TABLE, so a reused statement must pick up the
  // third column; the existing rows show its default.
  ASSERT_EQ(after[0].size(), 3u);
  EXPECT_EQ(after[0]["note"].as_text(), "neu");

  // A prepared statement reused by hand.
  auto stmt = db.prepare("INSERT INTO t (x) VALUES (?)");
  for (int i = 0; i < 3; ++i) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so reset() comes
    // first in each round.
    stmt.reset();
    stmt.bind(1, i);
    EXPECT_FALSE(stmt.step());
    EXPECT_FALSE(stmt.step());  // done stays done until reset
  }
  // Three rows from the start plus three from the loop. Had the second step() run the insert
  // again, there would be nine.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 6);
}

TEST_F(ConnectionTest, RowsAndCursorsOutliveTheirConnection) {
  std::vector<sql::Row> rows;
  std::optional<sql::Cursor> open_cursor;
  {
    sql::Connection db(db_path());
    db.execute("INSERT INTO t (x) VALUES ('a')");
    db.execute("INSERT INTO t (x) VALUES ('b')");
    db.commit();
    rows = db.query("SELECT * FROM t");
    open_cursor = db.execute("SELECT * FROM t");
    db.execute("BEGIN");
    // Left uncommitted, so that the connection is destroyed with both a cursor and a transaction
    // open.
    db.execute("INSERT INTO t (x) VALUES ('uncommitted')");
  }
  // The rows hold their own data and stay readable after the connection has gone.
  EXPECT_EQ(rows[1]["x"].as_text(), "b");
  EXPECT_THROW(open_cursor->fetchall(), sql::Error);  // its connection is gone
  // Destroying a cursor after its connection must work too, not just using it.
  open_cursor.reset();
  // 'a' and 'b' alone: the third insert was discarded with the connection.
  EXPECT_EQ(committed_rows(), 2);
}

TEST_F(ConnectionTest, SchemaHelpers) {
  sql::Connection db(db_path());
  // A double quote and a space make a name that works in SQL only when quoted.
  const std::string odd = "we\"ird col";
  db.execute("CREATE TABLE \"Mixed\" (a INTEGER, " + sql::quote_identifier(odd) + " TEXT, c)");
  EXPECT_TRUE(sql::table_exists(db, "mixed"));
  EXPECT_TRUE(sql::table_exists(db, "Mixed"));
  EXPECT_FALSE(sql::table_exists(db, "nope"));
  EXPECT_EQ(sql::column_names(db, "Mixed"), (std::vector<std::string>{"a", odd, "c"}));
  EXPECT_TRUE(sql::column_names(db, "nope").empty());
  // The CREATE statement comes back as it was written in reset_schema; changing the text there
  // breaks this check.
  EXPECT_EQ(sql::table_sql(db, "parent"), "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)");
  EXPECT_FALSE(sql::table_sql(db, "nope"));
  db.execute("CREATE UNIQUE INDEX idx_t_x ON t (x)");
  EXPECT_TRUE(sql::index_exists(db, "idx_t_x"));
  // Tables and indexes share SQLite's schema table, so the helper has to tell the kinds apart.
  EXPECT_FALSE(sql::table_exists(db, "idx_t_x"));

  EXPECT_EQ(sql::user_version(db), 0);
  sql::set_user_version(db, 48);
  EXPECT_EQ(sql::user_version(db), 48);

  EXPECT_EQ(sql::quote_identifier("orders"), "\"orders\"");
  // A quote inside the name is doubled: a"b becomes "a""b", so it cannot end the identifier early.
  EXPECT_EQ(sql::quote_identifier("a\"b"), "\"a\"\"b\"");
  // The explicit length 3 keeps the NUL byte in the view; built from the literal alone it would
  // stop after "a".
  EXPECT_THROW(sql::quote_identifier(std::string_view("a\0b", 3)), sql::Error);
}

TEST_F(ConnectionTest, IntegrityCheckOnGoodAndDamagedFiles) {
  {
    sql::Connection db(db_path());
    db.execute("CREATE INDEX idx_t_x ON t (x)");
    // Writes name-1 to name-500, each value being stored in the table and again in the index.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO t (x) SELECT 'name-' || i FROM n");
    db.commit();
    EXPECT_EQ(db.integrity_check(), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(db.quick_check(), (std::vector<std::string>{"ok"}));
  }
  // Change one stored key so table and index disagree.
  std::string bytes;
  {
    std::ifstream in(db_path(), std::ios::binary);
    // The connection above is closed by now, so the file is complete and nobody else is using it.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Starts past the beginning of the file, where SQLite keeps its header. The match may be name-10
  // or one of name-100 to name-109; any of them will do.
  auto pos = bytes.find("name-10", 4096);
  ASSERT_NE(pos, std::string::npos);
  // Four bytes replace four, so name-10 becomes zzzz-10 and the page layout stays valid. One copy
  // of the value changes, and the other, in the table or the index, keeps the old text.
  bytes.replace(pos, 4, "zzzz");
  {
    std::ofstream out(db_path(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  sql::Connection damaged(db_path());
  auto messages = damaged.integrity_check();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0], "ok");
  EXPECT_NE(messages[0].find("idx_t_x"), std::string::npos) << messages[0];

  // A file that is no database at all fails with SQLite's error.
  {
    std::ofstream out(path("text.db"), std::ios::binary);
    out << std::string(8192, 'x');
  }
  // Opening succeeds, as SQLite does not look at the content until the first access; the error is
  // expected from the check inside the try block.
  sql::Connection not_db(path("text.db"));
  try {
    not_db.integrity_check();
    FAIL() << "no error";
  } catch (const sql::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    EXPECT_EQ(e.sqlite_message(), "file is not a database");
  }
}

}  // namespace

#pragma once
// RAII over one SQLite connection. Writers write through transaction():
//
// - transaction() begins BEGIN IMMEDIATE (the write lock up front, so no other connection
//   writes between a read and the write that depends on it), commits when its function
//   returns and rolls back when it throws; inside an open transaction it joins it as a
//   savepoint and leaves the commit to the caller.
// - No statement opens a transaction by itself. Outside a transaction every statement takes
//   effect at once (SQLite's autocommit); a connection opened with
//   OpenOptions::writes_need_transaction refuses INSERT, UPDATE, DELETE and REPLACE there.
// - commit() and rollback() end an open transaction by hand; both do nothing when none is
//   open. They belong to this layer and its tests.
// - executescript() commits an open transaction first, then runs each statement.
// - close() and the destructor roll back whatever is not committed.
//
// A connection belongs to the thread that uses it; it is never shared between threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/error.h"
#include "sql/row.h"
#include "sql/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

namespace detail {
struct ConnectionState;
}

class Connection;

enum class OpenMode {
  ReadWriteCreate,  // read and write; a missing file is created empty
  ReadWrite,        // read and write; a missing file is an error
  ReadOnly,         // reading only; writes fail with SQLITE_READONLY; a missing file is an error
};

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  // How long a statement waits for another connection's lock before BusyError.
  std::chrono::milliseconds busy_timeout{30000};
  // "PRAGMA foreign_keys = ON" right after opening.
  bool foreign_keys = true;
  // Accept "file:...?mode=ro" URIs as the file name; off so that plain paths are never parsed.
  bool uri = false;
  // Prepared statements kept for reuse per connection (0 switches the cache off).
  std::size_t statement_cache_size = 32;
  // SQLite's own lock around every call on the connection. A connection that is only ever
  // used by one thread at a time can do without it (SQLite's multi-thread mode).
  bool serialized = true;
  // Notes statements that leave state on the connection beyond a transaction (a PRAGMA
  // that sets something, ATTACH, temporary tables, views, triggers and indexes), so that
  // reset_for_reuse() can tell whether the connection is still as it was opened.
  bool reusable = false;
  // Refuses INSERT, UPDATE, DELETE and REPLACE statements (sql::Error, SQLITE_MISUSE) when no
  // transaction is open, so that a write left outside transaction() shows at once.
  bool writes_need_transaction = false;
};

// A prepared statement. Bind, step through its rows, reset, reuse. Obtained from
// Connection::prepare; statements return to the connection's cache when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value to the 1-based position `index`.
  void bind(int index, const Value& value);
  // Binds one value to the named placeholder (":name", "@name", "$name"; a bare name means ":name").
  void bind(std::string_view name, const Value& value);
  // Binds all parameters: positional ones must match the placeholder count, named ones must cover every name.
  void bind(const Params& params);

  // Runs one step: true when a row is available, false when done (and after that until
  // reset()). The first step of an INSERT/UPDATE/DELETE/REPLACE outside a transaction is
  // refused on a connection opened with OpenOptions::writes_need_transaction.
  bool step();
  // Rewinds the statement for another run; bindings stay.
  void reset();

  // Number of result columns.
  int column_count() const;
  // Name of result column `index` (0-based).
  std::string column_name(int index) const;
  // Value of result column `index` of the current row.
  Value column(int index) const;
  // The current row, copied.
  Row row();
  // Result column names, shared by the rows of this run.
  const Row::Columns& columns();

  // The SQL text.
  const std::string& sql() const { return sql_; }
  // Whether the statement writes rows (INSERT/UPDATE/DELETE/REPLACE).
  bool is_dml() const { return is_dml_; }
  // The raw handle, for the rare call this layer does not wrap.
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(std::shared_ptr<detail::ConnectionState> conn, sqlite3_stmt* stmt, std::string sql, bool is_dml);
  void check_open() const;
  void release() noexcept;

  std::shared_ptr<detail::ConnectionState> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool is_dml_ = false;
  bool started_ = false;
  bool done_ = false;
  Row::Columns columns_;
};

// The result of Connection::execute: the statement has run its
// first step (so a write is done), rows are fetched one by one, or all at once, or by
// iterating. Holding a cursor keeps its statement busy; drop it when done.
class Cursor {
 public:
  Cursor() = default;
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;

  // The next row, or nullopt when there are no more.
  std::optional<Row> fetchone();
  // All remaining rows.
  std::vector<Row> fetchall();
  // Rows changed by an INSERT/UPDATE/DELETE/REPLACE, -1 for other statements.
  std::int64_t rowcount() const { return rowcount_; }
  // The rowid of the last inserted row on the connection after this statement.
  std::int64_t lastrowid() const { return lastrowid_; }
  // Names of the result columns (empty for statements without a result).
  std::vector<std::string> columns() const;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using reference = const Row&;
    using pointer = const Row*;
    using iterator_category = std::input_iterator_tag;
    iterator() = default;
    explicit iterator(Cursor* cursor) : cursor_(cursor) { ++*this; }
    const Row& operator*() const { return *row_; }
    const Row* operator->() const { return &*row_; }
    iterator& operator++() {
      row_ = cursor_->fetchone();
      if (!row_) cursor_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return cursor_ == other.cursor_; }

   private:
    Cursor* cursor_ = nullptr;
    std::optional<Row> row_;
  };
  // Iterates the remaining rows: for (const sql::Row& r : db.execute(...)).
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  friend class Connection;
  void finish();

  std::optional<Statement> stmt_;
  bool has_row_ = false;
  Row::Columns columns_;
  std::int64_t rowcount_ = -1;
  std::int64_t lastrowid_ = 0;
};

enum class TransactionMode { Deferred, Immediate, Exclusive };

// Thrown inside Connection::transaction to undo its work without an error: the transaction
// (or, joined, its savepoint) is rolled back and transaction() returns normally. For a
// refusal found after the first write.
struct Rollback {};

class Connection {
 public:
  // Opens (or with ReadWriteCreate creates) the database `path`; foreign keys on, busy time-out set.
  explicit Connection(const std::filesystem::path& path, const OpenOptions& options = {});
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes; an uncommitted transaction is rolled back.
  ~Connection();

  // Rolls back an open transaction and closes; later calls throw Error. Closing twice does nothing.
  void close() noexcept;
  // Whether the connection is open.
  bool is_open() const;

  // Prepares `sql` (one statement), reusing a cached statement when one is free.
  Statement prepare(std::string_view sql);
  // Prepares, binds `params` and runs the first step of `sql` (one statement only).
  Cursor execute(std::string_view sql, const Params& params = {});
  // Commits an open transaction, then runs every statement of `script` by itself, with no implicit BEGIN.
  void executescript(std::string_view script);
  // Runs every statement of `script` in the current transaction state: no commit first, no implicit BEGIN.
  // Inside transaction() this keeps the script in the step's transaction.
  void run_script(std::string_view script);

  // All rows of `sql`.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The first row of `sql`, or nullopt.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row of `sql`; NULL when there is no row.
  Value scalar(std::string_view sql, const Params& params = {});

  // Commits the open transaction; nothing when none is open.
  void commit();
  // Rolls back the open transaction; nothing when none is open.
  void rollback();
  // Whether a transaction is open.
  bool in_transaction() const;
  // Runs `fn` in one transaction: BEGIN (mode) ... COMMIT, or ROLLBACK when `fn` throws (and the
  // error goes on). Inside an open transaction it uses a SAVEPOINT instead, so only `fn`'s work is
  // undone on error and nothing is committed. sql::Rollback thrown by `fn` undoes its work the same
  // way and ends transaction() normally. An immediate (or exclusive) step inside an open
  // transaction that does not hold the write lock (a deferred one that has only read) throws
  // Error, because taking the lock then could deadlock. `fn` must not commit or roll back
  // itself, and should use run_script, not executescript (which commits). SQLite ignores
  // "PRAGMA foreign_keys" inside.
  void transaction(const std::function<void()>& fn, TransactionMode mode = TransactionMode::Immediate);

  // The rowid of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT/UPDATE/DELETE.
  std::int64_t changes() const;
  // Rows changed since the connection opened.
  std::int64_t total_changes() const;

  // Sets how long statements wait for another connection's lock.
  void set_busy_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds busy_timeout() const;

  // Copies this database into `target` with the online backup API (a target with an open
  // transaction is refused; uncommitted writes of this connection would be copied too); `pages_per_step` < 0 copies all
  // pages in one step. While the source is locked the copy retries until the busy time-out, then
  // throws BusyError. The copy is a consistent snapshot even while others write.
  void backup_to(Connection& target, int pages_per_step = -1);
  // Same into the file `path` (created when missing, its content replaced), closed afterwards.
  void backup_to(const std::filesystem::path& path, int pages_per_step = -1);

  // "PRAGMA integrity_check": its messages, {"ok"} when the database is sound.
  // A file too damaged to run the check throws Error (SQLITE_CORRUPT or SQLITE_NOTADB).
  std::vector<std::string> integrity_check();
  // "PRAGMA quick_check": a faster, less thorough check with the same result form.
  std::vector<std::string> quick_check();

  // Path of the main database file ("" for a temporary or in-memory database).
  std::string filename() const;
  // Whether the main database file has been deleted, renamed or replaced since it was
  // opened, so that its path now names another file or none.
  bool file_moved() const;

  // Makes the connection fit for another user, as if newly opened: rolls back an open
  // transaction and restores the busy time-out it was opened with. True when nothing else
  // is left over: no statement outside the statement cache, no attached database, foreign
  // keys as opened, and (with OpenOptions::reusable) no PRAGMA setting, ATTACH or temporary
  // schema object since opening; no fault of the file or its drive reported
  // (sql::is_file_fault) and, when opened for writing, not fallen back to reading only.
  // False means the connection should be closed instead;
  // always false for a closed connection or one opened without `reusable`. State changed
  // through handle() directly is not seen.
  bool reset_for_reuse() noexcept;
  // The raw handle, for the rare call this layer does not wrap.
  sqlite3* handle() const;

 private:
  friend class Statement;
  detail::ConnectionState& state() const;
  void exec_simple(const char* sql);
  void run_statements(std::string_view script);

  std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace sql

#include "sql/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_set>
#include <thread>

#include "support/text.h"

namespace sql {

namespace detail {

struct CacheEntry {
  std::string sql;
  sqlite3_stmt* stmt;
  bool is_dml;
};

struct ConnectionState {
  sqlite3* db = nullptr;
  std::chrono::milliseconds busy_timeout{0};
  std::size_t cache_capacity = 0;
  std::list<CacheEntry> cache;  // most recently returned first
  int savepoint_depth = 0;
  // What the connection was opened with, for reset_for_reuse.
  bool reusable = false;
  bool foreign_keys = false;
  std::chrono::milliseconds opened_busy_timeout{0};
  bool opened_read_only = false;
  // Set by the authorizer when a statement leaves state beyond a transaction.
  bool state_changed = false;
  // OpenOptions::writes_need_transaction.
  bool writes_need_transaction = false;

  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState() { close(); }

  // Finalizes the free statements and closes. Statements still held elsewhere keep
  // a zombie handle alive until they are finalized (sqlite3_close_v2).
  void close() noexcept;

  std::optional<CacheEntry> take(std::string_view sql) {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->sql == sql) {
        CacheEntry entry = std::move(*it);
        cache.erase(it);
        return entry;
      }
    }
    return std::nullopt;
  }

  void give_back(std::string sql, sqlite3_stmt* stmt, bool is_dml) noexcept {
    if (!db || cache_capacity == 0) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    try {
      cache.push_front(CacheEntry{std::move(sql), stmt, is_dml});
    } catch (...) {
      sqlite3_finalize(stmt);
      return;
    }
    while (cache.size() > cache_capacity) {
      sqlite3_finalize(cache.back().stmt);
      cache.pop_back();
    }
  }
};

}  // namespace detail

namespace {

// SQLite's memory statistics take one lock of the whole process around every
// allocation it makes: pages made on several threads at once would queue for
// it. Nothing here reads those statistics. Set once, before the library
// starts (it refuses the setting later, which changes nothing).
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

namespace {

// Handles that reported a fault of the database file or its drive (see
// is_file_fault): such a connection may keep failing after the fault is
// gone (SQLite falls back to reading only when the file could not be opened
// for writing, and keeps it so), so it is not handed on for reuse.
std::mutex faulted_mutex;
std::unordered_set<const sqlite3*>& faulted_handles() {
  static std::unordered_set<const sqlite3*> handles;
  return handles;
}

void note_fault(const sqlite3* db, int code) {
  if (!db || !is_file_fault(code)) return;
  std::lock_guard lock(faulted_mutex);
  faulted_handles().insert(db);
}

bool has_faulted(const sqlite3* db) {
  std::lock_guard lock(faulted_mutex);
  return faulted_handles().count(db) != 0;
}

void forget_fault(const sqlite3* db) noexcept {
  std::lock_guard lock(faulted_mutex);
  faulted_handles().erase(db);
}

}  // namespace

namespace detail {

void ConnectionState::close() noexcept {
  if (!db) return;
  forget_fault(db);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  for (auto& entry : cache) sqlite3_finalize(entry.stmt);
  cache.clear();
  sqlite3_close_v2(db);
  db = nullptr;
}

}  // namespace detail

namespace {

[[noreturn]] void throw_code(std::string message, int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw BusyError(std::move(message), code);
    case SQLITE_CONSTRAINT:
      throw ConstraintError(std::move(message), code);
    default:
      throw Error(std::move(message), code);
  }
}

// Throws the error of the last failed call on `db`; `rc` is what that call returned.
[[noreturn]] void throw_error(sqlite3* db, int rc) {
  int code = rc;
  std::string message;
  if (db) {
    int ext = sqlite3_extended_errcode(db);
    if ((ext & 0xff) == (rc & 0xff)) code = ext;
    message = sqlite3_errmsg(db);
    note_fault(db, code);
  } else {
    message = sqlite3_errstr(rc);
  }
  throw_code(std::move(message), code);
}

// PRAGMAs that take an argument and still only read.
bool reading_pragma(const char* name) {
  static constexpr const char* names[] = {
      "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
      "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
  };
  for (const char* n : names) {
    if (sqlite3_stricmp(name, n) == 0) return true;
  }
  return false;
}

// Called while statements are prepared: notes the ones whose effect outlives a transaction
// (ATTACH, temporary schema objects, a PRAGMA that sets something). Never refuses.
int note_lasting_state(void* user, int action, const char* arg1, const char* arg2, const char* database,
                       const char* /*trigger*/) {
  auto* st = static_cast<detail::ConnectionState*>(user);
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      st->state_changed = true;
      break;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
      // "CREATE TABLE temp.x" as well as "CREATE TEMP TABLE x".
      if (database && sqlite3_stricmp(database, "temp") == 0) st->state_changed = true;
      break;
    case SQLITE_PRAGMA:
      if (arg2 && !(arg1 && reading_pragma(arg1))) st->state_changed = true;
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

// casefold(text): the text with every letter's case folded the full Unicode
// way ("Ö" -> "ö", "ß" and "ẞ" -> "ss"), so that comparing folded texts
// ignores case for all letters, not only A to Z as LIKE does. NULL stays NULL;
// numbers are folded as their text. It is support::text::casefold, so that
// patterns folded outside the database fold the same way.
void casefold_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  if (!text) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  try {
    const std::string folded = support::text::casefold(std::string_view(text, static_cast<std::size_t>(size)));
    sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// folded_like(text, pattern): whether casefold(text) LIKE pattern, for a
// pattern folded the same way beforehand. The same answer as the two spelled
// out, NULL for a NULL text or pattern, and the same refusal of an overlong
// pattern; it only leaves out the folded copy of every text that the database
// would hand from casefold to LIKE, which a search over whole tables does
// tens of thousands of times.
void folded_like_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The pattern, the same for every row of a statement, is read once and
  // kept with the statement (a bound value carries no closing NUL, so each
  // reading would copy it). SQLite may keep nothing; then it is read anew.
  std::string read;
  const auto* pattern = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 1));
  try {
    if (!pattern) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
      if (!text) {
        sqlite3_result_error_nomem(ctx);
        return;
      }
      const int size = sqlite3_value_bytes(argv[1]);
      if (size > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
      }
      read.assign(text, static_cast<std::size_t>(size));
      pattern = &read;
      sqlite3_set_auxdata(ctx, 1, new std::string(read), [](void* kept) { delete static_cast<std::string*>(kept); });
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  // A text value in UTF-8 is read where it lies; anything else is converted
  // as casefold() converts it.
  const char* text = nullptr;
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT && sqlite3_value_encoding(argv[0]) == SQLITE_UTF8) {
    text = static_cast<const char*>(sqlite3_value_blob(argv[0]));
    if (!text) text = "";  // the empty text
  } else {
    text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  }
  if (!text) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const std::string_view value(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  try {
    // LIKE itself matches A to Z without regard to case, so a text of ASCII
    // characters only is matched as it is; only the others need folding.
    // LIKE reads both sides up to their first NUL, as the folded text ends there.
    thread_local std::string folded;
    const bool ascii =
        std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
      folded.assign(value);
    else
      folded = support::text::casefold(value);
    sqlite3_result_int(ctx, sqlite3_strlike(pattern->c_str(), folded.c_str(), 0) == 0 ? 1 : 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

[[noreturn]] void throw_closed() {
  throw Error("Cannot operate on a closed database.", SQLITE_MISUSE);
}

void exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(db, rc);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Skips white space and SQL comments ("-- ..." to the end of the line, "/* ... */").
const char* skip_space_and_comments(const char* p, const char* end) {
  while (p < end) {
    if (is_space(*p)) {
      ++p;
    } else if (*p == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (*p == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p < end && !(*p == '*' && p + 1 < end && p[1] == '/')) ++p;
      p = p < end ? p + 2 : end;
    } else {
      break;
    }
  }
  return p;
}

bool starts_with_ignoring_case(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The statements before which execute() opens a transaction: the first word
// (after white space and comments) begins with insert, update, delete or replace.
bool opens_transaction(std::string_view sql) {
  const char* end = sql.data() + sql.size();
  const char* p = skip_space_and_comments(sql.data(), end);
  return starts_with_ignoring_case(p, end, "insert") || starts_with_ignoring_case(p, end, "update") ||
         starts_with_ignoring_case(p, end, "delete") || starts_with_ignoring_case(p, end, "replace");
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(std::shared_ptr<detail::ConnectionState> conn, sqlite3_stmt* stmt, std::string sql, bool is_dml)
    : conn_(std::move(conn)), stmt_(stmt), sql_(std::move(sql)), is_dml_(is_dml) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      is_dml_(other.is_dml_),
      started_(other.started_),
      done_(other.done_),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    is_dml_ = other.is_dml_;
    started_ = other.started_;
    done_ = other.done_;
    columns_ = std::move(other.columns_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() noexcept {
  if (!stmt_) return;
  if (conn_) {
    conn_->give_back(std::move(sql_), stmt_, is_dml_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::check_open() const {
  if (!conn_ || !conn_->db) throw_closed();
}

void Statement::bind(int index, const Value& value) {
  check_open();
  if (!stmt_) throw Error("Die leere Anweisung hat keine Parameter", SQLITE_RANGE);
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Value::Type::Null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Value::Type::Integer:
      rc = sqlite3_bind_int64(stmt_, index, value.as_int());
      break;
    case Value::Type::Real:
      rc = sqlite3_bind_double(stmt_, index, value.as_double());
      break;
    case Value::Type::Text: {
      const std::string& text = value.as_text();
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Type::Blob: {
      const Blob& blob = value.as_blob();
      // A null pointer would bind NULL; an empty blob stays a zero-length blob.
      rc = blob.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                        : sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) throw_error(conn_->db, rc);
}

void Statement::bind(std::string_view name, const Value& value) {
  check_open();
  std::string key(name);
  if (key.empty() || (key[0] != ':' && key[0] != '@' && key[0] != '$')) key.insert(0, 1, ':');
  int index = stmt_ ? sqlite3_bind_parameter_index(stmt_, key.c_str()) : 0;
  if (index == 0) throw Error("Kein Parameter namens " + key, SQLITE_RANGE);
  bind(index, value);
}

void Statement::bind(const Params& params) {
  check_open();
  int count = stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
  if (params.is_named()) {
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt_, i);
      if (!name || !name[0] || name[0] == '?') {
        throw Error("Binding " + std::to_string(i) + " has no name, but you supplied named parameters.", SQLITE_RANGE);
      }
      const Value* value = params.find(name + 1);
      if (!value) {
        throw Error(std::string("You did not supply a value for binding parameter ") + name + ".", SQLITE_RANGE);
      }
      bind(i, *value);
    }
    return;
  }
  const auto& values = params.positional();
  if (values.size() != static_cast<std::size_t>(count)) {
    throw Error("Incorrect number of bindings supplied. The current statement uses " + std::to_string(count) +
                    ", and there are " + std::to_string(values.size()) + " supplied.",
                SQLITE_RANGE);
  }
  for (int i = 0; i < count; ++i) bind(i + 1, values[static_cast<std::size_t>(i)]);
}

bool Statement::step() {
  check_open();
  if (!stmt_ || done_) return false;
  sqlite3* db = conn_->db;
  if (!started_) {
    started_ = true;
    columns_.reset();
    if (is_dml_ && conn_->writes_need_transaction && sqlite3_get_autocommit(db)) {
      throw Error("write statement outside a transaction: " + sql_, SQLITE_MISUSE);
    }
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db, rc);
}

void Statement::reset() {
  check_open();
  if (stmt_) sqlite3_reset(stmt_);
  started_ = false;
  done_ = false;
  columns_.reset();
}

int Statement::column_count() const {
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

std::string Statement::column_name(int index) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  if (!name) throw std::out_of_range("Spaltenindex " + std::to_string(index) + " außerhalb der Zeile");
  return name;
}

namespace {

// The value of column `index` (in range) of the current row of `stmt`.
Value read_column(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      int size = sqlite3_column_bytes(stmt, index);
      return Value(std::string(text ? text : "", static_cast<std::size_t>(size)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
      int size = sqlite3_column_bytes(stmt, index);
      return Value(data ? Blob(data, data + size) : Blob());
    }
    default:
      return Value();
  }
}

}  // namespace

Value Statement::column(int index) const {
  if (!stmt_ || index < 0 || index >= sqlite3_column_count(stmt_)) {
    throw std::out_of_range("Spaltenindex " + std::to_string(index) + " außerhalb der Zeile");
  }
  return read_column(stmt_, index);
}

const Row::Columns& Statement::columns() {
  if (!columns_) {
    auto names = std::make_shared<std::vector<std::string>>();
    int count = column_count();
    names->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names->push_back(column_name(i));
    columns_ = std::move(names);
  }
  return columns_;
}

Row Statement::row() {
  // Every column of the row, each in range by the count: the lists copy
  // hundreds of thousands of values, so the bounds are checked once.
  int count = column_count();
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(read_column(stmt_, i));
  return Row(columns(), std::move(values));
}

// ---------------------------------------------------------------- Cursor

void Cursor::finish() {
  has_row_ = false;
  if (stmt_) {
    sqlite3* db = sqlite3_db_handle(stmt_->handle());
    if (db) {
      lastrowid_ = sqlite3_last_insert_rowid(db);
      rowcount_ = stmt_->is_dml() ? sqlite3_changes64(db) : -1;
    }
    stmt_.reset();
  }
}

std::optional<Row> Cursor::fetchone() {
  if (!has_row_) return std::nullopt;
  Row row = stmt_->row();
  bool more = false;
  try {
    more = stmt_->step();
  } catch (...) {
    has_row_ = false;
    stmt_.reset();
    throw;
  }
  if (!more) finish();
  return row;
}

std::vector<Row> Cursor::fetchall() {
  std::vector<Row> rows;
  while (auto row = fetchone()) rows.push_back(std::move(*row));
  return rows;
}

std::vector<std::string> Cursor::columns() const {
  return columns_ ? *columns_ : std::vector<std::string>{};
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::filesystem::path& path, const OpenOptions& options)
    : state_(std::make_shared<detail::ConnectionState>()) {
  int flags = 0;
  switch (options.mode) {
    case OpenMode::ReadWriteCreate:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags = SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags = SQLITE_OPEN_READONLY;
      break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (!options.serialized) flags |= SQLITE_OPEN_NOMUTEX;
  configure_library();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw_code(std::move(message), code);
  }
  state_->db = db;
  state_->cache_capacity = options.statement_cache_size;
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_create_function(db, "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, casefold_function,
                               nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "folded_like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 folded_like_function, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    state_->db = nullptr;
    throw_code(std::move(message), rc);
  }
  set_busy_timeout(options.busy_timeout);
  if (options.foreign_keys) exec(db, "PRAGMA foreign_keys = ON");
  state_->foreign_keys = options.foreign_keys;
  state_->opened_busy_timeout = state_->busy_timeout;
  state_->opened_read_only = options.mode == OpenMode::ReadOnly;
  state_->writes_need_transaction = options.writes_need_transaction;
  if (options.reusable) {
    state_->reusable = true;
    sqlite3_set_authorizer(db, note_lasting_state, state_.get());
  }
}

Connection::Connection(Connection&& other) noexcept : state_(std::move(other.state_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() noexcept {
  if (state_) state_->close();
}

bool Connection::is_open() const {
  return state_ && state_->db;
}

detail::ConnectionState& Connection::state() const {
  if (!state_ || !state_->db) throw_closed();
  return *state_;
}

sqlite3* Connection::handle() const {
  return state().db;
}

void Connection::exec_simple(const char* sql) {
  exec(state().db, sql);
}

Statement Connection::prepare(std::string_view sql) {
  auto& st = state();
  if (auto entry = st.take(sql)) return Statement(state_, entry->stmt, std::move(entry->sql), entry->is_dml);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(st.db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw_error(st.db, rc);
  const char* end = sql.data() + sql.size();
  if (stmt && tail && skip_space_and_comments(tail, end) != end) {
    sqlite3_finalize(stmt);
    throw Error("You can only execute one statement at a time.", SQLITE_MISUSE);
  }
  if (!stmt) return Statement(state_, nullptr, std::string(sql), false);
  return Statement(state_, stmt, std::string(sql), opens_transaction(sql));
}

Cursor Connection::execute(std::string_view sql, const Params& params) {
  Statement stmt = prepare(sql);
  if (!stmt.handle()) return Cursor();
  stmt.bind(params);
  Cursor cursor;
  bool row = stmt.step();
  cursor.columns_ = stmt.columns();
  cursor.stmt_ = std::move(stmt);
  if (row) {
    cursor.has_row_ = true;
  } else {
    cursor.finish();
  }
  return cursor;
}

void Connection::run_statements(std::string_view script) {
  sqlite3* db = state().db;
  const char* p = script.data();
  const char* end = p + script.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(db, rc);
    if (!stmt) {
      if (!tail || tail <= p) break;
      p = tail;
      continue;
    }
    p = tail;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string message = sqlite3_errmsg(db);
      int code = sqlite3_extended_errcode(db);
      if ((code & 0xff) != (rc & 0xff)) code = rc;
      sqlite3_finalize(stmt);
      note_fault(db, code);
      throw_code(std::move(message), code);
    }
    sqlite3_finalize(stmt);
  }
}

void Connection::executescript(std::string_view script) {
  commit();
  run_statements(script);
}

void Connection::run_script(std::string_view script) {
  run_statements(script);
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  return execute(sql, params).fetchall();
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  return execute(sql, params).fetchone();
}

Value Connection::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->size() == 0) return Value();
  return (*row)[std::size_t{0}];
}

void Connection::commit() {
  if (in_transaction()) exec_simple("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) exec_simple("ROLLBACK");
}

bool Connection::in_transaction() const {
  return !sqlite3_get_autocommit(state().db);
}

void Connection::transaction(const std::function<void()>& fn, TransactionMode mode) {
  auto& st = state();
  if (!in_transaction()) {
    switch (mode) {
      case TransactionMode::Deferred:
        exec_simple("BEGIN");
        break;
      case TransactionMode::Immediate:
        exec_simple("BEGIN IMMEDIATE");
        break;
      case TransactionMode::Exclusive:
        exec_simple("BEGIN EXCLUSIVE");
        break;
    }
    try {
      fn();
      commit();
    } catch (const Rollback&) {
      if (is_open() && in_transaction()) sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
    } catch (...) {
      // A failed COMMIT (a deferred constraint, a lock) leaves the transaction open: end it here.
      if (is_open() && in_transaction()) sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return;
  }
  // Joining: an immediate step needs the write lock already held, because taking it now,
  // after the open transaction has read, could deadlock with another writer. A database
  // open for reading only has no lock to take: its writes fail by themselves.
  if (mode != TransactionMode::Deferred && sqlite3_txn_state(st.db, "main") != SQLITE_TXN_WRITE &&
      sqlite3_db_readonly(st.db, "main") == 0) {
    throw Error("BEGIN IMMEDIATE inside an open read transaction", SQLITE_MISUSE);
  }
  const std::string name = "norvelka_step_" + std::to_string(++st.savepoint_depth);
  struct Depth {
    detail::ConnectionState& st;
    ~Depth() { --st.savepoint_depth; }
  } depth{st};
  exec_simple(("SAVEPOINT " + name).c_str());
  const auto undo = [&] {
    if (is_open() && in_transaction()) {
      sqlite3_exec(st.db, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(st.db, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
  };
  try {
    fn();
  } catch (const Rollback&) {
    undo();
    return;
  } catch (...) {
    undo();
    throw;
  }
  exec_simple(("RELEASE " + name).c_str());
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(state().db);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(state().db);
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(state().db);
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto& st = state();
  auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX);
  sqlite3_busy_timeout(st.db, static_cast<int>(ms));
  st.busy_timeout = std::chrono::milliseconds(ms);
}

std::chrono::milliseconds Connection::busy_timeout() const {
  return state().busy_timeout;
}

void Connection::backup_to(Connection& target, int pages_per_step) {
  sqlite3* src = handle();
  sqlite3* dst = target.handle();
  if (src == dst) throw Error("Eine Datenbank kann nicht in sich selbst gesichert werden", SQLITE_MISUSE);
  if (target.in_transaction()) throw Error("target is in transaction", SQLITE_MISUSE);
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) throw_error(dst, sqlite3_errcode(dst));
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout();
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, pages_per_step);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_DONE) break;
    int primary = rc & 0xff;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    int primary = rc & 0xff;
    // The message on the target names what went wrong there; a lock on the source leaves none.
    std::string message =
        (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? sqlite3_errstr(rc) : sqlite3_errmsg(dst);
    throw_code(std::move(message), rc);
  }
}

void Connection::backup_to(const std::filesystem::path& path, int pages_per_step) {
  OpenOptions options;
  options.busy_timeout = busy_timeout();
  options.foreign_keys = false;
  options.statement_cache_size = 0;
  Connection target(path, options);
  backup_to(target, pages_per_step);
  target.close();
}

namespace {
std::vector<std::string> check_messages(Connection& db, const char* pragma) {
  std::vector<std::string> messages;
  for (const Row& row : db.execute(pragma)) {
    const Value& v = row[0];
    messages.push_back(v.is_text() ? v.as_text() : v.repr());
  }
  return messages;
}
}  // namespace

std::vector<std::string> Connection::integrity_check() {
  return check_messages(*this, "PRAGMA integrity_check");
}

std::vector<std::string> Connection::quick_check() {
  return check_messages(*this, "PRAGMA quick_check");
}

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(state().db, "main");
  return name ? name : "";
}

bool Connection::file_moved() const {
  sqlite3* db = state().db;
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved != 0;
}

bool Connection::reset_for_reuse() noexcept {
  if (!state_ || !state_->db || !state_->reusable) return false;
  auto& st = *state_;
  sqlite3* db = st.db;
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (!sqlite3_get_autocommit(db) || st.savepoint_depth != 0 || st.state_changed) return false;
  // A fault of the file or drive, or a file that could only be opened for
  // reading: the next user opens afresh.
  if (has_faulted(db) || (!st.opened_read_only && sqlite3_db_readonly(db, "main") == 1)) return false;
  // Every prepared statement must sit idle in the cache; one held elsewhere still belongs
  // to the previous user.
  std::size_t statements = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++statements;
  if (statements != st.cache.size()) return false;
  // Attached databases come after "main" and "temp".
  if (sqlite3_db_name(db, 2) != nullptr) return false;
  int foreign_keys = -1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
  if ((foreign_keys != 0) != st.foreign_keys) return false;
  if (st.busy_timeout != st.opened_busy_timeout) {
    sqlite3_busy_timeout(db, static_cast<int>(st.opened_busy_timeout.count()));
    st.busy_timeout = st.opened_busy_timeout;
  }
  return true;
}

}  // namespace sql

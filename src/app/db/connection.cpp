#include "app/db/connection.h"

#include <sqlite3.h>

#include <any>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/backup.h"
#include "app/db/internal.h"
#include "app/db/migrations.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"

namespace app::db {

namespace fs = std::filesystem;
using internal::value_text;

namespace {

using ConnectionPtr = std::shared_ptr<sql::Connection>;
constexpr const char* G_SLOT = "db";

// The connection of one context, as kept in its `g`.
struct ContextConnection {
  ConnectionPtr conn;
  fs::path database;
  // Lent by (or made for) a request: handed back to the thread when the request ends.
  bool keep = false;
};

// The connection a thread keeps between the requests it answers, so that a
// request need not open a new one (and read the schema again). Only one
// context at a time has it; it is closed when the thread ends.
// Threads keep at most MAX_IDLE_CONNECTIONS together: each holds its parsed
// schema and prepared statements (some hundred KB), and the server makes only
// a few pages at once however many connections wait.
constexpr int MAX_IDLE_CONNECTIONS = 16;
std::atomic<int> idle_connections{0};

struct IdleConnection {
  ConnectionPtr conn;
  fs::path database;
  ~IdleConnection() {
    if (!conn) return;
    conn->close();
    --idle_connections;
  }
};
thread_local IdleConnection idle_connection;

// This thread's idle connection when it is on `database` and that file is
// still the one it opened; otherwise nothing (and a stale one is closed).
ConnectionPtr take_idle_connection(const fs::path& database) {
  IdleConnection& idle = idle_connection;
  ConnectionPtr conn = std::move(idle.conn);
  fs::path opened_on = std::move(idle.database);
  idle.conn.reset();
  idle.database.clear();
  if (!conn) return nullptr;
  --idle_connections;
  if (opened_on == database && conn->is_open() && !conn->file_moved()) return conn;
  conn->close();
  return nullptr;
}

// Ends a context's use of its connection: back to the thread when it is one a
// request may reuse and nothing of this request is left on it (rolled back,
// see sql::Connection::reset_for_reuse); closed otherwise.
void release_connection(ContextConnection& slot) {
  if (!slot.conn) return;
  ConnectionPtr conn = std::move(slot.conn);
  IdleConnection& idle = idle_connection;
  if (slot.keep && !idle.conn && conn.use_count() == 1 && conn->reset_for_reuse()) {
    if (idle_connections.fetch_add(1) < MAX_IDLE_CONNECTIONS) {
      // Each page cache fills up to its limit (2 MB) with pages the file
      // cache of the system holds as well: with a connection per thread of
      // a few hundred connections that alone is hundreds of MB. An idle
      // connection keeps only its schema and prepared statements.
      sqlite3_db_release_memory(conn->handle());
      idle.conn = std::move(conn);
      idle.database = std::move(slot.database);
      return;
    }
    --idle_connections;
  }
  conn->close();
}
constexpr const char* UPSERT_SETTING =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The configuration of every application set up in this process. Written
// while an application is set up, before its contexts are used.
std::mutex registry_mutex;
std::map<const web::Application*, std::shared_ptr<const config::Config>>& registry() {
  static std::map<const web::Application*, std::shared_ptr<const config::Config>> map;
  return map;
}

std::shared_ptr<const config::Config> config_of(const web::Application& app) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(&app);
  if (it == registry().end()) {
    throw std::logic_error("application without database configuration (init_app not run)");
  }
  return it->second;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Datei nicht lesbar: " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Datei nicht lesbar: " + path.string());
  auto text = support::encoding::decode_utf8(bytes);
  if (!text) throw std::runtime_error("Datei ist kein UTF-8-Text: " + path.string());
  return *text;
}

}  // namespace

std::atomic<bool> test_read_only{false};
std::atomic<long long> test_busy_timeout_ms{-1};

namespace detail {
void _open_read_only_for_tests(bool read_only) {
  test_read_only = read_only;
}

void _busy_timeout_for_tests(std::optional<std::chrono::milliseconds> busy_timeout) {
  test_busy_timeout_ms = busy_timeout ? static_cast<long long>(busy_timeout->count()) : -1;
}
}  // namespace detail

std::chrono::milliseconds busy_timeout() {
  const long long busy_ms = test_busy_timeout_ms;
  return std::chrono::milliseconds(busy_ms >= 0 ? busy_ms : BUSY_TIMEOUT_MS);
}

namespace {

sql::Connection open_with(const fs::path& database, bool writes_need_transaction) {
  sql::OpenOptions options;
  options.writes_need_transaction = writes_need_transaction;
  options.mode = sql::OpenMode::ReadWriteCreate;
  options.busy_timeout = busy_timeout();
  options.foreign_keys = true;
  // Each connection is used by one thread at a time.
  options.serialized = false;
  options.reusable = true;
  if (test_read_only) {
    // Asked for writing, given reading only: what SQLite does on a read-only folder.
    options.uri = true;
    return sql::Connection("file:" + database.string() + "?mode=ro", options);
  }
  return sql::Connection(database, options);
}

}  // namespace

sql::Connection open_connection(const fs::path& database) {
  return open_with(database, false);
}

sql::Connection& get_db() {
  web::Globals& g = web::g();
  if (auto* existing = g.get<ContextConnection>(G_SLOT)) return *existing->conn;
  auto config = config_of(web::current_app());
  ContextConnection slot;
  slot.database = config->DATABASE;
  slot.keep = web::has_request_context();
  if (slot.keep) slot.conn = take_idle_connection(slot.database);
  if (!slot.conn) slot.conn = std::make_shared<sql::Connection>(open_with(slot.database, slot.keep));
  sql::Connection& conn = *slot.conn;
  g.set(G_SLOT, std::move(slot));
  return conn;
}

void close_db(std::exception_ptr /*error*/) {
  if (!web::has_app_context()) return;
  std::any slot = web::g().pop(G_SLOT);
  if (auto* conn = std::any_cast<ContextConnection>(&slot)) release_connection(*conn);
}

std::optional<std::string> get_setting(sql::Connection& db, std::string_view key,
                                       std::optional<std::string> default_value) {
  auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return default_value;
  const sql::Value& v = (*row)[0];
  if (v.is_null()) return std::nullopt;
  return value_text(v);
}

std::optional<double> get_setting_float(sql::Connection& db, std::string_view key,
                                        std::optional<double> default_value) {
  auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return default_value;
  const sql::Value& v = (*row)[0];
  if (v.is_null()) return default_value;
  if (v.is_number()) return v.as_double();
  auto parsed = support::parse_float(value_text(v));
  if (!parsed) return default_value;
  return *parsed;
}

void set_setting(sql::Connection& db, std::string_view key, std::string_view value) {
  db.execute(UPSERT_SETTING, {key, value});
}

void set_setting(sql::Connection& db, std::string_view key, double value) {
  set_setting(db, key, std::string_view(support::float_str(value)));
}

void set_setting(sql::Connection& db, std::string_view key, std::int64_t value) {
  set_setting(db, key, std::string_view(support::int_str(value)));
}

std::int64_t draw_counter(sql::Connection& db, std::string_view key,
                          const std::function<std::string(const sql::Value&)>& bad_counter) {
  std::int64_t number = 1;
  db.transaction([&] {
    auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (row) {
      const sql::Value& v = (*row)[0];
      std::optional<std::int64_t> parsed;
      if (v.is_int())
        parsed = v.as_int();
      else if (v.is_text())
        parsed = support::parse_int(v.as_text());
      if (!parsed) throw std::runtime_error(bad_counter(v));
      number = *parsed;
    }
    set_setting(db, key, number + 1);
  });
  return number;
}

std::string next_payment_number(sql::Connection& db, std::string_view year) {
  const std::string key = "next_payment_number_" + std::string(year);
  const std::int64_t number = draw_counter(db, key, [&](const sql::Value& v) {
    return "Zahlungsnummern-Zähler " + key + " ist keine ganze Zahl: " + value_text(v);
  });
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(number));
  return "PAY-" + std::string(year) + "-" + digits;
}

std::string next_payment_number(sql::Connection& db, int year) {
  return next_payment_number(db, std::string_view(support::int_str(year)));
}

fs::path schema_path(const fs::path& base_dir) {
  return config::files_dir(base_dir) / "schema.sql";
}

void register_application(web::Application& app, const config::Config& config) {
  {
    std::lock_guard lock(registry_mutex);
    registry()[&app] = std::make_shared<const config::Config>(config);
  }
  app.teardown_appcontext([](std::exception_ptr error) { close_db(error); });
}

namespace {
// Renames LEGACY_DATABASE to DATABASE when the legacy file is a regular file
// and nothing at all exists under the new name; logs the rename.
void _rename_legacy_database(const config::Config& config) {
  const fs::path& target = config.DATABASE;
  const fs::path& legacy = config.LEGACY_DATABASE;
  if (legacy.empty() || !legacy.has_filename()) return;
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) return;
  // Nothing at all under the new name, not even a dangling link.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
  fs::rename(legacy, target);
  support::log::get_logger("app").info("Datenbank umbenannt: " + legacy.filename().string() + " -> " +
                                       target.filename().string());
}
}  // namespace

namespace {

// Whether `folder` holds any entry; a folder that cannot be read counts as holding one.
bool holds_anything(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  return it != fs::directory_iterator();
}

}  // namespace

namespace {
// Throws LostDatabaseError when DATABASE is missing or has no bytes while the
// backups folder holds a backup or a document folder holds anything. A fresh
// data folder (nothing in it but the empty folders the start makes) passes.
void _refuse_lost_database(const config::Config& config) {
  std::error_code ec;
  const auto status = fs::symlink_status(config.DATABASE, ec);
  const bool missing = status.type() == fs::file_type::not_found;
  if (!missing) {
    const auto size = fs::file_size(config.DATABASE, ec);
    if (ec || size > 0) return;  // a database with content, or something SQLite will judge itself
  }
  std::vector<backup::BackupEntry> backups;
  try {
    backups = backup::list_backups(config.DATA_DIR);
  } catch (const std::exception&) {
  }
  bool documents = false;
  for (const fs::path& folder : {config.CUSTOMER_FILES_DIR, config.EXPENSE_FILES_DIR, config.INVOICE_FILES_DIR,
                                 config.PAYMENT_RECEIPT_FILES_DIR})
    documents = documents || holds_anything(folder);
  if (backups.empty() && !documents) return;

  const std::string state = missing ? "fehlt" : "ist leer";
  std::string reason = "Die Datenbank „" + config.DATABASE.string() + "“ " + state +
                       ", obwohl im Datenordner schon Daten deines Shops liegen (" +
                       (backups.empty() ? std::string("Dokumente") : std::string("Sicherungen")) +
                       "). Norvelka legt deshalb keinen neuen Shop darüber an. " +
                       backup::restore_hint(config.DATA_DIR) +
                       " Willst du wirklich neu anfangen, verschiebe vorher den Ordner „backups“ und die "
                       "Dokumentordner (kunden, ausgaben, rechnungen, zahlungsbelege) an einen anderen Ort.";
  throw LostDatabaseError("database.db " + std::string(missing ? "fehlt" : "ist leer") + " neben vorhandenen Daten",
                          std::move(reason));
}
}  // namespace

void init_db() {
  sql::Connection& db = get_db();
  auto config = config_of(web::current_app());
  std::string script = read_text_file(schema_path(config->base_dir));
  db.executescript(script);
  _migrate(db);
}

void init_app(web::Application& app, const config::Config& config) {
  register_application(app, config);
  _rename_legacy_database(config);
  _refuse_lost_database(config);
  web::AppContext ctx(app);
  init_db();
  ctx.close();
}

namespace internal {

std::string value_text(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Integer:
      return support::int_str(v.as_int());
    case sql::Value::Type::Real:
      return support::float_str(v.as_double());
    case sql::Value::Type::Text:
      return v.as_text();
    case sql::Value::Type::Blob: {
      const auto& b = v.as_blob();
      return std::string(b.begin(), b.end());
    }
    case sql::Value::Type::Null:
      break;
  }
  return {};
}

bool is_empty(const sql::Value& v) {
  return v.is_null() || (v.is_text() && v.as_text().empty());
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    support::encoding::next_code_point(text, pos);
  }
  return std::string(text.substr(0, pos));
}

}  // namespace internal

}  // namespace app::db

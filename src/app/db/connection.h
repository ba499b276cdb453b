#pragma once
// The one road to the database: the connection of the current application
// context, the settings store, the yearly payment numbers and the set-up at
// start (base schema script and ordered migrations).
//
// Transaction convention: every write goes through db.transaction(), which
// commits its group of writes together; called inside an open transaction it
// joins it, so nothing here commits for its callers. A request's connection
// refuses a write outside a transaction (sql::OpenOptions::
// writes_need_transaction), so that a page that writes by another way fails
// at once; other contexts' connections (background jobs, tools) take such a
// write at once. A context that ends inside an open transaction
// discards it, because its connection is then rolled back (and closed, or
// kept clean for the next request on the same thread).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <string_view>

#include "app/core/config.h"
#include "sql/connection.h"

namespace web {
class Application;
}

namespace app::db {

// How long a statement waits for another connection's lock.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The connection of the current application context, opened on first use on
// the application's DATABASE (created empty when missing), foreign keys on.
// Every call within one context returns the same connection, and no other
// context has it at the same time. Outside an application context it throws
// std::logic_error; when the file cannot be opened it throws sql::Error and
// stores nothing, so the next call tries again.
//
// A request takes the connection its thread kept from an earlier request
// when that one is on the same DATABASE path and the file there is still the
// one it opened (not deleted, moved or replaced); otherwise it opens a new one.
sql::Connection& get_db();

// Ends the current context's use of its connection without committing;
// nothing when the context has none. Registered as teardown by init_app.
// The connection is rolled back; a request's connection is then kept for the
// next request on this thread when it is exactly as opened (see
// sql::Connection::reset_for_reuse) and fewer than 16 threads keep one, and
// closed otherwise; a kept one gives back its page cache. Connections of
// other contexts are always closed; a kept one closes when its thread ends.
void close_db(std::exception_ptr error = nullptr);

namespace detail {
// Test seams: context connections opened from now on are opened for reading
// only (as SQLite does by itself when the data folder is read-only), and
// wait `busy_timeout` for another connection's lock instead of
// BUSY_TIMEOUT_MS (nullopt: back to it). The program never sets them.
void _open_read_only_for_tests(bool read_only);
void _busy_timeout_for_tests(std::optional<std::chrono::milliseconds> busy_timeout);
}  // namespace detail

// How long the context connections wait for another connection's lock.
std::chrono::milliseconds busy_timeout();

// Opens a connection with the properties every context connection has
// (foreign keys on, 5 s busy wait, used by one thread at a time, watched for
// lasting state so that it can be reused), except that a write outside a
// transaction takes effect at once instead of being refused; for tools and
// tests outside a context.
sql::Connection open_connection(const std::filesystem::path& database);

// The stored value of `key` as text: an empty text stays empty, a stored NULL
// gives nullopt; only a missing row gives `default_value`. A value stored as a
// number comes back as its text.
std::optional<std::string> get_setting(sql::Connection& db, std::string_view key,
                                       std::optional<std::string> default_value = std::nullopt);

// The stored value of `key` read as a decimal number (support::parse_float):
// white space at both ends, sign, exponent, single underscores between digits, inf
// and nan. A missing row, a NULL or a text that is no such number gives
// `default_value`.
std::optional<double> get_setting_float(sql::Connection& db, std::string_view key,
                                        std::optional<double> default_value = std::nullopt);

// Inserts or replaces one setting with the value's text form (a double
// always with a point: 12.0, 0.1). Does not commit.
void set_setting(sql::Connection& db, std::string_view key, std::string_view value);
void set_setting(sql::Connection& db, std::string_view key, double value);
void set_setting(sql::Connection& db, std::string_view key, std::int64_t value);
inline void set_setting(sql::Connection& db, std::string_view key, const char* value) {
  set_setting(db, key, std::string_view(value));
}
inline void set_setting(sql::Connection& db, std::string_view key, const std::string& value) {
  set_setting(db, key, std::string_view(value));
}
template <std::integral T>
requires(!std::same_as<T, bool>) void set_setting(sql::Connection& db, std::string_view key, T value) {
  set_setting(db, key, static_cast<std::int64_t>(value));
}
void set_setting(sql::Connection& db, std::string_view key, bool value) = delete;

// Draws the number the counter setting `key` holds (missing: 1) and stores
// the one after it, both in one db.transaction():
// called inside the caller's transaction, which stores the numbered record,
// both are committed together. A stored counter that is not a whole number
// throws std::runtime_error with the text bad_counter(value) and writes
// nothing.
std::int64_t draw_counter(sql::Connection& db, std::string_view key,
                          const std::function<std::string(const sql::Value&)>& bad_counter);

// The next payment number of `year` ("PAY-2025-0001"; five digits from 10000
// on) and the year's counter advanced. The
// counter is read and written as draw_counter does: the caller inserts the
// payment with this number in the same transaction, so both are committed
// together. A stored counter that is not a whole number throws
// std::runtime_error and writes nothing.
std::string next_payment_number(sql::Connection& db, std::string_view year);
std::string next_payment_number(sql::Connection& db, int year);

// The whole set-up at start: registers close_db as teardown of every
// application context of `app`, records where its database lives, renames a
// legacy database file, refuses a lost database (_refuse_lost_database), then runs init_db inside an application
// context of its own. Errors are not caught: the start fails with them.
void init_app(web::Application& app, const config::Config& config);

// The data folder holds a shop's data (backups, or files in a document folder)
// while its database file is missing or empty: opening it would start a new
// shop over them without a word. what() is the technical cause, reason() the
// German sentence for the owner with the newest backup.
class LostDatabaseError : public std::runtime_error {
 public:
  LostDatabaseError(const std::string& what, std::string reason)
      : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Runs the base schema script and the ordered migrations on the connection of
// the current application context. Needs a context of an application set up
// by init_app (or registered with register_application).
void init_db();

// Records the configuration get_db and init_db use for `app` and registers
// close_db; init_app does this itself. Workers and tests that build an
// application without the full set-up call it directly.
void register_application(web::Application& app, const config::Config& config);

// Path of the base schema script for a program folder.
std::filesystem::path schema_path(const std::filesystem::path& base_dir);

}  // namespace app::db

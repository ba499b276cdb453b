/*
 * Finds, inserts, updates and deletes rows of the printers table with parameterised SQL. The
 * writers that may insert look for a matching row first: a hit is updated in place and reported as
 * not inserted, a miss becomes a new row placed by next_sort_order. Lookup and writes are separate
 * statements with no transaction here, so a caller that needs them to take effect together must
 * open one around the call.
 */
#include "app/printers/records.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "sql/connection.h"

namespace app::printers::records {

namespace {

// 12 lower-case hexadecimal digits from the OS's secure random source (the
// random part a new version-4 UUID begins with).
std::string random_hex12() {
  unsigned char bytes[6];
  // RAND_bytes returns 1 on success; on any other result the buffer must not be used, so no id is
  // built from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Zufallsquelle nicht verfügbar");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xA7 appends "a", then "7". Six bytes therefore give
    // exactly 12 digits.
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

}  // namespace

std::int64_t next_sort_order(sql::Connection& db) {
  // MAX over an empty table is NULL, which gives place 0. Gaps left by deleted rows are not
  // refilled: stored places 0, 1 and 4 give 5.
  const sql::Value max = db.scalar("SELECT MAX(sort_order) FROM printers");
  return max.is_null() ? 0 : max.as_int() + 1;
}

bool add_printer(sql::Connection& db, std::string_view device_id, const std::optional<std::string>& name) {
  const auto row = db.query_one("SELECT id FROM printers WHERE device_id = ?", {device_id});
  // An optional that holds an empty string counts as no name, just like nullopt.
  const bool named = name && !name->empty();
  if (row) {
    if (named) db.execute("UPDATE printers SET name = ? WHERE id = ?", {*name, (*row)[0]});
    return false;
  }
  db.execute("INSERT INTO printers (name, device_id, sort_order) VALUES (?, ?, ?)",
             {named ? sql::Value(*name) : sql::Value(device_id), device_id, next_sort_order(db)});
  return true;
}

bool store_lan_printer(sql::Connection& db, std::string_view device_id, std::string_view name, std::string_view ip,
                       std::string_view code) {
  const auto row = db.query_one("SELECT id FROM printers WHERE device_id = ?", {device_id});
  if (row) {
    const sql::Value id = (*row)[0];
    db.execute("UPDATE printers SET connection = 'lan', lan_ip = ? WHERE id = ?", {ip, id});
    // Code and name have their own statements so that a blank one leaves its column untouched,
    // while address and connection are replaced each time.
    if (!code.empty()) db.execute("UPDATE printers SET lan_access_code = ? WHERE id = ?", {code, id});
    if (!name.empty()) db.execute("UPDATE printers SET name = ? WHERE id = ?", {name, id});
    return false;
  }
  // A new row has nothing to keep: a blank code is stored as empty text, and a blank name falls
  // back to the device id.
  db.execute(
      "INSERT INTO printers (name, device_id, sort_order, connection, lan_ip, lan_access_code) "
      "VALUES (?, ?, ?, 'lan', ?, ?)",
      {name.empty() ? device_id : name, device_id, next_sort_order(db), ip, code});
  return true;
}

std::pair<std::int64_t, bool> save_http_printer(sql::Connection& db, std::string_view kind,
                                                std::optional<std::int64_t> printer_id, std::string_view name,
                                                std::string_view url, std::string_view key, bool keep_blank_key) {
  std::optional<sql::Row> row;
  // An id of 0 means no id. An id whose row has another kind finds nothing, and the search goes on
  // by address.
  if (printer_id && *printer_id != 0)
    row = db.query_one("SELECT id FROM printers WHERE id = ? AND kind = ?", {*printer_id, kind});
  if (!row) row = db.query_one("SELECT id FROM printers WHERE kind = ? AND lan_ip = ?", {kind, url});
  if (row) {
    const std::int64_t id = (*row)[0].as_int();
    db.execute("UPDATE printers SET connection = 'lan', lan_ip = ? WHERE id = ?", {url, id});
    if (!key.empty() || !keep_blank_key) db.execute("UPDATE printers SET lan_access_code = ? WHERE id = ?", {key, id});
    if (!name.empty()) db.execute("UPDATE printers SET name = ? WHERE id = ?", {name, id});
    return {id, false};
  }
  // The kind and the random digits fill device_id, for example "octoprint:" plus 12 digits. A
  // later save finds the row by id or address, not by this value.
  const std::string device_id = std::string(kind) + ":" + random_hex12();
  db.execute(
      "INSERT INTO printers (name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) "
      "VALUES (?, ?, ?, 'lan', ?, ?, ?)",
      {name.empty() ? url : name, device_id, next_sort_order(db), url, key, kind});
  // Must be read directly after the insert, since another insert on this connection would replace
  // the value.
  return {db.last_insert_rowid(), true};
}

void rename_printer(sql::Connection& db, std::int64_t printer_id, std::string_view name) {
  db.execute("UPDATE printers SET name = ? WHERE id = ?", {name, printer_id});
}

void set_connection(sql::Connection& db, std::int64_t printer_id, std::string_view mode) {
  db.execute("UPDATE printers SET connection = ? WHERE id = ?", {mode, printer_id});
}

void _remove_printer(sql::Connection& db, std::int64_t printer_id) {
  // Clears the references before the delete, so that no order item is left naming a row that is
  // gone.
  db.execute("UPDATE order_items SET planned_printer_id = NULL WHERE planned_printer_id = ?", {printer_id});
  db.execute("DELETE FROM printers WHERE id = ?", {printer_id});
}

}  // namespace app::printers::records

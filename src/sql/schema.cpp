/*
 * Answers schema questions through ordinary queries on the caller's connection, and builds quoted
 * identifiers for SQL text where a name cannot be bound as a parameter.
 */
#include "sql/schema.h"

#include <sqlite3.h>

namespace sql {

bool table_exists(Connection& db, std::string_view name) {
  // SELECT 1 never yields NULL, so a NULL from scalar() can only mean that no row matched.
  return !db.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE", {name}).is_null();
}

bool index_exists(Connection& db, std::string_view name) {
  return !db.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ? COLLATE NOCASE", {name}).is_null();
}

std::vector<std::string> column_names(Connection& db, std::string_view table) {
  std::vector<std::string> names;
  for (const Row& row : db.execute("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) {
    names.push_back(row[0].as_text());
  }
  return names;
}

std::optional<std::string> table_sql(Connection& db, std::string_view table) {
  auto row = db.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE", {table});
  if (!row) return std::nullopt;
  return row->get<std::optional<std::string>>(0);
}

std::int64_t user_version(Connection& db) {
  return db.scalar("PRAGMA user_version").as_int();
}

void set_user_version(Connection& db, std::int64_t version) {
  db.execute("PRAGMA user_version = " + std::to_string(version));
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') throw Error("Bezeichner enthält ein NUL-Zeichen", SQLITE_MISUSE);
    // Doubles an inner quote so that it does not end the identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace sql

#pragma once
// Schema helpers used by the migrations and set-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"

namespace sql {

// Whether a table `name` exists (SQLite compares names ignoring ASCII case).
bool table_exists(Connection& db, std::string_view name);
// Whether an index `name` exists.
bool index_exists(Connection& db, std::string_view name);
// Column names of `table` in order ("PRAGMA table_info"); empty for a missing table.
std::vector<std::string> column_names(Connection& db, std::string_view table);
// The stored CREATE statement of `table` from sqlite_master, or nullopt for a missing table.
std::optional<std::string> table_sql(Connection& db, std::string_view table);
// "PRAGMA user_version".
std::int64_t user_version(Connection& db);
// Sets "PRAGMA user_version".
void set_user_version(Connection& db, std::int64_t version);
// `name` as a quoted SQL identifier ("a""b"). Only for names from the caller's fixed lists,
// never for outside input; a NUL inside throws Error.
std::string quote_identifier(std::string_view name);

}  // namespace sql

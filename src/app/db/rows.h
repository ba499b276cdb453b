#pragma once
// Small readers of one column of a query row, for rows whose columns may
// be missing (a row of another query) or hold NULL. Each finds its column
// once: the lists read several columns of thousands of rows.

#include <optional>
#include <string>
#include <string_view>

#include "sql/row.h"
#include "support/numbers.h"

namespace app::db {

// A value that holds something: not NULL and not empty text.
inline bool is_set(const sql::Value& v) {
  if (v.is_null()) return false;
  if (v.is_text()) return !v.as_text().empty();
  return true;
}
// The same of a column.
inline bool is_set(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at && is_set(row[*at]);
}

// A key value that points somewhere: neither NULL nor 0 (nor "0" or empty text).
inline bool id_set(const sql::Value& v) {
  if (v.is_null()) return false;
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_double()) return v.as_double() != 0;
  if (v.is_text()) return !v.as_text().empty() && v.as_text() != "0";
  return true;
}

// A text or whole-number column as text; empty for anything else.
inline std::string text_of(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  if (!at) return "";
  const sql::Value& v = row[*at];
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  return "";
}

// A number column, or text that reads as a number; nothing for anything else.
inline std::optional<double> number_of(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  if (!at) return std::nullopt;
  const sql::Value& v = row[*at];
  if (v.is_number()) return v.as_double();
  if (v.is_text()) return support::parse_float(v.as_text());
  return std::nullopt;
}

}  // namespace app::db

#pragma once
// Small readers of one column of a query row, for rows whose columns may
// be missing (a row of another query) or hold NULL. Each finds its column
// once: the lists read several columns of thousands of rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/money.h"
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
// The same of a column; a missing column points nowhere.
inline bool id_set(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at && id_set(row[*at]);
}

// A stored value as a condition: NULL, 0, the empty text and the empty blob
// are false, everything else true.
inline bool truthy(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Null:
      return false;
    case sql::Value::Type::Integer:
      return v.as_int() != 0;
    case sql::Value::Type::Real:
      return v.as_double() != 0.0;
    case sql::Value::Type::Text:
      return !v.as_text().empty();
    case sql::Value::Type::Blob:
      return !v.as_blob().empty();
  }
  return false;
}
// The same of a column; a missing column is false.
inline bool truthy(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at && truthy(row[*at]);
}

// Each reader takes a value, or a row and a column name (a missing column
// reads like NULL).

// A text or whole-number value as text; empty for anything else.
inline std::string text_of(const sql::Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  return "";
}
inline std::string text_of(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at ? text_of(row[*at]) : "";
}

// Text only: empty for NULL, numbers and blobs.
inline std::string text_only(const sql::Value& v) {
  return v.is_text() ? v.as_text() : std::string();
}
inline std::string text_only(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at ? text_only(row[*at]) : "";
}

// Text, a whole number in digits or a real in its shortest text ("7", "2.5",
// "120.0"); empty for NULL and blobs.
inline std::string shown_text(const sql::Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return support::int_str(v.as_int());
  if (v.is_double()) return support::float_str(v.as_double());
  return "";
}
inline std::string shown_text(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at ? shown_text(row[*at]) : "";
}

// Any value as text: text as it is, a whole number in digits, a real in its
// shortest text, "None" for NULL, a blob as Value::repr(): the file names of
// documents carry their number so.
inline std::string name_part(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Null:
      return "None";
    case sql::Value::Type::Integer:
      return support::int_str(v.as_int());
    case sql::Value::Type::Real:
      return support::float_str(v.as_double());
    case sql::Value::Type::Text:
      return v.as_text();
    case sql::Value::Type::Blob:
      return v.repr();
  }
  return {};
}

// A number, or text that reads as a number; nothing for anything else.
inline std::optional<double> number_of(const sql::Value& v) {
  if (v.is_number()) return v.as_double();
  if (v.is_text()) return support::parse_float(v.as_text());
  return std::nullopt;
}
inline std::optional<double> number_of(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at ? number_of(row[*at]) : std::nullopt;
}

// A stored number only (an integer or a real); nothing for text, NULL and blobs.
inline std::optional<double> stored_number(const sql::Value& v) {
  if (v.is_number()) return v.as_double();
  return std::nullopt;
}

// An amount: number_of, 0 for what is no number.
inline double amount_of(const sql::Value& v) {
  return number_of(v).value_or(0.0);
}

// A stored amount: an integer or a real, 0 for anything else (text too).
inline double stored_amount(const sql::Value& v) {
  return v.is_number() ? v.as_double() : 0.0;
}
inline double stored_amount(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at ? stored_amount(row[*at]) : 0.0;
}

// A stored key as it is written back: the integer, nothing for NULL (and
// for any value that is no integer).
inline std::optional<std::int64_t> stored_id(const sql::Value& v) {
  if (v.is_int()) return v.as_int();
  return std::nullopt;
}

// A stored text as it is written back: the text, nothing for NULL (and for
// any value that is no text).
inline std::optional<std::string> stored_text(const sql::Value& v) {
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

// A booked amount of a REAL column in whole cents (Cents::from_real), 0
// for anything stored_amount reads as 0. Sums of booked amounts add these.
inline Cents stored_cents(const sql::Value& v) {
  return Cents::from_real(stored_amount(v));
}
inline Cents stored_cents(const sql::Row& row, std::string_view column) {
  return Cents::from_real(stored_amount(row, column));
}

// The same reading in SQL, for sums over many rows that SQL adds up as
// integers: the cents of `column` (a column name or an expression of one),
// NULL for NULL. Half a millionth of a cent away from zero before the
// rounding take the binary noise of a REAL as from_real's decimal reading
// does, so that a half cent rounds away from zero as it is written (1.005
// -> 101, -2.675 -> -268), at the cost of arithmetic alone.
inline std::string cents_sql(std::string_view column) {
  const std::string c(column);
  return "CAST(ROUND(" + c + " * 100 + SIGN(" + c + ") * 0.0000005) AS INTEGER)";
}
// A sum of such cents as SQL gives it: an integer, or nothing (NULL) as 0.
inline Cents summed_cents(const sql::Value& v) {
  return v.is_int() ? Cents::of(v.as_int()) : Cents();
}
inline Cents summed_cents(const sql::Row& row, std::string_view column) {
  const auto at = row.index_of(column);
  return at ? summed_cents(row[*at]) : Cents();
}

}  // namespace app::db

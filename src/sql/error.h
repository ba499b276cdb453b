#pragma once
// Errors of the database layer. Every failure of SQLite surfaces as one of these.

#include <stdexcept>
#include <string>

namespace sql {

// A failed SQLite call: what() is SQLite's message followed by the extended code's
// name, e.g. "UNIQUE constraint failed: t.x (SQLITE_CONSTRAINT_UNIQUE)".
class Error : public std::runtime_error {
 public:
  Error(std::string sqlite_message, int extended_code);
  // SQLite's own message alone, without the code name ("database is locked").
  const std::string& sqlite_message() const { return sqlite_message_; }
  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const { return extended_code_ & 0xff; }
  // The extended result code (SQLITE_CONSTRAINT_UNIQUE, ...).
  int extended_code() const { return extended_code_; }

 private:
  std::string sqlite_message_;
  int extended_code_;
};

// The database stayed locked by another connection past the busy time-out (SQLITE_BUSY or SQLITE_LOCKED).
class BusyError : public Error {
 public:
  using Error::Error;
};

// A constraint refused the change (SQLITE_CONSTRAINT and its extended codes).
class ConstraintError : public Error {
 public:
  using Error::Error;
  // A UNIQUE or PRIMARY KEY constraint.
  bool is_unique() const;
  // A FOREIGN KEY constraint.
  bool is_foreign_key() const;
  // A NOT NULL constraint.
  bool is_not_null() const;
};

// A value was read as a type it does not hold (text read as a number, NULL read as text, ...).
class TypeError : public Error {
 public:
  explicit TypeError(const std::string& message);
};

// Whether a result code tells of a fault of the database file or its drive
// (read-only, input/output error, cannot open, damaged, full, no access)
// rather than of the statement: a connection that reported one is not
// trusted with further work.
bool is_file_fault(int code);

// The name of an extended or primary result code, e.g. "SQLITE_CONSTRAINT_UNIQUE".
std::string code_name(int extended_code);

}  // namespace sql

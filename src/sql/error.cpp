/*
 * Turns SQLite result codes into readable names and into the texts and tests of the exception
 * classes. An Error passes its message and extended code through full_message, which takes the
 * suffix from code_name. The low byte of an extended code is its primary code, and both code_name
 * and is_file_fault mask with 0xff to get at it. The constraint tests compare the whole extended
 * code instead, as the primary code does not tell which kind of constraint failed.
 */
#include "sql/error.h"

#include <sqlite3.h>

namespace sql {

namespace {

// Only the pointer is kept, so a name must outlive the table; string literals do.
struct CodeName {
  int code;
  const char* name;
};

// SQLite has no call that names a result code; these are the ones worth naming in a log line.
constexpr CodeName kNames[] = {
    {SQLITE_OK, "SQLITE_OK"},
    {SQLITE_ERROR, "SQLITE_ERROR"},
    {SQLITE_INTERNAL, "SQLITE_INTERNAL"},
    {SQLITE_PERM, "SQLITE_PERM"},
    {SQLITE_ABORT, "SQLITE_ABORT"},
    {SQLITE_BUSY, "SQLITE_BUSY"},
    {SQLITE_LOCKED, "SQLITE_LOCKED"},
    {SQLITE_NOMEM, "SQLITE_NOMEM"},
    {SQLITE_READONLY, "SQLITE_READONLY"},
    {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"},
    {SQLITE_IOERR, "SQLITE_IOERR"},
    {SQLITE_CORRUPT, "SQLITE_CORRUPT"},
    {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"},
    {SQLITE_FULL, "SQLITE_FULL"},
    {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"},
    {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"},
    {SQLITE_EMPTY, "SQLITE_EMPTY"},
    {SQLITE_SCHEMA, "SQLITE_SCHEMA"},
    {SQLITE_TOOBIG, "SQLITE_TOOBIG"},
    {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
    {SQLITE_MISMATCH, "SQLITE_MISMATCH"},
    {SQLITE_MISUSE, "SQLITE_MISUSE"},
    {SQLITE_NOLFS, "SQLITE_NOLFS"},
    {SQLITE_AUTH, "SQLITE_AUTH"},
    {SQLITE_FORMAT, "SQLITE_FORMAT"},
    {SQLITE_RANGE, "SQLITE_RANGE"},
    {SQLITE_NOTADB, "SQLITE_NOTADB"},
    {SQLITE_BUSY_SNAPSHOT, "SQLITE_BUSY_SNAPSHOT"},
    {SQLITE_BUSY_RECOVERY, "SQLITE_BUSY_RECOVERY"},
    {SQLITE_BUSY_TIMEOUT, "SQLITE_BUSY_TIMEOUT"},
    {SQLITE_LOCKED_SHAREDCACHE, "SQLITE_LOCKED_SHAREDCACHE"},
    {SQLITE_READONLY_DBMOVED, "SQLITE_READONLY_DBMOVED"},
    {SQLITE_READONLY_DIRECTORY, "SQLITE_READONLY_DIRECTORY"},
    {SQLITE_IOERR_READ, "SQLITE_IOERR_READ"},
    {SQLITE_IOERR_SHORT_READ, "SQLITE_IOERR_SHORT_READ"},
    {SQLITE_IOERR_WRITE, "SQLITE_IOERR_WRITE"},
    {SQLITE_IOERR_FSYNC, "SQLITE_IOERR_FSYNC"},
    {SQLITE_IOERR_LOCK, "SQLITE_IOERR_LOCK"},
    {SQLITE_CANTOPEN_ISDIR, "SQLITE_CANTOPEN_ISDIR"},
    {SQLITE_CANTOPEN_FULLPATH, "SQLITE_CANTOPEN_FULLPATH"},
    {SQLITE_CORRUPT_INDEX, "SQLITE_CORRUPT_INDEX"},
    {SQLITE_CORRUPT_SEQUENCE, "SQLITE_CORRUPT_SEQUENCE"},
    {SQLITE_ABORT_ROLLBACK, "SQLITE_ABORT_ROLLBACK"},
    {SQLITE_CONSTRAINT_CHECK, "SQLITE_CONSTRAINT_CHECK"},
    {SQLITE_CONSTRAINT_FOREIGNKEY, "SQLITE_CONSTRAINT_FOREIGNKEY"},
    {SQLITE_CONSTRAINT_NOTNULL, "SQLITE_CONSTRAINT_NOTNULL"},
    {SQLITE_CONSTRAINT_PRIMARYKEY, "SQLITE_CONSTRAINT_PRIMARYKEY"},
    {SQLITE_CONSTRAINT_TRIGGER, "SQLITE_CONSTRAINT_TRIGGER"},
    {SQLITE_CONSTRAINT_UNIQUE, "SQLITE_CONSTRAINT_UNIQUE"},
    {SQLITE_CONSTRAINT_ROWID, "SQLITE_CONSTRAINT_ROWID"},
    {SQLITE_CONSTRAINT_DATATYPE, "SQLITE_CONSTRAINT_DATATYPE"},
};

std::string full_message(const std::string& message, int code) {
  return message + " (" + code_name(code) + ")";
}

}  // namespace

// The exact match needs its own full pass: the primary codes stand first in the table, so a masked
// comparison there would turn 2067 into "SQLITE_CONSTRAINT 2067" instead of
// "SQLITE_CONSTRAINT_UNIQUE".
std::string code_name(int extended_code) {
  for (const auto& entry : kNames) {
    if (entry.code == extended_code) return entry.name;
  }
  // An extended code without an entry keeps its number behind the primary name: 4106 & 0xff is 10,
  // giving "SQLITE_IOERR 4106".
  for (const auto& entry : kNames) {
    if (entry.code == (extended_code & 0xff)) return std::string(entry.name) + " " + std::to_string(extended_code);
  }
  // Reached when not even the low byte is listed, e.g. "SQLite 100".
  return "SQLite " + std::to_string(extended_code);
}

// The base class is initialised before the members, so full_message has read the text by the time
// it is moved away.
Error::Error(std::string sqlite_message, int extended_code)
    : std::runtime_error(full_message(sqlite_message, extended_code)),
      sqlite_message_(std::move(sqlite_message)),
      extended_code_(extended_code) {}

// SQLite reports a duplicate primary key under a code of its own, so both codes count.
bool ConstraintError::is_unique() const {
  return extended_code() == SQLITE_CONSTRAINT_UNIQUE || extended_code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}
bool ConstraintError::is_foreign_key() const {
  return extended_code() == SQLITE_CONSTRAINT_FOREIGNKEY;
}
bool ConstraintError::is_not_null() const {
  return extended_code() == SQLITE_CONSTRAINT_NOTNULL;
}
bool is_file_fault(int code) {
  // Masking lets extended codes count too: SQLITE_IOERR_FSYNC is 1034, and 1034 & 0xff is
  // SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FULL:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

// The code is chosen here rather than reported by a call, so handlers of Error find a usable
// code() in this case too.
TypeError::TypeError(const std::string& message) : Error(message, SQLITE_MISMATCH) {}

}  // namespace sql

/*
 * Prepares the state such tests start from: it stamps times on paths, fills a database with a
 * chosen number of orders and customers, and builds rows without a query. The helpers share no
 * state; the using lines make the test_common helpers reachable through this namespace as well.
 */
#pragma once
// Temporary folders, small databases, rows and file times for the tests of
// the data folder, its backups and its files.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/local_time.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "sql/row.h"

namespace store_files {

namespace fs = std::filesystem;

using test_common::local_time;
using test_common::read_file;
using test_common::TempDir;
using test_common::write_file;

inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point when) {
  // Split into whole seconds and the rest: 1.5 s after the epoch gives tv_sec 1 and tv_nsec
  // 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // Sets access and modification time alike; for a symbolic link it stamps the link itself, not
  // its target.
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// A small shop database with the two tables the folder check counts.
inline void make_shop_db(const fs::path& path, int orders = 2, int customers = 1) {
  fs::create_directories(path.parent_path());
  sql::Connection db(path);
  // Plain CREATE TABLE fails on existing tables, so each call needs a path without them.
  db.executescript(
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT);"
      "CREATE TABLE customers (id INTEGER PRIMARY KEY, internal INTEGER);");
  for (int i = 0; i < orders; ++i) db.execute("INSERT INTO orders (note) VALUES ('Auftrag')");
  for (int i = 0; i < customers; ++i) db.execute("INSERT INTO customers (internal) VALUES (0)");
  db.commit();
}

inline sql::Row row(std::vector<std::string> columns, std::vector<sql::Value> values) {
  return sql::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)), std::move(values));
}

inline fs::path fixture_dir() {
  return test_common::fixtures_dir() / "3mf";
}

}  // namespace store_files

#pragma once
// Helpers of the slicer tests: ZIP archives written with libzip into a
// temporary folder, the fixture folder of real slicer files, and a database
// with the filament table.

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "sql/connection.h"

namespace print_data_test {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  bool store = false;  // stored instead of deflated
};

inline void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    if (!src) throw std::runtime_error("zip_source_buffer failed");
    const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      throw std::runtime_error("zip_file_add failed");
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

using test_common::read_file;
using test_common::write_file;

using test_common::TempDir;

// The folder of real slicer files.
inline fs::path fixtures() {
  return test_common::fixtures_dir() / "3mf";
}

// An in-memory database with the shop's filament table.
inline sql::Connection filament_db() {
  sql::Connection db(":memory:");
  db.executescript(
      "CREATE TABLE filaments (id INTEGER PRIMARY KEY, manufacturer TEXT, material TEXT, color TEXT,"
      " color_hex TEXT, price_per_kg REAL);");
  return db;
}

inline void add_filament(sql::Connection& db, long long id, const char* manufacturer, const char* material,
                         const char* color_hex) {
  db.execute(
      "INSERT INTO filaments (id, manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?, 20.0)",
      {id, manufacturer ? sql::Value(manufacturer) : sql::Value(), material ? sql::Value(material) : sql::Value(), "x",
       color_hex ? sql::Value(color_hex) : sql::Value()});
  db.commit();
}

}  // namespace print_data_test

#pragma once
// Marks the first-run setup of a data folder as done, so that page requests
// reach the pages instead of the setup wizard a fresh folder is sent to.
// Needs the database the application made (its settings table).

#include <filesystem>

#include "sql/connection.h"

namespace test_common {

inline void mark_setup_done(const std::filesystem::path& database) {
  sql::Connection db(database);
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('setup_completed', '1')");
  db.commit();
}

}  // namespace test_common

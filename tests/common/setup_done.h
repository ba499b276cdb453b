#pragma once
// Marks the first-run setup of a data folder as done and the shipped terms of
// use as accepted, so that page requests reach the pages instead of the setup
// wizard or the terms a fresh folder is sent to. Needs the database the
// application made (its settings table).

#include <filesystem>
#include <string>

#include "app/terms.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "support/files.h"

namespace test_common {

// The version named by the terms file of the source tree. Read here rather
// than through terms::VERSION(), which keeps the first answer for the whole
// process and needs the application to find the file.
inline std::string shipped_terms_version() {
  const std::filesystem::path file = source_dir() / "app" / "templates" / "legal" / "nutzungsbedingungen.md";
  return app::terms::detail::_header_of(support::files::read_file(file)).first;
}

inline void mark_setup_done(const std::filesystem::path& database) {
  sql::Connection db(database);
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('setup_completed', '1')");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
             {std::string(app::terms::ACCEPTED_VERSION_KEY), shipped_terms_version()});
  db.commit();
}

}  // namespace test_common

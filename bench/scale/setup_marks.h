#pragma once
// Marks a benchmark's data folder as set up with the shipped terms of use
// accepted, so that its pages answer themselves instead of sending every
// request to the setup wizard or the terms.

#include <filesystem>
#include <string>

#include "app/settings/setup_wizard.h"
#include "app/terms.h"
#include "sql/connection.h"
#include "support/files.h"

namespace bench_scale {

inline void mark_setup_done(const std::filesystem::path& database, const std::filesystem::path& source) {
  const std::string terms =
      support::files::read_file(source / "app" / "templates" / "legal" / "nutzungsbedingungen.md");
  sql::Connection db(database);
  db.transaction([&] {
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, '1')",
               {std::string(app::settings::setup_wizard::COMPLETED_KEY)});
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
               {std::string(app::terms::ACCEPTED_VERSION_KEY), app::terms::detail::_header_of(terms).first});
  });
}

}  // namespace bench_scale

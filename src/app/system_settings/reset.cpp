/*
 * Empties the shop's data in two stages: first the database tables in one transaction and then,
 * once that has gone through, the folders on disk. reset_after_backup puts a backup in front and
 * hands on to reset_data, which does the deleting for both levels. Tables and folders come from
 * fixed lists, so the form value decides nothing but the level.
 */
#include "app/system_settings/reset.h"

#include <exception>
#include <string>

#include "app/errors.h"
#include "app/db/settings.h"
#include "sql/connection.h"

namespace app::system_settings {

namespace fs = std::filesystem;

namespace {

// Removes what the folder holds; the folder itself stays.
void empty_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

}  // namespace

ResetLevel reset_level(std::string_view value) {
  return value == "full" ? ResetLevel::full : ResetLevel::data;
}

void reset_data(sql::Connection& db, const fs::path& data_dir, ResetLevel level) {
  db.transaction([&] {
    // Table names come from the fixed list, never from input.
    for (std::string_view table : settings::RESET_BUSINESS_TABLES) db.execute("DELETE FROM " + std::string(table));
    // substr compares the first five characters literally; in a LIKE pattern the underscore of
    // "next_" would match any character.
    if (level == ResetLevel::full)
      db.execute("DELETE FROM settings");
    else
      db.execute("DELETE FROM settings WHERE substr(key, 1, 5) = 'next_'");
  });
  // Deleted files cannot be rolled back, so they go last: if the transaction throws, no folder has
  // been touched.
  for (std::string_view folder : RESET_FOLDERS) empty_folder(data_dir / folder);
  if (level == ResetLevel::full) {
    empty_folder(data_dir / settings::LEGAL_DOCS_FOLDER);
    for (std::string_view ext : settings::LOGO_ALLOWED_EXTENSIONS) {
      std::error_code ec;
      fs::remove(data_dir / ("logo." + std::string(ext)), ec);
    }
  }
}

support::Outcome<> reset_after_backup(sql::Connection& db, const backup::Paths& paths, ResetLevel level) {
  try {
    backup::create_backup(paths, "vor-reset");
  } catch (const std::exception& error) {
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    return support::Outcome<>::refused(std::string("Zurücksetzen abgebrochen – Sicherung vorher fehlgeschlagen: ") +
                                       error.what());
  }
  reset_data(db, paths.data_dir, level);
  return support::Outcome<>::ok({});
}

}  // namespace app::system_settings

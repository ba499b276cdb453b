/*
 * Takes an uploaded CSV file through a check that one was chosen, a backup and the import, and
 * answers with a German summary or refusal. The backup comes before the database is touched.
 */
#include "app/costing/filament_upload.h"

#include <exception>
#include <string>

#include "app/backup.h"
#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/core/config.h"
#include "sql/connection.h"
#include "support/errors.h"
#include "web/form_data.h"

namespace app::costing::filaments {

support::Outcome<std::string> import_upload(const web::FileStorage* upload) {
  if (!upload || upload->filename().empty())
    return support::Outcome<std::string>::refused("Bitte eine CSV-Datei auswählen.");
  try {
    backup::create_backup({config::config_path("DATA_DIR"), config::config_path("DATABASE")}, "vor-materialimport");
  } catch (const std::exception& error) {
    return support::Outcome<std::string>::refused(
        std::string("Import abgebrochen \u2013 Sicherung vorher fehlgeschlagen: ") + error.what());
  }
  sql::Connection& db = db::get_db();
  ImportResult result;
  try {
    // The import writes row by row and does not commit, so the transaction is what undoes earlier
    // rows when a later one throws.
    db.transaction([&] { result = import_csv_file(db, upload->path()); });
  } catch (const support::UserError& error) {
    // Only a UserError becomes a refusal; other exceptions reach the caller.
    return support::Outcome<std::string>::refused(error.what());
  }
  std::string message = "Import abgeschlossen: " + std::to_string(result.added) + " neu, " +
                        std::to_string(result.updated) + " aktualisiert";
  // One skipped row reads "1 Zeile", two read "2 Zeilen".
  if (result.skipped != 0)
    message += ", " + std::to_string(result.skipped) + (result.skipped == 1 ? " Zeile" : " Zeilen") +
               " ohne Material übersprungen";
  return support::Outcome<std::string>::ok(message + ".");
}

}  // namespace app::costing::filaments

#include "app/costing/filament_upload.h"

#include <exception>
#include <string>

#include "app/backup.h"
#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/system_settings/about.h"
#include "sql/connection.h"
#include "support/errors.h"
#include "web/request.h"
#include "web/session.h"

namespace app::filaments {

void import_upload(const web::Request& request) {
  const web::FileStorage* upload = request.file("file");
  if (!upload || upload->filename().empty()) {
    web::flash("Bitte eine CSV-Datei auswählen.", "error");
    return;
  }
  try {
    backup::create_backup({system_settings::config_path("DATA_DIR"), system_settings::config_path("DATABASE")},
                          "vor-materialimport");
  } catch (const std::exception& error) {
    web::flash(std::string("Import abgebrochen \u2013 Sicherung vorher fehlgeschlagen: ") + error.what(), "error");
    return;
  }
  sql::Connection& db = db::get_db();
  ImportResult result;
  try {
    db.transaction([&] { result = import_csv_file(db, upload->path()); });
  } catch (const support::UserError& error) {
    web::flash(error.what(), "error");
    return;
  }
  std::string message = "Import abgeschlossen: " + std::to_string(result.added) + " neu, " +
                        std::to_string(result.updated) + " aktualisiert";
  if (result.skipped != 0)
    message += ", " + std::to_string(result.skipped) + (result.skipped == 1 ? " Zeile" : " Zeilen") +
               " ohne Material übersprungen";
  web::flash(message + ".", "success");
}

}  // namespace app::filaments

/*
 * Makes a backup before the folder change is requested; a failed backup ends in a refusal, except
 * for a database fault, which is thrown on to the caller.
 */
#include "app/system_settings/folder_change.h"

#include "app/errors.h"

#include <exception>
#include <string>

namespace app::system_settings {

support::Outcome<> change_data_folder(const backup::Paths& paths, const data_folder::DataFolderCheck& check) {
  try {
    backup::create_backup(paths, "vor-datenordner");
  } catch (const std::exception& error) {
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    return support::Outcome<>::refused(std::string("Sicherung vorher fehlgeschlagen: ") + error.what());
  }
  // Recorded before the restart is launched, because the restart carries the request out.
  data_folder::request_change(paths.data_dir, check.path, check.state);
  data_folder::launch_restart();
  return support::Outcome<>::ok({});
}

}  // namespace app::system_settings

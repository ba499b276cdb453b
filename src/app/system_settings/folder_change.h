#pragma once
// The change of the data folder as the system tab runs it: a backup of the
// current folder first, then the request for the move (or the use of the
// target as it is) and the restart that carries it out.

#include "app/backup.h"
#include "app/data_folder/choice.h"
#include "support/outcome.h"

namespace app::system_settings {

// Backs up ("vor-datenordner"), records the change to the checked target
// and launches the restart; the caller ends this process afterwards.
// Refused, nothing changed, when the backup fails.
support::Outcome<> change_data_folder(const backup::Paths& paths, const data_folder::DataFolderCheck& check);

}  // namespace app::system_settings

#pragma once
// The data reset of the system settings: empties the business tables and
// document folders; the full level also forgets every setting, the legal
// PDFs with their archive and the logo. The caller makes the backup first.

#include <filesystem>
#include <string_view>

#include "app/backup.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::system_settings {

enum class ResetLevel { data, full };

// The level of the form value: "full" is the full reset, anything else the data reset.
ResetLevel reset_level(std::string_view value);

// The document folders the reset empties (they stay, empty).
inline constexpr std::string_view RESET_FOLDERS[] = {"kunden", "ausgaben", "rechnungen", "zahlungsbelege"};

// Empties the tables of RESET_BUSINESS_TABLES and deletes the "next_"
// settings (numbering starts again at 1), commits, then empties the folders.
// `full` also deletes every setting, the folder `rechtstexte` (archive
// included) and the logo.
void reset_data(sql::Connection& db, const std::filesystem::path& data_dir, ResetLevel level);

// The reset as the system tab runs it: a backup ("vor-reset") first, then
// reset_data of `paths.data_dir`. Refused, nothing deleted, when the backup
// fails.
support::Outcome<> reset_after_backup(sql::Connection& db, const backup::Paths& paths, ResetLevel level);

}  // namespace app::system_settings

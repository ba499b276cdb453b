#pragma once
// Moving the shop's settings to another data folder or PC: the export ZIP
// ("settings.json" with the settings and printers, the logo, the legal PDFs)
// and its import. Keys that only describe this installation's own state
// (counters, acceptances, update state, one-time markers) never travel.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::system_settings {

// Caps of an imported archive: number of entries, bytes of one entry and of
// all entries read together.
inline constexpr std::size_t IMPORT_MAX_ENTRIES = 64;
inline constexpr std::uint64_t IMPORT_MAX_ENTRY_BYTES = 32ull * 1024 * 1024;
inline constexpr std::uint64_t IMPORT_MAX_TOTAL_BYTES = 96ull * 1024 * 1024;

// Whether a setting stays out of the export and is skipped by the import:
// keys beginning "next_" or "terms_accepted_", `printer_hints_seen`, the
// "update_" keys except `update_auto`, `legal_watch_last_run` and the
// one-time markers of the schema steps.
bool is_local_only_key(std::string_view key);

// Whether a setting is access data (SECRET_SETTING_KEYS).
bool is_secret_key(std::string_view key);

// "Norvelka-Einstellungen-<YYYY-MM-DD>.zip" for the local date `day`.
std::string export_file_name(std::string_view day);

// The export archive's bytes. The secrets (the secret settings and the
// printers' access codes and keys) are left out unless `with_secrets`.
std::string build_export(sql::Connection& db, const std::filesystem::path& data_dir, bool with_secrets);

struct ImportCounts {
  // Settings taken (changed or already stored so).
  int settings = 0;
  // The settings whose stored value changed, named as the settings page
  // names them ("Firmenname", "SMTP-Server" …).
  std::vector<std::string> changed;
  int printers = 0;
  bool logo = false;
  int legal_documents = 0;
  // What the forms would have refused and was left as it was, each with the
  // reason: settings ("Rechnungsmodus (ungültiger Wert)"), printers
  // ("Drucker <name> (Adresse nicht erlaubt)"), legal file names.
  std::vector<std::string> refused;
  // The new state of LAN sharing when the import switched it.
  std::optional<bool> lan_access;
  // The stored mail password was removed: the archive pointed the mail at
  // another server, port, encryption or login without bringing a password.
  bool mail_password_removed = false;
};

// What the system tab says after an import: the success text (what was
// taken, each changed setting by name) and the warnings (what was not taken
// and why; a removed mail password).
struct ImportMessages {
  std::string success;
  std::vector<std::string> warnings;
};
ImportMessages import_messages(const ImportCounts& counts);

// Checks the archive at `zip_path` without changing anything; throws
// support::UserError with a German message when it is no settings export of
// format 1 or breaks a cap (settings.json nested deeper than
// support::json::MAX_DEPTH included).
void check_import(const std::filesystem::path& zip_path);

// Writes the archive's settings, printers, logo and legal PDFs, each through
// the check of the form that saves it (check_imported_setting; printer
// addresses as the printer forms take them, never one printers may not
// reach; legal documents only when they are PDFs); what fails stays as it
// was and is listed. Like the mail form, it removes the stored mail
// password when the archive moves the mail to another server, port,
// encryption or login without bringing a password. Call
// check_import (and make the backup) first. Needs an application context
// (the legal PDFs go through their store). Does not commit.
ImportCounts apply_import(sql::Connection& db, const std::filesystem::path& data_dir,
                          const std::filesystem::path& zip_path);

// The import as the system tab runs it: check_import, a backup
// ("vor-import"), then apply_import into `paths.data_dir` in one
// transaction. Refused, nothing imported, with the check's or the import's
// message or when the backup fails. Needs an application context.
support::Outcome<ImportCounts> import_settings(sql::Connection& db, const backup::Paths& paths,
                                               const std::filesystem::path& zip_path);

}  // namespace app::system_settings

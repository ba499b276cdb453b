/*
 * Collects the template variables of the about section from the database, the configuration, the
 * backups folder and the data folder. about_context does the work and writes straight into the
 * caller's dictionary; each list is built locally and moved in once it is complete. The small
 * helpers before it turn an absent configuration entry, an unreadable file or a failed system call
 * into a fallback value, so the page can still be built. Errors from the database queries are not
 * caught here and reach the caller.
 */
#include "app/system_settings/about.h"

#include <sqlite3.h>
#include <sys/utsname.h>

#include <any>
#include <optional>
#include <string>

#include "app/backup.h"
#include "app/core/filters.h"
#include "app/core/third_party.h"
#include "app/core/version.h"
#include "app/data_folder/choice.h"
#include "app/db/connection.h"
#include "app/network.h"
#include "platform/firewall.h"
#include "app/readiness.h"
#include "app/db/settings.h"
#include "app/updater/updater.h"
#include "sql/connection.h"
#include "web/app.h"

namespace app::system_settings {

namespace fs = std::filesystem;

namespace {

// Configuration values are held as std::any, so the stored type has to be matched exactly. The
// pointer form of any_cast gives nullptr on a mismatch instead of throwing, which lets both a
// plain string and an optional string be tried; any other type counts as absent.
std::optional<std::string> config_text(const char* key) {
  const auto& values = web::current_app().config().values;
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* text = std::any_cast<std::string>(&it->second)) return *text;
  if (const auto* opt = std::any_cast<std::optional<std::string>>(&it->second)) return *opt;
  return std::nullopt;
}

// Absent and empty text both become none, so the template has a single case to test.
jinja::Value text_or_none(const std::optional<std::string>& text) {
  return text && !text->empty() ? jinja::Value(*text) : jinja::Value::none();
}

// Sums the regular files below the folder. A missing folder gives 0, and an error while advancing
// ends the walk with the sum so far. Linked directories are not entered, but a link to a regular
// file counts with the size of its target.
std::uintmax_t folder_size(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec: a file that vanishes before it is measured is skipped, whereas an error
    // in ec would end the loop.
    std::error_code size_error;
    if (it->is_regular_file(size_error)) {
      const auto size = it->file_size(size_error);
      if (!size_error) total += size;
    }
  }
  return total;
}

std::string os_label() {
  struct utsname name {};
  if (uname(&name) != 0) return "unbekannt";
  return std::string(name.sysname) + " " + name.release;
}

}  // namespace

// The order of the values is that of the fields of backup::Paths: data folder, database, busy
// timeout.
backup::Paths backup_paths() {
  return {config_path("DATA_DIR"), config_path("DATABASE"), db::busy_timeout()};
}

// Every call walks the whole data folder and counts table rows, so its cost grows with the stored
// data.
void about_context(sql::Connection& db, jinja::Dict& context) {
  const fs::path data_dir = config_path("DATA_DIR");
  const fs::path database = config_path("DATABASE");
  context.set(std::string("app_version"), jinja::Value(version::APP_VERSION));
  context.set(std::string("update"), jinja::Value(updater::status(db)));

  jinja::List readiness;
  for (const auto& check : readiness::checklist(db)) {
    jinja::Dict item;
    item.set(std::string("label"), jinja::Value(check.label));
    item.set(std::string("short"), jinja::Value(check.short_label));
    item.set(std::string("ok"), jinja::Value(check.ok));
    item.set(std::string("required"), jinja::Value(check.required));
    item.set(std::string("tag"), jinja::Value(check.tag));
    item.set(std::string("hint"), jinja::Value(check.hint));
    item.set(std::string("url"), jinja::Value(check.url));
    readiness.push_back(jinja::Value(std::move(item)));
  }
  context.set(std::string("readiness"), jinja::Value(std::move(readiness)));

  jinja::List backups;
  std::int64_t backups_size = 0;
  try {
    for (const auto& entry : backup::list_backups(data_dir)) {
      jinja::Dict item;
      item.set(std::string("name"), jinja::Value(entry.name));
      item.set(std::string("created"), jinja::Value(format_local_date_de(entry.created_text())));
      item.set(std::string("size_label"), jinja::Value(data_folder::size_label(static_cast<double>(entry.size))));
      backups.push_back(jinja::Value(std::move(item)));
      // Added after the entry is in the list, so the total still matches the rows shown if
      // formatting a later entry throws.
      backups_size += entry.size;
    }
  } catch (const std::exception&) {
    // An unreadable backups folder shows as an empty list; the daily backup reports its own failures.
  }
  context.set(std::string("backups"), jinja::Value(std::move(backups)));
  context.set(std::string("backups_size_label"),
              jinja::Value(data_folder::size_label(static_cast<double>(backups_size))));
  context.set(std::string("backup_keep_days"), jinja::Value(backup::KEEP_DAYS));

  jinja::List counts;
  for (const auto& [table, label] : settings::ABOUT_RECORD_TABLES) {
    // The internal customer that owns the own orders is not counted.
    const std::string query = table == "customers" ? "SELECT COUNT(*) FROM customers WHERE COALESCE(internal, 0) = 0"
                                                   : "SELECT COUNT(*) FROM " + std::string(table);
    // A table name cannot be a bound parameter, so it is joined into the text; ABOUT_RECORD_TABLES
    // must therefore hold fixed names and no input.
    const std::int64_t count = db.scalar(query).as_int();
    jinja::Dict item;
    item.set(std::string("label"), jinja::Value(label));
    item.set(std::string("count"), jinja::Value(count));
    counts.push_back(jinja::Value(std::move(item)));
  }
  context.set(std::string("record_counts"), jinja::Value(std::move(counts)));

  // The earliest of each table's own earliest: the orders' through their
  // index, instead of copying every creation time of both tables into one
  // list first.
  const sql::Value since = db.scalar(
      "SELECT MIN(first) FROM (SELECT MIN(created_at) AS first FROM customers WHERE created_at <> '' "
      "UNION ALL SELECT MIN(created_at) FROM orders WHERE created_at <> '')");
  // MIN skips NULL, so with customers but no orders the customers' date wins; only when neither
  // table has a creation time is the result NULL and the variable none.
  context.set(std::string("in_use_since"),
              since.is_null() ? jinja::Value::none() : jinja::Value(format_day_de(since.as_text())));

  std::error_code ec;
  // On failure file_size returns the largest possible number, so ec has to be tested before the
  // size is used.
  const auto db_size = fs::file_size(database, ec);
  context.set(std::string("db_size_label"),
              jinja::Value(data_folder::size_label(ec ? 0.0 : static_cast<double>(db_size))));
  context.set(std::string("data_dir_size_label"),
              jinja::Value(data_folder::size_label(static_cast<double>(folder_size(data_dir)))));
  context.set(std::string("data_dir_path"), jinja::Value(data_dir.string()));
  context.set(std::string("data_folder_changeable"), jinja::Value(data_folder::changeable()));
  // The compiler version is fixed at build time, while the SQLite version is asked of the library
  // in use at run time.
  context.set(std::string("runtime_version_label"), jinja::Value(std::string("C++20, GCC ") + __VERSION__));
  context.set(std::string("framework_version_label"), jinja::Value(std::string("SQLite ") + sqlite3_libversion()));
  context.set(std::string("os_label"), jinja::Value(os_label()));
  context.set(std::string("lan_access_enabled"), jinja::Value(network::lan_access_enabled(db)));
  // The Windows rule can be repaired from the page; elsewhere the page shows the command that opens the port.
  context.set(std::string("firewall_repair_offered"), jinja::Value(platform::firewall::WINDOWS_RULE));
  context.set(std::string("lan_url_running"), text_or_none(config_text("LAN_URL")));
  context.set(std::string("server_hostname"), jinja::Value(network::host_name()));
  std::size_t components = 0;
  // Adds up the members of the groups, not the groups: two groups of 3 and 5 give 8.
  for (const auto& group : third_party::grouped(third_party::app_paths())) components += group.second.size();
  context.set(std::string("third_party_count"), jinja::Value(components));
}

}  // namespace app::system_settings

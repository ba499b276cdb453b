#pragma once
// Copies of the shop database in the folder "backups" of the data folder: one
// daily copy made by a background worker, labelled copies before operations
// that change much data at once, and a clean-up of old copies after each new
// one. Every copy goes through SQLite's online backup interface, so it is a
// consistent snapshot even while requests keep writing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/periodic_worker.h"

namespace app::backup {

// Pause of the worker after each pass, in seconds.
inline constexpr int CHECK_INTERVAL_SECONDS = 3600;
// Age in days (by the date in the name) beyond which a backup may be deleted.
inline constexpr int KEEP_DAYS = 30;
// The newest backups (by modification time) that always stay.
inline constexpr int KEEP_MIN = 7;
// Label of the backups made by hand on the system-settings page.
inline constexpr std::string_view MANUAL_LABEL = "manuell";
// Backups made by hand that stay per day (the newest); older ones of the
// same day go at the next clean-up, so repeated clicks cannot fill the disk.
inline constexpr int MANUAL_KEEP_PER_DAY = 3;
// Age in seconds beyond which a left-over temporary copy is deleted.
inline constexpr int TMP_MAX_AGE_SECONDS = 3600;

// Category and link of the worker's failure notification.
inline constexpr const char* FAILURE_CATEGORY = "error";
inline constexpr const char* FAILURE_LINK = "/einstellungen/?tab=system#section-sicherung";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where the data lives: the data folder (DATA_DIR) and the database file (DATABASE).
struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path database;
  // How long the copy waits for another program's lock on the database;
  // none: the database layer's default. A page asks with the program's
  // own wait, so that a held database answers as soon as on every page.
  std::optional<std::chrono::milliseconds> busy_timeout = std::nullopt;
};

// One backup of the list.
struct BackupEntry {
  std::string name;                               // file name
  std::filesystem::path path;                     // full path
  std::string day;                                // the date of the name, "YYYY-MM-DD"
  std::chrono::system_clock::time_point created;  // the file's modification time
  std::int64_t size = 0;                          // bytes

  // `created` as local date and time, "YYYY-MM-DD HH:MM:SS".
  std::string created_text() const;
};

// The data folder joined with "backups"; creates nothing.
std::filesystem::path backup_dir(const std::filesystem::path& data_dir);

// Whether `name` is the name of a backup ("database-YYYY-MM-DD[_HHMMSS][-label].db",
// label of a to z and "-"); sets `day` to its date text when given.
bool is_backup_name(std::string_view name, std::string* day = nullptr);

// The file name of a backup made at `when` (local time): the daily name for an
// empty label, otherwise the labelled one.
std::string backup_name(std::chrono::system_clock::time_point when, std::string_view label = {});

// Copies the database into the backups folder (created when missing) and then
// cleans the folder up. An empty label makes today's daily copy (replacing one
// made earlier today); labels are fixed words chosen by the callers. Returns
// the new file's path. Throws on any failure (folder, either connection, the
// copy, the rename, or listing the folder in the clean-up); the caller then
// does not start its operation.
std::filesystem::path create_backup(const Paths& paths, std::string_view label = {},
                                    const Clock& clock = std::chrono::system_clock::now);

// The backups of the folder, newest modification first; empty when the folder
// does not exist (it is not created). Throws when the folder cannot be read.
std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir);

// What the owner can do when the database is lost or damaged, in German: the
// newest backup (full path) and how to put it back, or that the backups folder
// (named in full) holds none. Never throws: an unreadable folder counts as
// holding no backup.
std::string restore_hint(const std::filesystem::path& data_dir);

namespace detail {
// The clean-up of a backups folder at the time `now`: of the backups made by
// hand (label MANUAL_LABEL) only the MANUAL_KEEP_PER_DAY newest of each day
// stay; then the KEEP_MIN newest stay, every other backup dated before today
// minus KEEP_DAYS goes, and left-over
// "*.db.tmp" files older than TMP_MAX_AGE_SECONDS go. Names that carry no real
// calendar date and entries that vanish meanwhile (another clean-up) are passed
// over. Throws only when the folder cannot be listed.
void _prune(const std::filesystem::path& target_dir, std::chrono::system_clock::time_point now);

// One pass of the worker: makes today's daily backup unless a file of its name
// exists. Returns the new backup's path, or nullopt when there was nothing to do.
std::optional<std::filesystem::path> _ensure_daily_backup(const Paths& paths,
                                                          const Clock& clock = std::chrono::system_clock::now);
}  // namespace detail

// Stores one in-app notification (message, category, link); wired by the caller
// to the notifications of a fresh application context.
using Notifier = std::function<void(const std::string& message, const std::string& category, const std::string& link)>;

struct WorkerOptions {
  // Whether this process holds the data folder (instance lock); passes do
  // nothing while it answers false.
  std::function<bool()> is_active = [] { return true; };
  // Called with the failure notification when a daily backup fails; its own errors are swallowed.
  Notifier notify;
  Clock clock = std::chrono::system_clock::now;
  std::chrono::milliseconds interval = std::chrono::seconds(CHECK_INTERVAL_SECONDS);
};

// The backup worker: a thread that runs a pass at once and then one pass per
// interval, counted from the end of the previous pass. stop() (also run by the
// destructor) ends it.
class BackupWorker {
 public:
  BackupWorker(Paths paths, WorkerOptions options);
  ~BackupWorker();
  BackupWorker(const BackupWorker&) = delete;
  BackupWorker& operator=(const BackupWorker&) = delete;

  void start() { thread_.start(); }
  void stop() { thread_.stop(); }
  // One pass on the calling thread: asks is_active, makes the daily backup,
  // logs and notifies a failure. Never throws.
  void run_pass();
  // Number of finished passes.
  int passes() const { return passes_; }

 private:
  Paths paths_;
  WorkerOptions options_;
  std::atomic<int> passes_ = 0;
  support::PeriodicWorker thread_;
};

// Starts the process's backup worker, which runs until the process ends. With
// `uses_reloader` true it starts only in the serving process of a development
// reloader (environment NORVELKA_RUN_MAIN = "true"). A second call does nothing.
void start(const Paths& paths, WorkerOptions options = {}, bool uses_reloader = false);

}  // namespace app::backup

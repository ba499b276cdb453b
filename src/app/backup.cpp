/*
 * Makes, lists and thins out the copies of the database. create_backup writes to a .tmp file under
 * a process-wide lock, renames it to its final name and then has _prune clear the folder. Both
 * list_backups and _prune recognise copies through is_backup_name and order them by modification
 * time, while the age limit goes by the day in the name. start() sets up one BackupWorker for the
 * process; its run_pass calls _ensure_daily_backup, which turns to create_backup only when today's
 * file is not there yet.
 */
#include "app/backup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ctime>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "sql/connection.h"
#include "support/log.h"
#include "support/local_time.h"

namespace app::backup {
namespace fs = std::filesystem;
using detail::_ensure_daily_backup;
using detail::_prune;
using std::chrono::system_clock;

namespace {

// The one lock that serialises the copies of this process.
std::mutex _backup_lock;

// Group 1 is the day, group 2 the time and group 3 the label. Only digits are checked, so month 13
// passes here and is sorted out by parse_day. The expression is compiled once, on first use.
const std::regex& name_re() {
  static const std::regex re(R"(^database-(\d{4}-\d{2}-\d{2})(?:_(\d{6}))?(?:-([a-z-]+))?\.db$)");
  return re;
}

std::tm local_tm(system_clock::time_point when) {
  const std::time_t t = system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills the caller's own buffer, whereas localtime shares one between threads.
  localtime_r(&t, &tm);
  return tm;
}

using support::format_local;

// The local date as a plain count of days, so that it compares directly with parse_day. tm counts
// years from 1900 and months from 0, hence the two corrections.
std::chrono::sys_days local_today(system_clock::time_point now) {
  const std::tm tm = local_tm(now);
  return std::chrono::sys_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
}

// "YYYY-MM-DD" as a calendar date; nullopt when it names no real day (month 13).
std::optional<std::chrono::sys_days> parse_day(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  const int y = std::atoi(text.substr(0, 4).c_str());
  const unsigned m = static_cast<unsigned>(std::atoi(text.substr(5, 2).c_str()));
  const unsigned d = static_cast<unsigned>(std::atoi(text.substr(8, 2).c_str()));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Rejects days such as 30 February, which would otherwise be converted to a day in March.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Keeps the fraction of a second, so that copies made within the same second can still be put in
// order.
system_clock::time_point mtime_of(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length is compared first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes `path` when it is there; anything else than "not there" throws.
void remove_leftover(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("Alte Zwischendatei der Sicherung lässt sich nicht entfernen", path,
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

// Comes from the modification time, so it can show another day than `day`, which is read from the
// name.
std::string BackupEntry::created_text() const {
  return format_local(created, "%Y-%m-%d %H:%M:%S");
}

fs::path backup_dir(const fs::path& data_dir) {
  return data_dir / "backups";
}

// The whole name has to match, so a ".db.tmp" file is no backup. `day` stays untouched when the
// name does not match.
bool is_backup_name(std::string_view name, std::string* day) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, name_re())) return false;
  if (day) *day = m[1].str();
  return true;
}

// The daily name has no time, so a second daily copy on the same day gets the same name and
// replaces the first. Labelled names carry the seconds and collide only for the same label within
// one second.
std::string backup_name(system_clock::time_point when, std::string_view label) {
  if (label.empty()) return "database-" + format_local(when, "%Y-%m-%d") + ".db";
  return "database-" + format_local(when, "%Y-%m-%d_%H%M%S") + "-" + std::string(label) + ".db";
}

fs::path create_backup(const Paths& paths, std::string_view label, const Clock& clock) {
  const fs::path dir = backup_dir(paths.data_dir);
  // Remembered so that a failed copy removes the folder only if this call created it.
  const bool made_dir = fs::create_directories(dir);
  const system_clock::time_point now = clock();
  const fs::path target = dir / backup_name(now, label);
  fs::path tmp = target;
  tmp += ".tmp";
  {
    // The temporary name follows from the target, so two daily copies at once would share it, and
    // the clearing below would delete the file the other is still writing. The lock covers
    // everything up to the rename, but only within this process.
    std::lock_guard lock(_backup_lock);
    sql::OpenOptions source_options;
    // A missing database is an error, not an empty copy (and no empty database is made).
    source_options.mode = sql::OpenMode::ReadWrite;
    source_options.foreign_keys = false;
    if (paths.busy_timeout) source_options.busy_timeout = *paths.busy_timeout;
    sql::Connection source(paths.database, source_options);
    // A copy cut off earlier may have left its file (and a journal of it);
    // the new copy starts from nothing so that neither can spoil it.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::path p = tmp;
      p += suffix;
      remove_leftover(p);
    }
    try {
      source.backup_to(tmp, -1);
    } catch (...) {
      // A copy cut off (the database held by another program) is no backup.
      for (const char* suffix : {"", "-journal"}) {
        fs::path p = tmp;
        p += suffix;
        // Errors of the tidying go into `ec`, so that the rethrown exception is still the one that
        // stopped the copy.
        std::error_code ec;
        fs::remove(p, ec);
      }
      std::error_code ec;
      if (made_dir) fs::remove(dir, ec);  // only while it is still empty
      throw;
    }
    source.close();
    // Up to here the copy bears a name that is_backup_name refuses, so a half-written file is
    // never listed as a backup. Source and target lie in the same folder, so the rename replaces
    // an earlier daily copy in one step.
    fs::rename(tmp, target);
  }
  // Runs only after the new copy is in place, so a failed backup never costs an old one.
  _prune(dir, clock());
  return target;
}

std::vector<BackupEntry> list_backups(const fs::path& data_dir) {
  std::vector<BackupEntry> out;
  const fs::path dir = backup_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::string day;
    if (!is_backup_name(name, &day)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // deleted meanwhile by a clean-up
      throw fs::filesystem_error("stat", entry.path(), std::error_code(errno, std::generic_category()));
    }
    // stat follows links, so a link to a regular file is listed with that file's size and time,
    // while a folder with a matching name is passed over.
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(BackupEntry{name, entry.path(), day, mtime_of(st), static_cast<std::int64_t>(st.st_size)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.created > b.created; });
  return out;
}

std::string restore_hint(const fs::path& data_dir) {
  std::vector<BackupEntry> backups;
  try {
    // If this throws, the list stays empty and the text below says that there is no backup.
    backups = list_backups(data_dir);
  } catch (const std::exception&) {
  }
  if (backups.empty()) {
    return "Im Ordner „" + backup_dir(data_dir).string() + "“ liegt keine Sicherung.";
  }
  return "Die neueste Sicherung ist „" + backups.front().path.string() + "“ (" + backups.front().created_text() +
         "): beende Norvelka und kopiere sie als „database.db“ in den Datenordner „" + data_dir.string() + "“.";
}

namespace detail {
void _prune(const fs::path& target_dir, system_clock::time_point now) {
  struct Found {
    fs::path path;
    std::string day;
    system_clock::time_point mtime;
    bool manual = false;
  };
  std::vector<Found> backups;
  std::vector<fs::path> temporaries;
  for (const fs::directory_entry& entry : fs::directory_iterator(target_dir)) {
    const std::string name = entry.path().filename().string();
    std::string day;
    if (is_backup_name(name, &day)) {
      struct stat st {};
      // An entry that another clean-up removed meanwhile is simply gone.
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      // The full ending with dash and extension is compared, so a longer label that merely
      // contains the word does not count as manual.
      const bool manual = ends_with(name, "-" + std::string(MANUAL_LABEL) + ".db");
      backups.push_back(Found{entry.path(), day, mtime_of(st), manual});
    } else if (ends_with(name, ".db.tmp")) {
      temporaries.push_back(entry.path());
    }
  }
  std::stable_sort(backups.begin(), backups.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
  std::map<std::string, int> manual_per_day;
  // The list is sorted newest first, so the counter keeps the first ones of each day: of five
  // manual copies of one day, numbers 4 and 5 are deleted. They also leave the list, so they take
  // up none of the KEEP_MIN places below.
  std::erase_if(backups, [&](const Found& found) {
    if (!found.manual || ++manual_per_day[found.day] <= MANUAL_KEEP_PER_DAY) return false;
    ::unlink(found.path.c_str());
    return true;
  });
  const std::chrono::sys_days cutoff = local_today(now) - std::chrono::days(KEEP_DAYS);
  // Starts behind the newest KEEP_MIN copies, which stay whatever their date. The cutoff day
  // itself stays too: on 31 March the cutoff is 1 March, and only copies dated earlier go.
  for (std::size_t i = static_cast<std::size_t>(KEEP_MIN); i < backups.size(); ++i) {
    const std::optional<std::chrono::sys_days> day = parse_day(backups[i].day);
    // A name that matches the pattern but names no real day is left alone.
    if (!day) continue;
    if (*day < cutoff) ::unlink(backups[i].path.c_str());
  }
  for (const fs::path& p : temporaries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    // A younger file may belong to a copy that another process is still writing.
    if (now - mtime_of(st) > std::chrono::seconds(TMP_MAX_AGE_SECONDS)) ::unlink(p.c_str());
  }
}

std::optional<fs::path> _ensure_daily_backup(const Paths& paths, const Clock& clock) {
  const fs::path daily = backup_dir(paths.data_dir) / backup_name(clock());
  std::error_code ec;
  // The link itself is examined, so even a dangling link of that name counts as present. If the
  // check fails for another reason than a missing file, the copy is attempted and reports the
  // problem itself.
  if (fs::symlink_status(daily, ec).type() != fs::file_type::not_found && !ec) return std::nullopt;
  fs::path made = create_backup(paths, {}, clock);
  support::log::get_logger("app.backup").info("Datensicherung angelegt: " + made.string());
  return made;
}
}  // namespace detail

// options_ is declared before thread_, so its interval is already set when thread_ reads it; the
// parameter `options` has been moved from by then.
BackupWorker::BackupWorker(Paths paths, WorkerOptions options)
    : paths_(std::move(paths)),
      options_(std::move(options)),
      thread_(options_.interval, support::PeriodicWorker::First::at_once, [this] { run_pass(); }) {
  // A caller may pass empty functions, and calling one would throw; the defaults are put in before
  // start() can be called.
  if (!options_.is_active) options_.is_active = [] { return true; };
  if (!options_.clock) options_.clock = system_clock::now;
}

BackupWorker::~BackupWorker() {
  // The passes use the paths, the options and the counter, so the thread has to end before these
  // members are destroyed.
  stop();
}

void BackupWorker::run_pass() {
  bool active = false;
  try {
    active = options_.is_active();
  } catch (...) {
    // If the question itself fails, the pass counts as inactive and makes no copy.
    active = false;
  }
  if (active) {
    try {
      _ensure_daily_backup(paths_, options_.clock);
    } catch (const std::exception& e) {
      support::log::get_logger("app.backup").exception("Datensicherung fehlgeschlagen");
      if (options_.notify) {
        try {
          options_.notify(std::string("Automatische Datensicherung fehlgeschlagen: ") + e.what(), FAILURE_CATEGORY,
                          FAILURE_LINK);
        } catch (...) {
        }
      }
    } catch (...) {
      // Reached for exceptions not derived from std::exception, which carry no text to pass on.
      support::log::get_logger("app.backup").error("Datensicherung fehlgeschlagen");
      if (options_.notify) {
        try {
          options_.notify("Automatische Datensicherung fehlgeschlagen: unbekannter Fehler", FAILURE_CATEGORY,
                          FAILURE_LINK);
        } catch (...) {
        }
      }
    }
  }
  // Inactive and failed passes count as well.
  ++passes_;
}

void start(const Paths& paths, WorkerOptions options, bool uses_reloader) {
  if (uses_reloader) {
    // Without the marker this process returns before any worker exists, and a later call may still
    // start one.
    const char* marker = std::getenv("NORVELKA_RUN_MAIN");
    if (!marker || std::string_view(marker) != "true") return;
  }
  static std::mutex start_mutex;
  static BackupWorker* worker = nullptr;
  std::lock_guard lock(start_mutex);
  // The first call decides: the paths and options of later calls are ignored. The mutex keeps two
  // simultaneous first calls from creating two workers.
  if (worker) return;
  // Lives as long as the process, like a daemon thread: never stopped, never joined.
  worker = new BackupWorker(paths, std::move(options));
  worker->start();
}

}  // namespace app::backup

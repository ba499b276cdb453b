// The background update check: worker 4 of the program's start.
#include <pthread.h>

#include <ctime>
#include <thread>

#include "app/db/connection.h"
#include "app/instance_lock.h"
#include "app/updater/updater.h"
#include "sql/connection.h"
#include "support/log.h"
#include "web/app.h"
#include "web/context.h"

namespace app::updater {
using detail::_due;
using detail::_due_at;
using detail::_pass;

namespace {

const support::log::Logger logger("app.updater");

// Turns a stored check time into a time point. An unreadable value gives nullopt, which _due_at
// treats as "check now", so a damaged setting can't stop the checks.
std::optional<std::chrono::system_clock::time_point> parse_utc(const std::string& text) {
  // Exactly "YYYY-MM-DD HH:MM:SS": anything else ("T", fractions, a zone) counts as unreadable.
  if (text.size() != 19) return std::nullopt;
  std::tm tm{};
  // strptime is lenient: it takes one-digit months and any run of blanks, so "2024-1-05  10:00:00"
  // gets past both the length test and this call. The position tests below reject it, because
  // character 7 is "0" and not "-".
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  for (std::size_t i : {4u, 7u})
    if (text[i] != '-') return std::nullopt;
  if (text[10] != ' ') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  const std::time_t seconds = timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds);
}

[[noreturn]] void loop(web::Application& app) {
  std::this_thread::sleep_for(std::chrono::seconds(START_DELAY_SECONDS));
  try {
    // The install job writes into the same folder, so nothing is removed while one is busy.
    if (!job_busy(job_state())) remove_old_downloads();
  } catch (...) {
    logger.exception("Alte Update-Dateien liessen sich nicht entfernen");
  }
  bool first = true;
  for (;;) {
    try {
      // If _pass throws, the assignment doesn't happen and `first` keeps its value, so a failed
      // first pass is tried again next round without waiting for the interval.
      first = _pass(app, first, [] { return instance_lock::is_active(); });
    } catch (...) {
      logger.exception("Update-Pruefung fehlgeschlagen");
    }
    std::this_thread::sleep_for(std::chrono::seconds(LOOP_SECONDS));
  }
}

}  // namespace

namespace detail {
bool _due_at(sql::Connection& db, std::chrono::system_clock::time_point now) {
  if (!auto_enabled(db)) return false;
  const std::optional<std::string> stored = db::get_setting(db, KEY_CHECKED);
  if (!stored || stored->empty()) return true;
  const auto when = parse_utc(*stored);
  if (!when) return true;
  return now - *when >= CHECK_EVERY;
}
}  // namespace detail

namespace detail {
bool _due(web::Application& app, const UtcClock& clock) {
  web::AppContext ctx(app);
  return _due_at(db::get_db(), clock());
}

// Returns the value of `first` for the next round. When checks are not allowed or the instance is
// not active, it comes back unchanged, so the first check is only postponed.
bool _pass(web::Application& app, bool first, const std::function<bool()>& is_active) {
  if (!checks_allowed()) return first;
  if (!is_active()) return first;
  if (!first && !_due(app)) return first;
  {
    web::AppContext ctx(app);
    sql::Connection& db = db::get_db();
    // The first pass skips _due, so the user's setting has to be tested here as well.
    if (auto_enabled(db)) check(db, true);
  }
  return false;
}
}  // namespace detail

void start(web::Application& app, bool uses_reloader) {
  if (uses_reloader) {
    // Under the reloader, only the process whose variable is "true" goes on, so the worker doesn't
    // run twice.
    const char* child = std::getenv("NORVELKA_RUN_MAIN");
    if (!child || std::string(child) != "true") return;
  }
  try {
    web::AppContext ctx(app);
    note_started(db::get_db());
  } catch (...) {
    logger.exception("Versionsvermerk beim Start fehlgeschlagen");
  }
  // The detached thread keeps a reference to `app` and its loop never returns, so `app` must live
  // until the process ends.
  std::thread([&app] {
    // Linux keeps at most 15 characters of a thread's name, too few for
    // "norvelka-update-pruefung"; this one differs from the install job's.
    pthread_setname_np(pthread_self(), "update-pruefung");
    loop(app);
  }).detach();
}

}  // namespace app::updater

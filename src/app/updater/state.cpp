// The install job record, the update check and the update status.
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "app/notifications.h"
#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/updater/internal.h"
#include "app/updater/updater.h"
#include "sql/connection.h"
#include "support/json.h"

namespace app::updater {
using detail::_now;

namespace {

// Guards _job. job_state hands out a copy, so callers read it without the lock, but it may be out
// of date at once.
std::mutex _job_lock;
Json _job = Json{{"state", "idle"}};

const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

using support::json::truthy;

std::string text_of(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// ---- job record ----

Json job_state() {
  std::lock_guard lock(_job_lock);
  return _job;
}

// Merges the fields into the record: keys not named keep their value. Only _claim_job starts from
// an empty record.
void _set_job(const Json& fields) {
  std::lock_guard lock(_job_lock);
  for (const auto& [key, value] : fields.items()) _job[key] = value;
}

// Takes the record as a parameter and does not lock, because _claim_job calls it while holding
// _job_lock. A record without a text state counts as not busy.
bool job_busy(const Json& job) {
  const std::string state = text_of(member(job, "state"));
  return state == "download" || state == "verify" || state == "backup" || state == "start";
}

// Test for a busy job and reset in one hold of the lock; only start_install uses it.
bool _claim_job(const std::string& version) {
  std::lock_guard lock(_job_lock);
  if (job_busy(_job)) return false;
  // A new object rather than _set_job, so fields left by the previous job disappear.
  _job = Json::object();
  _job["state"] = "download";
  _job["done"] = 0;
  _job["total"] = 0;
  _job["version"] = version;
  return true;
}

// ---- time ----

std::chrono::system_clock::time_point _utcnow() {
  return std::chrono::system_clock::now();
}

std::string format_utc(std::chrono::system_clock::time_point when) {
  // The cast cuts towards zero, which rounds up for times before 1970. Half a second before the
  // epoch is cast to 0, which is later than `when`, so one second is taken off and the text ends
  // in 23:59:59.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when) > when
          ? std::chrono::time_point_cast<std::chrono::seconds>(when) - std::chrono::seconds(1)
          : std::chrono::time_point_cast<std::chrono::seconds>(when));
  std::tm tm{};
  // gmtime_r fills the local `tm`; plain gmtime would share one buffer between threads.
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

namespace detail {
std::string _now() {
  return format_utc(_utcnow());
}
}  // namespace detail

// ---- predicates ----

bool auto_enabled(sql::Connection& db) {
  // Checks are on until switched off: an unset or empty setting counts as on, a text other than
  // "1" as off.
  const std::optional<std::string> value = db::get_setting(db, KEY_AUTO);
  return !value || value->empty() || *value == "1";
}

void set_auto_enabled(sql::Connection& db, bool enabled) {
  db.transaction([&] { db::set_setting(db, KEY_AUTO, enabled ? "1" : "0"); });
}

bool checks_allowed() {
  // A development run asks the site only when an override address is set.
  if (!development_run()) return true;
  return !_override_url().empty();
}

bool install_possible() {
  // The update site offers Windows setups only: the delivered Linux program
  // never installs one itself and sends the user to the download page. The
  // development variant runs the whole job when asked to.
  if (development_run()) {
    const char* value = std::getenv("NORVELKA_UPDATE_INSTALL");
    return value && std::string(value) == "1";
  }
  return false;
}

std::optional<Json> stored_info(sql::Connection& db) {
  // Missing, broken or unusable stored text all give nullopt, so status treats it like a check
  // that has not taken place. The version must be a JSON string here; a number is refused.
  std::string text = db::get_setting(db, KEY_INFO).value_or("");
  if (text.empty()) return std::nullopt;
  try {
    Json value = support::json::parse(text);
    if (!value.is_object()) return std::nullopt;
    const Json* version = member(value, "version");
    if (!version || !parse_version_value(*version)) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

Json status(sql::Connection& db) {
  const std::optional<Json> info = stored_info(db);
  // Compared anew with the running program on each call: once 1.5 is installed, a stored record
  // for 1.5 no longer counts as available.
  const bool available = info && truthy(member(*info, "verfuegbar")) && is_newer(text_of(member(*info, "version")));
  bool installable = false;
  if (available) {
    const Json* url = member(*info, "url");
    // Address, hash and signature are tested on the stored record itself. One from the redirect
    // fallback has an empty address and hash, so it ends here as available but not installable.
    installable = url && url->is_string() && _allowed_url(url->get<std::string>(), DOWNLOAD_PREFIX()) &&
                  !text_of(member(*info, "sha256")).empty() && _signature_ok(*info) && install_possible();
  }
  const bool important = available && truthy(member(*info, "wichtig"));
  Json news = Json::array();
  if (info) {
    if (const Json* lines = member(*info, "neu"); lines && lines->is_array()) news = *lines;
  }
  Json record = Json::object();
  record["current"] = version::APP_VERSION;
  record["info"] = info ? *info : Json(nullptr);
  record["news_groups"] = sections_json(group_news(news));
  record["available"] = available;
  record["installable"] = installable;
  record["important"] = important;
  record["checked_at"] = db::get_setting(db, KEY_CHECKED).value_or("");
  record["error"] = db::get_setting(db, KEY_ERROR).value_or("");
  record["auto"] = auto_enabled(db);
  record["install_possible"] = install_possible();
  record["dev"] = development_run();
  record["download_page"] = DOWNLOAD_PAGE();
  record["job"] = job_state();
  return record;
}

Json check(sql::Connection& db, bool notify) {
  // Taken before the request, so the stored time is the start of the check, also when it fails.
  const std::string checked_at = _now();
  Json record;
  try {
    record = fetch_latest();
  } catch (const CheckError& error) {
    // KEY_INFO is left alone: after a failed check, status still shows the last version found,
    // together with the new error.
    db.transaction([&] {
      db::set_setting(db, KEY_CHECKED, checked_at);
      db::set_setting(db, KEY_ERROR, std::string(error.what()));
    });
    return status(db);
  }
  // One transaction for all three, so a new record is not stored beside the error of an earlier
  // check.
  db.transaction([&] {
    db::set_setting(db, KEY_CHECKED, checked_at);
    db::set_setting(db, KEY_ERROR, "");
    db::set_setting(db, KEY_INFO, support::json::dumps(record, support::json::DumpOptions::unicode()));
  });

  const std::string version = text_of(member(record, "version"));
  // One notice per version: after 1.5 was announced, further checks stay silent until, say, 1.6
  // appears. An unset KEY_NOTIFIED differs from every version and lets the first notice through.
  if (notify && truthy(member(record, "verfuegbar")) && is_newer(version) &&
      db::get_setting(db, KEY_NOTIFIED) != std::optional<std::string>(version)) {
    std::string message =
        std::string(version::APP_NAME) + " " + version + " ist verfügbar (du hast " + version::APP_VERSION + ").";
    if (truthy(member(record, "wichtig"))) message = "Wichtiges Update: " + message;
    notifications::push(message, "info", std::string("/einstellungen/?tab=system#section-update"));
    // Written after the push, so a notice that fails with an exception is tried again at the next
    // check.
    db.transaction([&] { db::set_setting(db, KEY_NOTIFIED, version); });
  }
  return status(db);
}

}  // namespace app::updater

/*
 * Keeps a record file in the data folder that tells which running instance works on it, and blocks
 * this instance while another one's record is fresh. Starting reads the file and either remembers
 * the foreign record or writes its own; a heartbeat thread repeats that check at an interval, and
 * releasing deletes the file if it is still this instance's. One mutex guards the state in memory
 * and another keeps writing and deleting the file apart; where both are needed, the file mutex is
 * taken first. The free functions at the end work on one lock shared by the process.
 */
#include "app/instance_lock.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <any>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "support/encoding.h"
#include "support/files.h"
#include "support/log.h"
#include "support/numbers.h"
#include "web/app.h"

namespace app::instance_lock {

namespace fs = std::filesystem;
using Json = support::json::Value;

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get_logger("app.instance_lock");
  return instance;
}

std::string os_host_name() {
  // The buffer is zeroed and its last byte withheld from the call, so even a name cut short ends
  // in a null byte.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

double system_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string new_instance_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Zufallsquelle nicht verfuegbar");
  // Only the marked bits change, the rest stays random: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF on the next line. The result is 32 hex digits without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0x0F];
  }
  return id;
}

const Identity& process_identity() {
  // Built once and kept: an id drawn anew on each call could not recognise a record written
  // earlier by the same process.
  static const Identity identity{os_host_name(), new_instance_id(), static_cast<long long>(::getpid())};
  return identity;
}

// Accepts numbers, booleans as 1 or 0, and strings that parse as a number, because the record
// comes from a file and may hold other types than expected. Null, arrays and objects give none.
std::optional<double> to_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return support::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string format_ts(const std::optional<Json>& value) {
  static const std::string unknown = "unbekannt";
  if (!value) return unknown;
  const auto number = to_number(*value);
  if (!number || !std::isfinite(*number)) return unknown;
  // Whole seconds after rounding to microseconds, as the calendar conversion does.
  double seconds = std::floor(*number);
  // 59.9999996 has a fraction of 999999.6 microseconds, which rounds to a full second, so the time
  // shown is that of second 60.
  if (support::round_half_even((*number - seconds) * 1e6) >= 1e6) seconds += 1;
  // Years 1 to 9999 and what time_t holds.
  if (seconds < -62135596800.0 - 86400.0 || seconds > 253402300799.0 + 86400.0) return unknown;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return unknown;
  const int year = local.tm_year + 1900;
  if (year < 1 || year > 9999) return unknown;
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", local.tm_mday, local.tm_mon + 1, year, local.tm_hour,
                local.tm_min);
  return text;
}

// Whole seconds since the record's heartbeat, cut off, not rounded: 100.9 minus 40.2 gives 60. A
// missing heartbeat counts as time 0 and so gives a very large age, while one that is no finite
// number, or lies ahead of `now`, gives 0.
long long heartbeat_age(const Json& record, double now) {
  std::optional<double> heartbeat = 0.0;
  if (record.is_object()) {
    const auto it = record.find("heartbeat");
    if (it != record.end()) heartbeat = to_number(*it);
  }
  if (!heartbeat || !std::isfinite(*heartbeat)) return 0;
  const double age = std::trunc(now - *heartbeat);
  return age > 0 ? static_cast<long long>(age) : 0;
}

// ---- InstanceLock ----

InstanceLock::InstanceLock() : InstanceLock(Options{}) {}

InstanceLock::InstanceLock(Options options) : options_(std::move(options)) {
  // The clock is called without a check later on, and calling an empty std::function throws.
  if (!options_.clock) options_.clock = system_clock_seconds;
}

InstanceLock::~InstanceLock() {
  // The thread uses this object, so it has to be stopped before the members go. The record file is
  // left alone here; only release() deletes it.
  stop_heartbeat();
}

void InstanceLock::begin(const fs::path& data_dir, std::optional<std::string> lan_url) {
  {
    // The path must be set before the check, which can neither read nor write without one. The
    // block ends first because check() takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(state_lock_);
    lock_path_ = data_dir / LOCK_FILENAME;
    started_at_ = now();
    lan_url_ = std::move(lan_url);
    state_.started = true;
  }
  check(true);
}

fs::path InstanceLock::lock_path() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return lock_path_;
}

std::optional<std::string> InstanceLock::lan_url() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return lan_url_;
}

bool InstanceLock::is_active() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return !state_.blocked;
}

State InstanceLock::state() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return state_;
}

// Each failure, from an absent file to JSON that is not an object, gives none, and check() then
// takes the folder over as if there were no record. Takes the state mutex through lock_path(), so
// a caller must not hold it.
std::optional<Json> InstanceLock::_read() const {
  const fs::path path = lock_path();
  if (path.empty()) return std::nullopt;
  std::string content;
  try {
    content = support::files::read_file(path);
  } catch (...) {
    return std::nullopt;
  }
  // A byte-order mark or bytes that are not UTF-8 make the file unreadable.
  if (content.rfind(support::encoding::utf8_bom, 0) == 0 || !support::encoding::is_valid_utf8(content))
    return std::nullopt;
  Json data;
  try {
    data = support::json::parse(content);
  } catch (...) {
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;
  return data;
}

Json InstanceLock::record() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  Json data = Json::object();
  data["host"] = options_.identity.host;
  data["instance"] = options_.identity.instance_id;
  data["pid"] = options_.identity.pid;
  data["started_at"] = started_at_;
  // Read anew for each record, while started_at stays as begin() set it; this is what makes each
  // rewrite of the file a sign of life.
  data["heartbeat"] = options_.clock();
  data["url"] = lan_url_ ? Json(*lan_url_) : Json(nullptr);
  return data;
}

std::string InstanceLock::record_text(const Json& record) {
  return support::json::dumps(record);
}

bool InstanceLock::_write() {
  // Held from the test of `released` until the file is written. A release() arriving in between
  // waits and then deletes the new file; one that came earlier is seen by the test.
  std::lock_guard<std::mutex> file_lock(file_lock_);
  const fs::path path = lock_path();
  if (path.empty()) return false;
  {
    // A release that came in meanwhile wins: its deletion must stay.
    std::lock_guard<std::mutex> lock(state_lock_);
    if (state_.released) return false;
  }
  const std::string text = record_text(record());
  try {
    support::files::write_atomic(path, text);
  } catch (const std::exception& error) {
    // Other PCs now see no record or an old one while this instance works on
    // the folder: that must leave a trace, once per run of failures.
    if (!write_failing_) {
      write_failing_ = true;
      logger().warning(std::string("Sperrdatei konnte nicht geschrieben werden (") + path.string() +
                       "): " + error.what());
    }
    return false;
  }
  if (write_failing_) {
    write_failing_ = false;
    logger().info("Sperrdatei wieder geschrieben.");
  }
  return true;
}

bool InstanceLock::_foreign_active(const std::optional<Json>& data, bool at_start) const {
  if (!data || !data->is_object() || data->empty()) return false;
  const Identity& self = options_.identity;
  const auto instance = data->find("instance");
  if (instance != data->end() && instance->is_string() && instance->get_ref<const std::string&>() == self.instance_id)
    return false;
  // At the start a record of the same host does not block, so one left behind by an earlier
  // process on this PC cannot hold up a restart. In later checks another instance on this host
  // counts as foreign too.
  if (at_start) {
    const auto host = data->find("host");
    if (host != data->end() && host->is_string() && host->get_ref<const std::string&>() == self.host) return false;
  }
  // A missing heartbeat counts as time 0 and is therefore stale; one that cannot be read as a
  // number does not block either.
  std::optional<double> heartbeat = 0.0;
  if (const auto it = data->find("heartbeat"); it != data->end()) heartbeat = to_number(*it);
  if (!heartbeat) return false;
  return now() - *heartbeat < STALE_AFTER_SECONDS;
}

void InstanceLock::_block(Json data) {
  std::lock_guard<std::mutex> lock(state_lock_);
  state_.blocked = true;
  state_.foreign = std::move(data);
}

void InstanceLock::take_over() {
  // The result is not looked at: the block is lifted even if the file could not be written, or was
  // not because the lock is released.
  _write();
  std::lock_guard<std::mutex> lock(state_lock_);
  state_.blocked = false;
  state_.foreign.reset();
}

// Until this is called after a release, check() returns at once and _write() refuses. The record
// itself comes back only with the next check or take-over.
void InstanceLock::rearm() {
  std::lock_guard<std::mutex> lock(state_lock_);
  state_.released = false;
}

void InstanceLock::check(bool at_start) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (state_.released) return;
  }
  auto data = _read();
  if (_foreign_active(data, at_start))
    _block(std::move(*data));
  else
    take_over();
}

void InstanceLock::check_lock() {
  check(false);
}

void InstanceLock::release() {
  std::lock_guard<std::mutex> file_lock(file_lock_);
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    state_.released = true;
  }
  const auto data = _read();
  if (!data) return;
  const auto instance = data->find("instance");
  // Only a record with this instance's id is deleted; if another instance has taken the folder
  // over meanwhile, its record stays.
  if (instance == data->end() || !instance->is_string() ||
      instance->get_ref<const std::string&>() != options_.identity.instance_id)
    return;
  std::error_code ignored;
  fs::remove(lock_path(), ignored);
}

void InstanceLock::start_heartbeat() {
  std::lock_guard<std::mutex> lock(heartbeat_mutex_);
  // A second call while a thread is held does nothing. The stop flag is reset before the new
  // thread starts, otherwise a restart after a stop would end at once.
  if (heartbeat_.joinable()) return;
  heartbeat_stop_ = false;
  heartbeat_ = std::thread([this] { heartbeat_loop(); });
}

void InstanceLock::stop_heartbeat() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(heartbeat_mutex_);
    heartbeat_stop_ = true;
    // Moved out under the mutex but joined after it is let go: the loop needs this mutex to wake
    // up and see the flag, so joining while holding it would deadlock.
    thread = std::move(heartbeat_);
  }
  heartbeat_wake_.notify_all();
  // A thread cannot join itself, so a stop called from the heartbeat thread detaches it instead.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
    thread.join();
  else if (thread.joinable())
    thread.detach();
}

void InstanceLock::heartbeat_loop() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(heartbeat_mutex_);
      // Returns true as soon as a stop is requested, even one made before the wait began, and
      // false when the interval has passed. The first check thus comes one interval after the
      // start.
      if (heartbeat_wake_.wait_for(lock, options_.heartbeat_interval, [this] { return heartbeat_stop_; })) return;
    }
    // An exception leaving a thread's function would end the whole program, so it is logged and
    // the next round tries again.
    try {
      check_lock();
    } catch (...) {
      logger().exception("Pruefung der Sperrdatei fehlgeschlagen");
    }
  }
}

// ---- the lock of this process ----

namespace {

struct Holder {
  std::mutex mutex;
  std::shared_ptr<InstanceLock> lock;
};

// Never destroyed: the exit handler and late threads may still use it.
Holder& holder() {
  static Holder* instance = new Holder;
  return *instance;
}

void release_at_exit() {
  const auto lock = current();
  // Released first, so that a heartbeat check still under way cannot write the file again while
  // the thread is being stopped.
  lock->release();
  lock->stop_heartbeat();
}

}  // namespace

std::shared_ptr<InstanceLock> current() {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.mutex);
  if (!h.lock) h.lock = std::make_shared<InstanceLock>();
  return h.lock;
}

// Hands back the lock that was in place, so the caller can restore it later. After installing
// null, the next current() creates a new lock.
std::shared_ptr<InstanceLock> install(std::shared_ptr<InstanceLock> lock) {
  Holder& h = holder();
  std::lock_guard<std::mutex> guard(h.mutex);
  std::swap(h.lock, lock);
  return lock;
}

void start(web::Application& app, bool uses_reloader, std::optional<std::string> lan_url) {
  if (uses_reloader) {
    // With the reloader only the child process goes on; its parent returns here and never touches
    // the record.
    const char* child = std::getenv(RELOADER_CHILD_ENV);
    if (!child || std::string(child) != "true") return;
  }
  const std::any& value = app.config().values.at("DATA_DIR");
  fs::path data_dir;
  if (const auto* text = std::any_cast<std::string>(&value))
    data_dir = *text;
  else
    data_dir = std::any_cast<fs::path>(value);
  // Copied into the configuration before the value is moved into begin() below.
  app.config().values["LAN_URL"] = lan_url;

  const auto lock = current();
  lock->begin(data_dir, std::move(lan_url));
  static std::once_flag exit_handler;
  // Registered once however often start() runs. The handler asks for the current lock at exit, so
  // it releases the one installed last.
  std::call_once(exit_handler, [] { std::atexit(release_at_exit); });
  lock->start_heartbeat();
}

bool is_active() {
  return current()->is_active();
}
void release() {
  current()->release();
}
void check_lock() {
  current()->check_lock();
}
void take_over() {
  current()->take_over();
}

}  // namespace app::instance_lock

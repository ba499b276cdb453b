#pragma once
// The lock on the data folder: several PCs may use one data folder (one that a
// cloud service keeps in step, say), but only one running instance may work
// on it at a time. The holder rewrites `server.lock` in the data folder every
// 30 seconds (the heartbeat). A record of another instance whose heartbeat is
// younger than 120 seconds binds: this instance is then "blocked", serves
// only the block page and the workers that ask `is_active` skip their passes.
// It becomes active again when the record goes stale or disappears, or when
// its user takes the folder over. At orderly process end the holder deletes
// the file, provided it still names this instance.
//
// server.lock is one JSON line that the program on other PCs reads too:
//   {"host": "PC", "instance": "<32 hex>", "pid": 123, "started_at": 1.5,
//    "heartbeat": 2.5, "url": null}
// with ", " and ": " as separators and every character outside ASCII as a
// \u escape; it is always replaced whole (written to server.lock.tmp first).
//
// Instances are told apart by their instance id, not by the host name: two
// PCs that carry the same name (a cloned installation) block each other like
// any two PCs. Only the first check at start overwrites a fresh record of
// this host name with another id, because that is normally what an earlier
// run on this PC left behind when it ended without releasing.
//
// The blueprint `instance_lock` (prefix /instanz) holds the application-wide
// guard and the take-over and release routes; the application registers it
// after all other blueprints (see routes/instance_lock.cpp).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/json.h"

namespace web {
class Application;
class Blueprint;
}  // namespace web

namespace app::instance_lock {

inline constexpr const char* LOCK_FILENAME = "server.lock";
inline constexpr int HEARTBEAT_SECONDS = 30;
inline constexpr int STALE_AFTER_SECONDS = 120;
// A development reloader marks its serving child with this variable = "true".
inline constexpr const char* RELOADER_CHILD_ENV = "NORVELKA_RUN_MAIN";

// One record of server.lock as read: a JSON object whose members may be
// missing or of any type (another program may have written it).
using InstanceLockRecord = support::json::Value;

// Unix time in seconds with fractions.
using Clock = std::function<double()>;
double system_clock_seconds();

// The identity of this process, fixed on first use: the host name as the
// operating system reports it, a random version 4 UUID as 32 lower-case hex
// digits, the process id.
struct Identity {
  std::string host;
  std::string instance_id;
  long long pid = 0;
};
const Identity& process_identity();
std::string new_instance_id();

struct State {
  bool started = false;                       // start has run
  bool blocked = false;                       // another instance holds the folder
  bool released = false;                      // this instance gave the folder up; checks do nothing
  std::optional<InstanceLockRecord> foreign;  // the holder's record while blocked
};

// A number from a record value: a JSON number, true/false as 1/0, or
// numeric text (support::parse_float); nullopt for null, objects, lists and other text.
std::optional<double> to_number(const InstanceLockRecord& value);

// Local time "DD.MM.YYYY HH:MM" of a Unix time (a number or numeric text);
// "unbekannt" when it is missing, not numeric or outside the calendar.
std::string format_ts(const std::optional<InstanceLockRecord>& value);

// Whole seconds since the record's heartbeat, cut toward zero, at least 0.
long long heartbeat_age(const InstanceLockRecord& record, double now);

class InstanceLock {
 public:
  struct Options {
    Identity identity = process_identity();
    Clock clock = system_clock_seconds;
    std::chrono::milliseconds heartbeat_interval{HEARTBEAT_SECONDS * 1000};
  };

  InstanceLock();
  explicit InstanceLock(Options options);
  // Stops the heartbeat thread.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Start without the application: sets the lock path (data folder joined
  // with "server.lock"), the start time and the LAN URL, marks the lock
  // started and runs the first check in the calling thread.
  void begin(const std::filesystem::path& data_dir, std::optional<std::string> lan_url);
  // The heartbeat thread: every interval one check; errors are logged and
  // the loop goes on. Stopped by stop_heartbeat or the destructor.
  void start_heartbeat();
  void stop_heartbeat();

  // True unless blocked (also before start and after a release).
  bool is_active() const;
  State state() const;

  // Gives the folder up: marks the lock released and deletes the file when
  // it names this instance. No check writes the file afterwards.
  void release();
  // One check of the lock file (nothing once released).
  void check_lock();
  // Writes this instance's record over whatever the file holds and clears the block.
  void take_over();
  // Clears `released` (the take-over route re-arms a released instance).
  void rearm();

  std::optional<InstanceLockRecord> _read() const;
  // Writes this instance's record; false when it could not be written (logged).
  bool _write();
  // Whether a record binds this instance.
  bool _foreign_active(const std::optional<InstanceLockRecord>& data, bool at_start = false) const;
  void _block(InstanceLockRecord data);

  // This instance's record with the current time as heartbeat, and its text.
  InstanceLockRecord record() const;
  static std::string record_text(const InstanceLockRecord& record);

  const Identity& identity() const { return options_.identity; }
  double now() const { return options_.clock(); }
  std::filesystem::path lock_path() const;
  std::optional<std::string> lan_url() const;

 private:
  void check(bool at_start);
  void heartbeat_loop();

  Options options_;
  // Guards the four state fields and the values begin sets; never held
  // across a file operation.
  mutable std::mutex state_lock_;
  State state_;
  std::filesystem::path lock_path_;
  double started_at_ = 0;
  std::optional<std::string> lan_url_;
  bool write_failing_ = false;

  // Orders writes against the release, so that no check writes the file
  // after the release has deleted it.
  std::mutex file_lock_;

  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_wake_;
  bool heartbeat_stop_ = false;
  std::thread heartbeat_;
};

// ---- the lock of this process ----

// The process's lock (made on first use).
std::shared_ptr<InstanceLock> current();
// Replaces the process's lock (tests); returns the former one.
std::shared_ptr<InstanceLock> install(std::shared_ptr<InstanceLock> lock);

// Called once by the start script, in the main thread, before the server
// accepts requests: `app`'s configuration gives DATA_DIR and receives LAN_URL
// (std::optional<std::string>); `lan_url` is network::lan_url() when LAN
// sharing is on. Checks the lock file before it returns, registers the
// release as exit handler and starts the heartbeat. With `uses_reloader` it
// does nothing unless this process is the reloader's serving child.
void start(web::Application& app, bool uses_reloader = false, std::optional<std::string> lan_url = std::nullopt);

// The operations on the process's lock, callable from any thread.
bool is_active();
void release();
void check_lock();
void take_over();

// The blueprint `instance_lock` (prefix /instanz) with the guard and the
// take-over and release routes (defined in routes/instance_lock.cpp).
web::Blueprint& bp();

}  // namespace app::instance_lock

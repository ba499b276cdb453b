// The poller of the HTTP printers: the ticking thread, its pool of workers,
// the entries with their sessions, back-off and stale data, and the status
// records the pages read.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/db/connection.h"
#include "app/instance_lock.h"
#include "app/printers/http_values.h"
#include "app/printers/printer_http.h"
#include "web/app.h"
#include "web/context.h"

namespace app::printers::http {
using detail::_printer_rows;
using detail::_schedule;

namespace {
// Keeps the status of the HTTP printers up to date in the background. The thread from start ticks
// about once a second, rereads the printer rows every three seconds or so and passes them to
// _schedule, which aligns _entries with them and submits the entries that are due. Pool workers
// run _poll_one, which asks the printer through the adapter for its kind and stores the outcome;
// get_status copies it out for readers. _lock guards the map and the published results, and an
// entry's busy flag keeps two polls of it from overlapping.
void _poll_one(std::int64_t printer_id, const std::shared_ptr<PollEntry>& entry);
}  // namespace

using printers::PrinterStatusData;

namespace {

// Not held while a printer is being asked, so a slow printer does not block get_status or the next
// tick.
std::mutex _lock;
std::map<std::int64_t, std::shared_ptr<PollEntry>> _entries;

std::mutex clock_lock;
ClockFn clock_fn;

double now_seconds() {
  {
    std::lock_guard<std::mutex> guard(clock_lock);
    // Runs under clock_lock, so an installed clock must not call set_clock or now_seconds itself;
    // the mutex is not recursive.
    if (clock_fn) return clock_fn();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Adapter = PrinterStatusData (*)(Session&, const std::string&, PollEntry&);
// Supplies the extra kind argument of _poll_octoprint so that the function fits the common Adapter
// signature.
PrinterStatusData octoprint_adapter(Session& s, const std::string& base, PollEntry& e) {
  return _poll_octoprint(s, base, e, "octoprint");
}
Adapter adapter_for(std::string_view kind) {
  if (kind == "moonraker") return &_poll_moonraker;
  if (kind == "prusalink") return &_poll_prusalink;
  if (kind == "octoprint") return &octoprint_adapter;
  // For an unknown kind _poll_one turns the null into an error state of that printer.
  return nullptr;
}

// A FIFO pool of named worker threads that live as long as the process.
class Pool {
 public:
  explicit Pool(int size) {
    for (int i = 0; i < size; ++i) {
      std::thread([this, i] {
        const std::string name = "norvelka-drucker-" + std::to_string(i + 1);
        // Linux allows thread names of 15 characters plus the terminator and rejects longer ones,
        // hence the cut.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
      }).detach();
    }
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        ready_.wait(guard, [this] { return !jobs_.empty(); });
        // The job is moved out under the lock but run after it is released, so other workers can
        // take jobs meanwhile.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void set_clock(ClockFn clock) {
  std::lock_guard<std::mutex> guard(clock_lock);
  clock_fn = std::move(clock);
}

namespace {
std::shared_ptr<PollEntry> _new_entry(const PollSpec& target) {
  auto entry = std::make_shared<PollEntry>();
  entry->target = target;
  entry->session = _session(target.kind, target.key);
  return entry;
}
}  // namespace

namespace detail {
// Builds one question mark per entry of KINDS and binds the names in the same order, so a new kind
// needs no change to the query. Printers without an address are left out, and a missing access
// code is read as empty text.
std::vector<std::pair<std::int64_t, PollSpec>> _printer_rows(sql::Connection& db) {
  std::string placeholders;
  sql::Params params;
  for (const auto& kind : KINDS) {
    if (!placeholders.empty()) placeholders += ",";
    placeholders += "?";
    params.add(std::string(kind.first));
  }
  std::vector<std::pair<std::int64_t, PollSpec>> rows;
  for (const auto& row : db.query("SELECT id, kind, lan_ip, COALESCE(lan_access_code, '') AS code FROM printers "
                                  "WHERE kind IN (" +
                                      placeholders + ") AND COALESCE(lan_ip, '') != '' ORDER BY sort_order, id",
                                  params)) {
    rows.emplace_back(row["id"].as_int(),
                      PollSpec{row["kind"].as_text(), row["lan_ip"].as_text(), row["code"].as_text()});
  }
  return rows;
}
}  // namespace detail

bool is_configured(sql::Connection& db) {
  return !_printer_rows(db).empty();
}

namespace detail {
// Brings the entries in line with rows, then submits those that are due. The clock is read once,
// so all entries are judged against the same moment.
void _schedule(const std::vector<std::pair<std::int64_t, PollSpec>>& rows,
               const std::function<void(std::function<void()>)>& submit) {
  const double now = now_seconds();
  std::vector<std::pair<std::int64_t, std::shared_ptr<PollEntry>>> due;
  std::vector<std::shared_ptr<PollEntry>> dropped;  // released after the lock
  {
    std::lock_guard<std::mutex> guard(_lock);
    for (auto it = _entries.begin(); it != _entries.end();) {
      bool wanted = false;
      for (const auto& row : rows) wanted = wanted || row.first == it->first;
      if (!wanted) {
        // A worker may still be polling this entry; its shared pointer keeps the entry alive until
        // that poll is over.
        dropped.push_back(it->second);
        it = _entries.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, target] : rows) {
      auto& slot = _entries[id];
      // Changed settings get a new entry instead of an edited one. A poll still running with the
      // old address or key writes into the dropped entry, so its result cannot appear under the
      // new settings.
      if (!slot || !(slot->target == target)) {
        if (slot) dropped.push_back(slot);
        slot = _new_entry(target);
      }
      if (!slot->busy && now >= slot->next_at) {
        // Set under the same lock as the test, before the job is queued, so later ticks do not
        // submit the entry again while it waits or runs.
        slot->busy = true;
        due.emplace_back(id, slot);
      }
    }
  }
  // Submitted after the lock is released, because _poll_one takes _lock too and a submit function
  // that runs the job directly would deadlock.
  for (auto& [id, entry] : due) submit([id = id, entry = entry] { _poll_one(id, entry); });
}
}  // namespace detail

namespace {
// Runs one poll of one entry.
void _poll_one(std::int64_t, const std::shared_ptr<PollEntry>& entry) {
  const PollSpec& target = entry->target;
  const KindInfo* info = kind_info(target.kind);
  const int poll_seconds = info ? info->poll_seconds : 5;
  const std::string label = long_label(target.kind);
  // Taken before the request, so intervals count from the start of a poll: with 5 seconds between
  // polls and an answer after 2, the next is due 3 seconds later.
  const double now = now_seconds();

  // After the try block one of result and err is set, which the else branch below relies on when
  // it reads err.
  std::optional<PrinterStatusData> result;
  std::optional<PollError> err;
  try {
    const Adapter adapter = adapter_for(target.kind);
    if (!adapter) throw std::runtime_error("unbekannter Druckertyp");
    result = adapter(*entry->session, target.base, *entry);
  } catch (const PollError& e) {
    err = e;
  } catch (const HttpStatus& e) {
    if (e.status == 404)
      err.emplace(std::string(printers::STATE_ERROR), _wrong_kind_message(target.kind, target.base));
    else
      err.emplace(std::string(printers::STATE_ERROR),
                  label + " meldet einen Fehler (HTTP " + std::to_string(e.status) + ").");
  } catch (const std::exception& e) {
    err.emplace(std::string(printers::STATE_ERROR), "Unerwartete Antwort von " + label + ": " + e.what());
  }

  std::lock_guard<std::mutex> guard(_lock);
  if (result) {
    entry->state = std::string(printers::STATE_CONNECTED);
    entry->error.reset();
    entry->data = std::move(result);
    entry->last_ok_at = now;
    entry->fails = 0;
    entry->next_at = now + poll_seconds;
  } else {
    const int fails = entry->fails + 1;
    // The first failure takes the first step of the table, the second the next, and from the third
    // on the last step is repeated. Errors without back-off keep the normal interval.
    const int wait = err->backoff ? BACKOFF_SECONDS[static_cast<std::size_t>(std::min(fails, 3) - 1)] : poll_seconds;
    entry->state = err->state;
    entry->error = std::string(err->what());
    entry->fails = fails;
    entry->next_at = now + wait;
    // Old values stay visible through short outages. They go when the error demands it, when there
    // has been no success yet, or when the last one is older than STALE_AFTER_SECONDS.
    if (err->clear_data || !entry->last_ok_at || now - *entry->last_ok_at > STALE_AFTER_SECONDS) entry->data.reset();
  }
  // Cleared on success and failure alike, together with the new next_at; an entry left busy would
  // not be scheduled again.
  entry->busy = false;
}
}  // namespace

namespace detail {
std::shared_ptr<PollEntry> _entry(std::int64_t printer_id) {
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _entries.find(printer_id);
  return it == _entries.end() ? nullptr : it->second;
}

void _clear_entries() {
  // Declared before the guard, so the old entries are released after the lock has been given up.
  std::map<std::int64_t, std::shared_ptr<PollEntry>> old;
  std::lock_guard<std::mutex> guard(_lock);
  old.swap(_entries);
}
}  // namespace detail

printers::HttpPrinterStatus get_status(std::int64_t printer_id) {
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _entries.find(printer_id);
  // A printer that has not been scheduled yet is shown as connecting, not as an error.
  if (it == _entries.end())
    return printers::HttpPrinterStatus{std::string(printers::STATE_CONNECTING), std::nullopt, std::nullopt,
                                       std::nullopt};
  const PollEntry& e = *it->second;
  std::optional<PrinterStatusData> data;
  if (e.data) {
    const PrinterStatusData& v = *e.data;
    // Data in which none of these fields is set is reported as no data, so readers need not check
    // for a hollow record.
    const bool empty = !v.gcode_state && !v.state_label && !v.progress && !v.remaining_minutes && !v.job_name &&
                       !v.layer_num && !v.total_layer_num && !v.nozzle_temper && !v.nozzle_target && !v.bed_temper &&
                       !v.bed_target && !v.chamber_temper;
    if (!empty) data = v;
  }
  return printers::HttpPrinterStatus{e.state, e.error, e.last_ok_at, data};
}

// Starts the detached polling thread; app is captured by reference and must outlive it. Under the
// reloader only the process marked as its child polls, so that the parent does not ask the
// printers as well.
void start(web::Application& app, bool uses_reloader) {
  if (uses_reloader) {
    const char* child = std::getenv(instance_lock::RELOADER_CHILD_ENV);
    if (!child || std::string_view(child) != "true") return;
  }
  std::thread([&app] {
    pthread_setname_np(pthread_self(), "norvelka-drucke");
    // Never destroyed: its threads wait on its condition variable until the
    // process ends, and destroying it at exit would wait for them forever.
    static Pool& pool = *new Pool(4);
    std::vector<std::pair<std::int64_t, PollSpec>> rows;
    // Zero makes the first tick load the rows at once.
    double rows_at = 0.0;
    for (;;) {
      try {
        if (now_seconds() - rows_at >= 3) {
          web::AppContext context(app);
          rows = _printer_rows(db::get_db());
          // Updated only after a successful read. If the database fails, that tick schedules
          // nothing, the previous rows are kept and the read is tried again on the next tick.
          rows_at = now_seconds();
        }
        _schedule(rows, [](std::function<void()> job) { pool.submit(std::move(job)); });
      } catch (...) {
        // A failed tick changes nothing; the next one tries again.
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace app::printers::http

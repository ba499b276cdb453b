/*
 * Runs a background thread that in each pass builds the printer views, has Monitor::check()
 * compare them with its memory and pushes the resulting notices, then those for new printer
 * messages. check() hands the remembered and the current state to transition(), which lets
 * change_of() classify the step and builds the German text around the result. The memory belongs
 * to the Monitor inside the thread's loop, so it needs no lock. A printer's first sighting is only
 * recorded, as there is nothing to compare it with.
 */
#include "app/printers/print_monitor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/notifications.h"
#include "app/db/connection.h"
#include "app/instance_lock.h"
#include "app/printers/printer_hints.h"
#include "web/context.h"

namespace app::printers::monitor {
using detail::_pass;

namespace json = support::json;

namespace {

// A missing field and one that is not a string both read as empty, which callers treat as unknown.
std::string text_of(const json::Value& view, const char* name) {
  if (!view.is_object()) return {};
  const auto it = view.find(name);
  return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_active_state(std::string_view state) {
  return std::find(ACTIVE_STATES.begin(), ACTIVE_STATES.end(), state) != ACTIVE_STATES.end();
}

std::string link_for(std::int64_t id) {
  return "/drucker/?drucker=" + std::to_string(id);
}

// Gives 0 when the view has no numeric id; a fraction is cut off.
std::int64_t id_of(const json::Value& view) {
  const auto it = view.find("id");
  if (it == view.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

}  // namespace

// The early return leaves only steps out of an active state, so RUNNING to FINISH gives finished,
// but IDLE to FINISH gives none.
Change change_of(std::string_view last_state, std::string_view state, printers::StateDetail detail) {
  using printers::StateDetail;
  if (state.empty() || last_state == state || !is_active_state(last_state)) return Change::none;
  if (state == "FINISH") return Change::finished;
  if (state == "FAILED") {
    if (detail == StateDetail::cancelled) return Change::cancelled;
    if (detail == StateDetail::error) return Change::ended_with_error;
    return Change::failed;
  }
  // PREPARE or SLICING falling back to IDLE is not announced; only a print that was running or
  // paused counts as cancelled.
  if (state == "IDLE" && (last_state == "RUNNING" || last_state == "PAUSE")) return Change::back_to_idle;
  if (state == "PAUSE") {
    // Cancelling passes through a pause; the end of the print is announced.
    if (detail == StateDetail::cancelling) return Change::none;
    return detail == StateDetail::attention ? Change::paused_for_attention : Change::paused;
  }
  return Change::none;
}

std::optional<Notice> transition(const std::optional<Seen>& previous, const json::Value& view,
                                 printers::StateDetail detail) {
  const std::string state = text_of(view, "gcode_state");
  if (!previous) return std::nullopt;
  const auto& [last_state, last_job] = *previous;
  const Change change = change_of(last_state, state, detail);
  if (change == Change::none) return std::nullopt;

  std::string printer = text_of(view, "printer_name");
  if (printer.empty()) printer = "3D-Drucker";
  std::string job = text_of(view, "job_name");
  // The job name may be gone once the print has ended, so the one remembered from the pass before
  // fills in.
  if (job.empty()) job = last_job;
  const std::string job_suffix = job.empty() ? std::string() : " – " + job;
  const std::string opening = "„" + printer + "“: ";
  // Adds the text of the printer's error hint with a leading space, or nothing when there is no
  // such text.
  const auto detail_text = [&] {
    const auto text = app::printers::hints::error_text(view);
    return text && !text->empty() ? " " + *text : std::string();
  };

  switch (change) {
    case Change::finished:
      return Notice{opening + "Druck fertig" + job_suffix + ".", "success"};
    case Change::cancelled:
      return Notice{opening + "Druck abgebrochen" + job_suffix + "." + detail_text(), "error"};
    case Change::back_to_idle:
      return Notice{opening + "Druck abgebrochen" + job_suffix + ".", "error"};
    case Change::ended_with_error:
      return Notice{opening + "Druck mit Fehler beendet" + job_suffix + "." + detail_text(), "error"};
    case Change::failed:
      return Notice{opening + "Druck fehlgeschlagen" + job_suffix + "." + detail_text(), "error"};
    case Change::paused:
      return Notice{opening + "Druck pausiert" + job_suffix + "." + detail_text(), "info"};
    case Change::paused_for_attention:
      return Notice{opening + "Druck pausiert (Eingriff nötig)" + job_suffix + "." + detail_text(), "info"};
    case Change::none:
      break;
  }
  return std::nullopt;
}

std::vector<std::tuple<std::int64_t, std::string, std::string>> Monitor::check(
    const std::vector<app::printers::views::PrinterView>& views) {
  std::vector<std::tuple<std::int64_t, std::string, std::string>> messages;
  std::vector<std::int64_t> seen;
  for (const app::printers::views::PrinterView& printer : views) {
    const json::Value& view = printer.shown;
    const std::int64_t id = id_of(view);
    // Noted before the data check, so a printer that is only out of reach keeps its memory:
    // RUNNING, then no data, then FINISH still gives the finished notice.
    seen.push_back(id);
    const auto has_data = view.find("has_print_data");
    const bool with_data = has_data != view.end() && has_data->is_boolean() && has_data->get<bool>();
    const std::string state = with_data ? text_of(view, "gcode_state") : std::string();
    if (state.empty()) continue;
    std::optional<Seen> previous;
    if (const auto it = last_.find(id); it != last_.end()) previous = it->second;
    if (auto notice = transition(previous, view, printer.detail))
      messages.emplace_back(id, notice->first, notice->second);
    // Must come after transition(), which needs the old state.
    last_[id] = Seen{state, text_of(view, "job_name")};
  }
  // Printers that are no longer among the views are forgotten, so one that returns under the same
  // id starts without a previous state.
  std::erase_if(last_,
                [&](const auto& entry) { return std::find(seen.begin(), seen.end(), entry.first) == seen.end(); });
  return messages;
}

namespace detail {
void _pass(web::Application& app, Monitor& monitor, bool active) {
  if (!active) {
    monitor.forget();
    return;
  }
  web::AppContext context(app);
  sql::Connection& db = db::get_db();
  const auto views = app::printers::views::printers_context(&db).printers;
  for (const auto& [id, message, category] : monitor.check(views)) notifications::push(message, category, link_for(id));
  std::vector<json::Value> shown;
  for (const app::printers::views::PrinterView& view : views) shown.push_back(view.shown);
  for (const auto& [id, message] : app::printers::hints::new_messages(db, shown))
    notifications::push(message, "info", link_for(id));
}
}  // namespace detail

namespace {
// Never returns: a pass every CHECK_INTERVAL_SECONDS; errors end only their pass.
void _watch_loop(web::Application& app) {
  // Lives outside the loop, so the memory survives a pass that throws.
  Monitor monitor;
  for (;;) {
    try {
      _pass(app, monitor, instance_lock::is_active());
    } catch (...) {
      // A failed pass is dropped; the next one tries again.
    }
    // The pause starts after the pass, so the distance between two passes is the interval plus the
    // time a pass takes.
    std::this_thread::sleep_for(std::chrono::seconds(CHECK_INTERVAL_SECONDS));
  }
}
}  // namespace

void start(web::Application& app, bool uses_reloader) {
  // Under the reloader only the child process runs the monitor; otherwise parent and child would
  // both announce each change.
  if (uses_reloader) {
    const char* child = std::getenv(instance_lock::RELOADER_CHILD_ENV);
    if (!child || std::string_view(child) != "true") return;
  }
  // The thread is detached and keeps a reference to `app`, which therefore has to outlive it.
  std::thread([&app] {
    // Linux keeps 15 characters of a thread's name: "norvelka-druckmeldungen"
    // cut there would read like the HTTP printer poller's threads.
    pthread_setname_np(pthread_self(), "druckmeldungen");
    _watch_loop(app);
  }).detach();
}

}  // namespace app::printers::monitor

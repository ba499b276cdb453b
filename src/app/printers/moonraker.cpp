// Klipper printers through their Moonraker API: the status query, the file's
// estimated time (asked once per file), Klipper's own state when it is not
// ready and its message about a failed print.

#include <algorithm>

#include "app/core/urls.h"
#include "app/printers/http_values.h"
#include "app/printers/printer_http.h"

namespace app::printers::http {

using printers::PrinterStatusData;
using printers::StateDetail;
using support::json::truthy;

namespace {

// A state text missing from this table leaves `gcode_state` unset, and _poll_moonraker() then
// skips progress, layers and time left.
constexpr StateRow MOONRAKER_STATES[] = {
    {"standby", "IDLE", StateDetail::none},          {"printing", "RUNNING", StateDetail::none},
    {"paused", "PAUSE", StateDetail::none},          {"complete", "FINISH", StateDetail::none},
    {"cancelled", "FAILED", StateDetail::cancelled}, {"error", "FAILED", StateDetail::error},
};

}  // namespace

namespace {
// Gives the file's estimated print time in seconds, from `entry` when this name was asked before.
// The caller must keep the same entry between polls for that to save requests.
std::optional<double> _moonraker_estimate(Session& session, const std::string& base, PollEntry& entry,
                                          const std::string& filename) {
  if (filename.empty()) return std::nullopt;
  auto it = entry.estimates.find(filename);
  if (it == entry.estimates.end()) {
    // Stays empty when the request fails and is stored all the same, so a file without metadata is
    // not asked for again at each poll. An exception of another type, such as sub() meeting a
    // wrong type, passes through and stores nothing.
    std::optional<double> value;
    try {
      const Json answer =
          _get_json(session, "moonraker", base, "/server/files/metadata?filename=" + urls::quote(filename, "/"));
      value = rounded_number(member(sub(answer.is_null() ? empty_object() : answer, "result"), "estimated_time"));
    } catch (const PollError&) {
      value = std::nullopt;
    } catch (const HttpStatus&) {
      value = std::nullopt;
    }
    it = entry.estimates.emplace(filename, value).first;
  }
  return it->second;
}
}  // namespace

// Reads the status in one query and fills the data from it; a second request follows only for an
// estimate not yet known or when the query is refused. `status`, `stats` and the other references
// point into `answer`, which must therefore stay unchanged until the end.
PrinterStatusData _poll_moonraker(Session& session, const std::string& base, PollEntry& entry) {
  Json answer;
  try {
    answer = _get_json(session, "moonraker", base,
                       "/printer/objects/query?print_stats&virtual_sdcard&display_status&extruder&heater_bed&webhooks");
  } catch (const HttpStatus& e) {
    // These two codes are taken to mean that Klipper is not ready, so the server is asked for
    // Klipper's state. Other codes go to the caller, as does an error of the second request.
    if (e.status != 400 && e.status != 503) throw;
    Json info = _get_json(session, "moonraker", base, "/server/info");
    if (info.is_null()) info = Json::object();
    std::string state = text_or_empty(member(sub(info, "result"), "klippy_state"));
    if (state.empty()) state = "nicht bereit";
    throw PollError(std::string(printers::STATE_ERROR),
                    "Klipper meldet: " + state + " - am Drucker bzw. in Mainsail/Fluidd prüfen.", true, false);
  }
  // An empty or null answer becomes an empty object, so the reads below find nothing instead of
  // throwing.
  if (!truthy(answer)) answer = Json::object();
  const Json& status = sub(sub(answer, "result"), "status");
  const Json& stats = sub(status, "print_stats");

  PrinterStatusData d = _empty_data();
  const Json& state = member(stats, "state");
  if (state.is_string()) set_state(d, MOONRAKER_STATES, state.get_ref<const std::string&>());

  const Json& extruder = sub(status, "extruder");
  const Json& bed = sub(status, "heater_bed");
  d.nozzle_temper = rounded_number(member(extruder, "temperature"));
  d.nozzle_target = rounded_number(member(extruder, "target"));
  d.bed_temper = rounded_number(member(bed, "temperature"));
  d.bed_target = rounded_number(member(bed, "target"));

  // Klipper's reason for a failed print, else why Klipper itself stopped
  // (its state message reads "Printer is ready" while it runs).
  d.message = printer_message(member(stats, "message"));
  const Json& webhooks = sub(status, "webhooks");
  const std::string klippy = text_or_empty(member(webhooks, "state"));
  // The print's own message has priority; the state message is used only in these two states, as
  // it would otherwise show the ready text as a problem.
  if (!d.message && (klippy == "shutdown" || klippy == "error"))
    d.message = printer_message(member(webhooks, "state_message"));

  const std::string filename = text_or_empty(member(stats, "filename"));
  // An idle printer may still name a file, which is not shown as a job. With an unknown state
  // `gcode_state` is empty, which differs from "IDLE", so the name is kept.
  if (!filename.empty() && d.gcode_state != std::optional<std::string>("IDLE")) d.job_name = _job_label(filename);

  if (is_state(d, {"RUNNING", "PAUSE", "FINISH"})) {
    Json raw = member(sub(status, "display_status"), "progress");
    // The fallback applies only when the first value is missing or null; a progress of 0 counts as
    // a reading.
    if (raw.is_null()) raw = member(sub(status, "virtual_sdcard"), "progress");
    const auto num = rounded_number(raw, 4);
    const double fraction = num && *num != 0.0 ? *num : 0.0;
    // Progress arrives as a fraction: 0.42 becomes 42. A finished print shows 100 whatever the
    // fraction says.
    d.progress = *d.gcode_state == "FINISH" ? 100 : as_int(fraction * 100).value_or(0);
    const Json& info = sub(stats, "info");
    d.layer_num = whole(member(info, "current_layer"));
    d.total_layer_num = whole(member(info, "total_layer"));
    // A finished print has nothing left, so no estimate is requested for it.
    if (*d.gcode_state == "FINISH") {
      d.remaining_minutes = 0;
    } else {
      const auto dur = rounded_number(member(stats, "print_duration"));
      const double elapsed = dur && *dur != 0.0 ? *dur : 0.0;
      const auto estimate = _moonraker_estimate(session, base, entry, filename);
      if (estimate && *estimate != 0.0) {
        // An estimate of 3600 s with 1200 s printed leaves 2400 s, or 40 minutes. A print that
        // overruns its estimate shows 0, since _minutes() would drop a clearly negative time.
        d.remaining_minutes = _minutes(std::max(0.0, *estimate - elapsed));
      } else if (fraction >= 0.05) {
        d.remaining_minutes = _minutes(elapsed / fraction - elapsed);
      }
    }
  }
  return d;
}

}  // namespace app::printers::http

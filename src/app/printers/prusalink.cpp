// PrusaLink printers: the status, the job's name (asked again only for a new
// job) and, where the printer has no status API, its OctoPrint-style one.

#include "app/printers/http_values.h"
#include "app/printers/printer_http.h"

namespace app::printers::http {

using printers::PrinterStatusData;
using printers::StateDetail;
using support::json::truthy;

namespace {

// Several printer words share one common state, and the detail keeps them apart: STOPPED and ERROR
// both become FAILED, one as cancelled, the other as error. Keys are upper case because the poll
// upper-cases the printer's text before the lookup.
constexpr StateRow PRUSALINK_STATES[] = {
    {"IDLE", "IDLE", StateDetail::none},       {"READY", "IDLE", StateDetail::none},
    {"BUSY", "PREPARE", StateDetail::busy},    {"PRINTING", "RUNNING", StateDetail::none},
    {"PAUSED", "PAUSE", StateDetail::none},    {"ATTENTION", "PAUSE", StateDetail::attention},
    {"FINISHED", "FINISH", StateDetail::none}, {"STOPPED", "FAILED", StateDetail::cancelled},
    {"ERROR", "FAILED", StateDetail::error},
};

}  // namespace

PrinterStatusData _poll_prusalink(Session& session, const std::string& base, PollEntry& entry) {
  Json answer;
  try {
    answer = _get_json(session, "prusalink", base, "/api/v1/status");
  } catch (const HttpStatus& e) {
    // Only a 404 leads to the OctoPrint-style poll; every other HTTP status goes on to the caller.
    if (e.status != 404) throw;
    return _poll_octoprint(session, base, entry, "prusalink");
  }
  // A null answer, such as JSON null, becomes an empty object, so the lookups below work on an
  // object.
  if (!truthy(answer)) answer = Json::object();
  const Json& printer = sub(answer, "printer");
  const Json& job = sub(answer, "job");

  PrinterStatusData d = _empty_data();
  std::string state = text_or_empty(member(printer, "state"));
  for (char& c : state)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  set_state(d, PRUSALINK_STATES, state);
  // What the printer says while it is not fine (a refused print, an
  // attention or error screen).
  const Json& health = sub(printer, "status_printer");
  // Only an explicit false sets the message; a missing "ok" does not count as a fault.
  if (member(health, "ok") == Json(false)) d.message = printer_message(member(health, "message"));
  d.nozzle_temper = rounded_number(member(printer, "temp_nozzle"));
  d.nozzle_target = rounded_number(member(printer, "target_nozzle"));
  d.bed_temper = rounded_number(member(printer, "temp_bed"));
  d.bed_target = rounded_number(member(printer, "target_bed"));
  d.chamber_temper = rounded_number(member(printer, "temp_chamber"));

  const Json& job_id = member(job, "id");
  if (!job_id.is_null()) {
    // While job 41 runs, its name is requested once and then served from the entry; job 42
    // triggers a new request.
    if (!entry.job_id || *entry.job_id != job_id) {
      Json job_answer = _get_json(session, "prusalink", base, "/api/v1/job", true);
      if (!truthy(job_answer)) job_answer = Json::object();
      const Json& file = sub(job_answer, "file");
      Json name = member(file, "display_name");
      if (!truthy(name)) name = member(file, "name");
      // Stored only after the request has returned: if it throws, the old id stays and the next
      // poll asks again. A 204 is stored too, so that job is not asked for again.
      entry.job_id = job_id;
      entry.job_name = _job_label(name);
    }
    d.job_name = entry.job_name;
    d.progress = as_int(rounded_number(member(job, "progress"), 0));
    d.remaining_minutes = _minutes(member(job, "time_remaining"));
  }
  // Comes after the job block to override its values, and also applies when the printer no longer
  // reports a job.
  if (d.gcode_state == std::optional<std::string>("FINISH")) {
    d.progress = 100;
    d.remaining_minutes = 0;
  }
  return d;
}

}  // namespace app::printers::http

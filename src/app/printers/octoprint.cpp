// OctoPrint (and PrusaLink's older OctoPrint-style API): the job with its
// state text read into the common state words, then the temperatures.

#include "app/printers/http_values.h"
#include "app/printers/printer_http.h"

namespace app::printers::http {

using printers::PrinterStatusData;
using printers::StateDetail;
using support::json::truthy;

namespace {

// (state word, detail) for OctoPrint's state text, or nullopt when it matches no rule.
std::optional<std::pair<std::string, StateDetail>> octoprint_state(std::string_view text,
                                                                   std::optional<double> completion, bool has_file) {
  // substr() stops at the end of the text, so a text shorter than the prefix simply does not
  // match. Only the start is compared, which lets "Printing from SD" count as printing; upper and
  // lower case must agree.
  const auto begins = [&](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; };
  using Result = std::pair<std::string, StateDetail>;
  if (begins("Printing") || begins("Finishing")) return Result{"RUNNING", StateDetail::none};
  if (begins("Starting")) return Result{"PREPARE", StateDetail::none};
  // Cancelling is shown as a pause, and the detail tells it apart from a real one.
  if (begins("Cancelling")) return Result{"PAUSE", StateDetail::cancelling};
  if (begins("Pausing") || begins("Paused")) return Result{"PAUSE", StateDetail::none};
  if (begins("Error") || begins("Offline after error")) return Result{"FAILED", StateDetail::error};
  // An idle printer whose last job still stands at 100 percent counts as finished: a file with
  // completion 100 gives FINISH, while completion 45, no completion or no file gives IDLE.
  if (begins("Operational") || begins("Ready"))
    return Result{has_file && completion && *completion >= 100 ? "FINISH" : "IDLE", StateDetail::none};
  return std::nullopt;
}

}  // namespace

namespace detail {
// The same rules with the detail turned into its label; the label stays empty where the detail has
// none.
std::optional<std::pair<std::string, std::optional<std::string>>> _octoprint_state(std::string_view text,
                                                                                   std::optional<double> completion,
                                                                                   bool has_file) {
  const auto state = octoprint_state(text, completion, has_file);
  if (!state) return std::nullopt;
  const auto label = printers::detail_label(state->second);
  return std::pair<std::string, std::optional<std::string>>{state->first,
                                                            label ? std::optional<std::string>(*label) : std::nullopt};
}
}  // namespace detail

// The job answer comes first because it decides whether there is a status at all: a state text
// that matches no rule ends the poll with a PollError before temperatures are asked for.
PrinterStatusData _poll_octoprint(Session& session, const std::string& base, PollEntry&, std::string_view kind) {
  Json job_answer = _get_json(session, kind, base, "/api/job");
  // An empty answer becomes an empty object, so the lookups below find nothing and the poll ends
  // in the "Offline" error.
  if (!truthy(job_answer)) job_answer = Json::object();
  const std::string state_text = text_or_empty(member(job_answer, "state"));
  const Json& progress = sub(job_answer, "progress");
  const auto completion = rounded_number(member(progress, "completion"), 0);
  const Json& file = sub(sub(job_answer, "job"), "file");
  // The display name is preferred; the plain file name stands in when it is empty. Whether either
  // exists also decides between FINISH and IDLE.
  std::string name = text_or_empty(member(file, "display"));
  if (name.empty()) name = text_or_empty(member(file, "name"));

  const auto state = octoprint_state(state_text, completion, !name.empty());
  if (!state)
    throw PollError(std::string(printers::STATE_DISCONNECTED),
                    std::string(kind_label(kind)) + " läuft, der Drucker ist dort aber nicht verbunden (" +
                        (state_text.empty() ? std::string("Offline") : state_text) + ").",
                    true, false);
  PrinterStatusData d = _empty_data();
  d.gcode_state = state->first;
  set_detail(d, state->second);
  // A file that is merely selected on an idle printer is not reported as a job.
  if (state->first != "IDLE" && !name.empty()) d.job_name = _job_label(name);
  // The job answer's error text, where OctoPrint has one.
  d.message = printer_message(member(job_answer, "error"));
  // Only these states carry progress. A finished print gets 0 minutes left, whatever printTimeLeft
  // says.
  if (is_state(d, {"RUNNING", "PAUSE", "FINISH"})) {
    d.progress = as_int(completion);
    d.remaining_minutes =
        state->first == "FINISH" ? std::optional<std::int64_t>(0) : _minutes(member(progress, "printTimeLeft"));
  }

  Json printer;
  try {
    printer = _get_json(session, kind, base, "/api/printer?exclude=sd,state");
  } catch (const HttpStatus& e) {
    // OctoPrint answers 409 when the printer is not operational. The job data already read is kept
    // and the temperatures stay empty; other HTTP errors end the poll.
    if (e.status != 409) throw;
    printer = Json::object();
  }
  if (!truthy(printer)) printer = Json::object();
  const Json& temperature = sub(printer, "temperature");
  // Only the first tool is read, so further extruders do not show up.
  const Json& tool = sub(temperature, "tool0");
  const Json& bed = sub(temperature, "bed");
  d.nozzle_temper = rounded_number(member(tool, "actual"));
  d.nozzle_target = rounded_number(member(tool, "target"));
  d.bed_temper = rounded_number(member(bed, "actual"));
  d.bed_target = rounded_number(member(bed, "target"));
  d.chamber_temper = rounded_number(member(sub(temperature, "chamber"), "actual"));
  return d;
}

}  // namespace app::printers::http

#pragma once
// What the printer connections hand to the rest of the program: the words of
// a print's state and of a connection's state, and the status records of the
// Bambu Lab printers (their merged MQTT report) and of the HTTP printers
// (one common record per poll).
//
// Times are seconds since the Unix epoch (wall clock) as doubles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace app::printers {

// Print states, as the Bambu Lab reports name them ("gcode_state").
inline constexpr std::array<std::string_view, 7> PRINT_STATES{"IDLE",  "PREPARE", "SLICING", "RUNNING",
                                                              "PAUSE", "FINISH",  "FAILED"};

// What a printer says about its print state beyond the state word: why it
// paused, failed or is busy. A value to decide by; detail_label gives the
// German words the printers page shows for it.
enum class StateDetail { none, busy, attention, cancelling, cancelled, error };

// "Beschäftigt", "Eingriff nötig", "Wird abgebrochen", "Abgebrochen",
// "Fehler"; nullopt for none.
constexpr std::optional<std::string_view> detail_label(StateDetail detail) {
  switch (detail) {
    case StateDetail::busy:
      return "Beschäftigt";
    case StateDetail::attention:
      return "Eingriff nötig";
    case StateDetail::cancelling:
      return "Wird abgebrochen";
    case StateDetail::cancelled:
      return "Abgebrochen";
    case StateDetail::error:
      return "Fehler";
    case StateDetail::none:
      break;
  }
  return std::nullopt;
}

// Connection states.
inline constexpr std::string_view STATE_NOT_CONFIGURED = "nicht_konfiguriert";
inline constexpr std::string_view STATE_CONNECTING = "verbindet";
inline constexpr std::string_view STATE_CONNECTED = "verbunden";
inline constexpr std::string_view STATE_DISCONNECTED = "getrennt";
inline constexpr std::string_view STATE_ERROR = "fehler";

// The common status record of one HTTP printer; every field may be unknown.
struct PrinterStatusData {
  std::optional<std::string> gcode_state;
  // The shown words of `detail` (detail_label), when it has any.
  std::optional<std::string> state_label;
  std::optional<std::int64_t> progress;
  std::optional<std::int64_t> remaining_minutes;
  std::optional<std::string> job_name;
  std::optional<std::int64_t> layer_num;
  std::optional<std::int64_t> total_layer_num;
  std::optional<double> nozzle_temper;
  std::optional<double> nozzle_target;
  std::optional<double> bed_temper;
  std::optional<double> bed_target;
  std::optional<double> chamber_temper;
  StateDetail detail = StateDetail::none;
  // The printer's own words about what went wrong ("Move out of range: …"),
  // on one line and at most PRINTER_MESSAGE_MAX characters; unknown when
  // its answer carries none.
  std::optional<std::string> message;
};

// The longest printer message kept, in characters; a longer one is cut and
// ends in "…".
inline constexpr std::size_t PRINTER_MESSAGE_MAX = 300;

struct HttpPrinterStatus {
  std::string connection_state;
  std::optional<std::string> last_error;
  std::optional<double> last_message_at;
  std::optional<PrinterStatusData> data;
};

// A Bambu Lab printer's merged report: the JSON object with every member
// under the printer's own name.
using BambuReport = support::json::Value;

struct BambuPrinterStatus {
  std::string connection_state;
  std::optional<std::string> last_error;
  std::optional<double> last_message_at;
  // A copy of the report's member "print"; an empty object without one.
  support::json::Value print = support::json::Value::object();
};

}  // namespace app::printers

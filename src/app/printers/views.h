#pragma once
// The printer views: one display record per configured printer (a Bambu Lab
// printer from its merged MQTT report, an HTTP printer from its common status
// record), for the printers page, its JSON status poll, the dashboard and the
// print monitor. Records are JSON objects; an unknown value is null. Beside
// its record each view keeps the detail of the print state as a value: the
// record's "state_label" is only the shown words.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/printers/status.h"
#include "sql/connection.h"
#include "support/json.h"

namespace app::printers::views {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> GCODE_STATE_LABELS{{
    {"IDLE", "Bereit"},
    {"RUNNING", "Druckt"},
    {"PAUSE", "Pausiert"},
    {"FINISH", "Fertig"},
    {"FAILED", "Fehlgeschlagen"},
    {"PREPARE", "Bereitet vor"},
    {"SLICING", "Bereitet vor"},
}};

// A chamber temperature outside this range is no reading (some printers
// send two packed 16-bit values in the chamber's place).
inline constexpr double CHAMBER_MIN = -50.0;
inline constexpr double CHAMBER_MAX = 150.0;

// What a printer can really measure. A value outside its range (or one that
// is no finite number) is no reading: the views give null for it, so that
// the pages show "–" and the print monitor, which reads only the views,
// never acts on it. Every printer kind passes through these bounds.
inline constexpr double TEMPERATURE_MIN = -50.0;
inline constexpr double TEMPERATURE_MAX = 600.0;
inline constexpr std::int64_t REMAINING_MINUTES_MAX = 100000;
inline constexpr std::int64_t PROGRESS_MAX = 100;
// Layers of a print (the current one and the total).
inline constexpr std::int64_t LAYERS_MAX = 100000;

struct PrinterRow {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> device_id;
  std::optional<std::string> connection;
  std::optional<std::string> kind;
};

// While a printer's connection is in error or lost, what it last reported
// is no reading of now: its view has no print state, job, progress, layers
// or temperatures (it shows no print, and the print monitor sees none), only
// its filament and its messages. The last report counts again once the
// connection is back.
//
// One printer's view: the record the pages show, and the detail of its
// print state, which the print monitor decides by.
struct PrinterView {
  support::json::Value shown;
  printers::StateDetail detail = printers::StateDetail::none;
};

struct PrintersContext {
  bool configured = false;
  std::vector<PrinterView> printers;
  // {"configured": ..., "printers": [shown records...]}
  support::json::Value to_json() const;
};

// The views of every printer in table order; without a connection the one
// of the current application context.
PrintersContext printers_context(sql::Connection* db = nullptr);
std::vector<PrinterRow> printer_rows(sql::Connection& db);
// The view of one printer: an HTTP printer's when its kind is an HTTP kind,
// else a Bambu Lab printer's.
PrinterView printer_view(const PrinterRow& printer);
namespace detail {
// The shown record of printer_view.
support::json::Value _view_context(const PrinterRow& printer);
}  // namespace detail

namespace detail {
// "vor 42 s" below 90 seconds, else "vor 1 min"; null for no time or 0.
support::json::Value _age_text(std::optional<double> timestamp);
support::json::Value _age_text(std::optional<double> timestamp, double now);
// Report values read as a whole number, or as a temperature (whole values
// as integers, others rounded to one decimal, ties to even); null when they
// do not convert.
support::json::Value _int_or_none(const support::json::Value& value);
support::json::Value _number_or_none(const support::json::Value& value);
}  // namespace detail

}  // namespace app::printers::views

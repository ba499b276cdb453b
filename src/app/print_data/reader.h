#pragma once
// Print data of a 3MF print project as the slicer wrote it: predicted print
// time, build plates and one slot per filament with colour, material type and
// grams. A sliced file (with the slicer's results) is read from its slice
// results and its slots get the slicer's filament profile names and the parts
// of the model they print; a project that was never sliced falls back to the
// project's filament list.
//
// The reader keeps no state: request threads call it at the same time, each
// call opens the archive once and reads the needed entries whole (with the
// size cap of print_data/zip.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/outcome.h"

namespace app::print_data {

// One build plate.
struct PrintPlate {
  std::int64_t plate = 0;
  std::optional<double> hours;  // rounded to 2 decimals; null in a project record
  std::optional<double> grams;  // rounded to 1 decimal; null in a project record

  bool operator==(const PrintPlate&) const = default;
};

// One filament slot.
struct PrintSlot {
  std::int64_t slot = 0;               // position from 1
  std::optional<double> grams;         // whole print, rounded to 1 decimal; null in a project record
  std::optional<std::string> hex;      // colour as the file states it
  std::optional<std::string> type;     // material type as the file states it
  std::optional<std::int64_t> id;      // slicer's filament number; sliced slots except the weight-only slot
  bool has_profile = false;            // profile, parent and vendor were set (every slot of a sliced record)
  std::optional<std::string> profile;  // filament profile name
  std::optional<std::string> parent;   // parent profile name
  std::optional<std::string> vendor;   // filament vendor
  std::optional<std::string> usage;    // short names of the parts printed with the slot, when any

  bool operator==(const PrintSlot&) const = default;
};

// The print data of one 3MF file.
struct PrintData {
  std::optional<double> hours;  // total of all plates, rounded to 2 decimals; null in a project record
  std::vector<PrintSlot> filaments;
  std::vector<PrintPlate> plates;
  std::string source;  // "slice" or "project"

  bool operator==(const PrintData&) const = default;
};

inline constexpr std::string_view SOURCE_SLICE = "slice";
inline constexpr std::string_view SOURCE_PROJECT = "project";

// The print data of the 3MF file at `path` (its name plays no part), or
// nullopt when the file cannot be read as a print project: missing or
// unreadable, no ZIP archive, a damaged or oversized entry, settings that are
// not valid JSON or XML, a filament or extruder number that is not integer
// text, or no slicer data at all. Never throws for a bad file.
std::optional<PrintData> read_print_data(const std::filesystem::path& path);

// Whether a file gives print data for a print part: ok for sliced print
// data, else refused with why not: "keine Slicer-Daten" when nothing could
// be read, the hint to export a sliced file when only the project's filament
// list was found.
inline constexpr std::string_view NO_SLICER_DATA = "keine Slicer-Daten";
inline constexpr std::string_view NOT_SLICED = "nicht geslict \u2013 .gcode.3mf exportieren";
// What is said after a file named ".3mf" whose content is no ZIP archive.
inline constexpr std::string_view NOT_A_3MF_ARCHIVE =
    "3MF-Dateien sind ZIP-Archive \u2013 bitte die Datei im Slicer neu exportieren.";
support::Outcome<> check_print_data(const std::optional<PrintData>& data);

// JSON form with the keys in the documented order ("hours", "filaments",
// "plates", "source"); slot keys after "type" appear only where they are set.
support::json::Value to_json(const PrintPlate& plate);
support::json::Value to_json(const PrintSlot& slot);
support::json::Value to_json(const PrintData& data);

// A number from an attribute text of a sliced project,
// read as a decimal number (support::parse_float); absent, empty, unreadable, infinite or
// not-a-number text gives 0. Never fails.
double attribute_number(std::optional<std::string_view> value);

namespace detail {
// Sets profile, parent and vendor on every slot from the project settings
// ("filament_settings_id", "inherits_group", "filament_vendor").
void _add_profiles(std::vector<PrintSlot>& filaments, const support::json::Value& settings);
}  // namespace detail

// One list entry as a cleaned name: the text before the first "@", trimmed;
// nullopt when `values` is no list, `i` is outside it, or the entry is empty.
std::optional<std::string> at(const support::json::Value& values, std::int64_t i);

// Short names of model parts: text before the first "^", a model-file
// extension dropped, and a common prefix up to its last " - " cut off when
// at least two different names remain. Same length and order as `names`.
std::vector<std::string> short_part_names(const std::vector<std::optional<std::string>>& names);

// Objects of one plate of the slice results: the names of the objects that
// are not skipped (null when the object has none) and the filament numbers
// used on the plate (repeats kept).
struct PlateObjects {
  std::vector<std::optional<std::string>> names;
  std::vector<std::int64_t> filaments;
};

namespace detail {
// Sets "usage" on the slots that parts of the model use. `model_xml` is the
// text of "metadata/model_settings.config" or nullopt; throws
// std::invalid_argument when it is not well-formed XML or names an extruder
// that is not integer text.
void _add_usage(std::vector<PrintSlot>& filaments, const std::optional<std::string>& model_xml,
                const std::vector<PlateObjects>& plate_objects);
}  // namespace detail

// Longest usage text in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t USAGE_MAX_CHARS = 120;

}  // namespace app::print_data

/*
 * Turns loosely typed JSON answers into the optional values and texts of a printer's status. An
 * adapter walks down the answer with sub() and member(), then passes the value found to a
 * converter such as rounded_number(), whole() or _job_label(). Missing or unusable values mostly
 * become nullopt or an empty text, while a wrong type where an object is needed throws
 * std::runtime_error. The objects reached through sub() and member() are references into the
 * parsed answer or to static values, so the answer must outlive them.
 */
#include "app/printers/http_values.h"

#include <cmath>
#include <stdexcept>

#include "support/numbers.h"

namespace app::printers::http {

using printers::PrinterStatusData;
using support::json::truthy;

std::string long_label(std::string_view kind) {
  const KindInfo* info = kind_info(kind);
  return info ? std::string(info->long_label) : std::string(kind);
}

// Changes ASCII letters only and keeps the length, so UTF-8 bytes pass unchanged and positions in
// the result fit the original text. _job_label() depends on that.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

// Returns a shared empty object for a missing or false value, so calls can be nested without a
// test at each level. A truthy value that is not an object throws.
const Json& sub(const Json& parent, const char* key) {
  if (!parent.is_object()) throw std::runtime_error("Objekt erwartet statt " + std::string(parent.type_name()));
  auto it = parent.find(key);
  if (it == parent.end() || !truthy(*it)) return empty_object();
  if (!it->is_object()) throw std::runtime_error(std::string(key) + " ist kein Objekt");
  return *it;
}

const Json& member(const Json& parent, const char* key) {
  static const Json null_value;
  if (!parent.is_object()) throw std::runtime_error("Objekt erwartet statt " + std::string(parent.type_name()));
  auto it = parent.find(key);
  return it == parent.end() ? null_value : *it;
}

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Arrays and objects land here too and come out as JSON source.
  return v.dump();
}

std::string text_or_empty(const Json& v) {
  return truthy(v) ? as_text(v) : std::string();
}

// More lenient than whole(): booleans count as 1 or 0, and texts are parsed as numbers. Null,
// arrays and objects give nullopt.
std::optional<double> to_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return support::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Accepts 5.0 as 5 but refuses 5.5. The bound of 9e18 lies just below the largest 64-bit
    // integer (about 9.22e18), beyond which the cast would be undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_int(std::optional<double> v) {
  if (!v) return std::nullopt;
  // A number that cannot be rounded to an integer becomes a missing value here instead of ending
  // the whole poll.
  try {
    return support::round_to_int(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void set_detail(PrinterStatusData& d, printers::StateDetail detail) {
  d.detail = detail;
  // A detail without a label leaves an earlier `state_label` as it was.
  if (const auto label = printers::detail_label(detail)) d.state_label = std::string(*label);
}

bool is_state(const PrinterStatusData& d, std::initializer_list<std::string_view> words) {
  if (!d.gcode_state) return false;
  for (auto w : words)
    if (*d.gcode_state == w) return true;
  return false;
}

std::optional<std::string> printer_message(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string flat;
  bool blank = false;
  for (const char c : value.get_ref<const std::string&>()) {
    const auto byte = static_cast<unsigned char>(c);
    // A blank is only remembered here and written before the next visible character, which trims
    // both ends: " a\n\n b " becomes "a b". Bytes from 0x80 up are kept, so UTF-8 characters
    // survive.
    if (byte <= 0x20 || byte == 0x7f) {
      blank = true;
      continue;
    }
    if (blank && !flat.empty()) flat += ' ';
    blank = false;
    flat += c;
  }
  if (flat.empty()) return std::nullopt;
  // Characters counted by their first UTF-8 byte: a cut never splits one.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if ((static_cast<unsigned char>(flat[i]) & 0xc0) == 0x80) continue;
    // One place is reserved for the "…". With a limit of 10, a text of 10 characters finds one
    // left here and stays whole; with 11, two are left, so 9 are kept and the "…" makes 10.
    if (characters == printers::PRINTER_MESSAGE_MAX - 1) {
      std::size_t rest = 0;
      for (std::size_t j = i; j < flat.size(); ++j) rest += (static_cast<unsigned char>(flat[j]) & 0xc0) != 0x80;
      if (rest > 1) return flat.substr(0, i) + "…";
      break;
    }
    ++characters;
  }
  return flat;
}

std::optional<double> rounded_number(const Json& value, int digits) {
  const auto number = to_float(value);
  // Numbers that are not finite give none, so the status stays valid JSON.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  try {
    // Checked again after rounding, because the result must be finite as well as the input.
    const double rounded = support::round_to(*number, digits);
    if (!std::isfinite(rounded)) return std::nullopt;
    return rounded;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes seconds and gives whole minutes: 600 becomes 10, and -60 becomes nullopt.
std::optional<std::int64_t> _minutes(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const auto number = to_float(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // A time left below zero is no reading; a few seconds over round to 0.
  const auto minutes = as_int(*number / 60.0);
  if (!minutes || *minutes < 0) return std::nullopt;
  return *minutes;
}

std::optional<std::string> _job_label(const Json& name) {
  if (!truthy(name)) return std::nullopt;
  std::string text = as_text(name);
  const auto slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  const std::string low = lower(text);
  // Compares in lower case but cuts the original, so "parts/Case.GCODE" becomes "Case". One ending
  // at most is removed, and a name that is nothing but an ending, such as ".gcode", is kept.
  for (std::string_view ending : {".gcode", ".bgcode", ".gco", ".g"}) {
    if (low.size() >= ending.size() && low.compare(low.size() - ending.size(), ending.size(), ending) == 0) {
      const std::string rest = text.substr(0, text.size() - ending.size());
      return rest.empty() ? text : rest;
    }
  }
  return text;
}

PrinterStatusData _empty_data() {
  return PrinterStatusData{};
}

}  // namespace app::printers::http

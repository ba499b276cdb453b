#pragma once
// JSON text written byte for byte in one fixed layout (", " and ": " between
// items, \uXXXX escapes outside ASCII unless told otherwise, reals in their
// shortest text), on nlohmann's ordered value type (members keep their
// order), and a parse helper.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support::json {

using Value = nlohmann::ordered_json;

struct DumpOptions {
  // \uXXXX escapes (surrogate pairs above U+FFFF) for everything outside ASCII.
  bool ensure_ascii = true;
  // Indentation: nullopt writes one line; otherwise a line break before
  // each element and this text repeated per level ("" = indent 0).
  std::optional<std::string> indent;
  // The separators between items and after keys; nullopt gives (", ", ": "), or (",", ": ") with indent.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  bool sort_keys = false;
  // NaN/Infinity/-Infinity written as such; when false they are an error (std::domain_error).
  bool allow_nan = true;

  // json.dumps(v, separators=(",", ":")).
  static DumpOptions compact() {
    DumpOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
  }
  // json.dumps(v, ensure_ascii=False).
  static DumpOptions unicode() {
    DumpOptions o;
    o.ensure_ascii = false;
    return o;
  }
  // json.dumps(v, indent=n).
  static DumpOptions indented(int spaces, bool ensure_ascii = true) {
    DumpOptions o;
    o.indent = std::string(spaces > 0 ? static_cast<std::size_t>(spaces) : 0, ' ');
    o.ensure_ascii = ensure_ascii;
    return o;
  }
};

std::string dumps(const Value& value, const DumpOptions& options = {});
void dump_to(std::string& out, const Value& value, const DumpOptions& options = {});

// A float as json.dumps writes it: its repr, or NaN, Infinity, -Infinity.
void append_float(std::string& out, double x);
// A JSON string literal of one text, as json.dumps writes a str.
void append_string(std::string& out, std::string_view text, bool ensure_ascii = true);
// The same with ASCII only, and with <, >, & and ' as \u escapes: the JSON
// means the same, and HTML around it cannot read markup in it.
void append_html_safe_string(std::string& out, std::string_view text);

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads JSON text; throws ParseError with nlohmann's description when it is not valid JSON.
Value parse(std::string_view text);

// The truth value of a stored value: false, null, zero, the empty text, the
// empty array and the empty object are false, everything else true.
bool truthy(const Value& value);
bool truthy(const nlohmann::json& value);
// The same of a member that may be missing: nullptr counts as false.
bool truthy(const Value* value);

// A value as text: texts as they are, whole numbers in digits, reals in
// their shortest text ("120.0"), true/false/null as True/False/None, arrays and
// objects as JSON (non-ASCII as it is).
std::string str(const Value& value);

}  // namespace support::json

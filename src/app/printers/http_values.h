#pragma once
// The readers of the HTTP printers' JSON answers and the state tables'
// helpers, shared by the adapters, the poller and the connection test.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/printers/printer_http.h"
#include "app/printers/status.h"

namespace app::printers::http {

// The kind's name in messages; the kind itself when it is unknown.
std::string long_label(std::string_view kind);
std::string lower(std::string text);

// An empty JSON object that lives as long as the program.
const Json& empty_object();
// `parent[key]`, where a missing or false value counts as an empty object;
// a value of another type where an object is read is an unexpected answer.
const Json& sub(const Json& parent, const char* key);
// `parent[key]`, or null when missing.
const Json& member(const Json& parent, const char* key);
// Text of a JSON scalar: texts as they are, "True"/"False", "None" for
// null, numbers as JSON writes them.
std::string as_text(const Json& v);
// The value if it is a non-empty text or other truthy value, as text; else "".
std::string text_or_empty(const Json& v);
std::optional<double> to_float(const Json& value);
std::optional<std::int64_t> whole(const Json& v);
std::optional<std::int64_t> as_int(std::optional<double> v);

// One row of a printer kind's state table: its state text, the common state
// word and the detail shown beside it.
struct StateRow {
  std::string_view key;
  std::string_view word;
  printers::StateDetail detail;
};

// Sets the state word and its detail, with the detail's shown words.
void set_detail(printers::PrinterStatusData& d, printers::StateDetail detail);

template <std::size_t N>
void set_state(printers::PrinterStatusData& d, const StateRow (&table)[N], std::string_view key) {
  for (const auto& row : table) {
    if (row.key == key) {
      d.gcode_state = std::string(row.word);
      set_detail(d, row.detail);
      return;
    }
  }
}

bool is_state(const printers::PrinterStatusData& d, std::initializer_list<std::string_view> words);

// A printer's message as the pages show it: a non-empty text with every run
// of blanks and control characters made one space, trimmed, and cut to
// PRINTER_MESSAGE_MAX characters; nullopt for no text or only blanks.
std::optional<std::string> printer_message(const Json& value);

}  // namespace app::printers::http

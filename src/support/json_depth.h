#pragma once
// JSON from outside with a bound on its nesting. Text nested deeper than any
// file, answer or form this program deals with comes from someone who wants
// the reader to run out of stack; it is refused before a value is built.
// support::json::parse (json.h) reads with the same bound.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace support::json {

// Thrown when arrays and objects are nested deeper than a parse allows.
class TooDeep : public ParseError {
 public:
  using ParseError::ParseError;
};

// The deepest nesting of arrays and objects a parse takes unless told
// otherwise; a top-level array is depth 1. What this program writes and
// what its peers answer stays far below it.
inline constexpr std::size_t MAX_DEPTH = 64;

// Reads JSON text into `Json` (the ordered Value or nlohmann::json); throws
// ParseError with nlohmann's description when it is not valid JSON, TooDeep
// when it nests more than `max_depth` arrays and objects.
template <class Json = Value>
Json parse_as(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// The same without throwing: a discarded value (is_discarded()) for text
// that is not valid JSON or nests too deep, as nlohmann's
// parse(text, nullptr, false) gives for invalid text.
template <class Json = Value>
Json parse_or_discarded(std::string_view text, std::size_t max_depth = MAX_DEPTH);

extern template Value parse_as<Value>(std::string_view, std::size_t);
extern template nlohmann::json parse_as<nlohmann::json>(std::string_view, std::size_t);
extern template Value parse_or_discarded<Value>(std::string_view, std::size_t);
extern template nlohmann::json parse_or_discarded<nlohmann::json>(std::string_view, std::size_t);

}  // namespace support::json

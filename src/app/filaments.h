#pragma once
// Filament colour codes: "#" and six upper-case hex digits; a list of up to
// four codes is stored joined by ";".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::filaments {

inline constexpr size_t MAX_COLORS = 4;

// "#ff8800 " or "FF8800" -> "#FF8800"; nullopt for anything else.
std::optional<std::string> normalize_hex(std::optional<std::string_view> value);
// Codes separated by white space, ";", ",", "/" or "|": distinct, in input
// order, at most MAX_COLORS; nullopt when any piece is no colour code.
std::optional<std::vector<std::string>> parse_hex_list(std::optional<std::string_view> value);
// A CSS background that paints the list: "transparent", the one code, or
// hard diagonal bands of equal width.
std::string swatch_css(std::optional<std::string_view> value);

}  // namespace app::filaments

#pragma once
// Light or dark window decoration, following the desktop's colour preference.

#include <optional>
#include <string_view>

namespace platform::theme {

// "dark" gives true, "light" false; every other text (also "Dark") none.
std::optional<bool> parse(std::string_view theme);

// True when the desktop asks for dark applications: the desktop portal's
// colour scheme, else a GTK theme whose name ends in "dark".
bool system_prefers_dark();

// Asks GTK for the dark (or the light) variant of the window decoration; may be
// called from any thread once the window loop runs or before it starts.
void apply(bool dark);

}  // namespace platform::theme

#pragma once
// One setting of a settings archive, checked as the form that saves it
// checks it, and named as the settings page names it. An archive may come
// from anywhere: a value its form would refuse is not taken.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/outcome.h"

namespace app::system_settings {

// The most characters an imported value of a setting without a limit of its
// own may have; no form of the program takes a longer text.
inline constexpr std::size_t IMPORT_MAX_VALUE_CHARACTERS = 100'000;

// The archive's value of `key` checked by the rules of the form that saves
// the setting: choices only as the form offers them, numbers and ports as
// the form reads them, texts as long as the form takes them, the HTML
// signature cleaned. Keys without a form of their own only need to be text
// (or a number) no longer than IMPORT_MAX_VALUE_CHARACTERS. What the value is
// stored as (cleaned as its form cleans it), or refused with why in a few
// words ("ungültiger Wert", "zu lang", …).
support::Outcome<std::string> check_imported_setting(std::string_view key, const support::json::Value& value);

// The setting's name as the shop owner knows it from the settings page
// ("Firmenname", "SMTP-Server" …); "Einstellung „<key>“" for a key the
// page does not name.
std::string setting_label(std::string_view key);

}  // namespace app::system_settings

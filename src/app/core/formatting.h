#pragma once
// CSV cells safe against spreadsheet formulas and the label in front of the
// shop's tax identifier. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/numbers.h"
#include "jinja/value.h"

namespace app::formatting {

// A CSV cell that a spreadsheet will not run as a formula: text beginning
// with "=", "@", tab or CR, and text beginning with "+" or "-" that is no
// number-like text, gets a leading apostrophe.
std::string csv_safe(std::string_view text);
std::string csv_safe(std::nullopt_t);
std::string csv_safe(double value);  // Python's float text, "-1.5"
std::string csv_safe(std::int64_t value);
std::string csv_safe(const jinja::Value& value);

// "USt-IdNr. DE123456789" for a VAT identification number, "St.-Nr. ..." for
// a national tax number, "" when there is nothing to label.
std::string tax_id_label(std::string_view value);
jinja::Value tax_id_label(const jinja::Value& value);

}  // namespace app::formatting

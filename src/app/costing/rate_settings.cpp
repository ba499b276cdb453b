/*
 * Turns the typed profit rule and the four typed cost rates into settings. Both functions take the
 * same path: read the text into optional numbers, return a refusal with German messages if
 * something does not fit, and only then write through db::set_setting inside one transaction. The
 * labels and RATE_COLUMNS are walked with one index, so their shared order ties each typed field
 * to its name and its key.
 */
#include "app/costing/rate_settings.h"

#include <string_view>
#include <vector>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/costing/cost_rates.h"
#include "app/db/connection.h"
#include "app/settings/store.h"
#include "sql/connection.h"

namespace app::costing {

namespace {

// The shown name of each rate, in the order of RATE_COLUMNS.
constexpr std::array<std::string_view, 4> RATE_LABELS = {"Maschinenstunde", "Fehldruck-Puffer", "Stundensatz Arbeit",
                                                         "Verpackung"};
// save_cost_rates applies the 100 % limit to values[1]; if the columns are reordered, the build
// stops here instead of the limit moving to another rate.
static_assert(RATE_COLUMNS[1] == FAILURE_BUFFER_KEY, "the buffer's check reads the second rate");

}  // namespace

support::Outcome<> save_profit_rule(sql::Connection& db, const std::optional<std::string>& mode,
                                    const std::optional<std::string>& percent) {
  // The percentage is read first but its error is held back, so a wrong mode is reported before a
  // bad number. A successful read may still hold no value, which is refused further down.
  const auto read = app::numbers::read_number_field(percent, "Bitte einen gültigen Prozentwert angeben.");
  const std::optional<double> value = read ? read.value() : std::nullopt;
  if (!mode || (*mode != "aufschlag" && *mode != "marge"))
    return support::Outcome<>::refused("Bitte eine Rechenart wählen.");
  if (!read) return support::Outcome<>::refused(read.error());
  if (!value || *value < 0) return support::Outcome<>::refused("Bitte einen gültigen Prozentwert angeben.");
  // Only the margin has an upper limit: 99.5 passes and 100 is refused, while a mark-up of 250 is
  // accepted.
  if (*mode == "marge" && *value >= 100)
    return support::Outcome<>::refused("Eine Marge muss unter 100 % liegen – sonst dürfte das Teil gar nichts kosten.");
  db.transaction([&] {
    db::set_setting(db, app::settings::PRICING_MODE_KEY, *mode);
    db::set_setting(db, app::settings::PRICING_PERCENT_KEY, *value);
  });
  return support::Outcome<>::ok({});
}

support::Outcome<> save_cost_rates(sql::Connection& db, const std::array<std::string, 4>& typed) {
  std::vector<std::string> errors;
  std::array<std::optional<double>, 4> values;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const std::string bad =
        "Bitte bei „" + std::string(RATE_LABELS[i]) + "“ eine Zahl ab 0 angeben (oder leer lassen).";
    if (RATE_COLUMNS[i] == PACKAGING_KEY) {
      // The packaging is an amount of money, not a rate: whole cents.
      const auto amount = app::numbers::read_money(typed[i], {bad.c_str()});
      if (amount)
        values[i] = to_real(amount.value());
      else
        errors.push_back(amount.error() == app::numbers::MONEY_NEGATIVE_MESSAGE || amount.error() == bad
                             ? bad
                             : std::string(RATE_LABELS[i]) + ": " + amount.error());
      continue;
    }
    const auto read = app::numbers::read_number_field(typed[i], bad.c_str());
    values[i] = read ? read.value() : std::nullopt;
    if (!read && read.error() != bad)
      errors.push_back(std::string(RATE_LABELS[i]) + ": " + read.error());
    else if (!read || (values[i] && *values[i] < 0))
      errors.push_back(bad);
  }
  // The buffer must stay below 100 %; its message follows the field messages.
  const std::optional<double>& buffer = values[1];
  if (buffer && *buffer >= 100) errors.emplace_back("Der Fehldruck-Puffer muss unter 100 % liegen.");
  if (!errors.empty()) return support::Outcome<>::refused(std::move(errors));
  db.transaction([&] {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Writing the empty text replaces an earlier number; skipping the field would leave the old
      // rate in force.
      if (values[i])
        db::set_setting(db, RATE_COLUMNS[i], *values[i]);
      else
        db::set_setting(db, RATE_COLUMNS[i], "");
    }
  });
  return support::Outcome<>::ok({});
}

}  // namespace app::costing

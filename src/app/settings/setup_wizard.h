#pragma once
// The state of the first-run wizard under /einrichtung and the one form it
// keeps for itself: whether setup is still due, its end, and the short form
// of the filament step. The other steps embed the settings forms.

#include "app/costing/filaments.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::settings::setup_wizard {

// The setting that marks the wizard as finished ("1").
inline constexpr const char* COMPLETED_KEY = "setup_completed";

// Whether the first-run wizard is still due: the setting `setup_completed`
// is not "1" and no acceptance of the terms of use is stored.
bool needs_setup(sql::Connection& db);

// Marks the wizard as finished.
void finish(sql::Connection& db);

// Adds a filament from the filament step's short form: material (required),
// maker, colour, colour codes and price per kg (optional), read and refused
// as the filament list's own form reads them (costing::filaments::
// save_filament): the price by the rule of every money field.
support::Outcome<> add_filament(sql::Connection& db, const web::MultiDict& form);

// The fields of the short form, trimmed, as posted and as shown again after
// a refusal.
costing::filaments::FilamentForm filament_form(const web::MultiDict& form);

}  // namespace app::settings::setup_wizard

/*
 * Tells whether the first-run wizard is still due, records its end, and turns the short form of
 * its filament step into a new filament stored by the filament list's own save_filament.
 */
#include "app/settings/setup_wizard.h"

#include <string>

#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/form_support.h"
#include "app/terms.h"
#include "sql/connection.h"
#include "web/form_data.h"

namespace app::settings::setup_wizard {

bool needs_setup(sql::Connection& db) {
  if (db::get_setting(db, COMPLETED_KEY).value_or("") == "1") return false;
  // Stored acceptance of the terms ends setup by itself, even when the setting was not written.
  return !terms::accepted(db).first.has_value();
}

void finish(sql::Connection& db) {
  db.transaction([&] { db::set_setting(db, COMPLETED_KEY, "1"); });
}

costing::filaments::FilamentForm filament_form(const web::MultiDict& form) {
  costing::filaments::FilamentForm fields;
  // A posted id is left out of the fields, so add_filament has none to pass on.
  for (const char* name : costing::filaments::FORM_FIELDS)
    if (std::string_view(name) != "id") fields[name] = settings::form_support::trimmed(form, name);
  return fields;
}

support::Outcome<> add_filament(sql::Connection& db, const web::MultiDict& form) {
  // Always a new filament: the short form has no id.
  costing::filaments::FilamentForm fields = filament_form(form);
  const auto saved = costing::filaments::save_filament(db, fields);
  if (!saved) return support::Outcome<>::refused(saved.error());
  return support::Outcome<>::ok({});
}

}  // namespace app::settings::setup_wizard

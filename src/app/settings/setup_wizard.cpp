#include "app/settings/setup_wizard.h"

#include <string>

#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/settings/form_support.h"
#include "app/terms.h"
#include "sql/connection.h"
#include "web/request.h"

namespace app::settings::setup_wizard {

bool needs_setup(sql::Connection& db) {
  if (db::get_setting(db, COMPLETED_KEY).value_or("") == "1") return false;
  return !terms::accepted(db).first.has_value();
}

void finish(sql::Connection& db) {
  db.transaction([&] { db::set_setting(db, COMPLETED_KEY, "1"); });
}

support::Outcome<> add_filament(sql::Connection& db, const web::MultiDict& form) {
  using settings::form_support::trimmed;
  const std::string material = trimmed(form, "material");
  const std::string price_text = trimmed(form, "price_per_kg");
  if (material.empty()) return support::Outcome<>::refused("Bitte ein Material angeben, z. B. PLA.");
  const auto price = app::costing::filaments::parse_price(price_text);
  if (!price_text.empty() && !price) return support::Outcome<>::refused("Bitte einen gültigen Preis pro kg angeben.");
  const std::string manufacturer = trimmed(form, "manufacturer");
  const std::string color = trimmed(form, "color");
  const auto duplicate = db.query_one(
      "SELECT id FROM filaments WHERE lower(manufacturer) = lower(?) AND lower(material) = lower(?) "
      "AND lower(color) = lower(?)",
      {manufacturer, material, color});
  if (duplicate) return support::Outcome<>::refused("Dieses Filament steht schon in der Liste.");
  db.transaction([&] {
    db.execute("INSERT INTO filaments (manufacturer, material, color, price_per_kg) VALUES (?, ?, ?, ?)",
               {manufacturer, material, color, price});
  });
  return support::Outcome<>::ok({});
}

}  // namespace app::settings::setup_wizard

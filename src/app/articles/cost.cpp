/*
 * Computes what one piece of an article costs from its print hours, labour minutes, filament
 * slots, accessories and the shop's rates. self_cost gathers the inputs from the database and
 * hands them to self_cost_from, which does the arithmetic alone. Missing figures become 0 on the
 * way in, so the formulas need no checks of their own. Each amount is passed through cent before
 * it is added to others, which makes the total agree with the rows shown.
 */
#include "app/articles/cost.h"

#include <algorithm>
#include <map>

#include "app/articles/catalogue.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/db/settings.h"

namespace app::articles {

using support::json::Value;

namespace {

// Unwraps the result of costing::cent; the callers below hand over plain numbers, with absent
// inputs already turned into 0.
double cent(double value) {
  return *costing::cent(value);
}

// A number of a JSON mapping; absent, null and anything but a number count as 0.
double num(const Value& object, const char* name) {
  if (!object.is_object()) return 0.0;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// Tells an entered value from a missing one, which num cannot do: grams of 0 are present here,
// while absent or null grams are not.
bool has_number(const Value& object, const char* name) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  return it != object.end() && !it->is_null();
}

double row_num(const sql::Row& row, std::string_view name) {
  if (!row.contains(name)) return 0.0;
  const sql::Value& v = row[name];
  return v.is_number() ? v.as_double() : 0.0;
}

bool is_digital(const sql::Row& article) {
  return article.contains("kind") && article["kind"].is_text() && article["kind"].as_text() == "digital";
}

}  // namespace

// Kept apart from the calculation, so one reading of the settings can serve many calls of
// self_cost_from.
CostSettings read_cost_settings(sql::Connection& db) {
  CostSettings s;
  s.rates = costing::settings_rates(db);
  s.printer_power_watts = db::get_setting_float(db, settings::PRINTER_POWER_KEY);
  s.electricity_price_per_kwh = db::get_setting_float(db, settings::ELECTRICITY_PRICE_KEY);
  return s;
}

ArticleCostBreakdown self_cost_from(const sql::Row& article, const std::vector<Value>& fils,
                                    const std::vector<Value>& accessories, const CostSettings& settings,
                                    const std::optional<std::vector<Value>>& colors, std::int64_t part_count) {
  ArticleCostBreakdown result;
  // A digital article has no piece to print or pack: no rows, a total of 0 and never open.
  if (is_digital(article)) return result;

  // Colour records by slot number; the last record of a slot counts.
  std::map<double, const Value*> by_slot;
  if (colors) {
    for (const Value& record : *colors) {
      if (record.is_object() && record.contains("slot") && record["slot"].is_number()) {
        // The map points into the caller's colour records and copies nothing; the key is a double,
        // so slots 1 and 1.0 meet.
        by_slot[record["slot"].get<double>()] = &record;
      }
    }
  }

  const auto rate = [&](std::string_view key) { return costing::value_or_zero(settings.rates[key]); };
  const double power = costing::value_or_zero(settings.printer_power_watts);
  const double electricity_price = costing::value_or_zero(settings.electricity_price_per_kwh);
  const double hours = row_num(article, "print_hours");

  double material_sum = 0.0;
  for (const Value& fil : fils) {
    const Value* source = &fil;
    if (fil.is_object() && fil.contains("slot") && fil["slot"].is_number()) {
      const auto it = by_slot.find(fil["slot"].get<double>());
      if (it != by_slot.end()) source = it->second;
    }
    // Grams come from the article's slot, the price from the colour record if one matches: 50 g at
    // 20 per kg add 1.00. A matching record without a price counts as 0 and does not fall back to
    // the slot's price.
    material_sum += cent(num(fil, "grams") / 1000 * num(*source, "price_per_kg"));
  }

  const double material = cent(material_sum);
  // Hours times watts divided by 1000 are kilowatt-hours: 10 h at 100 W are 1 kWh, at 0.30 a cost
  // of 0.30.
  const double electricity = cent(((hours * power) / 1000) * electricity_price);
  const double machine = cent(hours * rate(costing::MACHINE_RATE_KEY));
  const double print_subtotal = cent(0.0 + material + electricity + machine);
  // The buffer is a percentage of material, electricity and machine only: 5 percent of 20.00 is
  // 1.00. Labour, accessories and packaging do not raise it.
  const double buffer = cent((print_subtotal * rate(costing::FAILURE_BUFFER_KEY)) / 100);
  const double labour = cent((row_num(article, "labor_minutes") / 60) * rate(costing::LABOR_RATE_KEY));
  double accessory_sum = 0.0;
  for (const Value& acc : accessories) accessory_sum += cent(num(acc, "quantity") * num(acc, "unit_price"));
  const double accessory = cent(accessory_sum);
  // Packaging is shared among the parts: a rate of 3.00 over 2 parts gives 1.50 each. The lower
  // bound of 1 keeps a part count of 0 from dividing by zero.
  const double packaging =
      cent(rate(costing::PACKAGING_KEY) / static_cast<double>(std::max<std::int64_t>(1, part_count)));

  const std::pair<const char*, double> rows[] = {
      {"Material", material}, {"Strom", electricity}, {"Maschine", machine},     {"Fehldruck-Puffer", buffer},
      {"Arbeit", labour},     {"Zubehör", accessory}, {"Verpackung", packaging},
  };
  double total = 0.0;
  for (const auto& [label, amount] : rows) {
    total += amount;
    if (amount != 0.0) result.rows.emplace_back(label, amount);
  }
  result.total = cent(total);

  if (db::truthy(article, "individual")) {
    // Only individual articles can be open: without print hours, without slots, or with a slot
    // whose grams were never entered.
    bool open = hours == 0.0 || fils.empty();
    for (const Value& fil : fils) {
      if (!has_number(fil, "grams")) open = true;
    }
    result.open = open;
  }
  return result;
}

ArticleCostBreakdown self_cost(sql::Connection& db, const sql::Row& article,
                               const std::optional<std::vector<Value>>& colors, std::int64_t part_count) {
  // Returns before the id and the tables are read, since self_cost_from would ignore them anyway.
  if (is_digital(article)) return ArticleCostBreakdown{};
  const std::int64_t id = article["id"].as_int();
  const std::vector<Value> fils = filaments(db, id);
  const CostSettings settings = read_cost_settings(db);
  return self_cost_from(article, fils, accessories(db, id), settings, colors, part_count);
}

}  // namespace app::articles

// The filament list's page: saving and deleting filaments, and how many
// order parts use each one.
#include <map>
#include <set>
#include <utility>

#include "app/core/money.h"
#include "app/db/rows.h"
#include "app/core/numbers.h"
#include "app/costing/filaments.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::costing::filaments {

namespace {

// The number of order parts that use a filament. The parts are counted once
// per name (lower-cased by SQLite; the expressions match the index
// idx_order_items_filament_name, so the count reads only that index) and
// each filament looks its count up.
class UsageCounts {
 public:
  explicit UsageCounts(sql::Connection& db) {
    for (const sql::Row& row :
         db.query("SELECT lower(COALESCE(manufacturer, '')) AS m, lower(material) AS mat, "
                  "lower(COALESCE(color, '')) AS c, COUNT(*) AS n FROM order_items WHERE material IS NOT NULL "
                  "GROUP BY 1, 2, 3")) {
      Name name{db::shown_text(row, "m"), db::shown_text(row, "mat")};
      const std::int64_t count = row["n"].as_int();
      by_material_[name] += count;
      by_colour_[{std::move(name), db::shown_text(row, "c")}] += count;
    }
    // A part printed in several filaments keeps them as rows; its own
    // columns join them ("PLA, PETG", "Rot · Blau"). Such a part counts for
    // every filament of its rows, once each, instead of by its columns.
    for (const sql::Row& part :
         db.query("SELECT lower(COALESCE(manufacturer, '')) AS m, lower(material) AS mat, "
                  "lower(COALESCE(color, '')) AS c, filaments FROM order_items WHERE filaments LIKE '[{%'")) {
      support::json::Value rows;
      try {
        rows = support::json::parse(db::shown_text(part, "filaments"));
      } catch (const support::json::ParseError&) {
        continue;
      }
      if (!rows.is_array()) continue;
      std::set<Name> materials;
      std::set<std::pair<Name, std::string>> colours;
      for (const support::json::Value& row : rows) {
        if (!row.is_object()) continue;
        Name name{member(row, "manufacturer"), member(row, "material")};
        if (name.second.empty()) continue;
        colours.insert({name, member(row, "color")});
        materials.insert(std::move(name));
      }
      if (materials.empty()) continue;
      if (!part["mat"].is_null()) {
        const Name own{db::shown_text(part, "m"), db::shown_text(part, "mat")};
        --by_material_[own];
        --by_colour_[{own, db::shown_text(part, "c")}];
      }
      for (const Name& name : materials) ++by_material_[name];
      for (const auto& colour : colours) ++by_colour_[colour];
    }
  }

  std::int64_t of(const sql::Row& filament) const {
    Name name{support::text::lower(db::shown_text(filament, "manufacturer")),
              support::text::lower(db::shown_text(filament, "material"))};
    const std::string color = support::text::lower(db::shown_text(filament, "color"));
    if (color.empty()) {
      const auto found = by_material_.find(name);
      return found == by_material_.end() ? 0 : found->second;
    }
    const auto found = by_colour_.find({std::move(name), color});
    return found == by_colour_.end() ? 0 : found->second;
  }

 private:
  using Name = std::pair<std::string, std::string>;  // manufacturer, material
  // A text member of a filament row, lower-cased as a filament's names are.
  static std::string member(const support::json::Value& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return "";
    return support::text::lower(support::text::strip(it->get<std::string>()));
  }
  std::map<std::pair<Name, std::string>, std::int64_t> by_colour_;
  std::map<Name, std::int64_t> by_material_;
};

}  // namespace

void for_each_filament_with_usage(sql::Connection& db,
                                  const std::function<void(const sql::Row&, std::int64_t uses)>& each) {
  const UsageCounts usage(db);
  for_each_filament(db, [&](const sql::Row& row) { each(row, usage.of(row)); });
}

support::Outcome<FilamentSaved> save_filament(sql::Connection& db, FilamentForm& form) {
  using Result = support::Outcome<FilamentSaved>;
  // No id, an unreadable one and 0 all add a new filament.
  const std::int64_t id = support::parse_int(form["id"]).value_or(0);

  const std::string& color_hex_text = form["color_hex"];
  const auto codes = parse_hex_list(color_hex_text);
  const std::optional<std::string> color_hex = normalize_hex_multi(color_hex_text);
  // A cost, never booked as such: read as money with up to four decimals,
  // and kept as typed.
  constexpr const char* BAD_PRICE = "Bitte einen gültigen Preis pro kg angeben.";
  const auto price_read = numbers::read_cost(form["price_per_kg"], {BAD_PRICE});
  const std::optional<double> price = price_read ? price_read.value() : std::nullopt;

  if (form["material"].empty()) return Result::refused("Bitte ein Material angeben, z. B. PLA.");
  if (!color_hex_text.empty() && !codes) {
    return Result::refused("Farbcodes müssen so aussehen: #D32F2F \u2013 bei Mehrfarb-Filamenten bis zu " +
                           std::to_string(MAX_COLORS) + ", getrennt mit ; (oder leer bleiben).");
  }
  if (!price_read)
    return Result::refused(price_read.error() == BAD_PRICE || price_read.error() == numbers::MONEY_NEGATIVE_MESSAGE
                               ? std::string(BAD_PRICE)
                               : "Preis pro kg: " + price_read.error());

  const auto duplicate = db.query_one(
      "SELECT id FROM filaments WHERE lower(manufacturer) = lower(?) AND lower(material) = lower(?) "
      "AND lower(color) = lower(?) AND id != ?",
      {form["manufacturer"], form["material"], form["color"], id});
  if (duplicate) return Result::refused("Dieses Filament steht schon in der Liste.");

  bool vanished = false;
  db.transaction([&] {
    if (id != 0) {
      const auto cursor =
          db.execute("UPDATE filaments SET manufacturer=?, material=?, color=?, color_hex=?, price_per_kg=? WHERE id=?",
                     {form["manufacturer"], form["material"], form["color"], color_hex, price, id});
      vanished = cursor.rowcount() == 0;
    } else {
      db.execute(
          "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?)",
          {form["manufacturer"], form["material"], form["color"], color_hex, price});
    }
  });
  if (vanished) {
    // Removed meanwhile (another window or device): nothing was saved. The
    // input stays in the form, without the id, so saving adds it anew.
    form["id"].clear();
    return Result::refused(
        "Dieses Filament steht nicht mehr in der Liste \u2013 vermutlich wurde es inzwischen gelöscht. "
        "Deine Eingaben stehen noch im Formular; Speichern legt es neu an.");
  }
  return Result::ok(id != 0 ? FilamentSaved::updated : FilamentSaved::added);
}

bool delete_filament(sql::Connection& db, std::int64_t id) {
  bool removed = false;
  db.transaction([&] { removed = db.execute("DELETE FROM filaments WHERE id = ?", {id}).rowcount() > 0; });
  return removed;
}

std::int64_t delete_filaments(sql::Connection& db, const std::vector<std::int64_t>& ids) {
  std::int64_t removed = 0;
  db.transaction([&] {
    for (std::int64_t id : ids) removed += db.execute("DELETE FROM filaments WHERE id = ?", {id}).rowcount();
  });
  return removed;
}

}  // namespace app::costing::filaments

// Blueprint `materials` under /filamente: the filament list with usage
// counts, the add and edit form, deleting one or several filaments, the CSV
// download and the CSV import (after a labelled backup). Every post ends in a
// redirect to the list with one flashed message.
#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>

#include "app/db/connection.h"
#include "app/costing/filament_upload.h"
#include "app/costing/filaments.h"
#include "app/routes/blueprints.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/errors.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"
#include "web/session.h"
#include "support/local_time.h"

namespace app::routes::materials {

namespace {

// The form of a failed save, shown again once on the next view of the list.
constexpr const char* FORM_KEY = "materials_form";
constexpr std::array<const char*, 6> FORM_FIELDS = {"id",    "manufacturer", "material",
                                                    "color", "color_hex",    "price_per_kg"};

jinja::Value cell_value(const sql::Value& value) {
  switch (value.type()) {
    case sql::Value::Type::Integer:
      return jinja::Value(static_cast<long long>(value.as_int()));
    case sql::Value::Type::Real:
      return jinja::Value(value.as_double());
    case sql::Value::Type::Text:
      return jinja::Value(value.as_text());
    default:
      return jinja::Value::none();
  }
}

// `keys` holds the column names as template values, made once per list.
jinja::Value row_value(const sql::Row& row, const std::vector<jinja::Value>& keys) {
  jinja::Dict dict;
  for (std::size_t i = 0; i < row.size(); ++i) dict.set(keys[i], cell_value(row[i]));
  return jinja::Value(std::move(dict));
}

web::Response back_to_list() {
  return web::redirect(web::url_for("materials.index"));
}

std::string today() {
  return support::format_local_now("%Y-%m-%d");
}

bool digits_only(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of order parts that use a filament: same manufacturer and
// material, and the same colour unless the filament has none. The parts are
// counted once per name (lower-cased by SQLite; the expressions match the
// index idx_order_items_filament_name, so the count reads only that index)
// and each filament looks its count up.
class UsageCounts {
 public:
  explicit UsageCounts(sql::Connection& db) {
    for (const sql::Row& row :
         db.query("SELECT lower(COALESCE(manufacturer, '')) AS m, lower(material) AS mat, "
                  "lower(COALESCE(color, '')) AS c, COUNT(*) AS n FROM order_items WHERE material IS NOT NULL "
                  "GROUP BY 1, 2, 3")) {
      Name name{filaments::text_of(row, "m"), filaments::text_of(row, "mat")};
      const std::int64_t count = row["n"].as_int();
      by_material_[name] += count;
      by_colour_[{std::move(name), filaments::text_of(row, "c")}] += count;
    }
  }

  std::int64_t of(const sql::Row& filament) const {
    Name name{support::text::lower(filaments::text_of(filament, "manufacturer")),
              support::text::lower(filaments::text_of(filament, "material"))};
    const std::string color = support::text::lower(filaments::text_of(filament, "color"));
    if (color.empty()) {
      const auto found = by_material_.find(name);
      return found == by_material_.end() ? 0 : found->second;
    }
    const auto found = by_colour_.find({std::move(name), color});
    return found == by_colour_.end() ? 0 : found->second;
  }

 private:
  using Name = std::pair<std::string, std::string>;  // manufacturer, material
  std::map<std::pair<Name, std::string>, std::int64_t> by_colour_;
  std::map<Name, std::int64_t> by_material_;
};

web::Response index(web::Request&) {
  sql::Connection& db = db::get_db();
  const UsageCounts usage(db);
  jinja::List list;
  jinja::Dict usage_dict;
  std::vector<jinja::Value> keys;
  // Row by row: a long list is held once, as template values.
  filaments::for_each_filament(db, [&](const sql::Row& row) {
    if (keys.empty())
      for (const std::string& key : row.keys()) keys.emplace_back(key);
    list.push_back(row_value(row, keys));
    usage_dict.set(jinja::Value(static_cast<long long>(row["id"].as_int())),
                   jinja::Value(static_cast<long long>(usage.of(row))));
  });
  jinja::Dict context;
  context.set("filaments", jinja::Value(std::move(list)));
  context.set("usage", jinja::Value(std::move(usage_dict)));
  const nlohmann::json kept = web::session().pop(FORM_KEY);
  context.set("form", kept.is_object() ? jinja::Value(kept) : jinja::Value::none());
  context.set("max_colors", jinja::Value(static_cast<long long>(filaments::MAX_COLORS)));
  return render_page("materials/index.html", context);
}

// Flashes an error and keeps what the user typed for the next view of the form.
web::Response refuse(const std::string& message, const std::map<std::string, std::string>& form) {
  nlohmann::json kept = nlohmann::json::object();
  for (const auto& [key, value] : form) kept[key] = value;
  web::session().set(FORM_KEY, std::move(kept));
  web::flash(message, "error");
  return back_to_list();
}

web::Response save(web::Request& request) {
  std::map<std::string, std::string> form;
  for (const char* field : FORM_FIELDS) form[field] = std::string(support::text::strip(request.form.get(field, "")));
  // No id, an unreadable one and 0 all add a new filament.
  const std::int64_t id = support::parse_int(form["id"]).value_or(0);

  const std::string& color_hex_text = form["color_hex"];
  const auto codes = filaments::parse_hex_list(color_hex_text);
  const std::optional<std::string> color_hex = filaments::normalize_hex_multi(color_hex_text);
  const auto price = filaments::parse_price(form["price_per_kg"]);

  if (form["material"].empty()) return refuse("Bitte ein Material angeben, z. B. PLA.", form);
  if (!color_hex_text.empty() && !codes) {
    return refuse("Farbcodes müssen so aussehen: #D32F2F \u2013 bei Mehrfarb-Filamenten bis zu " +
                      std::to_string(filaments::MAX_COLORS) + ", getrennt mit ; (oder leer bleiben).",
                  form);
  }
  if (!form["price_per_kg"].empty() && !price) return refuse("Bitte einen gültigen Preis pro kg angeben.", form);

  sql::Connection& db = db::get_db();
  const auto duplicate = db.query_one(
      "SELECT id FROM filaments WHERE lower(manufacturer) = lower(?) AND lower(material) = lower(?) "
      "AND lower(color) = lower(?) AND id != ?",
      {form["manufacturer"], form["material"], form["color"], id});
  if (duplicate) return refuse("Dieses Filament steht schon in der Liste.", form);

  if (id != 0) {
    const auto cursor =
        db.execute("UPDATE filaments SET manufacturer=?, material=?, color=?, color_hex=?, price_per_kg=? WHERE id=?",
                   {form["manufacturer"], form["material"], form["color"], color_hex, price, id});
    if (cursor.rowcount() == 0) {
      // Removed meanwhile (another window or device): nothing was saved. The
      // input stays in the form, without the id, so saving adds it anew.
      db.rollback();
      form["id"].clear();
      return refuse(
          "Dieses Filament steht nicht mehr in der Liste \u2013 vermutlich wurde es inzwischen gelöscht. "
          "Deine Eingaben stehen noch im Formular; Speichern legt es neu an.",
          form);
    }
    db.commit();
    web::flash("Filament wurde gespeichert.", "success");
  } else {
    db.execute("INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?)",
               {form["manufacturer"], form["material"], form["color"], color_hex, price});
    db.commit();
    web::flash("Filament wurde hinzugefügt.", "success");
  }
  return back_to_list();
}

web::Response delete_one(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto cursor = db.execute("DELETE FROM filaments WHERE id = ?", {request.view_arg_int("filament_id")});
  const bool removed = cursor.rowcount() > 0;
  db.commit();
  if (removed)
    web::flash("Filament wurde aus der Liste entfernt.", "success");
  else
    web::flash("Dieses Filament steht nicht (mehr) in der Liste.", "error");
  return back_to_list();
}

web::Response delete_many(web::Request& request) {
  std::vector<std::int64_t> ids;
  bool posted = false;
  for (const std::string& value : request.form.getlist("filament_id")) {
    if (!digits_only(value)) continue;
    posted = true;
    // Digits too many for an id cannot name a stored filament.
    if (const auto id = support::parse_int(value)) ids.push_back(*id);
  }
  if (!posted) {
    web::flash("Keine Filamente ausgewählt.", "error");
    return back_to_list();
  }
  sql::Connection& db = db::get_db();
  std::int64_t removed = 0;
  for (std::int64_t id : ids) removed += db.execute("DELETE FROM filaments WHERE id = ?", {id}).rowcount();
  db.commit();
  if (removed == 0) {
    web::flash("Die ausgewählten Filamente stehen nicht (mehr) in der Liste.", "error");
  } else {
    // The number of filaments actually removed, not of the ids posted.
    web::flash(std::to_string(removed) + " Filament" + (removed == 1 ? "" : "e") + " aus der Liste entfernt.",
               "success");
  }
  return back_to_list();
}

web::Response export_file(web::Request&) {
  web::Response response(filaments::export_csv(db::get_db()), 200, "text/csv; charset=utf-8");
  response.headers.set("Content-Disposition",
                       "attachment; filename=\"" + std::string(version::APP_NAME) + "-Filamente-" + today() + ".csv\"");
  return response;
}

web::Response import_file(web::Request& request) {
  filaments::import_upload(request);
  return back_to_list();
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("materials", "/filamente");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/speichern", "save", save, {"POST"});
    blueprint.route("/<int:filament_id>/loeschen", "delete", delete_one, {"POST"});
    blueprint.route("/loeschen", "delete_many", delete_many, {"POST"});
    blueprint.route("/export", "export", export_file);
    blueprint.route("/import", "import_file", import_file, {"POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::materials

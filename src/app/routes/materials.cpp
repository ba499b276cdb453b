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

web::Response index(web::Request&) {
  jinja::List list;
  jinja::Dict usage_dict;
  std::vector<jinja::Value> keys;
  // Row by row: a long list is held once, as template values.
  app::costing::filaments::for_each_filament_with_usage(db::get_db(), [&](const sql::Row& row, std::int64_t uses) {
    if (keys.empty())
      for (const std::string& key : row.keys()) keys.emplace_back(key);
    list.push_back(row_value(row, keys));
    usage_dict.set(jinja::Value(static_cast<long long>(row["id"].as_int())),
                   jinja::Value(static_cast<long long>(uses)));
  });
  jinja::Dict context;
  context.set("filaments", jinja::Value(std::move(list)));
  context.set("usage", jinja::Value(std::move(usage_dict)));
  const nlohmann::json kept = web::session().pop(FORM_KEY);
  context.set("form", kept.is_object() ? jinja::Value(kept) : jinja::Value::none());
  context.set("max_colors", jinja::Value(static_cast<long long>(app::costing::filaments::MAX_COLORS)));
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
  app::costing::filaments::FilamentForm form;
  for (const char* field : app::costing::filaments::FORM_FIELDS)
    form[field] = std::string(support::text::strip(request.form.get(field, "")));
  const auto saved = app::costing::filaments::save_filament(db::get_db(), form);
  if (!saved) return refuse(saved.error(), form);
  web::flash(saved.value() == app::costing::filaments::FilamentSaved::updated ? "Filament wurde gespeichert."
                                                                              : "Filament wurde hinzugefügt.",
             "success");
  return back_to_list();
}

web::Response delete_one(web::Request& request) {
  if (app::costing::filaments::delete_filament(db::get_db(), request.view_arg_int("filament_id")))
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
  const std::int64_t removed = app::costing::filaments::delete_filaments(db::get_db(), ids);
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
  web::Response response(app::costing::filaments::export_csv(db::get_db()), 200, "text/csv; charset=utf-8");
  response.headers.set("Content-Disposition",
                       "attachment; filename=\"" + std::string(version::APP_NAME) + "-Filamente-" + today() + ".csv\"");
  return response;
}

web::Response import_file(web::Request& request) {
  const auto imported = app::costing::filaments::import_upload(request.file("file"));
  if (imported)
    web::flash(imported.value(), "success");
  else
    web::flash(imported.error(), "error");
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

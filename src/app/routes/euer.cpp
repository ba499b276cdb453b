// Blueprint `euer` under /euer: the income-surplus statement of a year and
// its export as a ZIP archive.
#include <nlohmann/json.hpp>

#include "app/accounting/euer.h"
#include "app/accounting/export.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "support/log.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::euer {

namespace {

using accounting::EuerData;
using accounting::IncomeItem;
using Json = nlohmann::ordered_json;

Json row_json(const sql::Row& row) {
  Json out = Json::object();
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const sql::Value& v = row[i];
    switch (v.type()) {
      case sql::Value::Type::Integer:
        out[keys[i]] = v.as_int();
        break;
      case sql::Value::Type::Real:
        out[keys[i]] = v.as_double();
        break;
      case sql::Value::Type::Text:
        out[keys[i]] = v.as_text();
        break;
      default:
        out[keys[i]] = nullptr;
    }
  }
  return out;
}

jinja::Dict page_context(const EuerData& data) {
  Json items = Json::array();
  for (const IncomeItem& item : data.einnahmen_liste)
    items.push_back({{"kind", item.kind},
                     {"number", item.number},
                     {"label", item.label},
                     {"amount", item.amount},
                     {"date", item.date},
                     {"url", item.url},
                     {"id", item.id},
                     {"credit", item.credit}});
  Json expenses = Json::array();
  for (const sql::Row& row : data.ausgaben_liste) expenses.push_back(row_json(row));
  Json categories = Json::array();
  for (const auto& [name, total] : data.ausgaben_by_category) categories.push_back(Json::array({name, total}));
  jinja::Dict context;
  context.set("available_years", jinja::Value(Json(data.available_years)));
  context.set("selected_year", jinja::Value(static_cast<long long>(data.selected_year)));
  context.set("einnahmen", jinja::Value(data.einnahmen));
  context.set("ausgaben", jinja::Value(data.ausgaben));
  context.set("gewinn", jinja::Value(data.gewinn));
  context.set("ausgaben_by_category", jinja::Value(categories));
  context.set("einnahmen_liste", jinja::Value(items));
  context.set("ausgaben_liste", jinja::Value(expenses));
  return context;
}

web::Response index(web::Request&) {
  return render_page("euer/index.html", page_context(accounting::euer_context()));
}

web::Response export_archive(web::Request&) {
  const EuerData data = accounting::euer_context();
  try {
    accounting::Archive archive = accounting::build_zip(db::get_db(), data);
    web::Response response(std::move(archive.bytes), 200, "application/zip");
    response.headers.set("Content-Disposition", web::content_disposition(true, archive.file_name));
    return response;
  } catch (const std::exception&) {
    support::log::get_logger("app.euer").exception("EUER-Export fehlgeschlagen");
    web::flash(
        "Der Export konnte nicht erstellt werden. Bitte noch einmal versuchen \u2013 die Rechnungs-PDFs "
        "brauchen Chromium.",
        "error");
    return web::redirect(web::url_for("euer.index", {{"year", data.selected_year}}));
  }
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("euer", "/euer");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/export", "export", export_archive);
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::euer

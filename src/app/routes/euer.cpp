// Blueprint `euer` under /euer: the income-surplus statement of a year and
// its export as a ZIP archive.
#include "app/errors.h"
#include "app/accounting/euer.h"
#include "app/accounting/export.h"
#include "app/core/id_links.h"
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "support/log.h"
#include "web/temp_file.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::euer {

namespace {

using accounting::EuerData;
using accounting::IncomeItem;

// The year's entries go to the page as records, each list's field names
// shared: a busy year holds thousands.
jinja::Dict page_context(const EuerData& data) {
  static const auto income_keys = std::make_shared<const RecordKeys>(
      std::vector<std::string>{"kind", "number", "label", "amount", "date", "url", "id", "credit"});
  jinja::List items;
  items.reserve(data.einnahmen_liste.size());
  for (const IncomeItem& item : data.einnahmen_liste)
    items.push_back(template_record(
        income_keys, {jinja::Value(item.kind), jinja::Value(item.number), jinja::Value(item.label),
                      jinja::Value(item.amount.to_real()), jinja::Value(item.date), jinja::Value(item.url),
                      jinja::Value(static_cast<long long>(item.id)), jinja::Value(item.credit)}));
  jinja::List expenses;
  expenses.reserve(data.ausgaben_liste.size());
  if (!data.ausgaben_liste.empty()) {
    std::vector<std::string> names = data.ausgaben_liste.front().keys();
    names.push_back("edit_url");
    const auto keys = std::make_shared<const RecordKeys>(std::move(names));
    const IdLinks edit_page("expenses.edit", "expense_id", {{"back", nav::here()}});
    for (const sql::Row& row : data.ausgaben_liste) {
      std::vector<jinja::Value> values;
      values.reserve(row.size() + 1);
      for (std::size_t i = 0; i < row.size(); ++i) values.push_back(template_value(row[i]));
      values.push_back(jinja::Value(edit_page(row["id"].as_int())));
      expenses.push_back(template_record(keys, std::move(values)));
    }
  }
  jinja::List categories;
  for (const auto& [name, total] : data.ausgaben_by_category)
    categories.push_back(jinja::Value(jinja::List{jinja::Value(name), jinja::Value(total.to_real())}));
  jinja::List years;
  for (const int year : data.available_years) years.push_back(jinja::Value(static_cast<long long>(year)));
  jinja::Dict context;
  context.set("available_years", jinja::Value(std::move(years)));
  context.set("selected_year", jinja::Value(static_cast<long long>(data.selected_year)));
  context.set("einnahmen", jinja::Value(data.einnahmen.to_real()));
  context.set("ausgaben", jinja::Value(data.ausgaben.to_real()));
  context.set("gewinn", jinja::Value(data.gewinn.to_real()));
  context.set("ausgaben_by_category", jinja::Value(std::move(categories)));
  context.set("einnahmen_liste", jinja::Value(std::move(items)));
  context.set("ausgaben_liste", jinja::Value(std::move(expenses)));
  return context;
}

// The statement of the year the address asks for.
EuerData asked_statement(const web::Request& request) {
  return accounting::euer_context(db::get_db(), request.args.get("year"), nav::here());
}

web::Response index(web::Request& request) {
  return render_page("euer/index.html", page_context(asked_statement(request)));
}

web::Response export_archive(web::Request& request) {
  const EuerData data = asked_statement(request);
  try {
    // A year's documents run to hundreds of megabytes: the archive is written
    // into a file that is streamed and removed once it has been sent.
    const auto file = web::TemporaryFile::create(nullptr, "norvelka-euer-");
    const accounting::Archive archive = accounting::build_zip(db::get_db(), data, file->path());
    web::Response response = web::send_file(file->path(), {.mimetype = "application/zip",
                                                           .as_attachment = true,
                                                           .download_name = archive.file_name,
                                                           .conditional = false});
    response.file_owner = file;
    return response;
  } catch (const std::exception&) {
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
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

// The company section of the settings tab "firma": the company form, the
// tax number (also posted from other pages, which pass their own path to
// return to) and the logo file in the data folder.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/formatting.h"
#include "app/core/nav.h"
#include "app/core/web_security.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/readiness.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/store.h"
#include "support/text.h"
#include "web/blueprint.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace fs = std::filesystem;
namespace s = app::settings;

std::string trimmed(const web::Request& request, const std::string& field) {
  return std::string(support::text::strip(request.form.get(field, "")));
}

web::Response company(web::Request& request) {
  sql::Connection& db = db::get_db();
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& [field, key] : s::COMPANY_FIELDS) values[std::string(field)] = trimmed(request, std::string(field));

  std::vector<std::string> missing;
  if (values["company_name"].empty()) missing.emplace_back("Firmenname");
  for (std::string& label : readiness::missing_company_fields(values)) missing.push_back(std::move(label));
  if (!missing.empty()) {
    nlohmann::json draft = nlohmann::json::object();
    for (const auto& [field, value] : values) draft[field] = value;
    web::session().set("company_draft", std::move(draft));
    web::flash("Bitte noch ausfüllen: " + support::text::join(missing, ", ") + ".", "error");
    return web::redirect(s::_settings_url("firma", "firma"));
  }
  for (const auto& [field, key] : s::COMPANY_FIELDS) db::set_setting(db, key, values.at(std::string(field)));
  db.commit();
  web::flash("Firmendaten wurden gespeichert.", "success");
  return web::redirect(s::_settings_url("firma"));
}

// A path on this server: begins with one "/", no backslash, and nothing a
// browser would read as another site (control characters included).
bool is_return_path(std::string_view next) {
  return next.starts_with("/") && !next.starts_with("//") && next.find('\\') == std::string_view::npos &&
         nav::is_local_target(next);
}

web::Response save_tax_number(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string value = trimmed(request, "company_tax_number");
  const std::string next = request.form.get("next", "");
  const web::Response back = web::redirect(is_return_path(next) ? next : s::_settings_url("firma", "firma"));
  if (value.empty()) {
    web::flash("Bitte die Steuernummer oder USt-IdNr. eintragen.", "error");
    return back;
  }
  if (_characters(value) > 40) {
    web::flash("Die Steuernummer ist zu lang – bitte prüfen.", "error");
    return back;
  }
  db::set_setting(db, "company_tax_number", value);
  db.commit();
  const bool vat_id = formatting::tax_id_label(std::string_view(value)).starts_with("USt-IdNr.");
  web::flash(
      std::string(vat_id ? "USt-IdNr." : "Steuernummer") + " gespeichert – sie steht ab jetzt auf deinen Rechnungen.",
      "success");
  return back;
}

// The extension the logo is stored under: the part after the last dot of
// the file name made safe, lower-cased (the whole safe name without a dot).
std::string logo_extension(std::string_view uploaded_name) {
  const std::string safe = files::safe_file_name(uploaded_name);
  const std::size_t dot = safe.rfind('.');
  return support::text::lower(dot == std::string::npos ? safe : safe.substr(dot + 1));
}

web::Response upload_logo(web::Request& request) {
  const web::FileStorage* upload = request.file("logo");
  if (!upload || upload->filename().empty()) {
    web::flash("Bitte eine Bilddatei auswählen.", "error");
    return web::redirect(s::_settings_url("firma"));
  }
  const std::string extension = logo_extension(upload->filename());
  bool allowed = false;
  for (std::string_view e : s::LOGO_ALLOWED_EXTENSIONS) allowed = allowed || e == extension;
  if (!allowed) {
    web::flash("Logo muss eine PNG- oder JPG-Datei sein.", "error");
    return web::redirect(s::_settings_url("firma"));
  }
  const fs::path data_dir = s::current_data_dir();
  for (std::string_view e : s::LOGO_ALLOWED_EXTENSIONS) fs::remove(data_dir / ("logo." + std::string(e)));
  files::save_upload(*upload, data_dir / ("logo." + extension));

  std::string name = upload->filename();
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  sql::Connection& db = db::get_db();
  db::set_setting(db, s::LOGO_UPLOAD_FILENAME_KEY, name);
  db.commit();
  web::flash("Logo wurde hochgeladen.", "success");
  return web::redirect(s::_settings_url("firma"));
}

web::Response delete_logo(web::Request&) {
  if (const auto path = s::get_logo_path()) {
    fs::remove(*path);
    sql::Connection& db = db::get_db();
    db::set_setting(db, s::LOGO_UPLOAD_FILENAME_KEY, "");
    db.commit();
    web::flash("Logo wurde entfernt.", "success");
  }
  return web::redirect(s::_settings_url("firma"));
}

web::Response show_logo(web::Request&) {
  const auto path = s::get_logo_path();
  if (!path) web::abort(404);
  web::SendFileOptions options;
  options.mimetype = path->extension() == ".png" ? "image/png" : "image/jpeg";
  web::Response response = web::send_file(*path, options);
  web_security::user_file(response);
  return response;
}

}  // namespace

void add_company_data_routes(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/firma", "company", company, post);
  bp.route("/steuernummer", "save_tax_number", save_tax_number, post);
  bp.route("/logo", "upload_logo", upload_logo, post);
  bp.route("/logo/loeschen", "delete_logo", delete_logo, post);
  bp.route("/logo/anzeigen", "show_logo", show_logo);
}

}  // namespace app::routes::company_settings

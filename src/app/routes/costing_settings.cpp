// The costing tab's views: profit rule and cost rates, the printers section
// with the cloud account, renaming and removal, the cloud/LAN switch, the
// cloud printer lookup and choice. The LAN and network printer forms are in
// printer_forms.cpp.
#include "app/routes/costing_settings.h"

#include <set>
#include <vector>

#include "app/costing/cost_rates.h"
#include "app/db/connection.h"
#include "app/printers/bambu_client.h"
#include "app/printers/printer_http.h"
#include "app/printers/records.h"
#include "app/routes/costing_settings_internal.h"
#include "app/routes/settings.h"
#include "app/routes/setup.h"
#include "app/settings/wizard_handback.h"
#include "app/settings/page_frame.h"
#include "app/settings/store.h"
#include "support/text.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::costing_settings {

namespace {

namespace bc = app::bambu_client;
namespace records = app::printer_records;
using app::settings::_settings_url;
using app::settings::_to_float;

web::Response to_section(std::string_view section) {
  return web::redirect(_settings_url("kalkulation", section));
}

std::string setting_text(sql::Connection& db, std::string_view key) {
  return db::get_setting(db, key).value_or("");
}

// ---------------------------------------------------------------------------
// Profit rule and cost rates
// ---------------------------------------------------------------------------

web::Response save_pricing(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::optional<std::string> mode = request.form.get("pricing_mode");
  const std::optional<double> percent = _to_float(request.form.get("pricing_percent"));
  std::optional<std::string> error;
  if (!mode || (*mode != "aufschlag" && *mode != "marge"))
    error = "Bitte eine Rechenart wählen.";
  else if (!percent || *percent < 0)
    error = "Bitte einen gültigen Prozentwert angeben.";
  else if (*mode == "marge" && *percent >= 100)
    error = "Eine Marge muss unter 100 % liegen – sonst dürfte das Teil gar nichts kosten.";
  if (error) {
    web::flash(*error, "error");
  } else {
    db::set_setting(db, app::settings::PRICING_MODE_KEY, *mode);
    db::set_setting(db, app::settings::PRICING_PERCENT_KEY, *percent);
    db.commit();
    web::flash("Gewinn wurde gespeichert.", "success");
  }
  return to_section("preis");
}

struct RateField {
  std::string_view key;
  std::string_view label;
};
constexpr RateField RATE_FIELDS[] = {
    {costing::MACHINE_RATE_KEY, "Maschinenstunde"},
    {costing::FAILURE_BUFFER_KEY, "Fehldruck-Puffer"},
    {costing::LABOR_RATE_KEY, "Stundensatz Arbeit"},
    {costing::PACKAGING_KEY, "Verpackung"},
};

web::Response save_costs(web::Request& request) {
  sql::Connection& db = db::get_db();
  std::vector<std::string> errors;
  std::vector<std::optional<double>> values;
  for (const RateField& field : RATE_FIELDS) {
    const std::string raw = trimmed_field(request, std::string(field.key));
    const std::optional<double> value = _to_float(raw);
    if (!raw.empty() && (!value || *value < 0))
      errors.push_back("Bitte bei „" + std::string(field.label) + "“ eine Zahl ab 0 angeben (oder leer lassen).");
    values.push_back(value);
  }
  // The buffer must stay below 100 %; its message follows the field messages.
  const std::optional<double>& buffer = values[1];  // FAILURE_BUFFER_KEY, second in RATE_FIELDS
  if (buffer && *buffer >= 100) errors.emplace_back("Der Fehldruck-Puffer muss unter 100 % liegen.");
  if (!errors.empty()) {
    for (const std::string& message : errors) web::flash(message, "error");
    return to_section("selbstkosten");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i])
      db::set_setting(db, RATE_FIELDS[i].key, *values[i]);
    else
      db::set_setting(db, RATE_FIELDS[i].key, "");
  }
  db.commit();
  web::flash("Selbstkosten wurden gespeichert.", "success");
  return to_section("selbstkosten");
}

// ---------------------------------------------------------------------------
// Cloud account, names, removal
// ---------------------------------------------------------------------------

web::Response drucker_settings(web::Request& request) {
  sql::Connection& db = db::get_db();
  if (request.form.get("action") == std::optional<std::string>("clear")) {
    db::set_setting(db, bc::BAMBU_USER_ID_KEY, "");
    db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, "");
    for (const sql::Row& row : db.query("SELECT id FROM printers WHERE connection = 'cloud'"))
      records::_remove_printer(db, row[0].as_int());
    db.commit();
    web::flash("Bambu-Zugangsdaten und die darüber verknüpften 3D-Drucker wurden entfernt.", "success");
    return to_section("drucker");
  }
  const std::string user_id = trimmed_field(request, "bambu_user_id");
  const std::string token = trimmed_field(request, "bambu_access_token");
  const std::string device_id = trimmed_field(request, "bambu_device_id");
  const std::string name = trimmed_field(request, "bambu_printer_name");
  if (user_id.empty() || device_id.empty()) {
    web::flash("Bitte User-ID und Geräte-ID angeben.", "error");
    return to_section("drucker");
  }
  if (token.empty() && setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY).empty()) {
    web::flash("Bitte den Access Token angeben.", "error");
    return to_section("drucker");
  }
  db::set_setting(db, bc::BAMBU_USER_ID_KEY, user_id);
  if (!token.empty()) db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, token);
  const bool inserted = records::_add_printer(db, device_id, name);
  db.commit();
  web::flash(inserted ? "3D-Drucker wurde hinzugefügt." : "3D-Drucker-Einstellungen wurden gespeichert.", "success");
  return to_section("drucker");
}

web::Response drucker_rename(web::Request& request) {
  sql::Connection& db = db::get_db();
  for (const sql::Row& row : db.query("SELECT id FROM printers")) {
    const std::int64_t id = row[0].as_int();
    const std::string name = trimmed_field(request, "name_" + std::to_string(id));
    if (!name.empty()) db.execute("UPDATE printers SET name = ? WHERE id = ?", {name, id});
  }
  db.commit();
  web::flash("Namen der 3D-Drucker wurden gespeichert.", "success");
  return to_section("drucker");
}

std::optional<std::int64_t> path_id(web::Request& request) {
  return request.view_arg_int("printer_id");
}

web::Response drucker_remove(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::optional<std::int64_t> id = path_id(request);
  const auto row = id ? db.query_one("SELECT name FROM printers WHERE id = ?", {*id}) : std::nullopt;
  if (row) {
    records::_remove_printer(db, *id);
    db.commit();
    const sql::Value& name = (*row)[0];
    web::flash("3D-Drucker „" + (name.is_null() ? std::string() : name.as_text()) + "“ wurde entfernt.", "success");
  }
  return to_section("drucker");
}

// ---------------------------------------------------------------------------
// Cloud/LAN switch, cloud lookup and choice
// ---------------------------------------------------------------------------

web::Response drucker_mode(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::optional<std::int64_t> id = path_id(request);
  const auto row = id ? db.query_one(
                            "SELECT name, lan_ip, COALESCE(lan_access_code, '') AS code FROM printers "
                            "WHERE id = ? AND kind = 'bambu'",
                            {*id})
                      : std::nullopt;
  if (!row) return to_section("drucker");
  const std::string mode = request.form.get("mode", "");
  auto text = [](const sql::Value& v) { return v.is_null() ? std::string() : v.as_text(); };
  if (mode == "cloud") {
    if (setting_text(db, bc::BAMBU_USER_ID_KEY).empty() || setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY).empty()) {
      web::flash("Für die Cloud fehlen die Bambu-Zugangsdaten - bitte zuerst das Bambu-Konto verbinden.", "error");
      return to_section("drucker");
    }
  } else if (mode == "lan") {
    if (text((*row)["lan_ip"]).empty() || text((*row)["code"]).empty()) {
      web::flash("Für LAN fehlen IP-Adresse und Zugangscode - bitte den LAN-Zugang unten eintragen.", "error");
      return to_section("drucker");
    }
  } else {
    return to_section("drucker");
  }
  db.execute("UPDATE printers SET connection = ? WHERE id = ?", {mode, *id});
  db.commit();
  web::flash("„" + text((*row)["name"]) + "“ nutzt jetzt " +
                 (mode == "cloud" ? "die Bambu Cloud" : "die LAN-Verbindung") + ".",
             "success");
  return to_section("drucker");
}

web::Response drucker_lookup(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string typed = trimmed_field(request, "bambu_access_token");
  const std::string token = typed.empty() ? setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY) : typed;
  if (token.empty()) {
    web::flash("Bitte zuerst den Access Token einfügen.", "error");
    return to_section("drucker");
  }
  const std::string printer_name = trimmed_field(request, "bambu_printer_name");
  std::string user_id;
  std::vector<bc::CloudDevice> devices;
  try {
    user_id = bc::fetch_user_id(token);
    devices = bc::fetch_devices(token);
  } catch (const bc::BambuAccountLookupError& error) {
    web::flash(error.what(), "error");
    return to_section("drucker");
  }
  if (devices.empty()) {
    web::flash("Im Bambu-Konto wurde kein 3D-Drucker gefunden.", "error");
    return to_section("drucker");
  }
  std::set<std::string> known;
  const std::vector<sql::Row> rows = db.query("SELECT device_id FROM printers");
  for (const sql::Row& row : rows)
    if (!row[0].is_null()) known.insert(row[0].as_text());
  if (devices.size() == 1 && rows.empty()) {
    db::set_setting(db, bc::BAMBU_USER_ID_KEY, user_id);
    db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, token);
    const std::string name = printer_name.empty() ? devices[0].name : printer_name;
    records::_add_printer(db, devices[0].dev_id, name);
    db.commit();
    web::session().pop(PENDING_TOKEN_SESSION_KEY);
    web::flash("3D-Drucker „" + name + "“ wurde automatisch verknüpft.", "success");
    return to_section("drucker");
  }
  // A typed token waits on the server for the choice; the page never
  // carries it. Without one the choice falls back to the stored token.
  if (typed.empty())
    web::session().pop(PENDING_TOKEN_SESSION_KEY);
  else
    web::session().set(PENDING_TOKEN_SESSION_KEY, typed);
  jinja::List choices;
  for (const bc::CloudDevice& device : devices) {
    const bool linked = known.count(device.dev_id) > 0;
    jinja::Dict choice;
    choice.set(std::string("dev_id"), jinja::Value(device.dev_id));
    choice.set(std::string("name"), jinja::Value(device.name));
    choice.set(std::string("checked"), jinja::Value(linked || rows.empty()));
    choice.set(std::string("linked"), jinja::Value(linked));
    choices.emplace_back(std::move(choice));
  }
  // The choice of devices, on the wizard's printer step or on the settings page.
  jinja::Dict pending;
  pending.set(std::string("bambu_device_choices"), jinja::Value(std::move(choices)));
  pending.set(std::string("bambu_pending_user_id"), jinja::Value(user_id));
  pending.set(std::string("bambu_pending_token"), jinja::Value(std::string()));
  pending.set(std::string("bambu_pending_printer_name"), jinja::Value(printer_name));
  // Posted from the wizard: the choice shows on the wizard's printer step.
  if (settings_wizard::_wizard_target("wizard_err")) {
    settings_wizard::keep_own_response();
    return routes::setup::render_step("drucker", pending);
  }
  jinja::Dict ctx = settings_page::_full_settings_context(db);
  for (const auto& [name, value] : pending) ctx.set(name, value);
  ctx.set(std::string("active_tab"), jinja::Value("kalkulation"));
  ctx.set(std::string("active_section"), jinja::Value("drucker"));
  return settings_page::render_settings_page(std::move(ctx));
}

web::Response drucker_choose(web::Request& request) {
  sql::Connection& db = db::get_db();
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const std::string& value : request.form.getlist("bambu_device_choice")) {
    const std::size_t at = value.find("||");
    std::string id(support::text::strip(std::string_view(value).substr(0, at)));
    std::string name = at == std::string::npos
                           ? std::string()
                           : std::string(support::text::strip(std::string_view(value).substr(at + 2)));
    if (!id.empty()) chosen.emplace_back(std::move(id), std::move(name));
  }
  const std::string user_id = trimmed_field(request, "bambu_pending_user_id");
  std::string token = trimmed_field(request, "bambu_pending_token");
  if (token.empty()) {
    const nlohmann::json pending = web::session().get(PENDING_TOKEN_SESSION_KEY);
    if (pending.is_string()) token = pending.get<std::string>();
  }
  if (token.empty()) token = setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY);
  if (user_id.empty() || token.empty()) {
    web::flash("Auswahl ist abgelaufen - bitte den Token erneut abrufen.", "error");
    return to_section("drucker");
  }
  if (chosen.empty()) {
    web::flash("Bitte mindestens einen 3D-Drucker auswählen.", "error");
    return to_section("drucker");
  }
  db::set_setting(db, bc::BAMBU_USER_ID_KEY, user_id);
  db::set_setting(db, bc::BAMBU_ACCESS_TOKEN_KEY, token);
  std::set<std::string> chosen_ids;
  for (const auto& [id, name] : chosen) chosen_ids.insert(id);
  for (const sql::Row& row : db.query("SELECT id, device_id FROM printers WHERE connection = 'cloud'")) {
    const sql::Value& device = row[1];
    if (device.is_null() || !chosen_ids.count(device.as_text())) records::_remove_printer(db, row[0].as_int());
  }
  int added = 0;
  for (const auto& [id, name] : chosen) {
    if (db.query_one("SELECT 1 FROM printers WHERE device_id = ?", {id}))
      records::_add_printer(db, id, std::nullopt);
    else if (records::_add_printer(db, id, name))
      ++added;
  }
  db.commit();
  web::session().pop(PENDING_TOKEN_SESSION_KEY);
  std::string message = std::to_string(chosen.size()) + " 3D-Drucker verknüpft";
  message += added > 0 ? " (" + std::to_string(added) + " neu)." : ".";
  web::flash(message, "success");
  return to_section("drucker");
}

jinja::Value cost_rates_value(sql::Connection& db) {
  const costing::CostRates rates = costing::settings_rates(db);
  jinja::Dict out;
  for (std::string_view key : costing::RATE_COLUMNS) {
    const std::optional<double>& value = rates[key];
    out.set(std::string(key), value ? jinja::Value(*value) : jinja::Value::none());
  }
  return jinja::Value(std::move(out));
}

}  // namespace

std::string trimmed_field(web::Request& request, const std::string& name) {
  return std::string(support::text::strip(request.form.get(name, "")));
}

jinja::Dict _drucker_context(sql::Connection& db) {
  const std::string user_id = setting_text(db, bc::BAMBU_USER_ID_KEY);
  const std::string token = setting_text(db, bc::BAMBU_ACCESS_TOKEN_KEY);
  jinja::Dict ctx;
  ctx.set(std::string("bambu_configured"), jinja::Value(bc::is_configured(db) || printer_http::is_configured(db)));
  ctx.set(std::string("bambu_has_account"), jinja::Value(!user_id.empty() && !token.empty()));
  ctx.set(std::string("bambu_user_id"), jinja::Value(user_id));
  const std::optional<std::string> masked = app::settings::_mask_secret(token);
  ctx.set(std::string("bambu_token_masked"), masked ? jinja::Value(*masked) : jinja::Value::none());
  jinja::List printers;
  for (const sql::Row& row : db.query("SELECT id, name, device_id, connection, lan_ip, kind, "
                                      "CASE WHEN COALESCE(lan_access_code, '') != '' THEN 1 ELSE 0 END AS has_code "
                                      "FROM printers ORDER BY sort_order, id")) {
    jinja::Dict p;
    for (const char* column : {"id", "name", "device_id", "connection", "lan_ip", "kind", "has_code"}) {
      const sql::Value& v = row[column];
      if (v.is_null())
        p.set(std::string(column), jinja::Value::none());
      else if (v.is_int())
        p.set(std::string(column), jinja::Value(v.as_int()));
      else
        p.set(std::string(column), jinja::Value(v.as_text()));
    }
    printers.emplace_back(std::move(p));
  }
  ctx.set(std::string("bambu_printers"), jinja::Value(std::move(printers)));
  jinja::List kinds;
  for (const auto& [kind, label] : printer_http::KINDS)
    kinds.emplace_back(jinja::Value::tuple(jinja::List{jinja::Value(kind), jinja::Value(label)}));
  ctx.set(std::string("net_kinds"), jinja::Value(std::move(kinds)));
  jinja::Dict required;
  for (const auto& [kind, needed] : printer_http::KEY_REQUIRED) required.set(std::string(kind), jinja::Value(needed));
  ctx.set(std::string("net_key_required"), jinja::Value(std::move(required)));
  return ctx;
}

void add_settings_views() {
  app::routes::settings::add_views("printer_settings", [](web::Blueprint& bp) {
    const std::set<std::string> post = {"POST"};
    bp.route("/preiskalkulation", "save_pricing", save_pricing, post);
    bp.route("/selbstkosten", "save_costs", save_costs, post);
    bp.route("/drucker", "drucker_settings", drucker_settings, post);
    bp.route("/drucker/namen", "drucker_rename", drucker_rename, post);
    bp.route("/drucker/<int:printer_id>/entfernen", "drucker_remove", drucker_remove, post);
    bp.route("/drucker/<int:printer_id>/verbindung", "drucker_mode", drucker_mode, post);
    bp.route("/drucker/abrufen", "drucker_lookup", drucker_lookup, post);
    bp.route("/drucker/uebernehmen", "drucker_choose", drucker_choose, post);
    add_printer_form_views(bp);
  });
  settings_page::set_context_part(settings_page::Part::cost_rates, [](sql::Connection& db, jinja::Dict& ctx) {
    ctx.set(std::string("cost_rates"), cost_rates_value(db));
  });
  settings_page::set_context_part(settings_page::Part::drucker, [](sql::Connection& db, jinja::Dict& ctx) {
    for (const auto& [key, value] : _drucker_context(db)) ctx.set(key, value);
  });
  settings_page::set_section_template("preis", "settings/_preis_form.html");
  settings_page::set_section_template("selbstkosten", "settings/_selbstkosten.html");
  settings_page::set_section_template("drucker", "settings/_drucker.html");
  settings_page::set_section_template("drucker-netz", "settings/_drucker_netz.html");
}

}  // namespace app::routes::costing_settings

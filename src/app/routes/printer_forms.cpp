// The LAN form for Bambu Lab printers and the form for network printers
// (Klipper, PrusaLink, OctoPrint) of the printers section. Each has a test
// that shows the settings page again with the result, and a save that
// tests, stores the printer whatever the test gave and returns to the
// section. Invalid input shows the page again with what was typed; codes
// and keys never go back into it.
//
// A stored code or key is used only while the typed address is the one it
// was stored with, so that nobody can have it sent to an address of their
// own by typing that address into the form.
#include <algorithm>
#include <set>

#include "app/db/connection.h"
#include "app/printers/bambu_client.h"
#include "app/printers/printer_http.h"
#include "app/printers/records.h"
#include "app/routes/costing_settings.h"
#include "app/routes/costing_settings_internal.h"
#include "app/settings/page_frame.h"
#include "app/settings/store.h"
#include "support/text.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::costing_settings {

namespace {

namespace bc = app::bambu_client;
namespace ph = app::printer_http;
namespace records = app::printer_records;

std::string text_of(const sql::Value& value) {
  return value.is_null() ? std::string() : value.as_text();
}

// ---------------------------------------------------------------------------
// LAN printers
// ---------------------------------------------------------------------------

LanForm _lan_form_values(web::Request& request) {
  LanForm form;
  form.name = trimmed_field(request, "lan_name");
  form.serial = support::text::upper(trimmed_field(request, "lan_serial"));
  form.ip = trimmed_field(request, "lan_ip");
  form.code = trimmed_field(request, "lan_code");
  return form;
}

// The code stored for the form's serial when it belongs to the typed address.
std::string stored_lan_code(sql::Connection& db, const LanForm& form) {
  const auto row = db.query_one("SELECT lan_access_code, lan_ip FROM printers WHERE device_id = ?", {form.serial});
  if (!row) return {};
  const std::string stored_ip(support::text::strip(text_of((*row)[1])));
  if (stored_ip.empty() || support::text::lower(stored_ip) != support::text::lower(form.ip)) return {};
  return text_of((*row)[0]);
}

web::Response lan_page(sql::Connection& db, const LanForm& form) {
  jinja::Dict ctx = settings_page::_full_settings_context(db);
  ctx.set(std::string("active_tab"), jinja::Value("kalkulation"));
  ctx.set(std::string("active_section"), jinja::Value("drucker"));
  jinja::Dict values;
  values.set(std::string("name"), jinja::Value(form.name));
  values.set(std::string("serial"), jinja::Value(form.serial));
  values.set(std::string("ip"), jinja::Value(form.ip));
  ctx.set(std::string("lan_form"), jinja::Value(std::move(values)));
  ctx.set(std::string("lan_code_known"), jinja::Value(_lan_code_known(db, form)));
  return settings_page::render_settings_page(std::move(ctx));
}

web::Response drucker_lan_test(web::Request& request) {
  sql::Connection& db = db::get_db();
  const LanForm form = _lan_form_values(request);
  const std::string code = _lan_code(db, form);
  if (const auto message = bc::validate_lan_input(form.ip, form.serial, code)) {
    web::flash(*message, "error");
  } else {
    const auto [ok, result] = bc::test_lan(form.ip, form.serial, code);
    web::flash(result, ok ? "success" : "error");
  }
  return lan_page(db, form);
}

web::Response drucker_lan_save(web::Request& request) {
  sql::Connection& db = db::get_db();
  const LanForm form = _lan_form_values(request);
  const std::string code = _lan_code(db, form);
  if (const auto message = bc::validate_lan_input(form.ip, form.serial, code)) {
    web::flash(*message, "error");
    return lan_page(db, form);
  }
  const auto [ok, result] = bc::test_lan(form.ip, form.serial, code);
  // The typed code: an empty field keeps the stored one (which belongs to
  // this address, or the input check above would have refused).
  const bool inserted = records::_save_lan_printer(db, form.serial, form.name, form.ip, form.code);
  db.commit();
  if (ok)
    web::flash((inserted ? "3D-Drucker per LAN verknüpft. " : "LAN-Zugang gespeichert. ") + result, "success");
  else
    web::flash("Gespeichert, aber die Verbindung klappt noch nicht: " + result, "error");
  return web::redirect(app::settings::_settings_url("kalkulation", "drucker"));
}

// ---------------------------------------------------------------------------
// Network printers
// ---------------------------------------------------------------------------

struct NetForm {
  std::optional<std::int64_t> id;
  std::string kind;
  std::string name;
  std::string url;
  std::string key;
};

struct NetExisting {
  std::int64_t id = 0;
  std::string code;
  std::string lan_ip;
};

struct NetCheck {
  std::optional<std::string> address;  // normalised; none when invalid
  std::string key;                     // the key to work with
  std::optional<NetExisting> existing;
  std::optional<std::string> message;
  // Whether the existing printer's stored key belongs to the typed address.
  bool stored_key_applies = false;
};

std::optional<std::int64_t> digits_only(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(text);
}

NetForm _net_form_values(web::Request& request) {
  NetForm form;
  form.id = digits_only(trimmed_field(request, "net_printer_id"));
  form.kind = trimmed_field(request, "net_kind");
  form.name = trimmed_field(request, "net_name");
  form.url = trimmed_field(request, "net_url");
  form.key = trimmed_field(request, "net_key");
  return form;
}

std::optional<NetExisting> _net_existing(sql::Connection& db, const NetForm& form, const std::string& address) {
  constexpr const char* columns = "SELECT id, COALESCE(lan_access_code, '') AS code, COALESCE(lan_ip, '') AS ip ";
  std::optional<sql::Row> row;
  if (form.id && *form.id != 0)
    row = db.query_one(std::string(columns) + "FROM printers WHERE id = ? AND kind = ?", {*form.id, form.kind});
  if (!row && !address.empty())
    row = db.query_one(std::string(columns) + "FROM printers WHERE kind = ? AND lan_ip = ?", {form.kind, address});
  if (!row) return std::nullopt;
  return NetExisting{(*row)[0].as_int(), (*row)[1].as_text(), (*row)[2].as_text()};
}

NetCheck _net_check(sql::Connection& db, const NetForm& form) {
  NetCheck check;
  auto [address, message] = ph::validate_input(form.kind, form.url);
  check.address = address;
  check.message = message;
  if (address) check.existing = _net_existing(db, form, *address);
  check.stored_key_applies = check.existing && check.existing->lan_ip == address.value_or("");
  check.key = form.key;
  if (check.key.empty() && check.stored_key_applies) check.key = check.existing->code;
  if (address && check.key.empty()) {
    const auto it = std::find_if(ph::KEY_REQUIRED.begin(), ph::KEY_REQUIRED.end(),
                                 [&](const auto& entry) { return entry.first == form.kind; });
    if (it != ph::KEY_REQUIRED.end() && it->second)
      check.message =
          form.kind == "prusalink"
              ? "Bitte das Passwort bzw. den API-Key aus PrusaLink angeben (Druckerdisplay → Einstellungen → Netzwerk)."
              : "Bitte den API-Key aus OctoPrint angeben (Einstellungen → API).";
  }
  return check;
}

web::Response _net_render(sql::Connection& db, const NetForm& form, const NetCheck& check) {
  jinja::Dict ctx = settings_page::_full_settings_context(db);
  ctx.set(std::string("active_tab"), jinja::Value("kalkulation"));
  ctx.set(std::string("active_section"), jinja::Value("drucker-netz"));
  jinja::Dict values;
  values.set(std::string("id"), form.id ? jinja::Value(*form.id) : jinja::Value::none());
  values.set(std::string("kind"), jinja::Value(form.kind));
  values.set(std::string("name"), jinja::Value(form.name));
  values.set(std::string("url"), jinja::Value(form.url));
  ctx.set(std::string("net_form"), jinja::Value(std::move(values)));
  ctx.set(std::string("net_key_known"),
          jinja::Value(check.stored_key_applies && !check.message && !check.existing->code.empty()));
  return settings_page::render_settings_page(std::move(ctx));
}

web::Response drucker_net_test(web::Request& request) {
  sql::Connection& db = db::get_db();
  NetForm form = _net_form_values(request);
  const NetCheck check = _net_check(db, form);
  if (check.message) {
    web::flash(*check.message, "error");
  } else {
    const ph::TestResult result = ph::test_http(form.kind, *check.address, check.key);
    if (result.ok) form.url = result.address;
    web::flash(result.message, result.ok ? "success" : "error");
  }
  return _net_render(db, form, check);
}

web::Response drucker_net_save(web::Request& request) {
  sql::Connection& db = db::get_db();
  const NetForm form = _net_form_values(request);
  const NetCheck check = _net_check(db, form);
  if (check.message) {
    web::flash(*check.message, "error");
    return _net_render(db, form, check);
  }
  const ph::TestResult result = ph::test_http(form.kind, *check.address, check.key);
  const std::string address = result.ok ? result.address : *check.address;
  const std::string label(ph::kind_label(form.kind));
  const std::string name = !form.name.empty() ? form.name : check.existing ? std::string() : label;
  // A blank key keeps the stored one only where it belongs to this address.
  const bool keep_key = !check.existing || check.stored_key_applies || check.existing->lan_ip == address;
  const auto [id, inserted] =
      records::_save_http_printer(db, form.kind, check.existing ? std::optional(check.existing->id) : std::nullopt,
                                  name, address, form.key, keep_key);
  (void)id;
  db.commit();
  if (!result.ok)
    web::flash("Gespeichert, aber die Verbindung klappt noch nicht: " + result.message, "error");
  else if (inserted)
    web::flash(label + "-Drucker verknüpft. " + result.message, "success");
  else
    web::flash("Änderungen gespeichert. " + result.message, "success");
  return web::redirect(app::settings::_settings_url("kalkulation", "drucker"));
}

}  // namespace

std::string _lan_code(sql::Connection& db, const LanForm& form) {
  if (!form.code.empty()) return form.code;
  return stored_lan_code(db, form);
}

bool _lan_code_known(sql::Connection& db, const LanForm& form) {
  return !stored_lan_code(db, form).empty();
}

void add_printer_form_views(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/drucker/lan/testen", "drucker_lan_test", drucker_lan_test, post);
  bp.route("/drucker/lan", "drucker_lan_save", drucker_lan_save, post);
  bp.route("/drucker/netzwerk/testen", "drucker_net_test", drucker_net_test, post);
  bp.route("/drucker/netzwerk", "drucker_net_save", drucker_net_save, post);
}

}  // namespace app::routes::costing_settings

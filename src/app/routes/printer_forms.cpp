// The LAN form for Bambu Lab printers and the form for network printers
// (Klipper, PrusaLink, OctoPrint) of the printers section. Each has a test
// that shows the page it came from (the settings page or the wizard's
// printer step) again with the result and what was typed, and a save that
// tests, stores the printer whatever the test gave and returns to the
// section. Invalid input shows the page again with what was typed; codes
// and keys never go back into it.
#include <algorithm>
#include <set>

#include "app/db/connection.h"
#include "app/printers/settings.h"
#include "app/routes/costing_settings.h"
#include "app/routes/costing_settings_internal.h"
#include "app/routes/setup.h"
#include "app/settings/page_frame.h"
#include "app/db/settings.h"
#include "app/routes/wizard_handback.h"
#include "app/routes/settings.h"
#include "support/text.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::costing_settings {

namespace {

using app::printers::costing_tab::LanForm;
using app::printers::costing_tab::NetForm;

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

// The page a form was posted from shown again with `shown` (the values as
// typed): the wizard's printer step, or the printers section of the settings.
web::Response form_page(sql::Connection& db, const jinja::Dict& shown, const char* section) {
  if (const auto step = settings_wizard::_wizard_target("wizard_err")) {
    // Back into the wizard's step by a redirect, so that a reload shows the
    // step instead of posting again; the step shows what was typed once.
    routes::setup::hand_to_printer_step(shown);
    return web::redirect(*step);
  }
  jinja::Dict ctx = app::settings::page::full_settings_context(db, routes::settings::take_drafts());
  ctx.set(std::string("active_tab"), jinja::Value("kalkulation"));
  ctx.set(std::string("active_section"), jinja::Value(section));
  for (const auto& [name, value] : shown) ctx.set(name, value);
  return app::settings::page::render_settings_page(std::move(ctx));
}

web::Response lan_page(sql::Connection& db, const LanForm& form) {
  jinja::Dict shown;
  jinja::Dict values;
  values.set(std::string("name"), jinja::Value(form.name));
  values.set(std::string("serial"), jinja::Value(form.serial));
  values.set(std::string("ip"), jinja::Value(form.ip));
  shown.set(std::string("lan_form"), jinja::Value(std::move(values)));
  shown.set(std::string("lan_code_known"), jinja::Value(app::printers::costing_tab::lan_code_known(db, form)));
  return form_page(db, shown, "drucker");
}

web::Response drucker_lan_test(web::Request& request) {
  sql::Connection& db = db::get_db();
  const LanForm form = _lan_form_values(request);
  const app::printers::costing_tab::ConnectionTest test = app::printers::costing_tab::test_lan_printer(db, form);
  web::flash(test.message, test.ok ? "success" : "error");
  return lan_page(db, form);
}

web::Response drucker_lan_save(web::Request& request) {
  sql::Connection& db = db::get_db();
  const LanForm form = _lan_form_values(request);
  const auto saved = app::printers::costing_tab::save_lan_printer(db, form);
  if (!saved) {
    web::flash(saved.error(), "error");
    return lan_page(db, form);
  }
  const app::printers::costing_tab::LanSaved& lan = saved.value();
  if (lan.test.ok)
    web::flash((lan.inserted ? "3D-Drucker per LAN verknüpft. " : "LAN-Zugang gespeichert. ") + lan.test.message,
               "success");
  else
    web::flash("Gespeichert, aber die Verbindung klappt noch nicht: " + lan.test.message, "error");
  return web::redirect(app::settings::settings_url("kalkulation", "drucker"));
}

// ---------------------------------------------------------------------------
// Network printers
// ---------------------------------------------------------------------------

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

web::Response _net_render(sql::Connection& db, const NetForm& form, bool key_known) {
  jinja::Dict shown;
  jinja::Dict values;
  values.set(std::string("id"), form.id ? jinja::Value(*form.id) : jinja::Value::none());
  values.set(std::string("kind"), jinja::Value(form.kind));
  values.set(std::string("name"), jinja::Value(form.name));
  values.set(std::string("url"), jinja::Value(form.url));
  shown.set(std::string("net_form"), jinja::Value(std::move(values)));
  shown.set(std::string("net_key_known"), jinja::Value(key_known));
  return form_page(db, shown, "drucker-netz");
}

web::Response drucker_net_test(web::Request& request) {
  sql::Connection& db = db::get_db();
  NetForm form = _net_form_values(request);
  const app::printers::costing_tab::NetTest tested = app::printers::costing_tab::test_net_printer(db, form);
  if (tested.address) form.url = *tested.address;
  web::flash(tested.test.message, tested.test.ok ? "success" : "error");
  return _net_render(db, form, tested.key_known);
}

web::Response drucker_net_save(web::Request& request) {
  sql::Connection& db = db::get_db();
  const NetForm form = _net_form_values(request);
  const auto saved = app::printers::costing_tab::save_net_printer(db, form);
  if (!saved) {
    web::flash(saved.error(), "error");
    return _net_render(db, form, false);
  }
  const app::printers::costing_tab::NetSaved& net = saved.value();
  if (!net.test.ok)
    web::flash("Gespeichert, aber die Verbindung klappt noch nicht: " + net.test.message, "error");
  else if (net.inserted)
    web::flash(net.label + "-Drucker verknüpft. " + net.test.message, "success");
  else
    web::flash("Änderungen gespeichert. " + net.test.message, "success");
  return web::redirect(app::settings::settings_url("kalkulation", "drucker"));
}

}  // namespace

void add_printer_form_views(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/drucker/lan/testen", "drucker_lan_test", drucker_lan_test, post);
  bp.route("/drucker/lan", "drucker_lan_save", drucker_lan_save, post);
  bp.route("/drucker/netzwerk/testen", "drucker_net_test", drucker_net_test, post);
  bp.route("/drucker/netzwerk", "drucker_net_save", drucker_net_save, post);
}

}  // namespace app::routes::costing_settings

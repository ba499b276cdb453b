// The costing tab's views: profit rule and cost rates, the printers section
// with the cloud account, renaming and removal, the cloud/LAN switch, the
// cloud printer lookup and choice. The LAN and network printer forms are in
// printer_forms.cpp.
#include "app/routes/costing_settings.h"

#include <array>
#include <set>
#include <vector>

#include "app/costing/cost_rates.h"
#include "app/costing/rate_settings.h"
#include "app/db/connection.h"
#include "app/printers/settings.h"
#include "app/routes/costing_settings_internal.h"
#include "app/routes/settings.h"
#include "app/routes/setup.h"
#include "app/routes/this_pc.h"
#include "app/routes/wizard_handback.h"
#include "app/settings/page_frame.h"
#include "app/db/settings.h"
#include "support/text.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::costing_settings {

namespace {

namespace bc = app::printers::bambu;
using app::settings::settings_url;

// Ends a form post with a redirect to one section of the costing tab, so reloading the page
// afterwards does not send the form again. Flashed messages are shown by the page the redirect
// leads to.
web::Response to_section(std::string_view section) {
  return web::redirect(settings_url("kalkulation", section));
}

// Flashes every refusal message as an error.
void flash_errors(const std::vector<std::string>& messages) {
  for (const std::string& message : messages) web::flash(message, "error");
}

// ---------------------------------------------------------------------------
// Profit rule and cost rates
// ---------------------------------------------------------------------------

web::Response save_pricing(web::Request& request) {
  // form.get without a default yields an empty optional for an absent field, so save_profit_rule
  // can tell a missing field from one left blank.
  const auto saved =
      costing::save_profit_rule(db::get_db(), request.form.get("pricing_mode"), request.form.get("pricing_percent"));
  if (saved)
    web::flash("Gewinn wurde gespeichert.", "success");
  else
    flash_errors(saved.errors());
  return to_section("preis");
}

// Position carries the meaning here: typed[i] is the text for RATE_COLUMNS[i], and the column
// names double as form field names. The loop is bound to the array, so a fifth rate column would
// be left out until the 4 is raised here and in save_calculation.
web::Response save_costs(web::Request& request) {
  std::array<std::string, 4> typed;
  for (std::size_t i = 0; i < typed.size(); ++i)
    typed[i] = trimmed_field(request, std::string(costing::RATE_COLUMNS[i]));
  const auto saved = costing::save_cost_rates(db::get_db(), typed);
  if (saved)
    web::flash("Selbstkosten wurden gespeichert.", "success");
  else
    flash_errors(saved.errors());
  return to_section("selbstkosten");
}

// The wizard's costing step: electricity, profit rule and cost rates in one
// form with one save button, so nothing typed there is dropped. Each part is
// stored when it is valid; when one is refused the step shows again with
// everything as typed, so fixing it loses none of the other values.
web::Response save_calculation(web::Request& request) {
  sql::Connection& db = db::get_db();
  // The four texts are kept as posted because they are needed twice: for saving, and for filling
  // the step again after a refusal.
  const std::optional<std::string> price = request.form.get("electricity_price_per_kwh");
  const std::optional<std::string> power = request.form.get("printer_power_watts");
  const std::optional<std::string> mode = request.form.get("pricing_mode");
  const std::optional<std::string> percent = request.form.get("pricing_percent");
  std::array<std::string, 4> typed;
  for (std::size_t i = 0; i < typed.size(); ++i)
    typed[i] = trimmed_field(request, std::string(costing::RATE_COLUMNS[i]));
  std::vector<std::string> errors;
  // The braced list is built completely, from left to right, before the loop body runs, so all
  // three saves take place even if the first is refused. If only the electricity price is refused,
  // the profit rule and the rates are stored and one part's messages are collected. The three
  // calls must share one result type, and errors() is read on successes too.
  for (const auto& outcome : {app::settings::page::save_electricity(db, price, power),
                              costing::save_profit_rule(db, mode, percent), costing::save_cost_rates(db, typed)})
    errors.insert(errors.end(), outcome.errors().begin(), outcome.errors().end());
  // The success message needs all three parts accepted; a partly stored form reports just its
  // refusals.
  if (errors.empty()) {
    web::flash("Kalkulation wurde gespeichert.", "success");
    return to_section("preis");
  }
  flash_errors(errors);
  // A post from outside the wizard is answered with a redirect, which does not carry the typed
  // values along. What follows is for the wizard alone.
  if (!settings_wizard::_wizard_target("wizard_err")) return to_section("preis");
  // Overrides for the step's context. They hold the raw texts, so a refused entry such as "abc"
  // comes back unchanged; an absent field turns into an empty text.
  jinja::Dict as_typed;
  as_typed.set(std::string("electricity_price"), jinja::Value(price.value_or("")));
  as_typed.set(std::string("printer_power"), jinja::Value(power.value_or("")));
  jinja::Dict pricing;
  pricing.set(std::string("mode"), jinja::Value(mode.value_or("")));
  pricing.set(std::string("percent"), jinja::Value(percent.value_or("")));
  // No markup is read from the form, so the key is present with none instead of a value computed
  // from refused input.
  pricing.set(std::string("markup"), jinja::Value::none());
  as_typed.set(std::string("pricing"), jinja::Value(std::move(pricing)));
  jinja::Dict rates;
  for (std::size_t i = 0; i < typed.size(); ++i)
    rates.set(std::string(costing::RATE_COLUMNS[i]), jinja::Value(typed[i]));
  // The same key that the context part in add_settings_views fills. There the values are numbers
  // or none, here they are texts, so a template using it has to cope with both.
  as_typed.set(std::string("cost_rates"), jinja::Value(std::move(rates)));
  // Comes before render_step wherever a view here answers with a wizard step of its own instead of
  // a redirect; drucker_lookup does the same.
  app::settings::wizard::keep_own_response();
  return routes::setup::render_step("kalkulation", as_typed);
}

// ---------------------------------------------------------------------------
// Cloud account, names, removal
// ---------------------------------------------------------------------------

web::Response drucker_settings(web::Request& request) {
  sql::Connection& db = db::get_db();
  // An absent action is an empty optional and never equals "clear", so a form without that field
  // goes on to saving and cannot remove the account.
  if (request.form.get("action") == std::optional<std::string>("clear")) {
    // The callee is told whether the request is local and may refuse. A refusal here is one text,
    // not a list as in the save below, hence web::flash instead of flash_errors.
    if (const auto cleared = app::printers::costing_tab::clear_cloud_account(db, this_pc::is_local_request());
        !cleared) {
      web::flash(cleared.error(), "error");
      return to_section("drucker");
    }
    web::flash("Bambu-Zugangsdaten und die darüber verknüpften 3D-Drucker wurden entfernt.", "success");
    return to_section("drucker");
  }
  // On success the result holds a flag: true chooses the message that a printer was added, false
  // the one that the settings were saved.
  const auto saved = app::printers::costing_tab::save_cloud_account(
      db, trimmed_field(request, "bambu_user_id"), trimmed_field(request, "bambu_access_token"),
      trimmed_field(request, "bambu_device_id"), trimmed_field(request, "bambu_printer_name"));
  if (!saved)
    flash_errors(saved.errors());
  else
    web::flash(saved.value() ? "3D-Drucker wurde hinzugefügt." : "3D-Drucker-Einstellungen wurden gespeichert.",
               "success");
  return to_section("drucker");
}

// The callback turns a printer's id into its field name: for id 7 it reads "name_7". A printer
// without a field in the form yields an empty text, the same as a cleared field, so
// rename_printers cannot tell the two apart.
web::Response drucker_rename(web::Request& request) {
  app::printers::costing_tab::rename_printers(
      db::get_db(), [&](std::int64_t id) { return trimmed_field(request, "name_" + std::to_string(id)); });
  web::flash("Namen der 3D-Drucker wurden gespeichert.", "success");
  return to_section("drucker");
}

// When remove_printer returns no name, there is nothing to report and the section simply shows
// again, without a message.
web::Response drucker_remove(web::Request& request) {
  if (const auto name = app::printers::costing_tab::remove_printer(db::get_db(), request.view_arg_int("printer_id")))
    web::flash("3D-Drucker „" + *name + "“ wurde entfernt.", "success");
  return to_section("drucker");
}

// ---------------------------------------------------------------------------
// Cloud/LAN switch, cloud lookup and choice
// ---------------------------------------------------------------------------

web::Response drucker_mode(web::Request& request) {
  // The mode is passed on unchecked, empty when absent; switch_connection decides whether to
  // accept it. The message below calls anything but "cloud" the LAN connection, so a third
  // accepted mode would need its own wording.
  const std::string mode = request.form.get("mode", "");
  // Three outcomes: refused with messages, switched with the printer's name, or accepted without a
  // name, which shows no message.
  const auto switched =
      app::printers::costing_tab::switch_connection(db::get_db(), request.view_arg_int("printer_id"), mode);
  if (!switched)
    flash_errors(switched.errors());
  else if (const std::optional<std::string>& name = switched.value())
    web::flash("„" + *name + "“ nutzt jetzt " + (mode == "cloud" ? "die Bambu Cloud" : "die LAN-Verbindung") + ".",
               "success");
  return to_section("drucker");
}

// Has three endings: a refusal, one printer linked at once, or a list to choose from. The first
// two redirect; the list is rendered directly because it is held nowhere but in this response.
// drucker_choose receives the choice.
web::Response drucker_lookup(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string typed = trimmed_field(request, "bambu_access_token");
  const std::string printer_name = trimmed_field(request, "bambu_printer_name");
  const auto looked_up = app::printers::costing_tab::look_up_cloud_printers(db, typed, printer_name);
  if (!looked_up) {
    flash_errors(looked_up.errors());
    return to_section("drucker");
  }
  const app::printers::costing_tab::CloudLookup& lookup = looked_up.value();
  // No choice follows in this case, so a token left in the session by an earlier lookup is dropped
  // as well.
  if (lookup.linked_at_once) {
    web::session().pop(PENDING_TOKEN_SESSION_KEY);
    web::flash("3D-Drucker „" + *lookup.linked_at_once + "“ wurde automatisch verknüpft.", "success");
    return to_section("drucker");
  }
  // A typed token waits on the server for the choice; the page never
  // carries it. Without one the choice falls back to the stored token.
  if (typed.empty())
    web::session().pop(PENDING_TOKEN_SESSION_KEY);
  else
    web::session().set(PENDING_TOKEN_SESSION_KEY, typed);
  jinja::List choices;
  for (const bc::CloudDevice& device : lookup.devices) {
    // A device counts as linked when its dev_id is among the known ones.
    const bool linked = lookup.known.count(device.dev_id) > 0;
    jinja::Dict choice;
    choice.set(std::string("dev_id"), jinja::Value(device.dev_id));
    choice.set(std::string("name"), jinja::Value(device.name));
    // With any_printer false, all devices start ticked; otherwise just the linked ones do. For two
    // devices of which one is known, that one alone is ticked.
    choice.set(std::string("checked"), jinja::Value(linked || !lookup.any_printer));
    choice.set(std::string("linked"), jinja::Value(linked));
    choices.emplace_back(std::move(choice));
  }
  // The choice of devices, on the wizard's printer step or on the settings page.
  jinja::Dict pending;
  pending.set(std::string("bambu_device_choices"), jinja::Value(std::move(choices)));
  pending.set(std::string("bambu_pending_user_id"), jinja::Value(lookup.user_id));
  // The typed token is not put here. It stays in the session, where drucker_choose looks when its
  // form field is empty.
  pending.set(std::string("bambu_pending_token"), jinja::Value(std::string()));
  pending.set(std::string("bambu_pending_printer_name"), jinja::Value(printer_name));
  // Posted from the wizard: the choice shows on the wizard's printer step.
  if (settings_wizard::_wizard_target("wizard_err")) {
    app::settings::wizard::keep_own_response();
    return routes::setup::render_step("drucker", pending);
  }
  jinja::Dict ctx = app::settings::page::full_settings_context(db, routes::settings::take_drafts());
  // Has to follow full_settings_context, so that the pending values win over entries of the same
  // name.
  for (const auto& [name, value] : pending) ctx.set(name, value);
  // There is no redirect to name the tab and section in its URL, so the context has to say which
  // ones are open.
  ctx.set(std::string("active_tab"), jinja::Value("kalkulation"));
  ctx.set(std::string("active_section"), jinja::Value("drucker"));
  return app::settings::page::render_settings_page(std::move(ctx));
}

// Takes the ticked devices, finds the token and links them. An empty selection is not stopped here
// but passed on as an empty list.
web::Response drucker_choose(web::Request& request) {
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const std::string& value : request.form.getlist("bambu_device_choice")) {
    // Each value has the form "id||name" and is split at the first "||", so a name may contain the
    // separator itself. "A1||Werkstatt" gives id "A1" and name "Werkstatt"; plain "A1" gives the
    // whole text as id and an empty name, since substr accepts npos as a length.
    const std::size_t at = value.find("||");
    std::string id(support::text::strip(std::string_view(value).substr(0, at)));
    std::string name = at == std::string::npos
                           ? std::string()
                           : std::string(support::text::strip(std::string_view(value).substr(at + 2)));
    // A value with nothing but white space before the separator is skipped, as it names no device.
    if (!id.empty()) chosen.emplace_back(std::move(id), std::move(name));
  }
  std::string token = trimmed_field(request, "bambu_pending_token");
  // The form field goes first, then the token drucker_lookup left in the session. The type check
  // is needed because the entry may be missing, and get<std::string> throws on a JSON value that
  // is not a string.
  if (token.empty()) {
    const nlohmann::json pending = web::session().get(PENDING_TOKEN_SESSION_KEY);
    if (pending.is_string()) token = pending.get<std::string>();
  }
  const auto linked = app::printers::costing_tab::link_cloud_printers(
      db::get_db(), trimmed_field(request, "bambu_pending_user_id"), token, chosen);
  if (!linked) {
    flash_errors(linked.errors());
    return to_section("drucker");
  }
  // Dropped only after linking has worked. After a refusal the token stays, so the same choice can
  // be posted again without typing it anew.
  web::session().pop(PENDING_TOKEN_SESSION_KEY);
  const int added = linked.value();
  std::string message = std::to_string(chosen.size()) + " 3D-Drucker verknüpft";
  // With three devices chosen and one of them new, the text ends in "3D-Drucker verknüpft (1
  // neu)."; with none new the bracket is left out.
  message += added > 0 ? " (" + std::to_string(added) + " neu)." : ".";
  web::flash(message, "success");
  return to_section("drucker");
}

// Gives the rates keyed by column name, which is also the name of the form field. An unset rate
// becomes none and not 0, so a template can tell "not entered" from a rate of zero.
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

// Makes a missing field look the same as a blank one. Views that pass the difference on, such as
// save_pricing, call form.get directly.
std::string trimmed_field(web::Request& request, const std::string& name) {
  return std::string(support::text::strip(request.form.get(name, "")));
}

void add_settings_views() {
  app::routes::settings::add_views("printer_settings", [](web::Blueprint& bp) {
    // The views below store something, or receive a token, so they are reachable by POST alone.
    const std::set<std::string> post = {"POST"};
    bp.route("/preiskalkulation", "save_pricing", save_pricing, post);
    bp.route("/selbstkosten", "save_costs", save_costs, post);
    bp.route("/kalkulation", "save_calculation", save_calculation, post);
    bp.route("/drucker", "drucker_settings", drucker_settings, post);
    bp.route("/drucker/namen", "drucker_rename", drucker_rename, post);
    // The int converter keeps a path such as "/drucker/namen" from being read as a printer id. The
    // name printer_id must stay the one the views pass to view_arg_int.
    bp.route("/drucker/<int:printer_id>/entfernen", "drucker_remove", drucker_remove, post);
    bp.route("/drucker/<int:printer_id>/verbindung", "drucker_mode", drucker_mode, post);
    bp.route("/drucker/abrufen", "drucker_lookup", drucker_lookup, post);
    bp.route("/drucker/uebernehmen", "drucker_choose", drucker_choose, post);
    add_printer_form_views(bp);
  });
  // The context parts get the connection as an argument and read the values when they are called,
  // so a page built after a save shows the new rates.
  app::settings::page::set_context_part(app::settings::page::Part::cost_rates,
                                        [](sql::Connection& db, const app::settings::Drafts&, jinja::Dict& ctx) {
                                          ctx.set(std::string("cost_rates"), cost_rates_value(db));
                                        });
  app::settings::page::set_context_part(
      app::settings::page::Part::drucker, [](sql::Connection& db, const app::settings::Drafts&, jinja::Dict& ctx) {
        for (const auto& [key, value] : app::printers::costing_tab::section_context(db)) ctx.set(key, value);
      });
  // The section names must match those given to to_section and active_section; a redirect to a
  // name missing here would lead to a section without a template from this module.
  app::settings::page::set_section_template("preis", "settings/_preis_form.html");
  app::settings::page::set_section_template("selbstkosten", "settings/_selbstkosten.html");
  app::settings::page::set_section_template("drucker", "settings/_drucker.html");
  app::settings::page::set_section_template("drucker-netz", "settings/_drucker_netz.html");
}

}  // namespace app::routes::costing_settings

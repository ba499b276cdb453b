// The views of the system tab. Everything that changes the data folder as a
// whole (its change, import, reset) or that shows access data answers only
// a request from this PC: another device in the home network may use the
// shop, but must not move, replace or wipe its data.
#include "app/routes/system_settings.h"

#include <algorithm>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/errors.h"
#include "app/backup.h"
#include "app/core/templating.h"
#include "app/core/third_party.h"
#include "app/core/version.h"
#include "app/data_folder/choice.h"
#include "app/db/connection.h"
#include "app/network.h"
#include "app/routes/settings.h"
#include "app/routes/this_pc.h"
#include "app/settings/page_frame.h"
#include "app/db/settings.h"
#include "app/system_settings/about.h"
#include "app/system_settings/folder_change.h"
#include "app/system_settings/reset.h"
#include "app/system_settings/transfer.h"
#include "app/updater/shutdown.h"
#include "app/updater/updater.h"
#include "support/local_time.h"
#include "support/text.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::system_settings {

namespace {

namespace fs = std::filesystem;
namespace ss = app::system_settings;

// The way back for the form views of this tab: they flash their message, then redirect here, so
// the message appears on the next page shown and a reload does not repeat the post.
web::Response to_section(std::string_view section) {
  return web::redirect(app::settings::settings_url("system", section));
}

using network::local_only_message;

// ---- licences and release notes ----

web::Response licenses(web::Request&) {
  const third_party::Paths paths = third_party::app_paths();
  jinja::List groups;
  // Builds a list of groups for the template, each a dict with `name` and `entries`; the order is
  // the one grouped() delivers.
  for (const auto& [name, entries] : third_party::grouped(paths)) {
    jinja::List items;
    for (const auto& entry : entries) {
      jinja::Value item(entry);
      items.push_back(item);
    }
    jinja::Dict group;
    group.set(std::string("name"), jinja::Value(name));
    group.set(std::string("entries"), jinja::Value(std::move(items)));
    groups.push_back(jinja::Value(std::move(group)));
  }
  jinja::Dict context;
  context.set(std::string("groups"), jinja::Value(std::move(groups)));
  context.set(std::string("notices_available"), jinja::Value(fs::is_regular_file(paths.NOTICES_FILE)));
  return render_page("settings/licenses.html", context);
}

web::Response license_text(web::Request& request) {
  const auto path = third_party::text_path(request.view_arg("component_id"), third_party::app_paths());
  // The dereference further down relies on abort not returning: an id without a text ends here as
  // a 404.
  if (!path) web::abort(404);
  web::SendFileOptions options;
  // Set explicitly so the browser shows the licence as text whatever the file's extension is.
  options.mimetype = "text/plain";
  return web::send_file(*path, options);
}

web::Response license_notices(web::Request&) {
  const fs::path file = third_party::app_paths().NOTICES_FILE;
  std::error_code ec;
  // The error_code overload does not throw, so a file that is missing or cannot be examined ends
  // as a 404 instead of an exception.
  if (!fs::is_regular_file(file, ec)) web::abort(404);
  web::SendFileOptions options;
  options.mimetype = "text/plain";
  // Sent as a download under a fixed name, unlike the single licence texts, which open in the
  // browser.
  options.as_attachment = true;
  options.download_name = "THIRD_PARTY_NOTICES.txt";
  return web::send_file(file, options);
}

web::Response changelog(web::Request& request) {
  std::optional<std::string> since;
  // `seit` comes from the address, so it counts only if it parses as a version. Otherwise `since`
  // stays empty and no entry is marked new.
  if (const auto seit = request.args.get("seit"); seit && updater::parse_version(*seit)) since = *seit;
  jinja::List entries;
  for (const auto& entry : updater::changelog()) {
    // New means above `since` and at most the running version. With since 1.2.0 and the program at
    // 1.4.0, the entries 1.3.0 and 1.4.0 are marked, while 1.2.0 and 1.5.0 are not.
    const bool is_new =
        since && updater::is_newer(entry.version, *since) && !updater::is_newer(entry.version, version::APP_VERSION);
    jinja::Dict item;
    item.set(std::string("version"), jinja::Value(entry.version));
    item.set(std::string("date"), jinja::Value(entry.date));
    item.set(std::string("is_new"), jinja::Value(is_new));
    jinja::List sections;
    for (const auto& section : entry.sections) {
      jinja::Dict s;
      s.set(std::string("title"), jinja::Value(section.title));
      jinja::List items;
      for (const auto& text : section.items) items.push_back(jinja::Value(text));
      s.set(std::string("items"), jinja::Value(std::move(items)));
      sections.push_back(jinja::Value(std::move(s)));
    }
    item.set(std::string("sections"), jinja::Value(std::move(sections)));
    entries.push_back(jinja::Value(std::move(item)));
  }
  jinja::Dict context;
  context.set(std::string("entries"), jinja::Value(std::move(entries)));
  // None, rather than an empty string, tells the template that no usable starting version was
  // given.
  context.set(std::string("since"), since ? jinja::Value(*since) : jinja::Value::none());
  context.set(std::string("app_version"), jinja::Value(version::APP_VERSION));
  return render_page("settings/changelog.html", context);
}

// ---- backups, network, folders ----

// Only this PC: every backup is a full copy of the database, and another
// device must not be able to fill the disk with them.
web::Response create_backup_now(web::Request&) {
  // Checked before any work starts, so a refused request leaves no file behind.
  if (!this_pc::is_local_request()) {
    web::flash(local_only_message(), "error");
    return to_section("sicherung");
  }
  try {
    // Only the file name goes into the message, not the folder it lies in.
    const fs::path file = backup::create_backup(ss::backup_paths(), backup::MANUAL_LABEL);
    web::flash("Sicherung wurde erstellt: " + file.filename().string(), "success");
  } catch (const std::exception& error) {
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    // Failures other than database faults end as a message on the page, and the redirect below is
    // still reached.
    web::flash(std::string("Sicherung fehlgeschlagen: ") + error.what(), "error");
  }
  return to_section("sicherung");
}

web::Response save_network(web::Request& request) {
  // The form sends a hidden "0" before the checkbox's "1": a ticked box wins.
  const auto values = request.form.getlist("lan_access_enabled");
  // The values 0 and 1 together give on; a lone 0, or a post without the field, gives off.
  const bool on = std::find(values.begin(), values.end(), "1") != values.end();
  // Only the setting is stored here; as the messages say, it takes effect at the next start.
  network::set_lan_access(db::get_db(), on);
  web::flash(on ? "Zugriff aus dem Heimnetz ist eingeschaltet – wirksam ab dem nächsten Start."
                : "Zugriff aus dem Heimnetz ist ausgeschaltet – wirksam ab dem nächsten Start.",
             "success");
  return to_section("netzwerk");
}

// Only this PC: each state starts PowerShell or the firewall tools.
web::Response firewall_status(web::Request&) {
  // Answers with JSON and status 403 instead of a flash and redirect, because this view returns
  // data and not a page.
  if (!this_pc::is_local_request()) return web::jsonify(nlohmann::json{{"error", "forbidden"}}, 403);
  return web::jsonify(network::firewall_state(db::get_db()));
}

web::Response firewall_repair(web::Request&) {
  const platform::firewall::Options options = network::firewall_options();
  // Whether the asker is this PC is handed on instead of being decided here, so this view has no
  // early return and shows whatever outcome comes back.
  const auto outcome = network::repair_firewall(this_pc::is_local_request(), options);
  if (outcome)
    web::flash(outcome.value(), options.windows_rule ? "success" : "info");
  else
    web::flash(outcome.error(), "error");
  return to_section("netzwerk");
}

web::Response open_backup_folder(web::Request&) {
  // open_folder_on_server is given the asker, and its result goes to flash_refusal. The view
  // itself redirects back to the section either way.
  this_pc::flash_refusal(
      network::open_folder_on_server(backup::backup_dir(ss::config_path("DATA_DIR")), this_pc::asker()));
  return to_section("sicherung");
}

web::Response open_data_folder(web::Request&) {
  this_pc::flash_refusal(network::open_folder_on_server(ss::config_path("DATA_DIR"), this_pc::asker()));
  return to_section("datenordner");
}

// ---- data folder ----

web::Response json_refusal(const std::string& message, int status = 403) {
  // Uses the same `state` value "fehler" that a failed folder check carries, so a reader of the
  // answer can handle both alike. The status is 403 unless the caller gives another: 400 for an
  // outdated check, 500 for a failed change.
  return web::jsonify(nlohmann::json{{"state", "fehler"}, {"ok", false}, {"message", message}}, status);
}

// The page's own refusals before a check or change, or nullopt.
std::optional<web::Response> data_folder_refusal() {
  // The order matters: another device is turned away before the folder's state is looked at, so
  // the two messages below, one of which names a device, reach only this PC.
  if (!this_pc::is_local_request()) return json_refusal(local_only_message());
  if (!data_folder::changeable())
    return json_refusal("Der Datenordner ist für diesen Start fest vorgegeben und lässt sich hier nicht ändern.");
  // `other` holds the name of the device that has the folder open; an empty result means nothing
  // stands in the way.
  if (const auto other = data_folder::other_device_active(ss::config_path("DATA_DIR")))
    return json_refusal("Der Datenordner ist gerade auf " + *other + " geöffnet. Bitte Norvelka dort zuerst beenden.");
  return std::nullopt;
}

// Converts between the two JSON types by way of text: the value is written out and parsed again as
// the type jsonify is given in this file.
nlohmann::json plain_json(const support::json::Value& value) {
  return nlohmann::json::parse(value.dump());
}

// Only reports on the typed folder. The `state` and `path` of such a check are what
// change_data_folder expects back as `mode` and `target`.
web::Response check_data_folder(web::Request& request) {
  if (auto refusal = data_folder_refusal()) return std::move(*refusal);
  const auto check = data_folder::check_target(ss::config_path("DATA_DIR"), request.form.get("path", ""));
  return web::jsonify(plain_json(check.to_json()));
}

web::Response change_data_folder(web::Request& request) {
  if (auto refusal = data_folder_refusal()) return std::move(*refusal);
  // The target is checked afresh because the folder may have changed since the page showed its
  // result; the change then works from this check and not from posted values.
  const auto check = data_folder::check_target(ss::config_path("DATA_DIR"), request.form.get("path", ""));
  // Goes ahead only if the fresh check has no error and matches what was confirmed. If, say, the
  // state differs from the posted `mode`, or the path from `target`, the answer is a 400 and
  // nothing is changed. A missing field is compared as an empty string.
  if (check.state == "fehler" || check.state != request.form.get("mode", "") ||
      check.path != request.form.get("target", "")) {
    // An error's own text is preferred; the general message covers a mismatch and an error without
    // text.
    const std::string message = check.state == "fehler" && !check.message.empty()
                                    ? check.message
                                    : "Der Zielordner hat sich inzwischen geändert – bitte noch einmal prüfen.";
    return json_refusal(message, 400);
  }
  if (const auto outcome = ss::change_data_folder(ss::backup_paths(), check); !outcome)
    return json_refusal(outcome.error(), 500);
  // The answer must still reach the page before the windows close.
  std::thread([] {
    // The wait runs on a detached thread, so the view returns at once and the answer has 1.5
    // seconds to arrive before shutdown begins. The lambda captures nothing, because the request's
    // objects may be gone when it wakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    updater::shutdown_program();
  }).detach();
  return web::jsonify(nlohmann::json{{"ok", true}, {"state", check.state}, {"path", check.path}});
}

// ---- settings transfer and reset ----

web::Response export_settings(web::Request& request) {
  // Access data needs both the flag and a request from this PC. Another device that sets the flag
  // is not refused but gets the export without it.
  const bool with_secrets = request.args.get("mit_zugangsdaten").value_or("") == "1" && this_pc::is_local_request();
  const std::string bytes = ss::build_export(db::get_db(), ss::config_path("DATA_DIR"), with_secrets);
  web::Response response = web::Response(bytes);
  response.set_content_type("application/zip");
  // The download name carries the local date, not the UTC one, so it matches the user's calendar
  // around midnight.
  response.headers.set("Content-Disposition",
                       web::content_disposition(true, ss::export_file_name(support::format_local_now("%Y-%m-%d"))));
  return response;
}

web::Response import_settings(web::Request& request) {
  if (!this_pc::is_local_request()) {
    web::flash(local_only_message(), "error");
    return to_section("einstellungen-transfer");
  }
  const web::FileStorage* upload = request.file("datei");
  // A browser posts a file field left empty as a part without a file name, so both a missing part
  // and an empty name mean that nothing was chosen.
  if (!upload || upload->filename().empty()) {
    web::flash("Bitte eine Einstellungs-Datei (ZIP) auswählen.", "error");
    return to_section("einstellungen-transfer");
  }
  // The import reads the upload from its path on disk, so the upload must stay in place until this
  // call returns.
  const auto outcome = ss::import_settings(db::get_db(), ss::backup_paths(), upload->path());
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return to_section("einstellungen-transfer");
  }
  const ss::ImportMessages messages = ss::import_messages(outcome.value());
  web::flash(messages.success, "success");
  // Warnings come with an import that succeeded: the success message is shown first, then each
  // warning in the error style.
  for (const std::string& warning : messages.warnings) web::flash(warning, "error");
  return to_section("einstellungen-transfer");
}

web::Response reset_data(web::Request& request) {
  if (!this_pc::is_local_request()) {
    web::flash(local_only_message(), "error");
    return to_section("einstellungen-transfer");
  }
  // The word is compared exactly, so different case or extra spaces count as a mismatch. A missing
  // field reads as empty and is refused as well.
  if (request.form.get("confirm", "") != app::settings::RESET_CONFIRM_WORD) {
    web::flash(std::string("Zum Zurücksetzen bitte das Wort ") + std::string(app::settings::RESET_CONFIRM_WORD) +
                   " eintippen – nichts wurde gelöscht.",
               "error");
    return to_section("einstellungen-transfer");
  }
  // The posted text is turned into a level once, and both the reset and the closing message use
  // that value, so the message matches what was asked of the reset.
  const auto level = ss::reset_level(request.form.get("level", ""));
  // On an error the view returns before the success message, so a deletion is reported only when
  // the reset came back without one.
  if (const auto outcome = ss::reset_after_backup(db::get_db(), ss::backup_paths(), level); !outcome) {
    web::flash(outcome.error(), "error");
    return to_section("einstellungen-transfer");
  }
  web::flash(level == ss::ResetLevel::full ? "Alle Daten und Einstellungen wurden gelöscht."
                                           : "Alle Geschäftsdaten wurden gelöscht.",
             "success");
  return to_section("einstellungen-transfer");
}

}  // namespace

// Section templates and the context part are set directly, while the routes go through add_views
// under an owner name. That name is what makes a repeated call add no second set of routes.
void add_settings_views() {
  app::settings::page::set_section_template("ueber", "settings/_ueber.html");
  app::settings::page::set_section_template("sicherung", "settings/_sicherung.html");
  app::settings::page::set_section_template("netzwerk", "settings/_netzwerk.html");
  app::settings::page::set_section_template("datenordner", "settings/_datenordner.html");
  app::settings::page::set_section_template("einstellungen-transfer", "settings/_einstellungen_transfer.html");
  app::settings::page::set_context_part(
      app::settings::page::Part::about,
      [](sql::Connection& db, const app::settings::Drafts&, jinja::Dict& context) { ss::about_context(db, context); });
  routes::settings::add_views("system_settings", [](web::Blueprint& bp) {
    // The endpoint names are used elsewhere: the first-run guard in setup.cpp lists
    // settings.licenses, settings.license_text, settings.license_notices and
    // settings.export_settings. Renaming one here without changing that list would send its GET
    // requests to the wizard while setup is needed.
    bp.route("/lizenzen", "licenses", licenses);
    bp.route("/lizenzen/text/<component_id>", "license_text", license_text);
    bp.route("/lizenzen/THIRD_PARTY_NOTICES.txt", "license_notices", license_notices);
    bp.route("/neuigkeiten", "changelog", changelog);
    bp.route("/sicherung", "create_backup_now", create_backup_now, {"POST"});
    bp.route("/netzwerk", "save_network", save_network, {"POST"});
    // Two views share this address and the method picks between them: GET reads the state, POST
    // runs the repair. Each needs its own endpoint name.
    bp.route("/netzwerk/firewall", "firewall_status", firewall_status, {"GET"});
    bp.route("/netzwerk/firewall", "firewall_repair", firewall_repair, {"POST"});
    bp.route("/sicherung/ordner-oeffnen", "open_backup_folder", open_backup_folder, {"GET", "POST"});
    bp.route("/datenordner/oeffnen", "open_data_folder", open_data_folder, {"GET", "POST"});
    bp.route("/datenordner/pruefen", "check_data_folder", check_data_folder, {"POST"});
    bp.route("/datenordner/umstellen", "change_data_folder", change_data_folder, {"POST"});
    bp.route("/export", "export_settings", export_settings);
    bp.route("/import", "import_settings", import_settings, {"POST"});
    bp.route("/reset", "reset_data", reset_data, {"POST"});
  });
}

}  // namespace app::routes::system_settings

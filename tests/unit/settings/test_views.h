/*
 * Gives the tests one small route for each way a request can end, from a redirect with messages to
 * a 404 or an empty answer. What links the views is the list of pending messages: most handlers
 * add fixed texts to it, and some end without showing them. A test calls one view, looks at the
 * answer and can then fetch what is still pending from /_test/flashes. Reading the messages also
 * removes them, so the order of the calls decides what is seen.
 */
#pragma once
// Views added to the settings blueprint for the tests: they end the way the
// settings forms end (redirect, page shown again, JSON, error) so that the
// hand-back can be watched from outside.

#include <nlohmann/json.hpp>

#include "app/settings/page_frame.h"
#include "app/db/settings.h"
#include "app/settings/wizard_handback.h"
#include "web/blueprint.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace settings_test {

inline void add_test_views() {
  app::settings::page::add_views("settings_test", [](web::Blueprint& bp) {
    const std::set<std::string> post = {"POST"};
    bp.route(
        "/_test/ok", "test_ok",
        [](web::Request&) {
          web::flash("Firmendaten wurden gespeichert.", "success");
          return web::redirect(app::settings::settings_url("firma", "firma"));
        },
        post);
    // Two messages of different categories, with the error first, so a test can see whether both
    // are kept and in which order.
    bp.route(
        "/_test/fail", "test_fail",
        [](web::Request&) {
          web::flash("Bitte einen Namen angeben.", "error");
          web::flash("Hinweis", "info");
          return web::redirect(app::settings::settings_url("firma", "firma"));
        },
        post);
    bp.route(
        "/_test/page", "test_page",
        [](web::Request&) {
          web::flash("Verbindung wird geprüft.", "info");
          web::flash("Verbindung fehlgeschlagen.", "error");
          // A page shows (and so takes) every pending message.
          std::string body = "<ul>";
          for (const auto& m : web::get_flashed_messages()) body += "<li>" + m.message + "</li>";
          return web::html(body + "</ul>");
        },
        post);
    // A JSON answer does not show the message, so it is still pending when the handler returns.
    bp.route(
        "/_test/json", "test_json",
        [](web::Request&) {
          web::flash("Geprüft.", "success");
          return web::jsonify(nlohmann::json{{"ok", true}});
        },
        post);
    // The return type has to be written out: the body has no return statement, so it would be
    // deduced as void.
    bp.route(
        "/_test/missing", "test_missing",
        [](web::Request&) -> web::Response {
          web::flash("Vorher.", "info");
          web::abort(404);
        },
        post);
    // Redirects without a message and without a section, so the address has no fragment.
    bp.route(
        "/_test/silent", "test_silent",
        [](web::Request&) { return web::redirect(app::settings::settings_url("versand")); }, post);
    bp.route(
        "/_test/own", "test_own",
        [](web::Request&) {
          web::flash("Bitte wählen.", "error");
          app::settings::wizard::keep_own_response();
          return web::html("eigene Seite");
        },
        post);
    bp.route(
        "/_test/empty", "test_empty", [](web::Request&) { return web::Response("", 204); }, post);
    // Leaves a message behind on purpose, as a leftover from before the next request.
    bp.route(
        "/_test/pending", "test_pending",
        [](web::Request&) {
          web::flash("Vorher gemerkt.", "info");
          return web::html("ohne Meldungen");
        },
        post);
    // Registered without the POST set, so the default methods of route apply.
    bp.route("/_test/okget", "test_okget", [](web::Request&) {
      web::flash("Gelesen.", "success");
      return web::redirect(app::settings::settings_url("firma"));
    });
    bp.route(
        "/_test/draft", "test_draft",
        [](web::Request&) {
          // Puts unsaved company values into the session; nothing is written to the settings.
          web::session().set("company_draft",
                             nlohmann::json{{"company_name", "Entwurf GmbH"}, {"company_city", "Köln"}});
          return web::redirect(app::settings::settings_url("firma", "firma"));
        },
        post);
    bp.route("/_test/flashes", "test_flashes", [](web::Request&) {
      // Starting from an explicit array makes the answer [] and not null when nothing is pending.
      // Each entry is a pair of category and message.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& m : web::get_flashed_messages()) list.push_back({m.category, m.message});
      return web::jsonify(list);
    });
  });
}

}  // namespace settings_test

#pragma once
// The setup wizard under /einrichtung: its steps and the page of one step.
// Whether setup is still needed is the settings module's (setup_wizard).

#include <array>
#include <optional>
#include <string_view>

#include "jinja/value.h"
#include "web/response.h"

namespace web {
class Application;
class Request;
}  // namespace web

namespace app::routes::setup {

struct Step {
  std::string_view key;
  std::string_view label;
};

// The wizard's steps in their order; all active.
inline constexpr std::array<Step, 11> STEPS{{
    {"willkommen", "Willkommen"},
    {"firma", "Firma"},
    {"email", "E-Mail"},
    {"belege", "Belege"},
    {"zahlungswege", "Zahlungswege"},
    {"kalkulation", "Kalkulation"},
    {"filamente", "Filamente"},
    {"drucker", "Drucker"},
    {"versand", "Versand"},
    {"rechtstexte", "Rechtstexte"},
    {"fertig", "Fertig"},
}};

// The page of step `key` ("setup/" + key + ".html") with the whole settings
// context, the step list, `prev_url`, `next_url`, `self_url` and then
// `extra`. 404 for a key that is no step. Needs a request context.
web::Response render_step(std::string_view key, const jinja::Dict& extra = {});

// Keeps `shown` (what a printer form of the printer step was posted with,
// and its test's answer) in the session for the next showing of that step,
// which takes it out: the forms' views redirect there instead of answering
// the post with the step's page.
void hand_to_printer_step(const jinja::Dict& shown);

}  // namespace app::routes::setup

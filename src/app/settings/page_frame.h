#pragma once
// The settings page: one page at /einstellungen/ with six tabs, rendered
// from settings/index.html with one context that holds every tab's data.
//
// The context is gathered from many modules. Each module that owns a part
// of it (cost rates, document designs, mail, cancellation, legal texts,
// printers, the about section, payment methods) installs a contributor for
// its part once at start; the frame calls them in the page's fixed order.
// Until a part is installed the page shows its tab without that part.
// Likewise each module names the template of the sections it renders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/settings.h"
#include "app/settings/drafts.h"
#include "support/outcome.h"
#include "jinja/value.h"
#include "web/response.h"

namespace sql {
class Connection;
}
namespace web {
class Blueprint;
class Request;
}  // namespace web

namespace app::settings::page {

// The parts of the page context that other modules give, in context order.
enum class Part {
  cost_rates,       // `cost_rates` (after `pricing`)
  pdf_designs,      // `pdf_design_options`, `pdf_accent` (after `offer_validity_days`)
  email,            // the mail section's variables
  storno,           // the cancellation section's variables
  rechtstexte,      // the legal-texts section's variables
  drucker,          // the printers section's variables
  about,            // the about section's variables (system tab)
  payment_methods,  // `pm` and its draft (payments tab)
};

// Adds the part's variables to the page context; `drafts` holds what refused
// posts left to show once more. Contributors must not write to the database.
using Contributor = std::function<void(sql::Connection& db, const settings::Drafts& drafts, jinja::Dict& context)>;

// Installs (or, with an empty function, removes) the contributor of a part.
void set_context_part(Part part, Contributor contributor);

// The template that renders a section (e.g. "settings/_email.html"); it is
// included inside the section's frame, which carries the anchor
// "section-" + name. An empty name removes the section's template.
void set_section_template(std::string_view section, std::string template_name);

struct SectionInfo {
  std::string_view name;
  std::string_view title;
};
struct TabInfo {
  std::string_view key;
  std::string_view label;
  std::vector<SectionInfo> sections;
};
// The tabs with their sections in display order.
const std::vector<TabInfo>& tabs();

// The company map for the page (field name → text or none).
jinja::Value company_value(const settings::CompanySettings& company);
jinja::Value pricing_value(const settings::Pricing& pricing);
jinja::Value shipping_value(const std::vector<settings::ShippingProvider>& providers);

// The whole page context, with the typed values of `drafts` (the view took
// them out for this showing) in place of the stored ones of their forms.
// Writes nothing to the database.
jinja::Dict full_settings_context(sql::Connection& db, const settings::Drafts& drafts);

// Replaces every stored access secret (SECRET_SETTING_KEYS) found in the
// context's texts by its masked form, so that no part of the page can show
// one in full. Secrets of fewer than 8 characters are replaced only where a
// whole text equals them.
void scrub_secrets(sql::Connection& db, jinja::Dict& context);

// Renders settings/index.html with `context` (the layout of the tabs and
// their sections is added); for every view that shows the page itself.
web::Response render_settings_page(jinja::Dict context, int status = 200);

// Adds `net_form` and `net_key_known` when `requested` (the query parameter
// `drucker_bearbeiten`) is the id of a stored HTTP printer; nothing otherwise.
void add_net_form(sql::Connection& db, const std::optional<std::string>& requested, jinja::Dict& ctx);

// Stores the electricity price (€/kWh) and the printers' average power (W)
// as typed in German notation; refused with one message per value that is no
// number above 0, and then nothing is stored.
support::Outcome<> save_electricity(sql::Connection& db, const std::optional<std::string>& price,
                                    const std::optional<std::string>& power);

// The form views of the page belong to the modules that own the forms; each
// owner adds its routes to the settings blueprint through add_views. A
// second call for the same owner is ignored, so it may run from code that
// runs more than once (every create_app). Routes given before the blueprint
// is made wait for it; applications registered before a call do not get its
// routes.
using ViewAdder = std::function<void(web::Blueprint&)>;
void add_views(const std::string& owner, const ViewAdder& add_routes);
// Called once by the settings blueprint when it is made: adds the routes
// given so far, and every later owner's at once.
void attach_views(web::Blueprint& blueprint);

}  // namespace app::settings::page

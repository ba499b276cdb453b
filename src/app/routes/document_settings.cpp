// The document and shipping sections of the settings page: whether offers
// and invoices are made in the program, the PDF design with its accent
// colour, the expense categories (tab "zahlungen") and the shipping tab
// (providers with methods and prices, offer validity and delivery days).
#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/packages.h"
#include "app/db/connection.h"
#include "app/pdf/designs.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/store.h"
#include "support/json.h"
#include "support/text.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;
using Json = support::json::Value;

web::Response document_modes(web::Request& request) {
  sql::Connection& db = db::get_db();
  packages::set_document_modes(db, request.form.get("offer_mode"), request.form.get("invoice_mode"));
  db.commit();
  web::flash("Einstellung für Angebote und Rechnungen wurde gespeichert.", "success");
  return web::redirect(s::_settings_url("zahlungen", "belege"));
}

web::Response pdf_design(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::string design = request.form.get("pdf_design", "");
  const std::string accent(support::text::strip(request.form.get("pdf_accent", "")));
  try {
    pdf_designs::save(db, design, accent.empty() ? std::nullopt : std::optional<std::string>(accent));
  } catch (const pdf_designs::InvalidValue&) {
    // The design may already be written: nothing of this post is kept.
    db.rollback();
    web::flash("Dieses Design bzw. diese Farbe gibt es nicht.", "error");
    return web::redirect(s::_settings_url("zahlungen", "pdfdesign"));
  }
  db.commit();
  web::flash("PDF-Design „" + std::string(pdf_designs::LABELS(design).value_or(design)) +
                 "“ ist aktiv – es gilt für alle neuen Angebote und Rechnungen.",
             "success");
  return web::redirect(s::_settings_url("zahlungen", "pdfdesign"));
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

web::Response expense_categories(web::Request& request) {
  sql::Connection& db = db::get_db();
  std::vector<std::string> sent;
  for (const std::string& value : request.form.getlist("expense_category"))
    if (std::string t(support::text::strip(value)); !t.empty()) sent.push_back(std::move(t));
  // The provider's fee category cannot be removed here once it is listed.
  if (contains(s::get_expense_categories(db), s::STRIPE_FEE_CATEGORY) && !contains(sent, s::STRIPE_FEE_CATEGORY))
    sent.emplace_back(s::STRIPE_FEE_CATEGORY);

  // Listed categories keep their stored order; new ones go to the end.
  const std::vector<std::string> stored =
      s::_list_setting(db, s::EXPENSE_CATEGORIES_KEY, s::DEFAULT_EXPENSE_CATEGORIES);
  std::vector<std::string> result;
  for (const std::string& c : stored)
    if (contains(sent, c)) result.push_back(c);
  for (const std::string& c : sent)
    if (!contains(stored, c)) result.push_back(c);
  if (result.empty()) {
    web::flash("Bitte mindestens eine Kategorie angeben.", "error");
    return web::redirect(s::_settings_url("zahlungen", "ausgaben"));
  }
  db::set_setting(db, s::EXPENSE_CATEGORIES_KEY, support::text::join(result, "\n"));
  db.commit();
  web::flash("Ausgaben-Kategorien wurden gespeichert.", "success");
  return web::redirect(s::_settings_url("zahlungen", "ausgaben"));
}

// The trimmed name of a provider or method; nullopt when it is no text or
// blank.
std::optional<std::string> member_name(const Json& object) {
  const auto it = object.find("name");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string name(support::text::strip(it->get<std::string>()));
  if (name.empty()) return std::nullopt;
  return name;
}

Json method_price(const Json& method) {
  const auto it = method.find("price");
  if (it == method.end()) return nullptr;
  if (it->is_string()) {
    const std::optional<double> price = s::_to_float(it->get<std::string>());
    return price ? Json(*price) : Json(nullptr);
  }
  return *it;
}

}  // namespace

// The providers the shipping form sent, cleaned; nullopt when the form sent
// none (the stored providers then stay). Unusable parts are dropped.
std::optional<Json> _read_shipping_providers_form(const web::Request& request) {
  const std::string raw(support::text::strip(request.form.get("shipping_providers_json", "")));
  if (raw.empty()) return std::nullopt;
  const Json parsed = Json::parse(raw, nullptr, false);
  Json providers = Json::array();
  if (!parsed.is_array()) return providers;
  for (const Json& element : parsed) {
    if (!element.is_object()) continue;
    const auto name = member_name(element);
    if (!name) continue;
    Json methods = Json::array();
    if (const auto m = element.find("methods"); m != element.end() && m->is_array()) {
      for (const Json& method : *m) {
        if (!method.is_object()) continue;
        const auto method_name = member_name(method);
        if (!method_name) continue;
        Json kept = Json::object();
        kept["name"] = *method_name;
        kept["price"] = method_price(method);
        methods.push_back(std::move(kept));
      }
    }
    if (methods.empty()) continue;
    Json provider = Json::object();
    provider["name"] = *name;
    provider["methods"] = std::move(methods);
    providers.push_back(std::move(provider));
  }
  return providers;
}

namespace {

// Whole days typed as decimal digits only (blanks around them allowed).
std::optional<std::int64_t> whole_days(const web::Request& request, const std::string& field) {
  const std::string text(support::text::strip(request.form.get(field, "")));
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

web::Response shipping_options(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::optional<Json> providers = _read_shipping_providers_form(request);
  const auto validity = whole_days(request, "offer_validity_days");
  const auto shipping = whole_days(request, "shipping_days");
  const auto min_production = whole_days(request, "min_production_days");
  const auto standard_min = whole_days(request, "standard_delivery_days_min");
  const auto standard_max = whole_days(request, "standard_delivery_days_max");
  const std::optional<double> hours = s::_to_float(request.form.get("workday_hours"));

  std::vector<std::string> errors;
  if (!validity || *validity == 0) errors.emplace_back("Bitte eine gültige Angebotsgültigkeit (Tage) angeben.");
  if (!shipping) errors.emplace_back("Bitte eine gültige Versanddauer (Tage) angeben.");
  if (!hours || !(*hours > 0)) errors.emplace_back("Bitte eine gültige Arbeitstag-Kapazität (Stunden) angeben.");
  if (!min_production) errors.emplace_back("Bitte gültige Mindest-Fertigungstage angeben.");
  if (!standard_min || !standard_max)
    errors.emplace_back("Bitte eine gültige Lieferfrist-Spanne für Standardware angeben.");
  else if (*standard_max < *standard_min)
    errors.emplace_back("Lieferfrist Standardware 'bis' darf nicht kleiner als 'von' sein.");
  if (!errors.empty()) {
    for (const std::string& message : errors) web::flash(message, "error");
    return web::redirect(s::_settings_url("versand"));
  }

  if (providers)
    db::set_setting(db, s::SHIPPING_OPTIONS_KEY,
                    support::json::dumps(*providers, support::json::DumpOptions::unicode()));
  db::set_setting(db, s::OFFER_VALIDITY_DAYS_KEY, *validity);
  db::set_setting(db, s::SHIPPING_DAYS_KEY, *shipping);
  db::set_setting(db, s::WORKDAY_HOURS_KEY, *hours);
  db::set_setting(db, s::MIN_PRODUCTION_DAYS_KEY, *min_production);
  db::set_setting(db, s::STANDARD_DELIVERY_DAYS_MIN_KEY, *standard_min);
  db::set_setting(db, s::STANDARD_DELIVERY_DAYS_MAX_KEY, *standard_max);
  db.commit();
  web::flash("Versandoptionen wurden gespeichert.", "success");
  return web::redirect(s::_settings_url("versand"));
}

}  // namespace

void add_document_routes(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/belege", "document_modes", document_modes, post);
  bp.route("/pdf-design", "pdf_design", pdf_design, post);
  bp.route("/ausgaben-kategorien", "expense_categories", expense_categories, post);
  bp.route("/versandoptionen", "shipping_options", shipping_options, post);
}

}  // namespace app::routes::company_settings

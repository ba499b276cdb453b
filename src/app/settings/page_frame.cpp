/*
 * Builds and renders the settings page. full_settings_context reads the stored values, lets
 * installed contributors add theirs at fixed points, puts the typed values of refused posts in
 * place of stored ones and masks secrets last. render_settings_page masks once more, adds the
 * layout of tabs and sections and renders the template. Contributors and section templates sit in
 * two process-wide maps behind one mutex. Form routes have a mutex of their own: add_views queues
 * them until attach_views brings the blueprint, after which they are added at once.
 */
#include "app/settings/page_frame.h"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/core/numbers.h"
#include "app/db/connection.h"
#include "app/core/templating.h"
#include "app/settings/documents.h"
#include "support/numbers.h"

namespace app::settings::page {

namespace {

// Guards both maps below, contributors() and section_templates(). It is not recursive, so an
// installed function must not be called while it is held.
std::mutex registry_mutex;

// Declared ahead because scrubbed and scrub_dict call each other to walk nested values; a
// reference to a vector of Secret needs no complete type here.
struct Secret;
bool scrub_dict(jinja::Dict& dict, const std::vector<Secret>& secrets);

// The map is made on the first call, so a module may install its part whatever the order of
// start-up. Callers hold registry_mutex for as long as they use the returned reference.
std::map<Part, Contributor>& contributors() {
  static std::map<Part, Contributor> map;
  return map;
}

// The sections this module shows until their owners install their own
// templates: read-only summaries of the values the frame reads itself.
std::map<std::string, std::string, std::less<>>& section_templates() {
  // Keys are section names as listed in tabs(). render_settings_page leaves out a section that has
  // no entry here, except `selbstkosten`. The transparent comparison lets it look up a string_view
  // without making a string.
  static std::map<std::string, std::string, std::less<>> map{
      {"firma", "settings/_firma.html"},       {"preis", "settings/_preis.html"},
      {"versand", "settings/_versand.html"},   {"zahlungsarten", "settings/_zahlungsarten.html"},
      {"ausgaben", "settings/_ausgaben.html"},
  };
  return map;
}

// Runs the contributor of `part` when one is installed.
void contribute(Part part, sql::Connection& db, const settings::Drafts& drafts, jinja::Dict& context) {
  Contributor fn;
  {
    // The function is copied under the lock and called after its release, so a slow contributor
    // holds up no other page, and one that calls set_context_part itself does not deadlock.
    std::lock_guard lock(registry_mutex);
    const auto it = contributors().find(part);
    if (it != contributors().end()) fn = it->second;
  }
  // Without a contributor the part's variables are missing from the context, not set to none.
  if (fn) fn(db, drafts, context);
}

// Keeps a missing text apart from an empty one: nullopt becomes none, "" stays a text.
jinja::Value optional_text(const std::optional<std::string>& text) {
  return text ? jinja::Value(*text) : jinja::Value::none();
}

// A stored number as the form shows it: the number, so that it is shown in
// German notation; stored text that is no number as it is.
jinja::Value stored_number(const std::optional<std::string>& text) {
  if (!text) return jinja::Value::none();
  // "0.35" becomes the number 0.35. Text that parses as infinity or not-a-number fails the
  // isfinite test and is shown as text.
  if (const auto number = support::parse_float(*text); number && std::isfinite(*number)) return jinja::Value(*number);
  return jinja::Value(*text);
}

jinja::Value optional_number(const std::optional<double>& number) {
  return number ? jinja::Value(*number) : jinja::Value::none();
}

// The company draft a refused company post left; nullopt when it holds no
// field.
std::optional<jinja::Value> company_draft(const nlohmann::json& draft) {
  if (!draft.is_object() || draft.empty()) return std::nullopt;
  jinja::Dict company;
  // Each known field is set, with none for one the draft lacks or holds as something other than
  // text. The form thus shows the refused post alone, not a mix with stored values.
  for (const auto& [field, key] : settings::COMPANY_FIELDS) {
    const auto it = draft.find(std::string(field));
    company.set(std::string(field),
                it != draft.end() && it->is_string() ? jinja::Value(it->get<std::string>()) : jinja::Value::none());
  }
  return jinja::Value(std::move(company));
}

// One stored secret and the text that replaces it. `value` is not empty, since scrub_secrets skips
// empty settings.
struct Secret {
  std::string value;
  std::string masked;
};

// Replaces every occurrence of `from` in `text`; false when there is none.
bool replace_all(std::string& text, const std::string& from, const std::string& to) {
  bool changed = false;
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not found again and the loop ends. `from` must not be empty; the length test in scrubbed
  // ensures that.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    changed = true;
  }
  return changed;
}

// The value with the secrets masked, or nullopt when nothing changed.
std::optional<jinja::Value> scrubbed(const jinja::Value& value, const std::vector<Secret>& secrets) {
  if (value.is_string()) {
    std::string text = value.str();
    bool changed = false;
    // Each secret is applied to the text as the earlier ones left it. A whole text that equals a
    // secret is masked at any length. Inside a longer text only secrets of 8 bytes or more are
    // replaced, because a short one such as "1234" would also hit an unrelated number like 712345.
    for (const Secret& s : secrets) {
      if (text == s.value) {
        text = s.masked;
        changed = true;
      } else if (s.value.size() >= 8) {
        // The call stands left of the ||, so it runs even when an earlier secret has already
        // changed the text.
        changed = replace_all(text, s.value, s.masked) || changed;
      }
    }
    if (!changed) return std::nullopt;
    // The safe mark is carried over: without it, markup in the text would be escaped on output,
    // and plain text must not gain it.
    return value.is_safe() ? jinja::Value::safe(text) : jinja::Value(text);
  }
  if (value.is_list()) {
    // Works on a copy that is dropped when no item changed; nullopt then tells the caller to keep
    // the value it has.
    jinja::List items = value.list();
    bool changed = false;
    for (jinja::Value& item : items)
      if (auto replaced = scrubbed(item, secrets)) {
        item = std::move(*replaced);
        changed = true;
      }
    if (!changed) return std::nullopt;
    return value.is_tuple() ? jinja::Value::tuple(std::move(items)) : jinja::Value(std::move(items));
  }
  if (value.is_dict()) {
    jinja::Dict dict = value.dict();
    if (!scrub_dict(dict, secrets)) return std::nullopt;
    return jinja::Value(std::move(dict));
  }
  return std::nullopt;
}

bool scrub_dict(jinja::Dict& dict, const std::vector<Secret>& secrets) {
  // Replacements are gathered first and set after the loop, so the dict is not changed while it is
  // being iterated.
  std::vector<std::pair<jinja::Value, jinja::Value>> replacements;
  for (const auto& [key, value] : dict)
    if (auto replaced = scrubbed(value, secrets)) replacements.emplace_back(key, std::move(*replaced));
  for (auto& [key, value] : replacements) dict.set(key, std::move(value));
  return !replacements.empty();
}

}  // namespace

// Masks what the context holds at the moment of the call. Entries set afterwards are not covered,
// so it belongs after the last step that adds stored or typed text.
void scrub_secrets(sql::Connection& db, jinja::Dict& context) {
  std::vector<Secret> secrets;
  for (std::string_view key : settings::SECRET_SETTING_KEYS) {
    std::optional<std::string> value = db::get_setting(db, key);
    if (!value || value->empty()) continue;
    // The mask is made before the value is moved into the list. Where mask_secret gives nothing,
    // the secret is replaced by an empty text instead of being left in place.
    std::optional<std::string> masked = settings::mask_secret(*value);
    secrets.push_back({std::move(*value), masked.value_or("")});
  }
  if (!secrets.empty()) scrub_dict(context, secrets);
}

// A second call for the same part replaces the earlier contributor. A page being built at that
// moment goes on with the copy it has already taken.
void set_context_part(Part part, Contributor contributor) {
  std::lock_guard lock(registry_mutex);
  if (contributor)
    contributors()[part] = std::move(contributor);
  else
    contributors().erase(part);
}

void set_section_template(std::string_view section, std::string template_name) {
  std::lock_guard lock(registry_mutex);
  if (template_name.empty())
    section_templates().erase(std::string(section));
  else
    section_templates()[std::string(section)] = std::move(template_name);
}

// The section names are the keys for section_templates(), so renaming one here also means
// registering its template under the new name. The string_views point to literals and stay valid
// for the whole run.
const std::vector<TabInfo>& tabs() {
  static const std::vector<TabInfo> list{
      {"firma", "Firma", {{"firma", "Firmendaten"}, {"email", "E-Mail"}}},
      {"kalkulation",
       "Kalkulation",
       {{"preis", "Preiskalkulation"},
        {"selbstkosten", "Selbstkosten"},
        {"drucker", "Drucker"},
        {"drucker-netz", "Netzwerkdrucker"}}},
      {"versand", "Versand", {{"versand", "Versand und Lieferzeiten"}}},
      {"zahlungen",
       "Zahlungen",
       {{"zahlungsarten", "Zahlungsarten"},
        {"belege", "Angebote und Rechnungen"},
        {"pdfdesign", "PDF-Design"},
        {"ausgaben", "Ausgaben-Kategorien"}}},
      {"rechtliches",
       "Rechtliches",
       {{"rechtstexte", "Rechtstexte"}, {"storno", "Stornierung"}, {"digitale-inhalte", "Digitale Inhalte"}}},
      {"system",
       "System",
       {{"ueber", "Über das Programm"},
        {"update", "Updates"},
        {"sicherung", "Sicherung"},
        {"netzwerk", "Netzwerk"},
        {"datenordner", "Datenordner"},
        {"einstellungen-transfer", "Einstellungen übertragen"}}},
  };
  return list;
}

jinja::Value company_value(const settings::CompanySettings& company) {
  jinja::Dict out;
  for (const auto& [field, value] : company) out.set(field, optional_text(value));
  return jinja::Value(std::move(out));
}

// `markup` may be missing and is then none; mode and percent are passed on as they are.
jinja::Value pricing_value(const settings::Pricing& pricing) {
  jinja::Dict out;
  out.set(std::string("mode"), jinja::Value(pricing.mode));
  out.set(std::string("percent"), jinja::Value(pricing.percent));
  out.set(std::string("markup"), optional_number(pricing.markup));
  return jinja::Value(std::move(out));
}

jinja::Value shipping_value(const std::vector<settings::ShippingProvider>& providers) {
  jinja::List list;
  for (const auto& provider : providers) {
    jinja::List methods;
    for (const auto& method : provider.methods) {
      jinja::Dict m;
      m.set(std::string("name"), jinja::Value(method.name));
      // The price is a JSON value: null becomes none, other values go on in their own type.
      m.set(std::string("price"), method.price.is_null() ? jinja::Value::none() : jinja::Value(method.price));
      methods.emplace_back(std::move(m));
    }
    jinja::Dict p;
    p.set(std::string("name"), jinja::Value(provider.name));
    p.set(std::string("methods"), jinja::Value(std::move(methods)));
    list.emplace_back(std::move(p));
  }
  return jinja::Value(std::move(list));
}

// A later set under the same name wins, so the order of the steps matters: moving a contribute
// call or a draft block can change which value the page gets.
jinja::Dict full_settings_context(sql::Connection& db, const settings::Drafts& drafts) {
  namespace s = settings;
  jinja::Dict ctx;
  ctx.set(std::string("electricity_price"), stored_number(db::get_setting(db, s::ELECTRICITY_PRICE_KEY)));
  ctx.set(std::string("pricing"), pricing_value(s::get_pricing(db)));
  contribute(Part::cost_rates, db, drafts, ctx);
  ctx.set(std::string("printer_power"), stored_number(db::get_setting(db, s::PRINTER_POWER_KEY)));
  jinja::List categories;
  for (auto& c : s::get_expense_categories(db)) categories.emplace_back(std::move(c));
  ctx.set(std::string("expense_categories"), jinja::Value(std::move(categories)));
  ctx.set(std::string("shipping_providers"), shipping_value(s::get_shipping_providers(db)));
  ctx.set(std::string("offer_validity_days"), jinja::Value(s::get_offer_validity_days(db)));
  contribute(Part::pdf_designs, db, drafts, ctx);
  // The highest id among invoices whose credit_for_invoice_id is NULL. MAX over no rows gives
  // NULL, which becomes none.
  const sql::Value preview = db.scalar("SELECT MAX(id) FROM invoices WHERE credit_for_invoice_id IS NULL");
  ctx.set(std::string("pdf_preview_invoice_id"),
          preview.is_null() ? jinja::Value::none() : jinja::Value(preview.get<std::int64_t>()));
  ctx.set(std::string("shipping_days"), jinja::Value(s::get_shipping_days(db)));
  ctx.set(std::string("workday_hours"), jinja::Value(s::get_workday_hours(db)));
  ctx.set(std::string("min_production_days"), jinja::Value(s::get_min_production_days(db)));
  ctx.set(std::string("standard_delivery_days_min"), jinja::Value(s::get_standard_delivery_days_min(db)));
  ctx.set(std::string("standard_delivery_days_max"), jinja::Value(s::get_standard_delivery_days_max(db)));
  // After a refused save the shipping form shows what was typed.
  if (const nlohmann::json& shipping = drafts.of(s::DraftForm::shipping); shipping.is_object()) {
    // Each text field overwrites the context entry of the same name, so a draft of
    // {"shipping_days": "x"} shows "x" in place of the stored number. Fields the draft lacks keep
    // the stored value.
    for (const auto& [field, value] : shipping.items()) {
      if (!value.is_string()) continue;
      if (field == "shipping_providers_json") {
        // Parsed without exceptions: broken JSON gives a discarded value, which is no array, so
        // the stored providers stay.
        const nlohmann::json providers = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
        if (providers.is_array()) ctx.set(std::string("shipping_providers"), jinja::Value(providers));
      } else {
        ctx.set(field, jinja::Value(value.get<std::string>()));
      }
    }
  }

  std::optional<jinja::Value> draft = company_draft(drafts.of(s::DraftForm::company));
  ctx.set(std::string("company"), draft ? std::move(*draft) : company_value(s::company_settings(db)));

  const s::LogoContext logo = s::logo_context(db);
  ctx.set(std::string("has_logo"), jinja::Value(logo.has_logo));
  ctx.set(std::string("logo_filename"), optional_text(logo.logo_filename));
  ctx.set(std::string("logo_size_label"), optional_text(logo.logo_size_label));

  const s::StripeContext stripe = s::stripe_context(db);
  ctx.set(std::string("stripe_configured"), jinja::Value(stripe.stripe_configured));
  ctx.set(std::string("stripe_test_mode"), jinja::Value(stripe.stripe_test_mode));

  contribute(Part::email, db, drafts, ctx);
  contribute(Part::storno, db, drafts, ctx);
  contribute(Part::rechtstexte, db, drafts, ctx);
  contribute(Part::drucker, db, drafts, ctx);
  contribute(Part::about, db, drafts, ctx);
  contribute(Part::payment_methods, db, drafts, ctx);
  // Comes last because contributors and drafts may have brought a secret into the context.
  scrub_secrets(db, ctx);
  return ctx;
}

web::Response render_settings_page(jinja::Dict context, int status) {
  // A view may have added entries since the context was built, so it is masked again here.
  scrub_secrets(db::get_db(), context);
  std::map<std::string, std::string, std::less<>> templates;
  {
    std::lock_guard lock(registry_mutex);
    // The map is copied so that the lock is not held while the layout is built and the page
    // rendered.
    templates = section_templates();
  }
  jinja::List tab_list;
  for (const TabInfo& tab : tabs()) {
    jinja::List sections;
    for (const SectionInfo& section : tab.sections) {
      const auto it = templates.find(section.name);
      // The costing section always carries the page's own form.
      if (it == templates.end() && section.name != "selbstkosten") continue;
      jinja::Dict entry;
      entry.set(std::string("name"), jinja::Value(section.name));
      entry.set(std::string("title"), jinja::Value(section.title));
      // None can only occur for `selbstkosten`, since the check above has skipped the other
      // sections without a template.
      entry.set(std::string("template"), it == templates.end() ? jinja::Value::none() : jinja::Value(it->second));
      sections.emplace_back(std::move(entry));
    }
    // A tab whose sections were all left out is still listed, with an empty list.
    jinja::Dict t;
    t.set(std::string("key"), jinja::Value(tab.key));
    t.set(std::string("label"), jinja::Value(tab.label));
    t.set(std::string("sections"), jinja::Value(std::move(sections)));
    tab_list.emplace_back(std::move(t));
  }
  context.set(std::string("settings_tabs"), jinja::Value(std::move(tab_list)));
  // A view that has set `active_tab` keeps its choice; otherwise the first entry of SETTINGS_TABS
  // opens.
  if (!context.contains(jinja::Value("active_tab")))
    context.set(std::string("active_tab"), jinja::Value(std::string(settings::SETTINGS_TABS[0])));
  return render_page("settings/index.html", context, status);
}

void add_net_form(sql::Connection& db, const std::optional<std::string>& raw, jinja::Dict& ctx) {
  if (!raw) return;
  const std::optional<std::int64_t> id = support::parse_int(*raw);
  if (!id || *id == 0) return;
  const auto row = db.query_one(
      "SELECT id, kind, name, lan_ip, COALESCE(lan_access_code, '') AS code FROM printers WHERE id = ?", {*id});
  if (!row) return;
  const sql::Value& kind = (*row)["kind"];
  // The kind is tested for null before it is read as text; a row without a kind adds nothing, like
  // a printer that is not reached over HTTP.
  if (kind.is_null() || !settings::is_http_printer_kind(kind.get<std::string>())) return;
  auto text_or_none = [](const sql::Value& v) {
    return v.is_null() ? jinja::Value::none() : jinja::Value(v.get<std::string>());
  };
  jinja::Dict form;
  form.set(std::string("id"), jinja::Value((*row)["id"].get<std::int64_t>()));
  form.set(std::string("kind"), jinja::Value(kind.get<std::string>()));
  form.set(std::string("name"), text_or_none((*row)["name"]));
  form.set(std::string("url"), text_or_none((*row)["lan_ip"]));
  ctx.set(std::string("net_form"), jinja::Value(std::move(form)));
  const sql::Value& code = (*row)["code"];
  // The page learns whether a code is stored, not the code itself. NULL, made '' by the query, and
  // a stored empty text both count as not known.
  ctx.set(std::string("net_key_known"), jinja::Value(!code.is_null() && !code.get<std::string>().empty()));
}

support::Outcome<> save_electricity(sql::Connection& db, const std::optional<std::string>& price_typed,
                                    const std::optional<std::string>& power_typed) {
  constexpr const char* BAD_PRICE = "Bitte einen gültigen Strompreis (€/kWh) angeben.";
  constexpr const char* BAD_POWER = "Bitte eine gültige Leistung (W) angeben.";
  // Above zero; a text written with thousands points is told how to write it.
  std::vector<std::string> errors;
  const auto positive = [&errors](const std::optional<std::string>& typed, const char* bad, const char* label) {
    const auto read = numbers::read_number_field(typed, bad);
    if (!read) {
      // `bad` already says which value is meant and stands alone; a different message from the
      // reader gets the label in front, as in "Leistung: ...".
      errors.push_back(read.error() == bad ? std::string(bad) : std::string(label) + ": " + read.error());
      // The 0.0 only fills the return value: `errors` has an entry now, so nothing is stored.
      return 0.0;
    }
    // A field read without a value counts as 0 and is refused by the next test. `!(value > 0)`
    // also catches not-a-number, which `value <= 0` would let through.
    const double value = read.value().value_or(0.0);
    if (!(value > 0)) errors.emplace_back(bad);
    return value;
  };
  // Both fields are read before `errors` is checked, so two bad fields give two messages in one
  // answer.
  const double price = positive(price_typed, BAD_PRICE, "Strompreis");
  const double power = positive(power_typed, BAD_POWER, "Leistung");
  if (!errors.empty()) return support::Outcome<>::refused(std::move(errors));
  // One transaction, so price and power are stored together or not at all.
  db.transaction([&] {
    db::set_setting(db, settings::ELECTRICITY_PRICE_KEY, price);
    db::set_setting(db, settings::PRINTER_POWER_KEY, power);
  });
  return support::Outcome<>::ok({});
}

namespace {

// The blueprint the views go to once it is made, the owners seen and the
// routes waiting for the blueprint.
struct ViewTarget {
  std::mutex mutex;
  web::Blueprint* blueprint = nullptr;
  std::set<std::string> owners;
  std::vector<ViewAdder> waiting;
};

ViewTarget& view_target() {
  static ViewTarget target;
  return target;
}

}  // namespace

void add_views(const std::string& owner, const ViewAdder& add_routes) {
  ViewTarget& target = view_target();
  std::lock_guard lock(target.mutex);
  // The owner is noted whether its routes are added at once or have to wait. A repeated call ends
  // here, even if it brings different routes.
  if (!target.owners.insert(owner).second) return;
  // add_routes runs while the mutex is held, so it must not call add_views or attach_views itself;
  // it would wait for its own lock.
  if (target.blueprint)
    add_routes(*target.blueprint);
  else
    target.waiting.push_back(add_routes);
}

void attach_views(web::Blueprint& blueprint) {
  ViewTarget& target = view_target();
  std::lock_guard lock(target.mutex);
  // The pointer is kept for later add_views calls, so the blueprint must outlive the last of them.
  target.blueprint = &blueprint;
  // Waiting routes are added in the order in which their owners came; the queue is then emptied so
  // that none is added twice.
  for (const ViewAdder& add_routes : target.waiting) add_routes(blueprint);
  target.waiting.clear();
}

}  // namespace app::settings::page

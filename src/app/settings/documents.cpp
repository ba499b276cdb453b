/*
 * Turns posted settings forms into stored settings: document modes, PDF design, expense categories
 * and shipping. Input is checked before the write, except for the PDF design, whose refusal comes
 * as an exception out of the transaction; either way a refused save leaves nothing written.
 * Shipping takes the longest path: the posted JSON is rebuilt into a clean provider list, price
 * refusals are gathered on the way and joined with those of the number fields, and a refusal hands
 * the typed values to the drafts.
 */
#include "app/settings/documents.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/db/connection.h"
#include "app/pdf/designs.h"
#include "app/form_support.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/form_data.h"
#include "support/json_depth.h"

namespace app::settings {

namespace {

using Json = support::json::Value;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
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

// A method's price, read as money; a price refused as money (more than two
// decimals, negative, beyond the largest amount) adds its message to
// `refusals` once.
Json method_price(const Json& method, std::vector<std::string>& refusals) {
  const auto it = method.find("price");
  // No price is null, which is not the same as a price of 0.
  if (it == method.end()) return nullptr;
  if (!it->is_string() && !it->is_number()) return *it;
  // Numbers are turned into text so that both ways of sending a price pass the same read_money
  // rules.
  const std::string text = it->is_string() ? it->get<std::string>() : support::float_str(it->get<double>());
  const auto price = numbers::read_money(text);
  if (!price) {
    if (!contains(refusals, price.error())) refusals.push_back(price.error());
    return nullptr;
  }
  // A number sent as one stays as it was sent.
  if (it->is_number()) return *it;
  // read_money can succeed without an amount; the price is then null.
  return price.value() ? Json(price.value()->to_real()) : Json(nullptr);
}

// Whole days typed as decimal digits only (blanks around them allowed).
std::optional<std::int64_t> whole_days(const web::MultiDict& form, const std::string& field) {
  // The digit check comes first because from_chars would take a leading minus: "12" gives 12,
  // while "-3", "1.5" and a blank field give nullopt.
  const std::string text = form_support::trimmed(form, field);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large for 64 bits; from_chars then reports an error and the
  // field counts as invalid.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

support::Outcome<> save_document_modes(sql::Connection& db, const std::optional<std::string>& offer_mode,
                                       const std::optional<std::string>& invoice_mode,
                                       const std::optional<std::string>& small_trader_note) {
  // Stays nullopt when the form sent no note, and the stored note is then left alone. The length
  // is checked after trimming and before the transaction, so a note that is too long also keeps
  // the modes from being written.
  std::optional<std::string> note;
  if (small_trader_note) {
    note = std::string(support::text::strip(*small_trader_note));
    if (form_support::characters(*note) > SMALL_TRADER_NOTE_MAX_LENGTH)
      return support::Outcome<>::refused("Der Hinweis zur Umsatzsteuer darf höchstens " +
                                         std::to_string(SMALL_TRADER_NOTE_MAX_LENGTH) + " Zeichen lang sein.");
  }
  db.transaction([&] {
    packages::set_document_modes(db, offer_mode, invoice_mode);
    // The form shows the default note while none is stored; sent back as
    // shown, it stores nothing.
    if (note && *note != get_small_trader_note(db)) db::set_setting(db, SMALL_TRADER_NOTE_KEY, *note);
  });
  return support::Outcome<>::ok({});
}

support::Outcome<std::string> save_pdf_design(sql::Connection& db, const std::string& design,
                                              const std::string& accent) {
  const std::string colour(support::text::strip(accent));
  try {
    // The design may already be written when the colour is refused: the
    // transaction keeps nothing of this save then.
    db.transaction([&] {
      // A blank accent is passed on as no colour at all, not as an empty one that would have to be
      // valid.
      app::pdf::designs::save(db, design, colour.empty() ? std::nullopt : std::optional<std::string>(colour));
    });
  } catch (const app::pdf::designs::InvalidValue&) {
    return support::Outcome<std::string>::refused("Dieses Design bzw. diese Farbe gibt es nicht.");
  }
  // Hands back the label of the design for the caller to show, or the posted name when there is no
  // label for it.
  return support::Outcome<std::string>::ok(std::string(app::pdf::designs::LABELS(design).value_or(design)));
}

support::Outcome<> save_expense_categories(sql::Connection& db, const std::vector<std::string>& posted) {
  std::vector<std::string> sent;
  for (const std::string& value : posted)
    if (std::string t(support::text::strip(value)); !t.empty()) sent.push_back(std::move(t));
  // The provider's fee category cannot be removed here once it is listed.
  if (contains(get_expense_categories(db), STRIPE_FEE_CATEGORY) && !contains(sent, STRIPE_FEE_CATEGORY))
    sent.emplace_back(STRIPE_FEE_CATEGORY);

  // Listed categories keep their stored order; new ones go to the end.
  const std::vector<std::string> stored = list_setting(db, EXPENSE_CATEGORIES_KEY, DEFAULT_EXPENSE_CATEGORIES);
  // Two passes build the order. With A, B, C stored and C, D, A posted, the first keeps A and C in
  // stored order, the second appends D: A, C, D. B is dropped because it was not sent.
  std::vector<std::string> result;
  for (const std::string& c : stored)
    if (contains(sent, c)) result.push_back(c);
  for (const std::string& c : sent)
    if (!contains(stored, c)) result.push_back(c);
  if (result.empty()) return support::Outcome<>::refused("Bitte mindestens eine Kategorie angeben.");
  db.transaction([&] { db::set_setting(db, EXPENSE_CATEGORIES_KEY, support::text::join(result, "\n")); });
  return support::Outcome<>::ok({});
}

// Nullopt means the field was blank, and the caller then keeps the stored providers. Text that is
// no JSON array gives an empty list instead, which is a value to store.
std::optional<Json> shipping_providers_from_form(const web::MultiDict& form, std::vector<std::string>* refusals) {
  std::vector<std::string> ignored;
  // A caller that passes no list still gets the providers; the price refusals then go into a local
  // list and are dropped.
  std::vector<std::string>& price_refusals = refusals ? *refusals : ignored;
  const std::string raw = form_support::trimmed(form, "shipping_providers_json");
  if (raw.empty()) return std::nullopt;
  const Json parsed = support::json::parse_or_discarded(raw);
  Json providers = Json::array();
  if (!parsed.is_array()) return providers;
  for (const Json& element : parsed) {
    // Unusable elements are skipped one by one, so the rest of the list survives them.
    if (!element.is_object()) continue;
    const auto name = member_name(element);
    if (!name) continue;
    Json methods = Json::array();
    if (const auto m = element.find("methods"); m != element.end() && m->is_array()) {
      for (const Json& method : *m) {
        if (!method.is_object()) continue;
        const auto method_name = member_name(method);
        if (!method_name) continue;
        // Built anew from name and price, so other keys of the posted method are not stored.
        Json kept = Json::object();
        kept["name"] = *method_name;
        // A refused price becomes null here, but save_shipping_options stores no list once there
        // are refusals.
        kept["price"] = method_price(method, price_refusals);
        methods.push_back(std::move(kept));
      }
    }
    // A provider needs at least one usable method. " Kurier " with the methods "Paket" and " "
    // comes out as "Kurier" with "Paket" alone; with only the blank method the provider is left
    // out.
    if (methods.empty()) continue;
    Json provider = Json::object();
    provider["name"] = *name;
    provider["methods"] = std::move(methods);
    providers.push_back(std::move(provider));
  }
  return providers;
}

namespace {

// The fields a refused save hands back to the form. A field read below but absent here would lose
// what was typed.
constexpr const char* SHIPPING_FIELDS[] = {
    "shipping_providers_json",    "offer_validity_days",       "shipping_days", "workday_hours", "min_production_days",
    "standard_delivery_days_min", "standard_delivery_days_max"};

}  // namespace

support::Outcome<> save_shipping_options(sql::Connection& db, const web::MultiDict& form, Drafts& drafts) {
  std::vector<std::string> price_refusals;
  const std::optional<Json> providers = shipping_providers_from_form(form, &price_refusals);
  const auto validity = whole_days(form, "offer_validity_days");
  const auto shipping = whole_days(form, "shipping_days");
  const auto min_production = whole_days(form, "min_production_days");
  const auto standard_min = whole_days(form, "standard_delivery_days_min");
  const auto standard_max = whole_days(form, "standard_delivery_days_max");
  const std::optional<double> hours = numbers::read_form_number(form.get("workday_hours"));

  // Errors are collected instead of returning at the first, so one answer names them all.
  std::vector<std::string> errors;
  // Zero is refused for the validity only; shipping and production days may be 0.
  if (!validity || *validity == 0) errors.emplace_back("Bitte eine gültige Angebotsgültigkeit (Tage) angeben.");
  if (!shipping) errors.emplace_back("Bitte eine gültige Versanddauer (Tage) angeben.");
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!hours || !(*hours > 0)) errors.emplace_back("Bitte eine gültige Arbeitstag-Kapazität (Stunden) angeben.");
  if (!min_production) errors.emplace_back("Bitte gültige Mindest-Fertigungstage angeben.");
  // The range is compared only when both ends were read, as the next branch dereferences them.
  // From 5 to 5 passes, from 5 to 3 is refused.
  if (!standard_min || !standard_max)
    errors.emplace_back("Bitte eine gültige Lieferfrist-Spanne für Standardware angeben.");
  else if (*standard_max < *standard_min)
    errors.emplace_back("Lieferfrist Standardware 'bis' darf nicht kleiner als 'von' sein.");
  for (const std::string& refusal : price_refusals) errors.push_back("Versandpreis: " + refusal);
  if (!errors.empty()) {
    // The form comes back as it was typed.
    nlohmann::json draft = nlohmann::json::object();
    // Takes the raw form values, not the parsed ones, so that even an invalid entry reappears; an
    // absent field becomes an empty text.
    for (const char* field : SHIPPING_FIELDS) draft[field] = form.get(field, "");
    drafts.set(DraftForm::shipping, std::move(draft));
    return support::Outcome<>::refused(std::move(errors));
  }

  // With no errors left, each number below is known to be set and may be dereferenced. Only the
  // providers can still be absent, hence their own check.
  db.transaction([&] {
    if (providers)
      db::set_setting(db, SHIPPING_OPTIONS_KEY,
                      support::json::dumps(*providers, support::json::DumpOptions::unicode()));
    db::set_setting(db, OFFER_VALIDITY_DAYS_KEY, *validity);
    db::set_setting(db, SHIPPING_DAYS_KEY, *shipping);
    db::set_setting(db, WORKDAY_HOURS_KEY, *hours);
    db::set_setting(db, MIN_PRODUCTION_DAYS_KEY, *min_production);
    db::set_setting(db, STANDARD_DELIVERY_DAYS_MIN_KEY, *standard_min);
    db::set_setting(db, STANDARD_DELIVERY_DAYS_MAX_KEY, *standard_max);
  });
  return support::Outcome<>::ok({});
}

}  // namespace app::settings

/*
 * Shows and saves the payment section of the settings: the methods, the account details, the
 * default choice and the Stripe key. save_payment_methods writes a post as one unit, first the
 * method rows, then the Stripe key and switch, then the details, which build on both. If a step
 * refuses, the post is kept as a draft without the secret key, and payment_methods_view shows the
 * draft's values in place of the stored ones. save_stripe_key and remove_stripe_key change the key
 * alone and only from this PC.
 */
#include "app/settings/payment_form.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/packages.h"
#include "app/db/connection.h"
#include "app/mail/style.h"
#include "app/network.h"
#include "app/payment_info.h"
#include "app/payment_methods.h"
#include "app/payments/fees.h"
#include "app/form_support.h"
#include "app/db/settings.h"
#include "app/stripe_client.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::settings {

namespace {

namespace pm = app::payment_methods;
namespace pi = app::payment_info;

// The provider's prefix of live-mode secret keys (the test-mode one is the
// client's).
constexpr std::string_view LIVE_KEY_PREFIX = "sk_live_";

using app::stripe_client::links_enabled;

// A key that PM_KINDS does not list falls through to "custom".
std::string_view kind_of(std::string_view key) {
  for (const auto& [k, kind] : PM_KINDS)
    if (k == key) return kind;
  return "custom";
}

// Builds stored rows and draft rows alike, so the template finds the same entries in both. Only
// draft rows pass `is_new`; a stored row has no `new` entry.
jinja::Value row_value(std::string_view key, std::string_view label, bool active, bool custom, bool pickup,
                       std::string_view note, bool offered, std::optional<bool> is_new) {
  jinja::Dict d;
  d.set("key", jinja::Value(std::string(key)));
  d.set("label", jinja::Value(std::string(label)));
  d.set("active", jinja::Value(active));
  d.set("custom", jinja::Value(custom));
  d.set("pickup", jinja::Value(pickup));
  d.set("note", jinja::Value(std::string(note)));
  d.set("kind", jinja::Value(std::string(kind_of(key))));
  d.set("offered", jinja::Value(offered));
  if (is_new) d.set("new", jinja::Value(*is_new));
  return jinja::Value(std::move(d));
}

// The draft a refused post left, as field -> values.
std::map<std::string, std::vector<std::string>> draft_fields(const nlohmann::json& stored) {
  // Reverses draft_of. Fields that are no array and values that are no text are skipped; a null
  // draft gives an empty map, which the view takes as no draft.
  std::map<std::string, std::vector<std::string>> draft;
  if (!stored.is_object()) return draft;
  for (const auto& [field, values] : stored.items()) {
    if (!values.is_array()) continue;
    for (const auto& v : values)
      if (v.is_string()) draft[field].push_back(v.get<std::string>());
  }
  return draft;
}

// The posted form, every value of a field in order, for the next showing of
// the section; the secret key is not kept.
nlohmann::json draft_of(const web::MultiDict& form) {
  nlohmann::json draft = nlohmann::json::object();
  for (const auto& [name, value] : form.items()) {
    if (name == "stripe_secret_key") continue;
    // operator[] makes a null for a new name and push_back turns it into an array, so a field
    // posted once is an array too: {"method_key": ["a", "b"], "bank_bic": ["x"]}.
    draft[name].push_back(value);
  }
  return draft;
}

std::set<std::string> as_set(const std::vector<std::string>& values) {
  return {values.begin(), values.end()};
}

// Stores the key without a transaction of its own; refused with why a key
// that is not blank may not be stored. Whoever sets the key decides where
// card payments go, so only this PC may set it.
support::Outcome<> store_stripe_key(sql::Connection& db, const std::optional<std::string>& key, bool from_this_pc) {
  // The blank test comes before the device test, so the whole section can be saved from another
  // device as long as no key is typed. A blank field leaves the stored key as it is.
  const std::string trimmed(support::text::strip(key.value_or("")));
  if (trimmed.empty()) return support::Outcome<>::ok({});
  if (!from_this_pc) return support::Outcome<>::refused(network::local_only_message());
  if (auto checked = stripe_key_refusal(trimmed); !checked) return checked;
  db::set_setting(db, app::stripe_client::STRIPE_SECRET_KEY_SETTING, trimmed);
  app::payments::ensure_stripe_fee_category(db);
  return support::Outcome<>::ok({});
}

// The writes of the section's post; refused with why, and then the caller
// rolls back what was written.
support::Outcome<> write_payment_methods(sql::Connection& db, const web::MultiDict& form, bool from_this_pc) {
  // Entry i of keys, labels and notes belongs to row i. A tick box is posted only when ticked, so
  // the lists of offer, active and pickup have gaps; their values are row positions as text and
  // are looked up in sets.
  const auto keys = form.getlist("method_key");
  const auto labels = form.getlist("method_label");
  const auto notes = form.getlist("method_note");
  const auto offer = as_set(form.getlist("method_offer"));
  const auto active = as_set(form.getlist("method_active"));
  const auto pickup = as_set(form.getlist("method_pickup"));
  // Should keys and labels differ in number, the surplus entries are ignored.
  const std::size_t pairs = std::min(keys.size(), labels.size());

  // Rows added on the page with a label get fresh keys, in form order.
  std::vector<std::string> pending;
  for (std::size_t i = 0; i < pairs; ++i)
    if (keys[i].rfind("new_", 0) == 0 && !support::text::strip(labels[i]).empty()) pending.push_back(keys[i]);
  const auto fresh = pm::new_keys(db, static_cast<int>(pending.size()));
  std::map<std::string, std::string> fresh_of;
  // Ties each temporary key to its final one, so that a default naming a new row can be translated
  // further down. If a temporary key was posted twice, emplace keeps the first.
  for (std::size_t i = 0; i < pending.size(); ++i) fresh_of.emplace(pending[i], fresh[i]);

  std::vector<pm::Row> rows;
  std::vector<std::string> offered;
  // With keys "new_1" and "new_2", labels "" and "Karte" and "1" in method_offer, row 0 is skipped
  // for its blank label, "new_2" becomes fresh[0], and its position "1" still finds the tick.
  // Counting only the kept rows would give the ticks to the wrong ones.
  for (std::size_t i = 0; i < pairs; ++i) {
    std::string key = keys[i];
    if (key.rfind("new_", 0) == 0) {
      const auto it = fresh_of.find(key);
      if (it == fresh_of.end()) continue;  // its position still counts for later rows
      key = it->second;
    }
    const std::string pos = std::to_string(i);
    // An internal method is not offered even when ticked. An offered one is stored as active even
    // if its own active box was left empty.
    const bool is_offered = offer.count(pos) > 0 && !pi::is_internal(key);
    if (is_offered) offered.push_back(key);
    rows.push_back(pm::Row{key, labels[i], active.count(pos) > 0 || is_offered, pickup.count(pos) > 0,
                           i < notes.size() ? notes[i] : std::string()});
  }
  // The rows are saved first, so that new methods are stored under their fresh keys before the
  // details name them.
  if (const auto saved = pm::save(db, rows, std::set<std::string>(offered.begin(), offered.end())); !saved)
    return support::Outcome<>::refused(saved.error());

  // Only a post with `stripe_row` touches the Stripe settings. Without this test, a form that
  // lacks the row would switch the offer off, because a missing `stripe_offered` is stored as "0".
  if (form.contains("stripe_row")) {
    if (const auto stored = store_stripe_key(db, form.get("stripe_secret_key"), from_this_pc); !stored)
      return support::Outcome<>::refused(stored.error());
    db::set_setting(db, app::stripe_client::OFFER_SETTING, form.get("stripe_offered", "").empty() ? "0" : "1");
  }

  // Asked only after the key and the switch are written, so that the answer can reflect this post.
  const bool links_on = links_enabled(db);
  const std::string posted_default = form.get("payment_info_default").value_or("");
  // The details take the posted fields unchanged except for two: the offered methods are listed by
  // their final keys, and a default such as "new_1" is replaced by the fresh key of its row. A
  // default not found in fresh_of goes on as posted.
  pi::Form details;
  for (const auto& [name, value] : form.items())
    if (name != "payment_info_method" && name != "payment_info_default") details.emplace_back(name, value);
  for (const std::string& key : offered) details.emplace_back("payment_info_method", key);
  const auto fresh_default = fresh_of.find(posted_default);
  details.emplace_back("payment_info_default",
                       fresh_default != fresh_of.end() ? fresh_default->second : posted_default);
  auto messages = pi::save(db, details, links_on, form.contains("stripe_row"));
  if (!messages.empty()) return support::Outcome<>::refused(std::move(messages));
  return support::Outcome<>::ok({});
}

}  // namespace

jinja::Value payment_methods_view(sql::Connection& db, bool from_this_pc, const nlohmann::json& stored_draft) {
  // Everything is read from the stored state first; a draft then overwrites it further down.
  pi::Details info = pi::get(db);
  std::set<std::string> stored_enabled;
  for (const auto& v : pi::stored_enabled_methods(db))
    if (v.is_string()) stored_enabled.insert(v.get<std::string>());

  jinja::List rows;
  for (const pm::Method& m : pm::all_methods(db))
    rows.push_back(
        row_value(m.key, m.label, m.active, m.custom, m.pickup, m.note, stored_enabled.count(m.key) > 0, std::nullopt));
  // The stored switch as stored; without one, card links count as offered
  // once a provider key is stored, and are not ticked before.
  const auto stored_offer = db::get_setting(db, app::stripe_client::OFFER_SETTING);
  bool stripe_offered = stored_offer ? *stored_offer != "0" : app::stripe_client::is_configured(db);
  const bool links_on = links_enabled(db);
  std::string default_value = pi::default_choice(db, links_on);

  const auto draft = draft_fields(stored_draft);
  if (!draft.empty()) {
    // A field missing from the draft gives an empty list, which is how a box that was not ticked
    // appears.
    const auto list = [&](const char* name) {
      const auto it = draft.find(name);
      return it == draft.end() ? std::vector<std::string>{} : it->second;
    };
    const auto first = [&](const char* name) {
      const auto values = list(name);
      return values.empty() ? std::string() : values.front();
    };
    const auto offer = as_set(list("method_offer"));
    const auto active = as_set(list("method_active"));
    const auto pickup = as_set(list("method_pickup"));
    const auto keys = list("method_key");
    const auto labels = list("method_label");
    const auto notes = list("method_note");
    // The rows are rebuilt from the post and keep their temporary `new_` keys, since a refused
    // post has stored no fresh ones. A typed default of "new_1" therefore still points to its row.
    rows.clear();
    for (std::size_t i = 0; i < std::min(keys.size(), labels.size()); ++i) {
      const std::string pos = std::to_string(i);
      // Follows the rule used on saving: an offered row shows as active.
      rows.push_back(row_value(keys[i], labels[i], active.count(pos) || offer.count(pos), !pm::is_default_key(keys[i]),
                               pickup.count(pos) > 0, i < notes.size() ? notes[i] : std::string(), offer.count(pos) > 0,
                               keys[i].rfind("new_", 0) == 0));
    }
    // Typed details replace the stored ones even when blank, so a field the user has cleared stays
    // cleared.
    info.holder = first("bank_account_holder");
    info.iban = first("bank_iban");
    info.bic = first("bank_bic");
    info.bank = first("bank_name");
    info.paypal = first("paypal_address");
    info.wero = first("wero_contact");
    // A blank default, unlike the details above, keeps the choice computed from the stored state.
    if (const std::string posted = first("payment_info_default"); !posted.empty()) default_value = posted;
    stripe_offered = !list("stripe_offered").empty();
  }

  jinja::Dict stripe;
  // The state of the key comes from the database even when a draft is shown, because draft_of
  // leaves the key out. The page gets only its masked form.
  stripe.set("configured", jinja::Value(app::stripe_client::is_configured(db)));
  stripe.set("offered", jinja::Value(stripe_offered));
  stripe.set("test", jinja::Value(app::stripe_client::is_test_mode(db)));
  const auto masked = mask_secret(app::stripe_client::get_secret_key(db));
  stripe.set("masked", masked ? jinja::Value(*masked) : jinja::Value::none());
  stripe.set("editable", jinja::Value(from_this_pc));
  // Another device is told the name of the PC on which the key can be changed; on that PC the text
  // is empty.
  stripe.set("server_pc", jinja::Value(from_this_pc ? std::string() : network::host_name()));

  jinja::Dict out;
  out.set("rows", jinja::Value(std::move(rows)));
  out.set("info", info.to_value());
  out.set("default", jinja::Value(default_value));
  out.set("stripe", jinja::Value(std::move(stripe)));
  out.set("sie", jinja::Value(app::mail::style::get_mail_style(db).sie));
  out.set("own_documents", jinja::Value(packages::own_offers(db) || packages::own_invoices(db)));
  jinja::List choices;
  for (const auto& [key, label] : pi::choices(db, links_on)) {
    jinja::Dict c;
    c.set("key", jinja::Value(key));
    c.set("label", jinja::Value(label));
    choices.push_back(jinja::Value(std::move(c)));
  }
  out.set("choices", jinja::Value(std::move(choices)));
  return jinja::Value(std::move(out));
}

support::Outcome<> save_payment_methods(sql::Connection& db, const web::MultiDict& form, bool from_this_pc,
                                        Drafts& drafts) {
  // write_payment_methods may refuse after it has already written rows, so it has to run inside
  // write_or_refuse, which keeps a refused post from being half stored.
  auto outcome = form_support::write_or_refuse(db, [&] { return write_payment_methods(db, form, from_this_pc); });
  // The draft is set only on a refusal and after the write has ended, from the form as posted.
  if (!outcome) drafts.set(DraftForm::payment_methods, draft_of(form));
  return outcome;
}

support::Outcome<> save_stripe_key(sql::Connection& db, const std::optional<std::string>& key, bool from_this_pc) {
  // Tested here as well, because store_stripe_key accepts a blank key before it looks at the
  // device.
  if (!from_this_pc) return support::Outcome<>::refused(network::local_only_message());
  return form_support::write_or_refuse(db, [&] {
    if (const auto stored = store_stripe_key(db, key, from_this_pc); !stored)
      return support::Outcome<>::refused(stored.error());
    return support::Outcome<>::ok({});
  });
}

support::Outcome<> remove_stripe_key(sql::Connection& db, bool from_this_pc) {
  if (!from_this_pc) return support::Outcome<>::refused(network::local_only_message());
  // Stores an empty text under the key's setting. The switch for offering card links is left as it
  // is.
  db.transaction([&] { db::set_setting(db, app::stripe_client::STRIPE_SECRET_KEY_SETTING, ""); });
  return support::Outcome<>::ok({});
}

// Only the beginning of the key is compared, and blanks are not stripped: "sk_live_abc" passes,
// the same text with a space in front is refused. Callers strip first, as store_stripe_key does.
// An empty key passes.
support::Outcome<> stripe_key_refusal(std::string_view key) {
  if (key.empty() || key.starts_with(app::stripe_client::TEST_KEY_PREFIX) || key.starts_with(LIVE_KEY_PREFIX))
    return support::Outcome<>::ok({});
  return support::Outcome<>::refused("Das sieht nicht nach einem gültigen Stripe Secret Key aus (beginnt mit " +
                                     std::string(app::stripe_client::TEST_KEY_PREFIX) + " oder " +
                                     std::string(LIVE_KEY_PREFIX) + ").");
}

}  // namespace app::settings

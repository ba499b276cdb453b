// Logo, company fields and the small helpers of the settings page: settings
// addresses, the tab to show, masked secrets and the payment provider's
// state.

#include <any>
#include <stdexcept>

#include "app/db/connection.h"
#include "app/db/settings.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/shared_value.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"
#include "web/form_data.h"

namespace app::settings {

namespace fs = std::filesystem;

// Prepares what the settings page displays: the logo and its size, the company fields, page
// addresses, the active tab, masked secrets and the Stripe state. The logo functions without a
// `data_dir` argument fetch the folder from current_data_dir and so need a current application;
// their overloads with the argument don't. The only state kept between calls is `stripe_state`,
// which set_stripe_state replaces and stripe_context reads.
fs::path current_data_dir() {
  const auto& values = web::current_app().config().values;
  const auto it = values.find("DATA_DIR");
  if (it == values.end()) throw std::logic_error("Die Anwendung kennt keinen Datenordner (DATA_DIR).");
  // The pointer form of any_cast yields null on another type instead of throwing. The type must
  // match exactly, so a stored string literal would reach the error below.
  if (const auto* text = std::any_cast<std::string>(&it->second)) return fs::path(*text);
  if (const auto* path = std::any_cast<fs::path>(&it->second)) return *path;
  throw std::logic_error("DATA_DIR hat einen unerwarteten Typ.");
}

std::optional<fs::path> get_logo_path(const fs::path& data_dir) {
  // The order of the extensions decides when several logo files exist: png wins over jpg, jpg over
  // jpeg.
  for (std::string_view ext : LOGO_ALLOWED_EXTENSIONS) {
    fs::path path = data_dir / ("logo." + std::string(ext));
    std::error_code ec;
    // With the error code, a path that can't be checked counts as absent instead of throwing.
    if (fs::exists(path, ec)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> get_logo_path() {
  return get_logo_path(current_data_dir());
}

LogoContext logo_context(sql::Connection& db, const fs::path& data_dir) {
  LogoContext logo;
  const std::optional<fs::path> path = get_logo_path(data_dir);
  if (!path) return logo;
  logo.has_logo = true;
  const std::optional<std::string> uploaded = db::get_setting(db, LOGO_UPLOAD_FILENAME_KEY);
  // The uploaded name is for display only; the file itself is named "logo." plus its extension.
  logo.logo_filename = (uploaded && !uploaded->empty()) ? *uploaded : path->filename().string();
  // Whole kibibytes, a tie going to the even number (as "%.0f" rounds).
  const auto bytes = fs::file_size(*path);
  // 24064 bytes are 23.5 and show as "24 KB"; 23040 bytes are 22.5 and show as "22 KB".
  logo.logo_size_label = support::format_fixed(static_cast<double>(bytes) / 1024.0, 0) + " KB";
  return logo;
}

LogoContext logo_context(sql::Connection& db) {
  return logo_context(db, current_data_dir());
}

CompanySettings company_settings(sql::Connection& db) {
  CompanySettings out;
  for (const auto& [field, key] : COMPANY_FIELDS) out.emplace_back(std::string(field), db::get_setting(db, key));
  return out;
}

std::string settings_url(std::optional<std::string_view> tab, std::optional<std::string_view> section) {
  std::string url = "/einstellungen/";
  if (tab) url += "?" + web::url_encode_query({{"tab", std::string(*tab)}});
  if (section && !section->empty()) {
    // The fragment has to follow the query. The section is appended without encoding, unlike the
    // tab.
    url += "#section-";
    url += *section;
  }
  return url;
}

std::string active_tab_for(std::optional<std::string_view> requested) {
  const std::string_view tab = requested.value_or("firma");
  for (std::string_view known : SETTINGS_TABS)
    if (known == tab) return std::string(known);
  return std::string(SETTINGS_TABS[0]);
}

std::optional<std::string> mask_secret(std::optional<std::string_view> key) {
  if (!key || key->empty()) return std::nullopt;
  // Offsets of every character, so that the cut never splits one.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < key->size();) {
    starts.push_back(pos);
    support::encoding::next_code_point(*key, pos);
  }
  // The cut below shows 8 + 4 characters, so a text of up to 12 would be shown whole.
  if (starts.size() <= 12) return std::string("••••");
  // At least 13 characters are left here, so both offsets exist: "abcdefghijklmnopqrst" becomes
  // "abcdefgh…qrst".
  std::string out(key->substr(0, starts[8]));
  out += "…";
  out += key->substr(starts[starts.size() - 4]);
  return out;
}

namespace {

// Stripe's secret keys in test mode begin with this prefix.
constexpr std::string_view STRIPE_TEST_KEY_PREFIX = "sk_test_";

support::SharedValue<StripeState> stripe_state;

}  // namespace

void set_stripe_state(StripeState state) {
  stripe_state.set(std::move(state));
}

StripeContext stripe_context(sql::Connection& db) {
  // Works on its own copy, so both answers come from the same installed state.
  const StripeState state = stripe_state.get();
  StripeContext ctx;
  const std::string key = db::get_setting(db, STRIPE_SECRET_KEY_KEY).value_or("");
  // Each answer falls back separately: with only one function installed, the stored key still
  // decides the other.
  ctx.stripe_configured = state.is_configured ? state.is_configured(db) : !key.empty();
  ctx.stripe_test_mode = state.is_test_mode ? state.is_test_mode(db) : key.starts_with(STRIPE_TEST_KEY_PREFIX);
  return ctx;
}

}  // namespace app::settings

/*
 * Creates payment links and refunds at Stripe and reads back what a checkout session says about
 * payment, refund, consent and customer. The functions that send a request build a client from the
 * stored secret key and the current base address, and both request kinds end in one send routine
 * that returns a JSON object or throws. The extracting functions send nothing: they read a session
 * fetched before, and depend on the nested records that its query asked to have expanded. The base
 * address is the state shared between threads and sits behind a mutex; the installing function may
 * replace it once from the environment.
 */
#include "app/stripe_client.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "app/core/money.h"
#include "app/db/connection.h"
#include "app/db/settings.h"
#include "support/encoding.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/json_depth.h"

namespace app::stripe_client {
using detail::_loopback_api_base;
using detail::_paid_timestamps;

static_assert(STRIPE_SECRET_KEY_SETTING == settings::STRIPE_SECRET_KEY_KEY,
              "one key name for the settings page and the client");

namespace {

const support::log::Logger logger("stripe_client");

constexpr long CONNECT_TIMEOUT_SECONDS = 10;
constexpr long REQUEST_TIMEOUT_SECONDS = 30;
// Both limits count code points, not bytes; create_payment_link cuts longer texts to them before
// sending.
constexpr std::size_t PRODUCT_NAME_LIMIT = 250;
constexpr std::size_t CUSTOM_TEXT_LIMIT = 1200;

// Guards the string in base_value: api_base copies it under a shared lock, set_api_base replaces
// it under an exclusive one. Touch the string only while holding this mutex.
std::shared_mutex base_mutex;
// The string is built on first use, so code running during static initialisation can already call
// this.
std::string& base_value() {
  static std::string base(DEFAULT_API_BASE);
  return base;
}

// The provider's answers are small JSON objects; a list of a hundred
// sessions stays far below this.
constexpr std::size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;

// Makes one form-encoded text for both uses, the query of a GET and the body of a POST. Pairs keep
// their order, and no pairs give an empty text, by which send knows to add no question mark.
std::string encode(const Params& params) {
  std::string body;
  for (const auto& [key, value] : params) {
    if (!body.empty()) body += '&';
    body += support::http::escape(key) + "=" + support::http::escape(value);
  }
  return body;
}

// The first `n` code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t n) {
  // Stepping by code point keeps a cut from landing inside a multi-byte character, which would
  // leave invalid UTF-8 in the request. A text shorter than the limit comes back whole.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) support::encoding::next_code_point(text, pos);
  return text.substr(0, pos);
}

// Unlike the readers below, this never treats an odd shape as an error: it runs while a failure is
// already being reported, so a missing or non-text field just gives an empty text.
std::string error_text(const Json& answer, const char* field) {
  if (!answer.is_object()) return {};
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return {};
  const auto value = error->find(field);
  return value != error->end() && value->is_string() ? value->get<std::string>() : std::string();
}

// Readers of the provider's answers: a missing member, a null where a record
// is needed or a value of another kind throws, and the guarded phases of the
// readers end there.
struct Unreadable {};

// Returns a reference into the record, so the record must outlive it; record_of passes the same
// kind of reference on.
const Json& member(const Json& record, const char* key) {
  if (!record.is_object()) throw Unreadable{};
  const auto it = record.find(key);
  if (it == record.end()) throw Unreadable{};
  return *it;
}
const Json& record_of(const Json& record, const char* key) {
  const Json& value = member(record, key);
  if (!value.is_object()) throw Unreadable{};
  return value;
}
std::string text_of(const Json& record, const char* key) {
  const Json& value = member(record, key);
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}
// A text member that may be missing or null.
std::optional<std::string> optional_text(const Json& record, const char* key) {
  // Only a missing or null member gives no value; a number or an object in its place still throws.
  if (!record.is_object()) throw Unreadable{};
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}
double number_of(const Json& record, const char* key) {
  const Json& value = member(record, key);
  if (!value.is_number()) throw Unreadable{};
  return value.get<double>();
}
// A number with a fraction part, even 55.0, is refused, because the fee is counted in whole cents.
std::int64_t integer_of(const Json& record, const char* key) {
  const Json& value = member(record, key);
  if (!value.is_number_integer()) throw Unreadable{};
  return value.get<std::int64_t>();
}
// Never throws and is false for anything but an object, so an unexpanded id (a plain string)
// counts as having no members. Callers test with it before using operator[] on a const value,
// which must not be given a missing key.
bool present(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

}  // namespace

Client::Client(std::string secret_key, std::string api_base)
    : key_(std::move(secret_key)), base_(std::move(api_base)) {}

Json Client::post(std::string_view path, const Params& params,
                  const std::optional<std::string>& idempotency_key) const {
  return send(true, path, params, idempotency_key);
}

Json Client::get(std::string_view path, const Params& params) const {
  return send(false, path, params, std::nullopt);
}

// Parameters go into the URL for GET and into the body for POST. Transport failures throw
// ProviderConnectionError; a rejected request or a success without a JSON object throws
// ProviderError.
Json Client::send(bool is_post, std::string_view path, const Params& params,
                  const std::optional<std::string>& idempotency_key) const {
  const std::string body = encode(params);
  support::http::Request request;
  request.url = base_ + std::string(path);
  if (!is_post && !body.empty()) request.url += "?" + body;
  // The version header fixes the shape of the answers that the readers in this namespace rely on,
  // so change API_VERSION together with them.
  request.headers = {"Authorization: Bearer " + key_, "Stripe-Version: " + std::string(API_VERSION)};
  // Stripe answers a repeated request that has the same key with the first result instead of
  // carrying it out again.
  if (idempotency_key) request.headers.push_back("Idempotency-Key: " + *idempotency_key);
  // Plain HTTP only for a loopback base, which only tests and the checked
  // environment variable can set.
  request.protocols = base_.starts_with("http://") ? "http" : "https";
  request.connect_timeout = std::chrono::seconds(CONNECT_TIMEOUT_SECONDS);
  request.total_timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
  request.max_body_bytes = MAX_ANSWER_BYTES;
  if (is_post) {
    request.method = support::http::Method::post;
    request.body = body;
  }

  const support::http::Response r = support::http::perform(request);
  // Tested before the general failure so that an oversized answer gets its own message, here with
  // 8 MB as the limit.
  if (r.failure == support::http::Failure::too_large)
    throw ProviderConnectionError("Die Antwort von Stripe ist größer als erwartet (mehr als " +
                                  std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) + " MB) und wurde abgebrochen.");
  if (!r.ok()) throw ProviderConnectionError("Stripe nicht erreichbar: " + r.error_text);
  const long status = r.status;
  const std::string& answer = r.body;
  // Unparsable text gives a discarded value instead of an exception, so an error page that is not
  // JSON still ends in the message with the HTTP status below.
  Json parsed = support::json::parse_or_discarded<Json>(answer);
  if (status >= 200 && status < 300) {
    // Callers use find and contains on the result directly, which is why a success must be an
    // object here.
    if (parsed.is_discarded() || !parsed.is_object())
      throw ProviderError("Stripe-Antwort (HTTP " + std::to_string(status) + ") ist kein JSON-Objekt.", {},
                          static_cast<int>(status));
    return parsed;
  }
  // Status 402 with the message "abc" gives "Stripe-Anfrage abgelehnt (HTTP 402): abc". The bare
  // message and the code travel along separately; switch_off_payment_link decides by the code.
  const std::string message = parsed.is_discarded() ? std::string() : error_text(parsed, "message");
  const std::string code = parsed.is_discarded() ? std::string() : error_text(parsed, "code");
  std::string full = "Stripe-Anfrage abgelehnt (HTTP " + std::to_string(status) + ")";
  if (!message.empty()) full += ": " + message;
  throw ProviderError(full, message, static_cast<int>(status), code);
}

std::optional<std::string> get_secret_key(sql::Connection& db) {
  return db::get_setting(db, STRIPE_SECRET_KEY_SETTING);
}

bool is_configured(sql::Connection& db) {
  const auto key = get_secret_key(db);
  // A key stored as an empty text counts as not configured, the same test that _client applies.
  return key && !key->empty();
}

bool is_enabled(sql::Connection& db) {
  return is_configured(db);
}

bool links_enabled(sql::Connection& db) {
  // Links are on unless the setting is exactly "0"; a missing setting reads as an empty text and
  // leaves them on.
  return is_enabled(db) && db::get_setting(db, OFFER_SETTING).value_or("") != "0";
}

bool is_test_mode(sql::Connection& db) {
  // Without a stored key the answer is false, so false alone does not mean that a live key is
  // present.
  return get_secret_key(db).value_or("").starts_with(TEST_KEY_PREFIX);
}

namespace {
// A client on the stored key; throws NotConfiguredError without one.
Client _client(sql::Connection& db) {
  // Key and base address are read anew for each client, so a change takes effect with the next
  // call, while a client already built keeps its own.
  const auto key = get_secret_key(db);
  if (!key || key->empty()) throw NotConfiguredError();
  return Client(*key, api_base());
}
}  // namespace

std::int64_t to_cents(double amount) {
  // Rounding is needed because 0.29 * 100 is 28.999999999999996 as a double, which plain
  // truncation would turn into 28 cents.
  return support::round_to_int(amount * 100);
}

Json create_payment_link(sql::Connection& db, const std::vector<LineItem>& items, const Metadata& metadata,
                         const std::optional<std::string>& consent_text, const std::optional<std::string>& notice) {
  // Each item first becomes a price of its own, and the link then refers to these prices by id. A
  // failing price request throws before the link is requested.
  const Client client = _client(db);
  Params link;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const LineItem& item = items[i];
    const std::string name =
        item.description.empty() ? std::string("Auftrag") : first_code_points(item.description, PRODUCT_NAME_LIMIT);
    const Json price = client.post(
        "/v1/prices",
        {{"currency", "eur"}, {"unit_amount", std::to_string(to_cents(item.amount))}, {"product_data[name]", name}});
    // The index ties price and quantity together: the second item gives line_items[1][price] and
    // line_items[1][quantity].
    const std::string prefix = "line_items[" + std::to_string(i) + "]";
    link.emplace_back(prefix + "[price]", price.is_object() && price.contains("id") && price["id"].is_string()
                                              ? price["id"].get<std::string>()
                                              : std::string());
    // The amount of an item is already its total, so the quantity stays at one.
    link.emplace_back(prefix + "[quantity]", "1");
  }
  // An empty map sends no parameter: a bare "metadata=" would ask to clear it.
  for (const auto& [key, value] : metadata) link.emplace_back("metadata[" + key + "]", value);
  // Stripe closes the link after one completed checkout, so the same link cannot be paid twice.
  link.emplace_back("restrictions[completed_sessions][limit]", "1");
  // Makes the customer tick the terms before paying. consent_from_session later reads this message
  // back from the session, so it may be the text cut to the limit.
  if (consent_text && !consent_text->empty()) {
    link.emplace_back("consent_collection[terms_of_service]", "required");
    link.emplace_back("custom_text[terms_of_service_acceptance][message]",
                      first_code_points(*consent_text, CUSTOM_TEXT_LIMIT));
  }
  if (notice && !notice->empty())
    link.emplace_back("custom_text[submit][message]", first_code_points(*notice, CUSTOM_TEXT_LIMIT));
  return client.post("/v1/payment_links", link);
}

void switch_off_payment_link(sql::Connection& db, std::string_view payment_link_id) {
  // Built outside the try block, so a missing key is reported to the caller and not weighed as an
  // answer about the link.
  const Client client = _client(db);
  try {
    client.post("/v1/payment_links/" + std::string(payment_link_id), {{"active", "false"}});
  } catch (const ProviderError& error) {
    // Nobody can pay through a link the provider does not know (say, after a change of account key).
    if (error.code() != "resource_missing") throw;
  }
}

// Turns a ProviderError into false. A link unknown to the provider gives true, since
// switch_off_payment_link treats it as already off.
bool deactivate_payment_link(sql::Connection& db, std::string_view payment_link_id) {
  try {
    switch_off_payment_link(db, payment_link_id);
    return true;
  } catch (const ProviderError&) {
    return false;
  }
}

std::optional<Json> find_paid_session(sql::Connection& db, std::string_view payment_link_id) {
  // The expansion puts intent, charge and balance transaction into the session as records instead
  // of ids; extract_payment_details needs them in that form.
  const Json answer = _client(db).get("/v1/checkout/sessions",
                                      {{"payment_link", std::string(payment_link_id)},
                                       {"limit", "10"},
                                       {"expand[0]", "data.payment_intent.latest_charge.balance_transaction"}});
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return std::nullopt;
  // Takes the first paid session among at most ten. A session without a payment status compares as
  // null and is passed over.
  for (const Json& session : *data)
    if (session.is_object() && session.value("payment_status", Json()) == "paid") return session;
  return std::nullopt;
}

// Gives no value while the session has no payment intent or the intent has no charge. Amounts are
// in cents, and a missing one counts as 0.
std::optional<ChargeState> charge_state(sql::Connection& db, std::string_view checkout_session_id) {
  const Json session = _client(db).get("/v1/checkout/sessions/" + std::string(checkout_session_id),
                                       {{"expand[0]", "payment_intent.latest_charge.refunds"}});
  if (!present(session, "payment_intent")) return std::nullopt;
  const Json& intent = session["payment_intent"];
  if (!present(intent, "latest_charge")) return std::nullopt;
  const Json& charge = intent["latest_charge"];
  ChargeState state;
  state.payment_intent = intent.value("id", std::string());
  state.charged = charge.value("amount", std::int64_t{0});
  state.refunded = charge.value("amount_refunded", std::int64_t{0});
  // Stripe lists refunds newest first, so entry 0 is the latest; with an empty list latest_refund
  // stays unset.
  if (present(charge, "refunds") && !charge["refunds"].empty()) {
    const Json& refunds = charge["refunds"];
    if (present(refunds, "data") && refunds["data"].is_array() && !refunds["data"].empty())
      state.latest_refund = refunds["data"][0];
  }
  return state;
}

// No value can mean either that there is no charge yet or that the charge has no refund; use
// charge_state to tell them apart.
std::optional<Json> find_refund(sql::Connection& db, std::string_view checkout_session_id) {
  const auto state = charge_state(db, checkout_session_id);
  if (!state) return std::nullopt;
  return state->latest_refund;
}

// The amount is in cents, so 1250 refunds 12.50 euros. Repeating a call for the same refund needs
// the same idempotency key, or Stripe treats it as a further refund.
Json create_refund(sql::Connection& db, std::string_view payment_intent_id, std::int64_t amount_cents,
                   const std::string& idempotency_key, const Metadata& metadata) {
  Params params{{"payment_intent", std::string(payment_intent_id)},
                {"amount", std::to_string(amount_cents)},
                {"reason", "requested_by_customer"}};
  for (const auto& [key, value] : metadata) params.emplace_back("metadata[" + key + "]", value);
  return _client(db).post("/v1/refunds", params, idempotency_key);
}

namespace detail {
// The date is in the server's local time, the stamp in UTC, so their days can differ: in a zone
// one hour ahead, 23:30 UTC on 31 December gives 1 January as the date. Fractions of a second are
// dropped.
PaidTimestamps _paid_timestamps(double unix_seconds) {
  const std::time_t instant = static_cast<std::time_t>(std::trunc(unix_seconds));
  std::tm local{};
  std::tm utc{};
  localtime_r(&instant, &local);
  gmtime_r(&instant, &utc);
  char date[16];
  char stamp[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  return {date, stamp};
}
}  // namespace detail

// Fills the fields in reading order and stops at the first unreadable one, keeping what was set
// before. The time is therefore read before the payment method, so an odd method record does not
// cost the date.
PaymentDetails extract_payment_details(const Json& session) {
  PaymentDetails details;
  try {
    const Json& intent = record_of(session, "payment_intent");
    details.stripe_payment_intent_id = text_of(intent, "id");
    const Json& charge = record_of(intent, "latest_charge");
    details.stripe_charge_id = text_of(charge, "id");
    const PaidTimestamps stamps = _paid_timestamps(number_of(charge, "created"));
    details.paid_date = stamps.paid_date;
    details.paid_at_utc = stamps.paid_at_utc;
    const Json& method = record_of(charge, "payment_method_details");
    const std::string type = text_of(method, "type");
    details.payment_method_type = type;
    // The details sit under a member named like the type: for "card" this reads the record "card"
    // with its brand and last four digits.
    const Json& sub = record_of(method, type.c_str());
    details.payment_method_brand = optional_text(sub, "brand");
    details.payment_method_last4 = optional_text(sub, "last4");
    if (present(sub, "wallet")) details.payment_method_wallet = optional_text(record_of(sub, "wallet"), "type");
    if (present(charge, "balance_transaction")) {
      const Json& balance = record_of(charge, "balance_transaction");
      // The fee arrives in cents and is stored in euros: 55 becomes 0.55.
      if (present(balance, "fee")) details.fee_amount = Cents::of(integer_of(balance, "fee")).to_real();
    }
  } catch (const Unreadable&) {
  } catch (const Json::exception&) {
  } catch (const std::invalid_argument&) {
  }
  // Both stamps are set together, so a missing date means no charge time was read. The creation
  // time of the session then stands in; if that is unreadable too, both stay empty.
  if (!details.paid_date) {
    try {
      const PaidTimestamps stamps = _paid_timestamps(number_of(session, "created"));
      details.paid_date = stamps.paid_date;
      details.paid_at_utc = stamps.paid_at_utc;
    } catch (const Unreadable&) {
    }
  }
  return details;
}

CustomerDetails extract_customer_details(const Json& session) {
  CustomerDetails details;
  try {
    const Json& customer = record_of(session, "customer_details");
    // The name is read first and survives an unreadable email.
    details.name = optional_text(customer, "name");
    details.email = optional_text(customer, "email");
  } catch (const Unreadable&) {
  }
  return details;
}

std::optional<std::string> consent_from_session(const Json& session) {
  try {
    if (!present(session, "consent")) return std::nullopt;
    // A missing or null answer also differs from "accepted", so a text is returned only for an
    // explicit acceptance.
    if (optional_text(record_of(session, "consent"), "terms_of_service") != "accepted") return std::nullopt;
    if (!present(session, "custom_text")) return std::nullopt;
    const Json& custom = record_of(session, "custom_text");
    if (!present(custom, "terms_of_service_acceptance")) return std::nullopt;
    return optional_text(record_of(custom, "terms_of_service_acceptance"), "message");
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

std::string api_base() {
  std::shared_lock lock(base_mutex);
  // The copy is made while the lock is held, so a later set_api_base does not affect the caller's
  // text.
  return base_value();
}

void set_api_base(std::string base) {
  std::unique_lock lock(base_mutex);
  base_value() = std::move(base);
}

namespace detail {
std::optional<std::string> _loopback_api_base(std::string_view value) {
  for (const std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
    if (!value.starts_with(prefix)) continue;
    const std::string_view port = value.substr(prefix.size());
    // At most five digits also keeps std::stoi below from overflowing; 70000 gets past this line
    // and fails the range test.
    if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(std::string(port)) > 65535) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}
}  // namespace detail

// An unset or refused variable leaves the base as it was; the return value is the base now in
// force.
std::string configure_api_base_from_environment() {
  const char* value = std::getenv(API_BASE_ENV);
  if (value) {
    if (const auto base = _loopback_api_base(value)) {
      set_api_base(*base);
      logger.info("Stripe-Anfragen gehen an " + *base + " (" + API_BASE_ENV + ").");
    } else {
      logger.warning(std::string(API_BASE_ENV) +
                     " wird ignoriert: nur http://127.0.0.1:<port> oder "
                     "http://[::1]:<port> sind erlaubt.");
    }
  }
  return api_base();
}

void install() {
  // Hands over the functions rather than their results, since the answers depend on the key stored
  // at the time of asking.
  settings::set_stripe_state({&is_configured, &is_test_mode});
  static std::once_flag once;
  // Later calls of install skip the environment, so they do not overwrite a base set in between
  // through set_api_base.
  std::call_once(once, [] { configure_api_base_from_environment(); });
}

}  // namespace app::stripe_client

#pragma once
// The only gate to the card-payment provider Stripe: the stored secret key,
// whether card payments and payment links are offered, payment links (one
// Price per line, one link that accepts a single completed checkout), their
// switch-off, the paid checkout session of a link, charge and refund state,
// refunds, and the plain records the rest of the program reads from a paid
// session. No state is kept: every call reads the key and makes a new client.
//
// Requests go over HTTPS with TLS verification, form-encoded in the
// provider's bracket notation; answers are JSON. The secret key and the
// Authorization header are never logged.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/errors.h"

namespace sql {
class Connection;
}

namespace app::stripe_client {

using Json = nlohmann::json;

inline constexpr std::string_view STRIPE_SECRET_KEY_SETTING = "stripe_secret_key";
// "0" switches the offering of payment links for orders off; anything else keeps it on.
inline constexpr std::string_view OFFER_SETTING = "stripe_offered";
inline constexpr std::string_view API_VERSION = "2026-08-26.dahlia";
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.stripe.com";
inline constexpr std::string_view TEST_KEY_PREFIX = "sk_test_";
// The only environment variable that may point the client elsewhere, and only at loopback.
inline constexpr const char* API_BASE_ENV = "NORVELKA_STRIPE_API_BASE";
inline constexpr std::string_view NOT_CONFIGURED_MESSAGE =
    "Stripe ist nicht eingerichtet (Einstellungen -> Zahlungen & Ausgaben).";

// No secret key stored: raised before any request is sent.
class NotConfiguredError : public support::UserError {
 public:
  NotConfiguredError() : support::UserError(std::string(NOT_CONFIGURED_MESSAGE)) {}
};

// A failed provider request. what() is the full text with the HTTP status;
// user_message() the provider's own explanation (empty without one).
class ProviderError : public support::UserError {
 public:
  ProviderError(const std::string& full_text, std::string user_message, int http_status = 0, std::string code = {})
      : support::UserError(full_text),
        user_message_(std::move(user_message)),
        http_status_(http_status),
        code_(std::move(code)) {}
  const std::string& user_message() const { return user_message_; }
  int http_status() const { return http_status_; }
  // The provider's error code, e.g. "resource_missing"; empty without one.
  const std::string& code() const { return code_; }
  // What callers show: the user message, or the full text when it is empty.
  std::string display_text() const { return user_message_.empty() ? std::string(what()) : user_message_; }
  // What a log may say: "HTTP 402" or "HTTP 402, card_declined". Never the
  // provider's text, which can quote what was sent.
  std::string log_text() const { return "HTTP " + std::to_string(http_status_) + (code_.empty() ? "" : ", " + code_); }

 private:
  std::string user_message_;
  int http_status_;
  std::string code_;
};

// A request that got no answer: connection failure or time-out.
class ProviderConnectionError : public ProviderError {
 public:
  explicit ProviderConnectionError(const std::string& full_text) : ProviderError(full_text, {}) {}
};

// One line of a payment link; always quantity 1.
struct LineItem {
  std::string description;
  double amount = 0.0;  // euros
};

using Params = std::vector<std::pair<std::string, std::string>>;
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct PaymentDetails {
  std::optional<std::string> payment_method_type;
  std::optional<std::string> payment_method_brand;
  std::optional<std::string> payment_method_last4;
  std::optional<std::string> payment_method_wallet;
  std::optional<double> fee_amount;  // euros
  std::optional<std::string> stripe_payment_intent_id;
  std::optional<std::string> stripe_charge_id;
  std::optional<std::string> paid_date;    // local calendar date, YYYY-MM-DD
  std::optional<std::string> paid_at_utc;  // "%Y-%m-%d %H:%M:%S"
  bool operator==(const PaymentDetails&) const = default;
};

struct CustomerDetails {
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const CustomerDetails&) const = default;
};

struct ChargeState {
  std::string payment_intent;
  std::int64_t charged = 0;   // cents
  std::int64_t refunded = 0;  // cents
  std::optional<Json> latest_refund;
};

struct PaidTimestamps {
  std::string paid_date;
  std::string paid_at_utc;
  bool operator==(const PaidTimestamps&) const = default;
};

// A client bound to one secret key and base address.
class Client {
 public:
  Client(std::string secret_key, std::string api_base);
  // POST of form parameters; `idempotency_key` goes into the Idempotency-Key header.
  Json post(std::string_view path, const Params& params,
            const std::optional<std::string>& idempotency_key = std::nullopt) const;
  // GET with the parameters in the query.
  Json get(std::string_view path, const Params& params) const;

 private:
  Json send(bool is_post, std::string_view path, const Params& params,
            const std::optional<std::string>& idempotency_key) const;
  std::string key_;
  std::string base_;
};

std::optional<std::string> get_secret_key(sql::Connection& db);
bool is_configured(sql::Connection& db);
bool is_enabled(sql::Connection& db);
bool links_enabled(sql::Connection& db);
bool is_test_mode(sql::Connection& db);

// One Price per item, then the link; the provider's PaymentLink answer.
Json create_payment_link(sql::Connection& db, const std::vector<LineItem>& items, const Metadata& metadata = {},
                         const std::optional<std::string>& consent_text = std::nullopt,
                         const std::optional<std::string>& notice = std::nullopt);

// Switches the link off at the provider. Provider errors are swallowed; the
// result tells whether the provider confirmed the switch-off (a successful
// answer, or "resource_missing": nobody can pay through a link it does not
// know). Throws NotConfiguredError without a key.
bool deactivate_payment_link(sql::Connection& db, std::string_view payment_link_id);
// The same switch-off for callers that show why it failed: returns when the
// provider confirmed it (or does not know the link), else throws the ProviderError.
void switch_off_payment_link(sql::Connection& db, std::string_view payment_link_id);

// The first paid checkout session among the link's ten newest, or none.
std::optional<Json> find_paid_session(sql::Connection& db, std::string_view payment_link_id);
std::optional<ChargeState> charge_state(sql::Connection& db, std::string_view checkout_session_id);
std::optional<Json> find_refund(sql::Connection& db, std::string_view checkout_session_id);
Json create_refund(sql::Connection& db, std::string_view payment_intent_id, std::int64_t amount_cents,
                   const std::string& idempotency_key, const Metadata& metadata = {});

// Readers of a session as find_paid_session returns it; they never fail.
PaymentDetails extract_payment_details(const Json& session);
CustomerDetails extract_customer_details(const Json& session);
std::optional<std::string> consent_from_session(const Json& session);

namespace detail {
PaidTimestamps _paid_timestamps(double unix_seconds);
}  // namespace detail

// Whole cents of a euro amount, an exact half to the even cent.
std::int64_t to_cents(double amount);

// The provider's base address (DEFAULT_API_BASE unless changed).
std::string api_base();
// Points the client at another base address. Only tests and the start-up
// (through the environment check below) call it; never a page or a setting.
void set_api_base(std::string base);
namespace detail {
// The base address `value` names when it is exactly http://127.0.0.1:<port>
// or http://[::1]:<port>; none for anything else.
std::optional<std::string> _loopback_api_base(std::string_view value);
}  // namespace detail
// Reads API_BASE_ENV: a loopback base is taken and logged, any other value is
// ignored with a warning. The result is the base in force afterwards.
std::string configure_api_base_from_environment();

// At application start: the settings page's provider state, and (once per
// process) the base address from the environment.
void install();

}  // namespace app::stripe_client

#pragma once
// Digital goods: the texts a customer sees before paying for digital
// content (the consent to start before the withdrawal period ends, and the
// checkout notice with its legal links). Only the stored texts and their
// defaults so far.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::digital {

// The shop's own consent text; empty or absent means the default.
inline constexpr std::string_view CONSENT_TEXT_KEY = "digital_consent_text";
// The shop's own checkout notice; empty or absent means the default of the
// current legal-documents mode.
inline constexpr std::string_view NOTICE_KEY = "digital_checkout_notice";

// The default consent text; "{Firmenname}" stands for the shop's name.
inline constexpr std::string_view DEFAULT_CONSENT_TEMPLATE =
    "Ich stimme ausdrücklich zu, dass {Firmenname} vor Ablauf der Widerrufsfrist mit der Bereitstellung der "
    "digitalen Inhalte beginnt. Mir ist bekannt, dass ich mit Beginn der Bereitstellung mein Widerrufsrecht "
    "verliere.";

// The default checkout notice of the current legal-documents mode; the
// bracketed parts are link markers ("(agb)", "(widerruf)") for the legal links.
std::string default_notice(sql::Connection& db);

// Raised with a finished German sentence when a delivery is refused or fails.
class DeliveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Delivers a paid digital order by mail (its files, the invoice and the
// legal texts), marks it delivered and returns the address the mail went to.
std::string deliver(sql::Connection& db, std::int64_t order_id);

// Takes what the provider's checkout page tells about the customer (the
// payer's address, the ticked consent box) into the order; does not commit.
void record_stripe_consent(sql::Connection& db, const sql::Row& order, const nlohmann::json& session,
                           const std::string& paid_at_utc);

}  // namespace app::digital

#pragma once
// The link to the card payment provider: whether it is set up, and whether
// payment links are offered. Two setting reads; no network.

namespace sql {
class Connection;
}

namespace app::stripe_client {

// A secret key of the payment provider is stored (not empty).
bool is_enabled(sql::Connection& db);

// is_enabled, and the shop has not switched the payment links off
// (setting "stripe_offered" not "0").
bool links_enabled(sql::Connection& db);

}  // namespace app::stripe_client

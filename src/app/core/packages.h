#pragma once
// Document modes: whether the shop makes its offers and invoices in the
// program ("norvelka") or in an outside program of its own ("extern").

#include <optional>
#include <string>
#include <string_view>

namespace sql {
class Connection;
}

namespace app::packages {

inline constexpr const char* OFFER_MODE_KEY = "offer_mode";
inline constexpr const char* INVOICE_MODE_KEY = "invoice_mode";

// True unless the mode setting is exactly "extern"; inside an application
// context each mode is read at most once (per-context store `document_modes`).
bool own_offers(sql::Connection& db);
bool own_invoices(sql::Connection& db);

// The message that refuses an offer or invoice endpoint while those
// documents are made outside; nullopt for every other endpoint.
std::optional<std::string> mode_blocked_message(sql::Connection& db, std::string_view endpoint);

}  // namespace app::packages

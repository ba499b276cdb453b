#pragma once
// Document modes: whether the shop makes its offers and invoices in the
// program ("norvelka") or in an outside program of its own ("extern").

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::packages {

inline constexpr const char* OFFER_MODE_KEY = "offer_mode";
inline constexpr const char* INVOICE_MODE_KEY = "invoice_mode";

// The two mode values; the first is the default.
inline constexpr std::array<std::string_view, 2> DOCUMENT_MODES = {"norvelka", "extern"};

// Whether a value is exactly one of DOCUMENT_MODES.
bool is_document_mode(std::string_view value);

// True unless the mode setting is exactly "extern"; inside an application
// context each mode is read at most once (per-context store `document_modes`).
bool own_offers(sql::Connection& db);
bool own_invoices(sql::Connection& db);

// Stores both modes: a value that is not exactly one of DOCUMENT_MODES
// (none included) is stored as "norvelka". Does not commit.
void set_document_modes(sql::Connection& db, const std::optional<std::string>& offer_mode,
                        const std::optional<std::string>& invoice_mode);

// Refuses an offer or invoice endpoint while those documents are made
// outside; every other endpoint passes.
support::Outcome<> mode_blocked_message(sql::Connection& db, std::string_view endpoint);

// The document flags of the page templates: own_offers, own_invoices and
// invoice_archive (own invoices, or invoices made in the program exist).
std::map<std::string, bool> feature_flags(sql::Connection& db);

}  // namespace app::packages

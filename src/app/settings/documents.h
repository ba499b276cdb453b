#pragma once
// The document and shipping sections of the settings page: whether offers
// and invoices are made in the program, the PDF design with its accent
// colour, the expense categories (tab "zahlungen") and the shipping tab
// (providers with methods and prices, offer validity and delivery days).
// Every save writes in one transaction and hands back its German refusals.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings/drafts.h"
#include "support/json.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::settings {

// Stores the modes of offers and invoices (see packages::set_document_modes)
// and, when the form sent it, the VAT note of invoices (trimmed; blank
// stores blank, which reads as the default note). A note longer than
// SMALL_TRADER_NOTE_MAX_LENGTH characters is refused before anything is
// written.
support::Outcome<> save_document_modes(sql::Connection& db, const std::optional<std::string>& offer_mode,
                                       const std::optional<std::string>& invoice_mode,
                                       const std::optional<std::string>& small_trader_note = std::nullopt);

// Stores the PDF design and, when not blank, the accent colour. The value:
// the design's label. Refused, nothing kept, for an unknown design or colour.
support::Outcome<std::string> save_pdf_design(sql::Connection& db, const std::string& design,
                                              const std::string& accent);

// Stores the posted categories (trimmed, blanks dropped): listed ones keep
// their stored order, new ones go to the end, and the payment provider's fee
// category stays once it is listed. Refused when none is left.
support::Outcome<> save_expense_categories(sql::Connection& db, const std::vector<std::string>& posted);

// The shipping providers the shipping form sent (field
// `shipping_providers_json`), cleaned: providers and methods without a name
// and providers without methods are dropped, a typed price becomes a number
// (or null), read as money: a price refused as money becomes null and adds
// its message to `refusals` (once). nullopt when the form sent none, so the
// stored providers stay.
std::optional<support::json::Value> shipping_providers_from_form(const web::MultiDict& form,
                                                                 std::vector<std::string>* refusals = nullptr);

// Stores the shipping tab: the providers (when sent), the offer validity,
// shipping, production and delivery days and the hours of a workday.
// Refused, with one message per unusable value, before anything is written;
// the form's fields as posted then go into `drafts` for the next showing.
support::Outcome<> save_shipping_options(sql::Connection& db, const web::MultiDict& form, Drafts& drafts);

}  // namespace app::settings

#pragma once
// Readiness checks: whether the records the shop's workflows need are
// complete. One check per setup step; only the company data are required
// (invoices cannot be made without them). Read-only.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <optional>
#include <vector>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::readiness {

// One item of the readiness checklist.
struct ReadinessCheck {
  std::string label;        // "Firmendaten"
  std::string short_label;  // `short` in templates
  bool ok = false;
  bool required = false;
  std::string tag;   // the wizard step key
  std::string hint;  // what is missing
  std::string url;   // the wizard step
};

// The stored company settings, keyed by their form field names (blank when
// unset), as missing_company_fields reads them.
std::map<std::string, std::string, std::less<>> company_values(sql::Connection& db);

// The whole checklist, in the order of the setup steps.
std::vector<ReadinessCheck> checklist(sql::Connection& db);

// The required checks that are not met, in checklist order.
std::vector<ReadinessCheck> missing_required(sql::Connection& db);

// Whether the customer exists and its street, postcode and city are all
// non-blank.
bool customer_has_address(sql::Connection& db, std::int64_t customer_id);

// The company fields documents need, with the label a refusal names, in
// the order of such a list.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> REQUIRED_COMPANY_FIELDS{{
    {"company_owner_name", "Name des Inhabers"},
    {"company_street", "Straße"},
    {"company_zip_code", "PLZ"},
    {"company_city", "Ort"},
    {"company_email", "E-Mail"},
    {"company_tax_number", "Steuernummer oder USt-IdNr."},
}};
// Of those, the fields only invoices need.
inline constexpr std::array<std::string_view, 1> LATER_COMPANY_FIELDS{"company_tax_number"};

// The labels of REQUIRED_COMPANY_FIELDS whose value in `values` is missing
// or blank, in the table's order; without `for_invoice` the fields of
// LATER_COMPANY_FIELDS are not asked for.
std::vector<std::string> missing_company_fields(const std::map<std::string, std::string, std::less<>>& values,
                                                bool for_invoice = false);
// Invoices above this amount (euros) need the customer's complete address.
inline constexpr double KLEINBETRAG_LIMIT = 250.0;

// Whether an invoice of `amount` for the customer may be made yet, refused
// with why not: it may without customer or amount, up to the limit, or with
// a complete address.
support::Outcome<> invoice_address_error(sql::Connection& db, std::optional<std::int64_t> customer_id,
                                         std::optional<double> amount);

// The labels of the company fields invoices print and that are still empty;
// none while invoices are made outside the program.
std::vector<std::string> missing_invoice_company_fields(sql::Connection& db);

// Refused with the message naming those fields while they are incomplete.
support::Outcome<> invoice_company_error(sql::Connection& db);

}  // namespace app::readiness

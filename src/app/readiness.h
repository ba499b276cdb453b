#pragma once
// Readiness checks: whether the records the shop's workflows need are
// complete. Read-only.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sql {
class Connection;
}

namespace app::readiness {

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

}  // namespace app::readiness

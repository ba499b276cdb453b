#pragma once
// Readiness checks: whether the records the shop's workflows need are
// complete. One check per setup step; only the company data are required
// (invoices cannot be made without them). Read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sql {
class Connection;
}

namespace app::readiness {

// One item of the readiness checklist.
struct ReadinessCheck {
  std::string label;  // "Firmendaten"
  std::string short_label;  // `short` in templates
  bool ok = false;
  bool required = false;
  std::string tag;   // the wizard step key
  std::string hint;  // what is missing
  std::string url;   // the wizard step
};

// The company fields invoices need, with their labels, in order.
inline constexpr std::pair<std::string_view, std::string_view> REQUIRED_COMPANY_FIELDS[] = {
    {"company_owner_name", "Name des Inhabers"},
    {"company_street", "Straße"},
    {"company_zip_code", "PLZ"},
    {"company_city", "Ort"},
    {"company_email", "E-Mail"},
    {"company_tax_number", "Steuernummer oder USt-IdNr."},
};
// The fields that may wait until the first invoice.
inline constexpr std::string_view LATER_COMPANY_FIELDS[] = {"company_tax_number"};

// Above this invoice amount (euros) the customer needs a full address.
inline constexpr double KLEINBETRAG_LIMIT = 250.0;

using CompanyValues = std::map<std::string, std::optional<std::string>, std::less<>>;

// The labels of REQUIRED_COMPANY_FIELDS whose value is missing or blank, in
// order; without `for_invoice` the LATER_COMPANY_FIELDS are skipped.
std::vector<std::string> missing_company_fields(const CompanyValues& company, bool for_invoice = false);

// The stored company settings as CompanyValues.
CompanyValues company_values(sql::Connection& db);

// The whole checklist, in the order of the setup steps.
std::vector<ReadinessCheck> checklist(sql::Connection& db);

// The required checks that are not met, in checklist order.
std::vector<ReadinessCheck> missing_required(sql::Connection& db);

// Whether the customer exists and its street, postcode and city are all
// non-blank.
bool customer_has_address(sql::Connection& db, std::int64_t customer_id);

// The labels of the company fields invoices still lack; empty while
// invoices are made outside the program.
std::vector<std::string> missing_invoice_company_fields(sql::Connection& db);

// The message for incomplete company data of invoices, or nullopt.
std::optional<std::string> invoice_company_error(sql::Connection& db);

// The message for an invoice above KLEINBETRAG_LIMIT whose customer lacks a
// full address, or nullopt (also without customer or amount).
std::optional<std::string> invoice_address_error(sql::Connection& db, std::optional<std::int64_t> customer_id,
                                                 std::optional<double> amount);

}  // namespace app::readiness

#pragma once
// Readiness checks: whether the records the shop's workflows need are
// complete. Read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sql {
class Connection;
}

namespace app::readiness {

// Whether the customer exists and its street, postcode and city are all
// non-blank.
bool customer_has_address(sql::Connection& db, std::int64_t customer_id);

// Invoices above this amount (euros) need the customer's complete address.
inline constexpr double KLEINBETRAG_LIMIT = 250.0;

// Why an invoice of `amount` for the customer may not be made yet: none
// without customer or amount, up to the limit, or with a complete address.
std::optional<std::string> invoice_address_error(sql::Connection& db, std::optional<std::int64_t> customer_id,
                                                 std::optional<double> amount);

// The labels of the company fields invoices print and that are still empty;
// none while invoices are made outside the program.
std::vector<std::string> missing_invoice_company_fields(sql::Connection& db);

// The message naming those fields, or none when they are complete.
std::optional<std::string> invoice_company_error(sql::Connection& db);

}  // namespace app::readiness

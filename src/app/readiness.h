#pragma once
// Readiness checks: whether the records the shop's workflows need are
// complete. Read-only.

#include <cstdint>

namespace sql {
class Connection;
}

namespace app::readiness {

// Whether the customer exists and its street, postcode and city are all
// non-blank.
bool customer_has_address(sql::Connection& db, std::int64_t customer_id);

}  // namespace app::readiness

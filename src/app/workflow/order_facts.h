#pragma once
// Facts about an order that the pages and flows of orders ask the workflow:
// whether money has been recorded for it. Reads only.

#include <cstdint>

namespace sql {
class Connection;
}

namespace app::workflow {

// Whether a payments row of the order exists.
bool _order_has_payment(sql::Connection& db, std::int64_t order_id);

}  // namespace app::workflow

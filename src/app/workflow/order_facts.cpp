/*
 * Answers from the payments table whether any money is recorded for an order.
 */
#include "app/workflow/order_facts.h"

#include "sql/connection.h"

namespace app::workflow {

bool _order_has_payment(sql::Connection& db, std::int64_t order_id) {
  return db.query_one("SELECT 1 FROM payments WHERE order_id = ? LIMIT 1", {order_id}).has_value();
}

}  // namespace app::workflow

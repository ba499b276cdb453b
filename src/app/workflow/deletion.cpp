#include "app/workflow/deletion.h"

#include "app/orders/records.h"
#include "sql/connection.h"
#include "sql/error.h"

namespace app::workflow {

support::Outcome<> delete_order(sql::Connection& db, std::int64_t order_id) {
  try {
    db.transaction([&] { orders::records::delete_order(db, order_id); });
    return support::Outcome<>::ok({});
  } catch (const sql::ConstraintError&) {
    // An invoice or correction invoice still names the order (an own order,
    // which the block reason lets through).
    return support::Outcome<>::refused("Auftrag kann nicht gelöscht werden, da noch eine Rechnung zugeordnet ist.");
  }
}

}  // namespace app::workflow

#include "app/workflow/deletion.h"

#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/workflow/order_facts.h"
#include "sql/connection.h"
#include "sql/error.h"
#include "web/app.h"
#include "web/session.h"

namespace app::workflow {

web::Response delete_order(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::_get_order_and_customer(db, order_id);
  if (!order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(web::url_for("orders.index"));
  }
  if (const auto reason = _order_delete_block_reason(db, *order)) {
    web::flash(*reason, "error");
    return web::redirect(web::url_for("orders.show", {{"order_id", order_id}}));
  }
  try {
    db.execute("DELETE FROM orders WHERE id = ?", {order_id});
    db.commit();
    web::flash("Auftrag wurde gelöscht.", "success");
  } catch (const sql::ConstraintError&) {
    // An invoice or correction invoice still names the order (an own order,
    // which the block reason lets through).
    db.rollback();
    web::flash("Auftrag kann nicht gelöscht werden, da noch eine Rechnung zugeordnet ist.", "error");
  }
  return web::redirect(web::url_for("orders.index"));
}

}  // namespace app::workflow

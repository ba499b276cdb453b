// Blueprint `invoices` under /rechnungen: the invoice pages. Further rows of
// the route table are added here by the modules that build their views.
#include <optional>
#include <string>

#include "app/db/connection.h"
#include "app/invoices/document.h"
#include "app/pdf/designs.h"
#include "app/routes/blueprints.h"
#include "web/request.h"
#include "web/response.h"

namespace app::routes::invoices {

namespace {

// The invoice document as HTML in the design named by `design` (none or an
// unknown one: the stored design), without page footer and print margins.
// The stored choice is not changed.
web::Response pdf_preview(web::Request& request) {
  sql::Connection& db = app::db::get_db();
  const std::int64_t id = request.view_arg_int("invoice_id");
  const jinja::Dict ctx = app::invoices::_pdf_context(db, id);
  return web::Response(app::pdf_designs::render(db, "invoice", ctx, request.args.get("design")), 200,
                       "text/html; charset=utf-8");
}

void register_routes(web::Blueprint& b) {
  b.route("/<int:invoice_id>/pdf-vorschau", "pdf_preview", pdf_preview);
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint("invoices", "/rechnungen");
  static const bool registered = (register_routes(blueprint), true);
  (void)registered;
  return blueprint;
}

}  // namespace app::routes::invoices

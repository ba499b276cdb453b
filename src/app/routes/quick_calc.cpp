// Blueprint `quick_calc` under /preisrechner: the calculator page and the
// hand-over of its parts to the new-order form. Nothing here writes the
// database; the parts travel in the user's session.
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/costing/quick_calc.h"
#include "app/db/connection.h"
#include "app/routes/blueprints.h"
#include "web/app.h"
#include "web/context.h"
#include "web/session.h"

namespace app::routes::quick_calc {

namespace {

namespace calc = app::costing::quick_calc;

web::Response index(web::Request&) {
  return render_page("quick_calc/index.html",
                     calc::page_context(db::get_db(), web::session().pop(std::string(calc::DRAFT_KEY))));
}

web::Response to_order(web::Request& request) {
  auto handed = calc::hand_over(request.form);
  if (!handed) return web::redirect(web::url_for("quick_calc.index"));
  web::Session& session = web::session();
  if (handed->items) session.set(std::string(calc::SESSION_KEY), std::move(handed->items.value()));
  session.set(std::string(calc::DRAFT_KEY), std::move(handed->draft));
  if (!handed->items) {
    web::flash(handed->items.error(), "error");
    return web::redirect(web::url_for("quick_calc.index"));
  }
  const std::string back = web::url_for("quick_calc.index");
  return web::redirect(nav::url_or("orders.new", {{"aus", "preisrechner"}, {"back", back}},
                                   "/auftraege/neu?aus=preisrechner&back=" + back));
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("quick_calc", "/preisrechner");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/als-auftrag", "to_order", to_order, {"POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::quick_calc

// Blueprint `planning` under /planung: the planning board of print parts and
// blocked times, and the four JSON routes its page script writes through.
#include <cstdint>
#include <string>

#include "app/core/id_links.h"
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/planning/board.h"
#include "app/planning/plans.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/errors.h"

namespace app::routes::planning {

namespace {

namespace board = app::planning;
using Json = nlohmann::ordered_json;

jinja::Dict to_dict(const Json& context) {
  jinja::Dict dict;
  for (const auto& [key, value] : context.items()) dict.set(jinja::Value(key), jinja::Value(value));
  return dict;
}

web::Response index(web::Request& request) {
  auto& db = db::get_db();
  Json context = board::board_page_without_parts(db, request.args.get("datum", ""));
  // Each part links to its order page, and the page script sends a part's
  // plan to an address it makes from the part's id; each change of a blocked
  // time goes to the addresses of its entry, built once for all entries.
  if (auto blocks = context.find("blocks"); blocks != context.end() && blocks->is_array()) {
    const IdLinks save_block("planning.save_block", "block_id");
    const IdLinks delete_block("planning.delete_block", "block_id");
    for (Json& block : *blocks) {
      const std::int64_t id = std::stoll(block["id"].get<std::string>().substr(1));
      block["url"] = save_block(id);
      block["delete_url"] = delete_block(id);
    }
  }
  jinja::Dict values = to_dict(context);
  std::vector<board::BoardPart> parts = board::board_part_list(db, nav::here());
  values.set("parts_script", jinja::Value::safe(board::board_parts_script(parts)));
  values.set("parts", board::board_part_values(std::move(parts)));
  return render_page("planning/index.html", values);
}

web::Response bad_request(const std::string& message) {
  return web::jsonify({{"error", message}}, 400);
}

web::Response save_part(web::Request& request) {
  const auto planned = board::plan_part(db::get_db(), request.view_arg_int("item_id"), request.form.get("start", ""),
                                        request.form.get("printer", ""));
  if (!planned) web::abort(404);
  if (!planned->ok()) return bad_request(planned->error());
  const board::PartPlan& plan = planned->value();
  return web::jsonify({{"start", plan.start ? nlohmann::json(*plan.start) : nlohmann::json(nullptr)},
                       {"printer", plan.printer ? nlohmann::json(*plan.printer) : nlohmann::json(nullptr)}});
}

web::Response create_block(web::Request& request) {
  const auto created = board::create_block(db::get_db(), request.form);
  if (!created) return bad_request(created.error());
  return web::jsonify({{"id", "s" + support::int_str(created.value())}});
}

web::Response save_block(web::Request& request) {
  const auto saved = board::save_block(db::get_db(), request.view_arg_int("block_id"), request.form);
  if (!saved) web::abort(404);
  if (!saved->ok()) return bad_request(saved->error());
  return web::jsonify({{"ok", true}});
}

web::Response delete_block(web::Request& request) {
  board::delete_block(db::get_db(), request.view_arg_int("block_id"));
  return web::jsonify({{"ok", true}});
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("planning", "/planung");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/teil/<int:item_id>", "save_part", save_part, {"POST"});
    blueprint.route("/sperrzeit", "create_block", create_block, {"POST"});
    blueprint.route("/sperrzeit/<int:block_id>", "save_block", save_block, {"POST"});
    blueprint.route("/sperrzeit/<int:block_id>/loeschen", "delete_block", delete_block, {"POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::planning

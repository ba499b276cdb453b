// The application-wide guards that answer a request before its view.
#include "app/routes/guards.h"

#include <optional>
#include <string>

#include "app/packages.h"
#include "app/db/connection.h"
#include "app/orders/own_orders.h"
#include "sql/error.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::guards {

void register_package_guard(web::Application& app) {
  app.before_request([](web::Request& request) -> std::optional<web::Response> {
    if (!request.endpoint || *request.endpoint == "static" || request.path.rfind("/api/", 0) == 0) return std::nullopt;
    std::string message;
    try {
      const auto allowed = packages::mode_blocked_message(db::get_db(), *request.endpoint);
      if (allowed) return std::nullopt;
      message = allowed.error();
    } catch (const sql::BusyError&) {
      // Held by another program: the page of that fault at once, for the
      // start page too, which would only wait for the same lock once more.
      throw;
    } catch (...) {
      // The start page shows by itself that the database cannot be reached.
      // Every other page answers the fault with its own error page: a
      // redirect with a message would hide what happened and invite a
      // restart that mends nothing.
      if (request.method == "GET" && *request.endpoint == "dashboard.index") return std::nullopt;
      throw;
    }
    web::flash(message, "error");
    const auto referrer = request.headers.get("Referer");
    if (request.method != "GET" && referrer && !referrer->empty()) return web::redirect(*referrer);
    return web::redirect(web::url_for("dashboard.index"));
  });
}

void register_own_order_guard(web::Application& app) {
  app.before_request([](web::Request& request) -> std::optional<web::Response> {
    if (!request.endpoint || !app::orders::own::is_customer_flow(*request.endpoint)) return std::nullopt;
    std::optional<std::string> address;
    if (const auto it = request.view_args.find("order_id"); it != request.view_args.end()) address = it->second;
    const auto order_id =
        app::orders::own::requested_order_id(address, request.args.get("order_id"), request.form.get("order_id"));
    if (!order_id || !app::orders::own::is_own_order(db::get_db(), *order_id)) return std::nullopt;
    web::flash(std::string(app::orders::own::BLOCKED_MESSAGE), "error");
    return web::redirect(web::url_for("orders.show", {{"order_id", *order_id}}));
  });
}

}  // namespace app::routes::guards

#include "app/workflow/delivery.h"

#include <limits>
#include <string>

#include "app/core/nav.h"
#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/workflow/event_log.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/text.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::workflow {

namespace {

constexpr std::size_t TRACKING_NUMBER_MAX_CHARS = 80;

std::string order_page(std::int64_t order_id) {
  return web::url_for("orders.show", {{"order_id", order_id}});
}

std::string return_target(const web::Request& request, std::int64_t order_id) {
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : order_page(order_id);
}

// The first `max` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max && pos < text.size(); ++count) support::encoding::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

support::json::Value days_json(const sql::Value& value) {
  if (value.is_int()) return support::json::Value(value.as_int());
  return support::json::Value();
}

}  // namespace

std::optional<std::int64_t> parse_working_days(std::string_view text) {
  const std::string_view digits = support::text::strip(text);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A value beyond what the column can hold is no sensible number of days.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

web::Response update_delivery(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::_get_order_and_customer(db, order_id);
  if (!order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(web::url_for("orders.index"));
  }
  const sql::Value& status = (*order)["status"];
  if (status.is_text() && orders::contains(orders::LOCKED_STATUSES, status.as_text())) {
    web::flash("Auftrag befindet sich in einem abgeschlossenen Zustand - Lieferung kann nicht mehr geändert werden.",
               "error");
    return web::redirect(order_page(order_id));
  }
  const std::string target = return_target(request, order_id);
  const std::string field(support::text::strip(request.form.get("delivery_override_days", "")));
  const sql::Value old_value = (*order)["delivery_override_days"];

  support::json::Value metadata = support::json::Value::object();
  metadata["old_override_days"] = days_json(old_value);
  if (field.empty()) {
    metadata["new_override_days"] = support::json::Value();
    db.transaction([&] {
      db.execute(
          "UPDATE orders SET delivery_override_days=NULL, delivery_last_changed_at=datetime('now'), "
          "updated_at=datetime('now') WHERE id=?",
          {order_id});
      _log_status_event(db, order_id, "delivery_changed", std::nullopt, std::nullopt, metadata);
    });
    web::flash("Manuelle Lieferung wurde entfernt.", "success");
  } else {
    const std::optional<std::int64_t> days = parse_working_days(field);
    if (!days) {
      web::flash("Bitte eine gültige Anzahl Werktage angeben.", "error");
      return web::redirect(target);
    }
    metadata["new_override_days"] = support::json::Value(*days);
    db.transaction([&] {
      db.execute(
          "UPDATE orders SET delivery_override_days=?, delivery_last_changed_at=datetime('now'), "
          "updated_at=datetime('now') WHERE id=?",
          {*days, order_id});
      _log_status_event(db, order_id, "delivery_changed", std::nullopt, std::nullopt, metadata);
    });
    web::flash("Lieferung wurde aktualisiert.", "success");
  }
  return web::redirect(target);
}

web::Response save_tracking(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::_get_order_and_customer(db, order_id);
  if (!order) web::abort(404);
  const std::string number =
      first_chars(support::text::strip(request.form.get("tracking_number", "")), TRACKING_NUMBER_MAX_CHARS);
  db.transaction([&] {
    db.execute("UPDATE orders SET tracking_number = ?, updated_at = datetime('now') WHERE id = ?",
               {number.empty() ? sql::Value() : sql::Value(number), order_id});
  });
  web::flash("Sendungsnummer gespeichert.", "success");
  return web::redirect(return_target(request, order_id));
}

}  // namespace app::workflow

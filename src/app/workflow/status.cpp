#include "app/workflow/status.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "app/core/nav.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/workflow/event_log.h"
#include "app/workflow/order_actions.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/context.h"
#include "web/session.h"

namespace app::workflow {

namespace {

constexpr const char* UNDO_KEY = "status_undo";

std::function<double()>& clock_slot() {
  static std::function<double()> clock;
  return clock;
}

std::string text_of(const sql::Value& value) {
  return value.is_text() ? value.as_text() : "";
}

// The posted `back` when it is a path on this server, else the order list
// with the list's filters taken from the filter_* fields (empty ones left out).
std::string change_target(const web::Request& request) {
  const std::string back = request.form.get("back", "");
  if (nav::is_local_target(back)) return back;
  web::UrlValues values;
  for (const auto& [field, parameter] :
       {std::pair{"filter_status", "status"}, std::pair{"filter_customer", "customer"}, std::pair{"filter_q", "q"}}) {
    const std::string value = request.form.get(field, "");
    if (!value.empty()) values.add(parameter, value);
  }
  return web::url_for("orders.index", values);
}

std::string undo_target(const web::Request& request) {
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : web::url_for("orders.index");
}

web::Response refuse(const std::string& message, const std::string& target) {
  web::flash(message, "error");
  return web::redirect(target);
}

std::optional<std::int64_t> int_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return std::nullopt;
  const nlohmann::json& value = record[key];
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string text_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return "";
  return record[key].get<std::string>();
}

// The record's time; a record without a readable `at` counts as made at 0.
double at_of(const nlohmann::json& record) {
  if (!record.is_object() || !record.contains("at") || !record["at"].is_number()) return 0;
  return record["at"].get<double>();
}

std::string label_in(const orders::LabelMap& labels, std::string_view status) {
  for (const auto& [key, label] : labels)
    if (key == status) return label;
  return std::string(status);
}

}  // namespace

double status_undo_now() {
  if (const auto& clock = clock_slot()) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void set_status_undo_clock(std::function<double()> clock) {
  clock_slot() = std::move(clock);
}

void remember_status_change(std::int64_t order_id, std::int64_t event_id, const std::string& old_status,
                            const std::string& new_status) {
  web::session().set(UNDO_KEY, {{"order_id", order_id},
                                {"event_id", event_id},
                                {"old_status", old_status},
                                {"new_status", new_status},
                                {"at", status_undo_now()}});
}

web::Response update_status(web::Request& request) {
  const std::string target = change_target(request);
  const std::string new_status = request.form.get("status", "");
  if (!orders::contains(orders::STATUS_VALUES, new_status)) return refuse("Ungültiger Status.", target);

  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::_get_order_and_customer(db, order_id);
  if (!order) return refuse("Auftrag wurde nicht gefunden.", target);
  const std::string current = text_of((*order)["status"]);
  if (const auto refusal = status_step_refusal(db, *order, new_status)) return refuse(*refusal, target);
  if (new_status == current) return web::redirect(target);

  std::int64_t event_id = 0;
  db.transaction([&] {
    db.execute("UPDATE orders SET status = ?, updated_at = datetime('now') WHERE id = ?", {new_status, order_id});
    event_id = _log_status_event(db, order_id, _status_transition_event_type(new_status), current, new_status);
  });

  remember_status_change(order_id, event_id, current, new_status);
  web::flash(customers::order_label((*order)["order_number"]) + ": Status auf „" +
                 label_in(orders::_status_labels_for(*order), new_status) + "“ gesetzt",
             "status_undo");
  return web::redirect(target);
}

web::Response undo_status(web::Request& request) {
  const std::string target = undo_target(request);
  const nlohmann::json record = web::session().pop(UNDO_KEY);
  if (record.is_null() || status_undo_now() - at_of(record) > STATUS_UNDO_WINDOW_SECONDS)
    return refuse("Rückgängig ist nicht mehr möglich.", target);

  const std::optional<std::int64_t> order_id = int_member(record, "order_id");
  const std::optional<std::int64_t> event_id = int_member(record, "event_id");
  const std::string old_status = text_member(record, "old_status");
  const std::string new_status = text_member(record, "new_status");
  sql::Connection& db = db::get_db();
  std::optional<sql::Row> order;
  std::optional<sql::Row> newest;
  if (order_id) {
    order = db.query_one("SELECT * FROM orders WHERE id = ?", {*order_id});
    newest =
        db.query_one("SELECT id FROM order_status_history WHERE order_id = ? ORDER BY id DESC LIMIT 1", {*order_id});
  }
  if (!order || text_of((*order)["status"]) != new_status || !newest || !event_id ||
      (*newest)["id"].as_int() != *event_id)
    return refuse("Rückgängig ist nicht mehr möglich – am Auftrag hat sich inzwischen etwas geändert.", target);

  db.transaction([&] {
    db.execute("DELETE FROM order_status_history WHERE id = ?", {*event_id});
    db.execute("UPDATE orders SET status = ?, updated_at = datetime('now') WHERE id = ?", {old_status, *order_id});
  });
  const auto label = orders::lookup(orders::ALL_STATUS_LABELS, old_status);
  web::flash("Status wieder auf „" + std::string(label ? *label : std::string_view(old_status)) + "“ zurückgesetzt.",
             "success");
  return web::redirect(target);
}

}  // namespace app::workflow

// The order page's progress state by hand and its short undo.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/nav.h"
#include "app/db/connection.h"
#include "app/routes/orders/views.h"
#include "app/workflow/status.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

using namespace app::workflow;

namespace {

// The posted `back` when it is a path on this server, else the order list
// with the list's filters taken from the filter_* fields (empty ones left out).
std::string change_target(const web::Request& request) {
  const std::string back = request.form.get("back", "");
  // An accepted `back` wins outright and the filter fields are then not looked at.
  if (nav::is_local_target(back)) return back;
  web::UrlValues values;
  // Pairs each form field with its list parameter. With filter_status "x", filter_customer empty
  // and filter_q "y", the URL gets status=x and q=y and no customer.
  for (const auto& [field, parameter] :
       {std::pair{"filter_status", "status"}, std::pair{"filter_customer", "customer"}, std::pair{"filter_q", "q"}}) {
    const std::string value = request.form.get(field, "");
    if (!value.empty()) values.add(parameter, value);
  }
  return web::url_for("orders.index", values);
}

// Works like change_target but falls back to the plain order list, without reading filter fields.
std::string undo_target(const web::Request& request) {
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : web::url_for("orders.index");
}

web::Response refuse(const std::string& message, const std::string& target) {
  web::flash(message, "error");
  return web::redirect(target);
}

// Accepts only a JSON integer: 7 gives 7, while "7", 7.0, a missing key or a record that is no
// object give nullopt. The contains test has to come first, because operator[] on a const json
// must not be used with a missing key.
std::optional<std::int64_t> int_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return std::nullopt;
  const nlohmann::json& value = record[key];
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Same guard order as int_member, with an empty string standing for a missing or non-text member.
std::string text_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return "";
  return record[key].get<std::string>();
}

// The record's time; a record without a readable `at` counts as made at 0.
double at_of(const nlohmann::json& record) {
  if (!record.is_object() || !record.contains("at") || !record["at"].is_number()) return 0;
  return record["at"].get<double>();
}

}  // namespace

web::Response update_status(web::Request& request) {
  const std::string target = change_target(request);
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto changed = change_status(db::get_db(), order_id, request.form.get("status", ""));
  // The outcome has three cases: a refusal, a success without a change, and a success carrying the
  // StatusChange.
  if (!changed) return refuse(changed.error(), target);
  // Nothing changed, so there is no message, and an undo record from an earlier change stays in
  // the session.
  if (!changed.value()) return web::redirect(target);
  const StatusChange& change = *changed.value();
  // Replaces an earlier record, so only the latest change can be taken back.
  web::session().set(STATUS_UNDO_KEY,
                     status_undo_record(order_id, change.event_id, change.old_status, request.form.get("status", "")));
  web::flash(change.message, "status_undo");
  return web::redirect(target);
}

web::Response undo_status(web::Request& request) {
  const std::string target = undo_target(request);
  // Popping removes the record before any check, so each record serves one attempt, even a refused
  // one.
  const nlohmann::json record = web::session().pop(STATUS_UNDO_KEY);
  // An age equal to the window still passes, only a greater one is refused. For a record without a
  // readable time the age is status_undo_now() itself.
  if (record.is_null() || status_undo_now() - at_of(record) > STATUS_UNDO_WINDOW_SECONDS)
    return refuse("Rückgängig ist nicht mehr möglich.", target);

  // Unreadable ids arrive as nullopt and unreadable texts as "", so undo_status_change has to
  // decide about an incomplete record.
  const auto undone = undo_status_change(db::get_db(), int_member(record, "order_id"), int_member(record, "event_id"),
                                         text_member(record, "old_status"), text_member(record, "new_status"));
  if (!undone) return refuse(undone.error(), target);
  web::flash(undone.value(), "success");
  return web::redirect(target);
}

}  // namespace app::routes::order_pages

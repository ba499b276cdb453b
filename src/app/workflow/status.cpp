/*
 * Changes an order's progress state by hand and takes the newest such change back. `change_status`
 * checks the step, writes state and event together and returns the event's id;
 * `status_undo_record` packs that id with both states and a time, and `undo_status_change`
 * compares them with what is stored before it reverts. The clock behind the time stamp is shared
 * by the whole process and can be replaced.
 */
#include "app/workflow/status.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "app/workflow/order_actions.h"
#include "sql/connection.h"
#include "web/context.h"

namespace app::workflow {

namespace {

// The static lives inside the function, so it exists from the first call on. Reading and replacing
// it take no lock.
std::function<double()>& clock_slot() {
  static std::function<double()> clock;
  return clock;
}

using db::text_only;

// A state without a label is shown by its stored key.
std::string label_in(const orders::LabelMap& labels, std::string_view status) {
  for (const auto& [key, label] : labels)
    if (key == status) return label;
  return std::string(status);
}

}  // namespace

double status_undo_now() {
  // An empty function tests as false, which is how clearing the slot brings the wall clock back.
  if (const auto& clock = clock_slot()) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void set_status_undo_clock(std::function<double()> clock) {
  clock_slot() = std::move(clock);
}

// `undo_status_change` gets no time and does not check the undo window, so whoever reads this
// record has to compare `at` with the clock first.
nlohmann::json status_undo_record(std::int64_t order_id, std::int64_t event_id, const std::string& old_status,
                                  const std::string& new_status) {
  return {{"order_id", order_id},
          {"event_id", event_id},
          {"old_status", old_status},
          {"new_status", new_status},
          {"at", status_undo_now()}};
}

support::Outcome<std::optional<StatusChange>> change_status(sql::Connection& db, std::int64_t order_id,
                                                            const std::string& new_status) {
  if (!orders::contains(orders::STATUS_VALUES, new_status))
    return support::Outcome<std::optional<StatusChange>>::refused("Ungültiger Status.");
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) return support::Outcome<std::optional<StatusChange>>::refused("Auftrag wurde nicht gefunden.");
  const std::string current = text_only((*order)["status"]);
  // The step check runs before the comparison with the current state, so a refusal wins even where
  // the state would stay the same.
  if (const auto step = may_step_status(db, *order, new_status); !step)
    return support::Outcome<std::optional<StatusChange>>::refused(step.errors());
  if (new_status == current) return support::Outcome<std::optional<StatusChange>>::ok(std::nullopt);

  std::int64_t event_id = 0;
  // State and event are written together, because the undo relies on the event being there for the
  // state it finds.
  db.transaction([&] {
    orders::records::set_status(db, order_id, new_status);
    event_id = log_status_event(db, order_id, status_transition_event_type(new_status), current, new_status);
  });

  return support::Outcome<std::optional<StatusChange>>::ok(
      StatusChange{event_id, current,
                   formatting::order_label((*order)["order_number"]) + ": Status auf „" +
                       label_in(orders::status_labels_for(*order), new_status) + "“ gesetzt"});
}

support::Outcome<std::string> undo_status_change(sql::Connection& db, std::optional<std::int64_t> order_id,
                                                 std::optional<std::int64_t> event_id, const std::string& old_status,
                                                 const std::string& new_status) {
  std::optional<sql::Row> order;
  std::optional<sql::Row> newest;
  if (order_id) {
    order = db.query_one("SELECT * FROM orders WHERE id = ?", {*order_id});
    newest =
        db.query_one("SELECT id FROM order_status_history WHERE order_id = ? ORDER BY id DESC LIMIT 1", {*order_id});
  }
  // The order of the tests matters: an order can only be found when `order_id` is set, and
  // `newest` and `event_id` are checked before they are read. If the change wrote event 41 and
  // something else has since logged 42, the newest id is not 41 and the undo is refused.
  if (!order || text_only((*order)["status"]) != new_status || !newest || !event_id ||
      (*newest)["id"].as_int() != *event_id)
    return support::Outcome<std::string>::refused(
        "Rückgängig ist nicht mehr möglich – am Auftrag hat sich inzwischen etwas geändert.");

  // The event is deleted instead of being answered by a new one, so the history reads as if the
  // change had not happened. A second undo with the same record is refused, since its event is
  // gone.
  db.transaction([&] {
    db.execute("DELETE FROM order_status_history WHERE id = ?", {*event_id});
    orders::records::set_status(db, *order_id, old_status);
  });
  // An old state that has no label is named by its key.
  const auto label = orders::lookup(orders::ALL_STATUS_LABELS, old_status);
  return support::Outcome<std::string>::ok(
      "Status wieder auf „" + std::string(label ? *label : std::string_view(old_status)) + "“ zurückgesetzt.");
}

}  // namespace app::workflow

/*
 * Decides from an order's row which actions its state allows and answers each refusal with a
 * message. The checks run in sequence and the first that fails supplies the text, so their order
 * determines what the user reads. The status step and the list built from it also take the
 * database connection, because completing an order depends on its invoice. The list calls the step
 * check itself, so a rule changed there changes the offered choices too.
 */
#include "app/workflow/order_actions.h"

#include "app/db/rows.h"
#include "app/order_editor/checks.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/workflow/cancellation_basis.h"
#include "sql/connection.h"

namespace app::workflow {

namespace {

constexpr const char* END_STATE_MESSAGE = "Auftrag befindet sich bereits in einem abgeschlossenen Zustand.";
constexpr const char* COMPLETE_WITHOUT_INVOICE_MESSAGE =
    "Ein Auftrag kann erst abgeschlossen werden, wenn die Rechnung erstellt ist.";

using db::text_only;

std::string status_of(const sql::Row& order) {
  return text_only(order["status"]);
}

support::Outcome<> refused(std::string_view message) {
  return support::Outcome<>::refused(std::string(message));
}

// This set is separate from LOCKED_STATUSES, which the status step tests; editing one does not
// change the other.
bool in_end_state(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, status_of(order));
}

// Any status other than these two counts as having left, end states included. Callers that must
// tell those apart test the end state first.
bool not_yet_left(const sql::Row& order) {
  const std::string status = status_of(order);
  return status == "angefragt" || status == "in_arbeit";
}

// An empty or absent shipping method means pickup.
bool has_shipping_method(const sql::Row& order) {
  return order.contains("shipping_method") && !text_only(order["shipping_method"]).empty();
}

// Position of a progress status, or -1.
int position_of(std::string_view status) {
  for (std::size_t i = 0; i < orders::STATUSES.size(); ++i)
    if (orders::STATUSES[i].first == status) return static_cast<int>(i);
  // An unknown current status ranks below every listed one, so the backward check does not hold it
  // back.
  return -1;
}

}  // namespace

// A row read without the order_type column counts as not digital.
bool is_digital(const sql::Row& order) {
  return order.contains("order_type") && text_only(order["order_type"]) == "digital";
}

support::Outcome<> may_ship(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return refused(app::orders::own::BLOCKED_MESSAGE);
  if (is_digital(order)) return refused(DIGITAL_NOT_PHYSICAL_MESSAGE);
  // No separate end state check is needed, since only angefragt and in_arbeit pass.
  if (!not_yet_left(order)) return refused("Der Auftrag ist bereits versendet oder abgeschlossen.");
  return support::Outcome<>::ok({});
}

support::Outcome<> may_send_tracking_mail(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return refused(app::orders::own::BLOCKED_MESSAGE);
  if (is_digital(order)) return refused(DIGITAL_NOT_PHYSICAL_MESSAGE);
  // Must stay ahead of the next check: an end state also counts as having left and would pass it.
  if (in_end_state(order)) return refused(END_STATE_MESSAGE);
  if (not_yet_left(order))
    return refused("Der Auftrag ist noch nicht versendet - bitte zuerst den Status aktualisieren.");
  if (!has_shipping_method(order))
    return refused("Der Auftrag wird abgeholt: für ihn gibt es die Abholbereit-Mail, keine Versandmail.");
  return support::Outcome<>::ok({});
}

support::Outcome<> may_send_pickup_mail(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return refused(app::orders::own::BLOCKED_MESSAGE);
  if (is_digital(order)) return refused(DIGITAL_NOT_PHYSICAL_MESSAGE);
  if (in_end_state(order)) return refused(END_STATE_MESSAGE);
  // An order with a shipping method goes by parcel, so it gets the same refusal as one that is not
  // ready yet.
  if (has_shipping_method(order) || not_yet_left(order))
    return refused("Die Abholbereit-Mail ist erst möglich, wenn der Auftrag als abholbereit gemeldet ist.");
  return support::Outcome<>::ok({});
}

// Own orders are not refused here, and the status plays no part.
support::Outcome<> may_mark_printed(const sql::Row& order) {
  if (is_digital(order)) return refused(DIGITAL_NOT_PRINTED_MESSAGE);
  return support::Outcome<>::ok({});
}

support::Outcome<> may_abort(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return refused(app::orders::own::BLOCKED_MESSAGE);
  if (in_end_state(order)) return refused(END_STATE_MESSAGE);
  if (_completed_custom_order(order)) return refused(COMPLETED_CUSTOM_CANCEL_ERROR);
  return support::Outcome<>::ok({});
}

support::Outcome<> may_step_status(sql::Connection& db, const sql::Row& order, std::string_view new_status) {
  // Runs before the position lookup, so an invalid value is named as such and not reported as a
  // backward step.
  if (!orders::contains(orders::STATUS_VALUES, new_status)) return refused("Ungültiger Status.");
  const std::string current = status_of(order);
  if (orders::contains(orders::LOCKED_STATUSES, current))
    return refused("Auftrag befindet sich in einem abgeschlossenen Zustand - Statuswechsel nicht möglich.");
  // Only the direction counts: from position 2, a step to 1 is refused, while 3 or 4 is allowed.
  // Steps may be skipped.
  if (position_of(new_status) < position_of(current))
    return refused("Der Status kann nicht auf einen früheren Schritt zurückgesetzt werden.");
  // Leaves before the own-order and invoice rules, so keeping the current status does not trigger
  // the invoice query.
  if (new_status == current) return support::Outcome<>::ok({});
  if (app::orders::own::is_own(order) && !orders::contains(app::orders::own::STATUS_VALUES, new_status))
    return refused("Eigene Aufträge haben keinen Versand – direkt abschließen.");
  // Comes last so that the database is asked only when completion is otherwise allowed.
  if (new_status == "fertig" && order_editor::complete_blocked(db, order["id"].as_int()))
    return refused(COMPLETE_WITHOUT_INVOICE_MESSAGE);
  return support::Outcome<>::ok({});
}

std::vector<std::string_view> allowed_statuses(sql::Connection& db, const sql::Row& order) {
  const std::string current = status_of(order);
  std::vector<std::string_view> out;
  // The collected views point into the status tables, not into the row or the local status string.
  const auto consider = [&](std::string_view status) {
    if (status == current || may_step_status(db, order, status)) out.push_back(status);
  };
  if (app::orders::own::is_own(order))
    for (std::string_view status : app::orders::own::STATUS_VALUES) consider(status);
  else
    for (std::string_view status : orders::STATUS_VALUES) consider(status);
  return out;
}

}  // namespace app::workflow

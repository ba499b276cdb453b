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

bool in_end_state(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, status_of(order));
}

bool not_yet_left(const sql::Row& order) {
  const std::string status = status_of(order);
  return status == "angefragt" || status == "in_arbeit";
}

bool has_shipping_method(const sql::Row& order) {
  return order.contains("shipping_method") && !text_only(order["shipping_method"]).empty();
}

// Position of a progress status, or -1.
int position_of(std::string_view status) {
  for (std::size_t i = 0; i < orders::STATUSES.size(); ++i)
    if (orders::STATUSES[i].first == status) return static_cast<int>(i);
  return -1;
}

}  // namespace

bool is_digital(const sql::Row& order) {
  return order.contains("order_type") && text_only(order["order_type"]) == "digital";
}

std::optional<std::string> ship_refusal(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return std::string(app::orders::own::BLOCKED_MESSAGE);
  if (is_digital(order)) return DIGITAL_NOT_PHYSICAL_MESSAGE;
  if (!not_yet_left(order)) return "Der Auftrag ist bereits versendet oder abgeschlossen.";
  return std::nullopt;
}

std::optional<std::string> tracking_mail_refusal(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return std::string(app::orders::own::BLOCKED_MESSAGE);
  if (is_digital(order)) return DIGITAL_NOT_PHYSICAL_MESSAGE;
  if (in_end_state(order)) return END_STATE_MESSAGE;
  if (not_yet_left(order)) return "Der Auftrag ist noch nicht versendet - bitte zuerst den Status aktualisieren.";
  if (!has_shipping_method(order))
    return "Der Auftrag wird abgeholt: für ihn gibt es die Abholbereit-Mail, keine Versandmail.";
  return std::nullopt;
}

std::optional<std::string> pickup_mail_refusal(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return std::string(app::orders::own::BLOCKED_MESSAGE);
  if (is_digital(order)) return DIGITAL_NOT_PHYSICAL_MESSAGE;
  if (in_end_state(order)) return END_STATE_MESSAGE;
  if (has_shipping_method(order) || not_yet_left(order))
    return "Die Abholbereit-Mail ist erst möglich, wenn der Auftrag als abholbereit gemeldet ist.";
  return std::nullopt;
}

std::optional<std::string> printed_mark_refusal(const sql::Row& order) {
  if (is_digital(order)) return DIGITAL_NOT_PRINTED_MESSAGE;
  return std::nullopt;
}

std::optional<std::string> abort_refusal(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return std::string(app::orders::own::BLOCKED_MESSAGE);
  if (in_end_state(order)) return END_STATE_MESSAGE;
  if (_completed_custom_order(order)) return COMPLETED_CUSTOM_CANCEL_ERROR;
  return std::nullopt;
}

std::optional<std::string> status_step_refusal(sql::Connection& db, const sql::Row& order,
                                               std::string_view new_status) {
  if (!orders::contains(orders::STATUS_VALUES, new_status)) return "Ungültiger Status.";
  const std::string current = status_of(order);
  if (orders::contains(orders::LOCKED_STATUSES, current))
    return "Auftrag befindet sich in einem abgeschlossenen Zustand - Statuswechsel nicht möglich.";
  if (position_of(new_status) < position_of(current))
    return "Der Status kann nicht auf einen früheren Schritt zurückgesetzt werden.";
  if (new_status == current) return std::nullopt;
  if (app::orders::own::is_own(order) && !orders::contains(app::orders::own::STATUS_VALUES, new_status))
    return "Eigene Aufträge haben keinen Versand – direkt abschließen.";
  if (new_status == "fertig" && order_editor::complete_blocked(db, order["id"].as_int()))
    return COMPLETE_WITHOUT_INVOICE_MESSAGE;
  return std::nullopt;
}

std::vector<std::string_view> allowed_statuses(sql::Connection& db, const sql::Row& order) {
  const std::string current = status_of(order);
  std::vector<std::string_view> out;
  const auto consider = [&](std::string_view status) {
    if (status == current || !status_step_refusal(db, order, status)) out.push_back(status);
  };
  if (app::orders::own::is_own(order))
    for (std::string_view status : app::orders::own::STATUS_VALUES) consider(status);
  else
    for (std::string_view status : orders::STATUS_VALUES) consider(status);
  return out;
}

}  // namespace app::workflow

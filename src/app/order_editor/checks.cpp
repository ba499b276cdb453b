/*
 * Checks an order around saving, draws its number and decides whether it may be completed.
 * validate works on the form data alone and collects its messages in a list, so one submission can
 * report several problems. The address check stands apart because it needs a query.
 * complete_blocked ignores the form and reads the stored order with its invoices and payments. An
 * empty list, or false from complete_blocked, means that nothing stands in the way.
 */
#include "app/order_editor/checks.h"

#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/db/connection.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/readiness.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::order_editor {

namespace {

// The index in STATUSES serves as the measure of progress, so the order of that table decides
// which changes count as a step back. A status outside the table has no position.
std::optional<std::size_t> progress_position(std::string_view status) {
  for (std::size_t i = 0; i < orders::STATUSES.size(); ++i)
    if (orders::STATUSES[i].first == status) return i;
  return std::nullopt;
}

}  // namespace

std::int64_t _next_order_number(sql::Connection& db) {
  // The callback words the error from the stored value, so the message shows what the counter
  // held.
  return db::draw_counter(db, NEXT_ORDER_NUMBER_KEY, [](const sql::Value& value) {
    return "Auftragsnummern-Zähler next_order_number ist keine ganze Zahl: " + value.repr();
  });
}

std::vector<std::string> validate(const OrderForm& data, const std::vector<OrderPart>& items,
                                  const std::optional<std::string>& old_status) {
  std::vector<std::string> errors;
  // An id of 0 counts as no customer chosen, the same as a missing one.
  if (!data.customer_id || *data.customer_id == 0) errors.emplace_back("Bitte einen Kunden auswählen.");

  const bool known = orders::contains(orders::STATUS_VALUES, data.status);
  // An own order's status must be in both lists. The three branches exclude each other: an invalid
  // status gives this message only and is not compared with the old one.
  if (!known || (data.own_order && !orders::contains(app::orders::own::STATUS_VALUES, data.status))) {
    errors.emplace_back("Ungültiger Status.");
  } else if (old_status) {
    const auto old_position = progress_position(*old_status);
    const auto new_position = progress_position(data.status);
    // Staying on the same status is allowed: moving from index 2 to 1 is refused, 1 to 1 passes.
    // If the old status has no position, the comparison is skipped and the new status stands.
    if (old_position && new_position && *new_position < *old_position)
      errors.emplace_back("Der Status kann nicht auf einen früheren Schritt zurückgesetzt werden.");
  } else if (!data.own_order && !orders::contains(orders::detail::keys_of(NEW_ORDER_STATUSES), data.status)) {
    errors.emplace_back(NEW_ORDER_STATUS_ERROR);
  }

  if (!orders::contains(orders::SELECTABLE_ORDER_TYPE_VALUES, data.order_type))
    errors.emplace_back("Ungültiger Produkttyp.");

  if (items.empty()) errors.emplace_back("Bitte mindestens ein Teil mit Beschreibung angeben.");
  for (const OrderPart& item : items) {
    // A part with a wish label needs a text for it; a part without a label is not asked for one.
    if (item.wish_label && !item.wish_label->empty() && (!item.wish_text || item.wish_text->empty()))
      errors.push_back("Bitte bei \u201e" + item.description + "\u201c das Feld \u201e" + *item.wish_label +
                       "\u201c ausfüllen.");
  }

  const std::string& override_days = data.delivery_override_days;
  if (!override_days.empty()) {
    // Testing each character first refuses signs, blanks and decimal points, whatever parse_int
    // would accept. "0" passes this test but fails the minimum of 1 below.
    bool digits = true;
    for (char c : override_days) digits = digits && c >= '0' && c <= '9';
    // Beyond 64 bits is no count of days either.
    const auto days = digits ? support::parse_int(override_days) : std::nullopt;
    if (!days || *days < 1) errors.emplace_back("Bitte eine gültige Anzahl Werktage für die Lieferung angeben.");
  }

  // The typed amounts, then the amount they make: the final price, or the
  // parts and the shipping.
  errors.insert(errors.end(), data.money_errors.begin(), data.money_errors.end());
  // Once an amount was refused, a total would rest on incomplete figures, so the check of the sum
  // is skipped and only the messages about the fields themselves appear.
  bool money_refused = !data.money_errors.empty();
  for (const OrderPart& item : items) {
    errors.insert(errors.end(), item.number_errors.begin(), item.number_errors.end());
    errors.insert(errors.end(), item.money_errors.begin(), item.money_errors.end());
    money_refused = money_refused || !item.money_errors.empty() || !item.number_errors.empty();
  }
  // A final price other than 0 replaces the sum, so the sum is checked only without one. Amounts
  // that are each within bounds can still add up beyond them. Shipping of 5 with parts at 20 and
  // without a price makes 25.
  if (!money_refused && !(data.final_price && *data.final_price != 0)) {
    double total = data.shipping_cost.value_or(0.0);
    for (const OrderPart& item : items) total += item.item_price.value_or(0.0);
    if (!numbers::within_money_bounds(total))
      errors.push_back(std::string("Gesamtbetrag: ") + numbers::MONEY_TOO_LARGE_MESSAGE);
  }
  return errors;
}

std::vector<std::string> _shipping_address_errors(sql::Connection& db, const OrderForm& data) {
  // No shipping method means there is nothing to send. A missing customer is passed over here
  // because validate already reports it.
  if (!data.shipping_method || data.shipping_method->empty() || !data.customer_id || *data.customer_id == 0) return {};
  if (readiness::customer_has_address(db, *data.customer_id)) return {};
  return {SHIPPING_ADDRESS_ERROR};
}

bool _has_invoice(sql::Connection& db, std::int64_t order_id) {
  return db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL LIMIT 1", {order_id})
      .has_value();
}

// The tests run from exemptions to proof: own orders and a shop that does not use the invoices
// package are never blocked, then an invoice, an external invoice mark or a payment each releases
// the order. An id without an order row skips the two tests on the row and is still judged by the
// others.
bool complete_blocked(sql::Connection& db, std::int64_t order_id) {
  const auto order = db.query_one("SELECT own_order, external_invoice_at FROM orders WHERE id = ?", {order_id});
  if (order && app::orders::own::is_own(*order)) return false;
  if (!packages::own_invoices(db)) return false;
  if (_has_invoice(db, order_id)) return false;
  if (order) {
    // An empty text counts as no external invoice, just like null.
    const sql::Value& external = (*order)["external_invoice_at"];
    if (!external.is_null() && !(external.is_text() && external.as_text().empty())) return false;
  }
  return !db.query_one("SELECT 1 FROM payments WHERE order_id = ? LIMIT 1", {order_id}).has_value();
}

}  // namespace app::order_editor

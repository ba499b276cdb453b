/*
 * Turns a checked order form into stored rows, for a new order and for an edited one. Both saves
 * gather their refusals first and return them together; only with an empty list do they open the
 * transaction, in which the delivery estimate comes first, then the order row, its parts and last
 * the files. The parts must come before the files, because saving them gives new parts the row ids
 * the files are attached by. A new order is costed at today's settings and copies them into its
 * row; an edit reads that copy back. EditPage gathers beforehand what the edit is measured
 * against: the stored row, its parts and the locks.
 */
#include "app/order_editor/pages.h"

#include <algorithm>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/costing/cost_rates.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/customers/records.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/checks.h"
#include "app/order_editor/delivery.h"
#include "app/order_editor/document_lines.h"
#include "app/order_editor/form.h"
#include "app/order_editor/parts.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/context.h"

namespace app::order_editor {

namespace {

// A missing column, a null and a text all come out as no value, so callers need not tell an old or
// empty row from an unset field.
std::optional<double> row_number(const sql::Row& row, std::string_view key) {
  if (!row.contains(key) || !row[key].is_number()) return std::nullopt;
  return row[key].as_double();
}

// The amount a submission will have once saved, formed like order_amount:
// the final price alone when set; else the part prices when any is set, or
// else the suggestions the save would store; plus shipping.
double submitted_amount(const OrderForm& data, const std::vector<OrderPart>& items,
                        const std::vector<std::optional<double>>& suggestions) {
  // A final price of 0 counts as not set. With 50.00 set and 4.90 shipping the result is 50.00:
  // shipping is not added to a final price.
  if (data.final_price && *data.final_price != 0) return Cents::from_real(*data.final_price).to_real();
  Cents parts;
  bool priced = false;
  // A part price of 0 still counts as a price, since only its presence is tested. With one part at
  // 12.50 and another without a price the sum is 12.50; the suggestions are then left out
  // altogether, not used to fill the gap.
  for (const OrderPart& item : items)
    if (item.item_price) {
      parts += Cents::from_real(*item.item_price);
      priced = true;
    }
  // Each amount becomes cents before it is added, so the sum carries no binary fractions and can
  // be compared with the stored amount.
  if (!priced)
    for (const auto& suggestion : suggestions) parts += Cents::from_real(suggestion.value_or(0.0));
  return (parts + Cents::from_real(data.shipping_cost.value_or(0.0))).to_real();
}

// The form's fields as the order records store them, on a new order and on
// an edited one alike.
orders::records::OrderFields order_fields(const OrderForm& data, const DeliveryFields& delivery,
                                          std::optional<std::int64_t> override_days) {
  // The override comes in separately from the form because the callers settle it differently: a
  // new order has only the typed value, an edit may also keep or clear the stored one.
  return {.customer_id = data.customer_id,
          .reference = data.reference,
          .status = data.status,
          .order_type = data.order_type,
          .final_price = data.final_price,
          .shipping_provider = data.shipping_provider,
          .shipping_method = data.shipping_method,
          .shipping_cost = data.shipping_cost,
          .notes = data.notes,
          .delivery_calculated_days = delivery.delivery_calculated_days,
          .delivery_range_min = delivery.delivery_range_min,
          .delivery_range_max = delivery.delivery_range_max,
          .delivery_override_days = override_days};
}

}  // namespace

// A customer without orders gets a null `recent`. NOCASE folds only the ASCII letters, so names
// beginning with an umlaut sort after Z.
std::vector<sql::Row> customer_choices(sql::Connection& db) {
  return db.query(
      "SELECT c.*, (SELECT MAX(o.id) FROM orders o WHERE o.customer_id = c.id) AS recent "
      "FROM customers c WHERE c.internal = 0 ORDER BY c.name COLLATE NOCASE");
}

// Read once per save: create_order writes the same values into the order row and into the costs of
// its parts, so the two agree.
CostBasis cost_basis(sql::Connection& db) {
  return {db::get_setting_float(db, settings::PRINTER_POWER_KEY),
          db::get_setting_float(db, settings::ELECTRICITY_PRICE_KEY), costing::settings_rates(db)};
}

// A value the order row lacks stays empty here and is not filled from today's settings, so a later
// change of the settings does not recost an old order.
CostBasis frozen_cost_basis(const sql::Row& stored) {
  return {row_number(stored, "power_watts"), row_number(stored, "electricity_price_per_kwh"),
          costing::order_rates(stored)};
}

std::vector<std::pair<std::string, std::string>> form_order_types(sql::Connection&,
                                                                  const std::optional<sql::Row>& order) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<std::string, std::string> own{std::string(app::orders::own::OWN_TYPE),
                                                std::string(app::orders::own::OWN_TYPE_LABEL)};
  // Returning the single type here keeps an own order from being offered a customer type, a change
  // save_order_edit would refuse.
  if (order && app::orders::own::is_own(*order)) return {own};
  for (const auto& [value, label] : orders::ORDER_TYPES) out.emplace_back(std::string(value), std::string(label));
  if (!order) out.push_back(own);
  return out;
}

// The parts are taken by value because saving them writes into them: new row ids, stock
// reservations and, for articles, material, colours and hours. The caller's list stays as posted.
support::Outcome<SavedOrder> create_order(sql::Connection& db, const OrderForm& data, std::vector<OrderPart> items,
                                          const orders::PostedFiles& uploads) {
  const CostBasis costs = cost_basis(db);
  std::vector<std::string> errors = validate(data, items);
  for (std::string& message : _shipping_address_errors(db, data)) errors.push_back(std::move(message));
  // Refused before the transaction begins, so a form with errors uses up no order number.
  if (!errors.empty()) return support::Outcome<SavedOrder>::refused(std::move(errors));

  // One write transaction from here to the commit: the free stock the
  // estimate and the reservations read and the counter cannot change
  // under this request, so simultaneous creations neither draw one number
  // twice nor reserve the same pieces.
  std::int64_t order_id = 0;
  int uploaded = 0;
  db.transaction([&] {
    const DeliveryFields delivery = _recompute_delivery_fields(db, data, items);
    std::optional<std::int64_t> override_days;
    // The text has passed validate by now; left empty, the order has no override.
    if (!data.delivery_override_days.empty()) override_days = support::parse_int(data.delivery_override_days);

    const std::int64_t order_number = _next_order_number(db);
    const costing::CostRates& rates = costs.rates;
    // The cost values are stored with the order here, and frozen_cost_basis reads them back on
    // each later edit. A value added to the cost basis has to be written here and read there.
    order_id = orders::records::insert_order(db, {.order_number = order_number,
                                                  .own_order = data.own_order,
                                                  .power_watts = costs.power_watts,
                                                  .electricity_price_per_kwh = costs.electricity_price,
                                                  .machine_rate_per_hour = rates[costing::MACHINE_RATE_KEY],
                                                  .failure_buffer_percent = rates[costing::FAILURE_BUFFER_KEY],
                                                  .labor_rate_per_hour = rates[costing::LABOR_RATE_KEY],
                                                  .packaging_cost_per_order = rates[costing::PACKAGING_KEY],
                                                  .fields = order_fields(data, delivery, override_days)});
    workflow::log_status_event(db, order_id, "order_created");
    // Needs order_id from the insert above, and sets item.id on each new part, which the file list
    // below relies on.
    _save_order_items(db, order_id, items, costs.power_watts, costs.electricity_price, data.order_type, rates,
                      data.own_order != 0);

    // The customer id is dereferenced unchecked: this relies on validate having refused a form
    // without a customer.
    const auto customer = db.query_one("SELECT * FROM customers WHERE id = ?", {*data.customer_id});
    const auto order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    std::vector<orders::ItemFiles> item_files;
    // Ties the token of the posted row to the id of the stored part, so that its uploads find the
    // right part even when it was only just inserted.
    for (const OrderPart& item : items) item_files.push_back({item.id.value_or(0), item.file_token});
    uploaded = orders::save_item_files(*customer, *order, item_files, uploads) +
               orders::save_digital_files(*customer, *order, uploads);
  });
  return support::Outcome<SavedOrder>::ok({order_id, uploaded});
}

// The body reads the member `stored`, as stored_row has been moved from. The invoice query leaves
// out corrections by their credit_for_invoice_id and takes the lowest id; its LEFT JOIN still
// finds an invoice whose customer row is gone, so the lock holds then too.
EditPage::EditPage(sql::Connection& db, sql::Row stored_row, const std::optional<sql::Row>& found_customer)
    : stored(std::move(stored_row)) {
  const std::int64_t order_id = stored["id"].as_int();
  stored_status = stored["status"].is_text() ? stored["status"].as_text() : std::string();
  // A customer row that is gone still lets the order open; its folders are
  // then those of an empty customer.
  customer = found_customer ? *found_customer : sql::Row();
  price_change = may_change_price(db, stored);
  // The lines are locked only when the price is refused and an invoice exists; as long as the
  // price may change, the lines may as well.
  lines_locked = !price_change && _has_invoice(db, order_id);
  // The invoice names its customer, and that customer's page lists the
  // order's documents: the first invoice decides, as it decides the lines.
  if (const auto invoice =
          db.query_one("SELECT i.invoice_number, c.name FROM invoices i LEFT JOIN customers c ON c.id = i.customer_id "
                       "WHERE i.order_id = ? AND i.credit_for_invoice_id IS NULL ORDER BY i.id LIMIT 1",
                       {order_id}))
    customer_lock = customer_lock_message(db::text_of(*invoice, "invoice_number"), db::text_of(*invoice, "name"));
  stored_items = order_items(db, order_id);
}

// With "R-7" and "Muster" the sentence begins "Die Rechnung R-7 ist an Muster ausgestellt";
// without a name the "an Muster" drops out and the rest still reads as a sentence.
std::string customer_lock_message(const std::string& invoice_number, const std::string& invoiced_to) {
  const std::string to = invoiced_to.empty() ? std::string() : " an " + invoiced_to;
  return "Die Rechnung " + invoice_number + " ist" + to +
         " ausgestellt – der Kunde dieses Auftrags lässt sich nicht mehr ändern.";
}

support::Outcome<SavedOrder> save_order_edit(sql::Connection& db, const EditPage& page, const OrderForm& data,
                                             std::vector<OrderPart> items, bool clear_override,
                                             const support::Outcome<>& status_step,
                                             const orders::PostedFiles& uploads) {
  const sql::Row& stored = page.stored;
  const std::int64_t order_id = stored["id"].as_int();
  const std::string& stored_status = page.stored_status;
  const support::Outcome<>& price_change = page.price_change;
  const bool lines_locked = page.lines_locked;
  const std::vector<sql::Row>& stored_items = page.stored_items;
  const sql::Row& customer = page.customer;
  // Taken from the stored row, not the form, so the costing below follows what the order is even
  // when the form claims otherwise.
  const bool own = app::orders::own::is_own(stored);
  const CostBasis costs = frozen_cost_basis(stored);
  std::vector<std::string> errors = validate(data, items, stored_status);
  for (std::string& message : _shipping_address_errors(db, data)) errors.push_back(std::move(message));
  if ((data.own_order != 0) != own)
    errors.emplace_back("Ein eigener Auftrag lässt sich nicht in einen Kundenauftrag umwandeln (und umgekehrt).");
  // No customer chosen at all validate has named already.
  if (page.customer_lock && data.customer_id && *data.customer_id != 0 &&
      !(stored["customer_id"].is_int() && stored["customer_id"].as_int() == *data.customer_id))
    errors.push_back(*page.customer_lock);
  // The step itself, by the rule the order page's status buttons follow; an
  // unknown or earlier status validate has named already.
  if (data.status != stored_status && !status_step)
    for (const std::string& refusal : status_step.errors())
      if (std::find(errors.begin(), errors.end(), refusal) == errors.end()) errors.push_back(refusal);
  // Runs only while the price is locked. It compares the amounts before and after, not just the
  // typed fields, so edits that leave the money alone still go through.
  if (!price_change) {
    std::vector<std::optional<double>> stored_prices;
    for (const sql::Row& row : stored_items) stored_prices.push_back(row_number(row, "item_price"));
    std::vector<std::optional<double>> submitted_prices;
    for (const OrderPart& item : items) submitted_prices.push_back(item.item_price);
    // Needed because an order without any price amounts to its suggestions. If more grams lift the
    // only suggestion from 12.00 to 15.00, the amount changes although no price was typed, and the
    // edit is refused. The arguments must match those given to _save_order_items, or the check
    // would judge other figures than the save stores.
    const auto suggestions =
        _price_suggestions(items, costs.power_watts, costs.electricity_price, data.order_type, costs.rates, own);
    const PriceParts before =
        _price_parts(stored_prices, row_number(stored, "shipping_cost"), order_amount(db, stored));
    const PriceParts after =
        _price_parts(submitted_prices, data.shipping_cost, submitted_amount(data, items, suggestions));
    // A changed price is reported alone; the lines are compared only when the money is equal, so
    // one edit does not draw both messages.
    if (before != after) {
      errors.push_back(price_change.error());
    } else if (lines_locked && !same_lines(stored_document_lines(stored, stored_items),
                                           submitted_document_lines(data, items, suggestions))) {
      // The invoice reads these lines whenever it is shown or printed again.
      errors.emplace_back(LINES_LOCKED_MESSAGE);
    }
  }
  if (!errors.empty()) return support::Outcome<SavedOrder>::refused(std::move(errors));

  // The save holds the write lock from before the first stock read to the
  // commit, as on the new-order page, so reservations stay exact.
  int uploaded = 0;
  db.transaction([&] {
    const DeliveryFields delivery = _recompute_delivery_fields(db, data, items);
    // A stored value stays unless one is typed or the form clears it.
    std::optional<std::int64_t> override_days;
    // With 10 days stored, a typed "7" gives 7, an empty field keeps 10, and an empty field with
    // clear_override gives none. A typed value wins over clear_override.
    if (stored.contains("delivery_override_days") && stored["delivery_override_days"].is_int())
      override_days = stored["delivery_override_days"].as_int();
    if (!data.delivery_override_days.empty())
      override_days = support::parse_int(data.delivery_override_days);
    else if (clear_override)
      override_days.reset();
    orders::records::save_edited_order(db, order_id, order_fields(data, delivery, override_days));
    // Compared with the status from before the save, so an edit that leaves the status alone adds
    // no event.
    if (data.status != stored_status)
      workflow::log_status_event(db, order_id, workflow::status_transition_event_type(data.status), stored_status,
                                 data.status);
    _save_order_items(db, order_id, items, costs.power_watts, costs.electricity_price, data.order_type, costs.rates,
                      own);

    std::vector<orders::ItemFiles> item_files;
    for (const OrderPart& item : items) item_files.push_back({item.id.value_or(0), item.file_token});
    uploaded = orders::save_item_files(customer, stored, item_files, uploads);
    // Read again because `stored` still holds the values from before save_edited_order; the
    // digital files are saved by the row as it is now.
    const auto updated = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    uploaded += orders::save_digital_files(customer, *updated, uploads);
  });
  return support::Outcome<SavedOrder>::ok({order_id, uploaded});
}

}  // namespace app::order_editor

#pragma once
// The saves of the new-order and edit pages, the choice lists of the order
// form and the values an order is costed at. The pages' contexts are
// order_pages/editor.h.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/costing/cost_rates.h"
#include "app/order_editor/form.h"
#include "app/orders/files.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

// Every real customer (no internal one) with `recent`, the newest order id
// of the customer; by name, A-Z without regard to case.
std::vector<sql::Row> customer_choices(sql::Connection& db);

// The order types of the form's type picker: on the new-order page all
// types and the own-order type; an own order only the own-order type; any
// other order the types without it.
std::vector<std::pair<std::string, std::string>> form_order_types(sql::Connection& db,
                                                                  const std::optional<sql::Row>& order = std::nullopt);

// What an order's parts are costed at: the printer's power, the
// electricity price and the cost rates.
struct CostBasis {
  std::optional<double> power_watts;
  std::optional<double> electricity_price;
  costing::CostRates rates;
};
// The settings' values, at which a new order is costed.
CostBasis cost_basis(sql::Connection& db);
// The values frozen on the order when it was made, at which it is costed
// whenever it is edited.
CostBasis frozen_cost_basis(const sql::Row& stored);

// An order saved from the form, and how many files came with it.
struct SavedOrder {
  std::int64_t order_id = 0;
  int uploaded = 0;
};

// Creates the order with its parts, the stock reservations and the files
// posted with it (`uploads`), in one write transaction; refused with every
// check that failed, and then nothing is stored.
support::Outcome<SavedOrder> create_order(sql::Connection& db, const OrderForm& data, std::vector<OrderPart> items,
                                          const orders::PostedFiles& uploads);

// An order opened in the editor: the stored row (with its offer expiry
// applied), its customer (an empty row when gone), its parts and the price
// lock that holds for it.
struct EditPage {
  EditPage(sql::Connection& db, sql::Row stored, const std::optional<sql::Row>& customer);
  sql::Row stored;
  std::string stored_status;
  sql::Row customer;
  support::Outcome<> price_change = support::Outcome<>::ok({});  // may_change_price
  bool lines_locked = false;
  // Once the order has an invoice (a correction invoice alone does not
  // count), its customer stays the one the invoice was issued to: why, naming
  // the invoice; none while the customer may change.
  std::optional<std::string> customer_lock;
  std::vector<sql::Row> stored_items;
};

// Why the customer of an order invoiced with `invoice_number` to
// `invoiced_to` (a customer's name; empty when unknown) may not change.
std::string customer_lock_message(const std::string& invoice_number, const std::string& invoiced_to);

// Saves the edited order, its parts, reservations and the files posted with
// it (`uploads`) in one write transaction; `clear_override` drops a manual
// delivery deadline when none is typed. `status_step` is the workflow's
// answer to the step from the stored status to the posted one
// (workflow::may_step_status),
// which the caller asks for. Refused with every check that failed (the
// price lock and that step among them), and then nothing is stored.
support::Outcome<SavedOrder> save_order_edit(sql::Connection& db, const EditPage& page, const OrderForm& data,
                                             std::vector<OrderPart> items, bool clear_override,
                                             const support::Outcome<>& status_step, const orders::PostedFiles& uploads);

}  // namespace app::order_editor

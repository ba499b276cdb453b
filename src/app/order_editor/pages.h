#pragma once
// The new-order and edit pages' contexts and saves, and the choice lists of
// the order form.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/order_editor/form.h"
#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

// Every real customer (no internal one) with `recent`, the newest order id
// of the customer; by name, A-Z without regard to case.
std::vector<sql::Row> _customer_choices(sql::Connection& db);

// The order types of the form's type picker: on the new-order page all
// types and the own-order type; an own order only the own-order type; any
// other order the types without it.
std::vector<std::pair<std::string, std::string>> _form_order_types(sql::Connection& db,
                                                                   const std::optional<sql::Row>& order = std::nullopt);

// An order saved from the form, and how many files came with it.
struct SavedOrder {
  std::int64_t order_id = 0;
  int uploaded = 0;
};

// The empty new-order form (orders/form.html): one empty part, or the parts
// `handed` over from the price calculator; `preselected` customer.
jinja::Dict new_order_context(sql::Connection& db, const std::string& back_url,
                              const std::optional<nlohmann::json>& handed,
                              const std::optional<std::int64_t>& preselected);
// The new-order form as posted, after a refusal.
jinja::Dict refused_new_order_context(sql::Connection& db, const std::string& back_url, const OrderForm& data,
                                      const std::vector<OrderPart>& items);

// Creates the order with its parts, the stock reservations and the files
// uploaded with it (those of the current request), in one write
// transaction; refused with every check that failed, and then nothing is
// stored.
support::Outcome<SavedOrder> create_order(sql::Connection& db, const OrderForm& data, std::vector<OrderPart> items);

// An order opened in the editor: the stored row (with its offer expiry
// applied), its customer (an empty row when gone), its parts and the price
// lock that holds for it.
struct EditPage {
  EditPage(sql::Connection& db, sql::Row stored, const std::optional<sql::Row>& customer);
  sql::Row stored;
  std::string stored_status;
  sql::Row customer;
  std::optional<std::string> lock_reason;
  bool lines_locked = false;
  std::vector<sql::Row> stored_items;
};

// The edit form of the stored order, and the form as posted after a refusal.
jinja::Dict edit_order_context(sql::Connection& db, const EditPage& page, const std::string& back_url);
jinja::Dict refused_edit_context(sql::Connection& db, const EditPage& page, const std::string& back_url,
                                 const OrderForm& data, const std::vector<OrderPart>& items);

// Saves the edited order, its parts, reservations and uploaded files in one
// write transaction; `clear_override` drops a manual delivery deadline when
// none is typed. Refused with every check that failed (the price lock
// among them), and then nothing is stored.
support::Outcome<SavedOrder> save_order_edit(sql::Connection& db, const EditPage& page, const OrderForm& data,
                                             std::vector<OrderPart> items, bool clear_override);

}  // namespace app::order_editor

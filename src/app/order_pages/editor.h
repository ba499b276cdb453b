#pragma once
// The contexts of the order editor's pages: the new-order form and the edit
// form of an order (orders/form.html), each also as posted after a refusal.
// Their saves are the order editor's own (order_editor/pages.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/order_editor/form.h"
#include "app/order_editor/pages.h"
#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app::order_pages {

// The empty new-order form: one empty part, or the parts `handed` over from
// the price calculator; `preselected` customer.
jinja::Dict new_order_context(sql::Connection& db, const std::string& back_url,
                              const std::optional<nlohmann::json>& handed,
                              const std::optional<std::int64_t>& preselected);
// The names of the files chosen in a refused post, by the name of their
// file input ("item_files_<token>", "digital_files"): none was stored, and a
// browser never fills a file input again, so the form names them to choose
// again.
using ChosenFiles = std::map<std::string, std::vector<std::string>>;

// The new-order form as posted, after a refusal.
jinja::Dict refused_new_order_context(sql::Connection& db, const std::string& back_url,
                                      const order_editor::OrderForm& data,
                                      const std::vector<order_editor::OrderPart>& items,
                                      const ChosenFiles& chosen = {});

// The edit form of the stored order, and the form as posted after a refusal.
jinja::Dict edit_order_context(sql::Connection& db, const order_editor::EditPage& page, const std::string& back_url);
jinja::Dict refused_edit_context(sql::Connection& db, const order_editor::EditPage& page, const std::string& back_url,
                                 const order_editor::OrderForm& data, const std::vector<order_editor::OrderPart>& items,
                                 const ChosenFiles& chosen = {});

}  // namespace app::order_pages

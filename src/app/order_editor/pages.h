#pragma once
// The new-order page and the choice lists of the order form.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/row.h"
#include "web/request.h"
#include "web/response.h"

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

// GET and POST /auftraege/neu.
web::Response new_order(web::Request& request);

// GET and POST /auftraege/<order_id>/bearbeiten.
web::Response edit_order(web::Request& request);

// POST /auftraege/druckdaten-lesen: the form-ready print data of an uploaded
// sliced 3MF file as JSON, or {"ok": false, "message": ...} with the reason.
web::Response read_print_data_upload(web::Request& request);

}  // namespace app::order_editor

#pragma once
// The delivery panel of a digital order's page: its files and their size,
// whether they fit into one mail, paid and consent state, the payment
// message, and the actions behind it (upload, download and delete of the
// delivery folder's files, the consent recorded by hand, the delivery by
// mail and the delivery marked by hand). Every view answers 404 for an
// order that is not digital.

#include <cstdint>
#include <optional>
#include <utility>

#include "sql/row.h"
#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::orders {

// The order and its customer; ends the request with 404 when there is no such
// order (or customer) or the order is not digital.
std::pair<sql::Row, sql::Row> _get_digital_order(sql::Connection& db, std::int64_t order_id);

web::Response upload_digital_file(web::Request& request);
web::Response download_digital_file(web::Request& request);
web::Response delete_digital_file(web::Request& request);
web::Response record_digital_consent(web::Request& request);
web::Response deliver_digital(web::Request& request);
web::Response mark_digital_delivered(web::Request& request);

}  // namespace app::orders

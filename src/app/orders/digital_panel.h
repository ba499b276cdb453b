#pragma once
// What the delivery panel of a digital order's page acts on: the digital
// order with its customer, and the files of its delivery folder. Every view
// of the panel answers 404 for an order that is not digital. The panel's
// context and the consent recorded by hand are order_pages/digital_panel.h.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::orders {

// The order and its customer; nullopt when there is no such order (or
// customer) or the order is not digital.
std::optional<std::pair<sql::Row, sql::Row>> get_digital_order(sql::Connection& db, std::int64_t order_id);

// Deletes the delivery file of the stored name of `requested`; the name of
// the file deleted, none when there was no such file.
std::optional<std::string> remove_delivery_file(const sql::Row& customer, const sql::Row& order,
                                                const std::string& requested);

}  // namespace app::orders

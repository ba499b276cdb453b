#pragma once
// The shop's own orders (made for itself) have no offer, no invoice and no
// shipping: the customer-flow endpoints are closed for them.

#include <optional>

#include "web/response.h"

namespace app::own_orders {

// Application-wide before-request hook: for a customer-flow endpoint of an
// own order, flashes the refusal and redirects to the order page.
std::optional<web::Response> block_customer_flows();

}  // namespace app::own_orders

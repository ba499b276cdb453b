// What the views of the order pages share: the message for an order that is
// not there and the two places a view goes back to.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/nav.h"
#include "web/app.h"
#include "web/response.h"

namespace app::routes::order_pages {

inline constexpr const char* MSG_ORDER_NOT_FOUND = "Auftrag wurde nicht gefunden.";

// The address of the order's page.
inline std::string order_page(std::int64_t order_id) {
  return web::url_for("orders.show", {{"order_id", order_id}});
}

// Back to the order list (its address also where no blueprint has it).
inline web::Response to_order_list() {
  return web::redirect(nav::url_or("orders.index", {}, "/auftraege/"));
}

}  // namespace app::routes::order_pages

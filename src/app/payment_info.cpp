#include "app/payment_info.h"

#include <array>

#include "sql/row.h"

namespace app::payment_info {

namespace {

// The built-in methods that are paid when the goods are picked up.
constexpr std::array<std::string_view, 2> PICKUP_METHODS = {"cash", "card_present"};

}  // namespace

bool is_pickup(sql::Connection&, std::optional<std::string_view> choice) {
  if (!choice) return false;
  for (std::string_view key : PICKUP_METHODS)
    if (*choice == key) return true;
  return false;
}

std::optional<std::string> order_choice(sql::Connection&, const sql::Row& order, bool) {
  const auto index = order.index_of("offer_payment_choice");
  if (!index || !order[*index].is_text() || order[*index].as_text().empty()) return std::nullopt;
  return order[*index].as_text();
}

}  // namespace app::payment_info

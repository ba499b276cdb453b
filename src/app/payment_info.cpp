#include "app/payment_info.h"

#include <array>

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

}  // namespace app::payment_info

#pragma once
// The shop's payment methods as offers, invoices and order pages name them.
// For now it knows the built-in methods paid at pickup; the stored list of
// payment methods (with methods the shop adds itself) joins it later.

#include <optional>
#include <string_view>

namespace sql {
class Connection;
}

namespace app::payment_info {

// Payment-choice values: all enabled methods, the card payment link.
inline constexpr std::string_view ALL = "all";
inline constexpr std::string_view STRIPE = "stripe";

// Whether the method `choice` is paid only at pickup: "cash" and
// "card_present"; false for any other key and for none. Reads nothing yet.
bool is_pickup(sql::Connection& db, std::optional<std::string_view> choice);

}  // namespace app::payment_info

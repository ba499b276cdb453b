#pragma once
// The shop's payment methods as offers, invoices and order pages name them.
// For now it knows the built-in methods paid at pickup; the stored list of
// payment methods (with methods the shop adds itself) joins it later.

#include <optional>
#include <string>
#include <string_view>

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::payment_info {

// Payment-choice values: all enabled methods, the card payment link.
inline constexpr std::string_view ALL = "all";
inline constexpr std::string_view STRIPE = "stripe";

// Whether the method `choice` is paid only at pickup: "cash" and
// "card_present"; false for any other key and for none. Reads nothing yet.
bool is_pickup(sql::Connection& db, std::optional<std::string_view> choice);

// The payment choice of the order's offer: for now its stored
// `offer_payment_choice` (none when not stored); checking it against the
// enabled methods and falling back on the default choice comes with the
// stored list of payment methods.
std::optional<std::string> order_choice(sql::Connection& db, const sql::Row& order, bool links_offered);

// The program's one QR helper: `data` as a QR code of the smallest version
// that holds it, error correction level M, 10 pixels per module, a quiet
// zone of one module, black on white, in a PNG data address
// ("data:image/png;base64,..."). Throws std::runtime_error when the data do
// not fit into any QR code.
std::string _qr_data_uri(std::string_view data);

// The name under which offers and payment links ask for it.
inline std::string _qr_code_data_uri(std::string_view data) { return _qr_data_uri(data); }

}  // namespace app::payment_info

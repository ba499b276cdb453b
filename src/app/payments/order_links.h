#pragma once
// The card payment link of an order: what a new link holds (its lines, the
// extra texts of digital goods, the address with the customer's e-mail
// filled in), and the three actions of the order page on it: remove, create
// or replace, check now. The actions return the messages the page flashes;
// they never leave a paid link behind unrecorded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/stripe_client.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::payments {

// The consent tick and the notice beside the pay button of a digital order's
// checkout; both unset for other orders.
struct LinkOptions {
  std::optional<std::string> consent_text;
  std::optional<std::string> notice;
};

namespace detail {
// One line per part and one for shipping when it is not 0; none when the
// order has no parts, a part has no price, or the lines do not add up (to
// the cent) to the order's amount.
std::optional<std::vector<stripe_client::LineItem>> _order_line_items(sql::Connection& db, const sql::Row& order);

// `url` with "?prefilled_email=" and the percent-encoded address appended;
// `url` unchanged for an empty address.
std::string _payment_link_url(std::string_view url, std::string_view email);
}  // namespace detail

// The lines of a new link: _order_line_items, or one line named by the
// order's title over the whole amount.
std::vector<stripe_client::LineItem> link_items(sql::Connection& db, const sql::Row& order);

// Makes a link for the order at the provider with its lines, the order id
// as metadata and the options of a digital order; returns (id, address to
// store). Provider errors and NotConfiguredError reach the caller.
std::pair<std::string, std::string> make_order_link(sql::Connection& db, const sql::Row& order,
                                                    const std::optional<sql::Row>& customer);

// "Stripe-Fehler: " and the provider's message (or the error's own text).
std::string stripe_error_message(const stripe_client::ProviderError& error);

struct Flash {
  std::string message;
  std::string category;  // "success" or "error"
  bool operator==(const Flash&) const = default;
};

inline constexpr const char* ALREADY_PAID_CANCEL_MESSAGE =
    "Zahlungslink kann nicht entfernt werden, da bereits bezahlt wurde.";
inline constexpr const char* ALREADY_CAPTURED_MESSAGE =
    "Für diesen Auftrag ist die Zahlung bereits erfasst – ein Zahlungslink ist nicht mehr nötig.";

// Switches an order's unpaid link off at the provider and books a payment
// that reached it before: none when the link is off and unpaid (the caller
// may drop it), else the message that stops the caller (a provider error,
// no key, or the payment that was found and recorded, `paid_message`).
std::optional<Flash> retire_link(sql::Connection& db, const sql::Row& order, const std::string& paid_message);

// The delivery of a paid digital order: sends its files and answers the
// address they went to, or throws with why not. Deliveries stand above the
// payments, so the caller hands theirs in (`digital::deliver`).
using DeliverFiles = std::function<std::string(sql::Connection&, std::int64_t order_id)>;

// The actions; `order` and `customer` as _get_order_and_customer read them.
// The check delivers a digital order by `deliver` once its payment is in.
Flash cancel_link(sql::Connection& db, const sql::Row& order);
Flash create_link(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer);
Flash check_link(sql::Connection& db, const sql::Row& order, const DeliverFiles& deliver);

}  // namespace app::payments

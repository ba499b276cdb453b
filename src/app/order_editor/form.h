#pragma once
// The order form of the new-order and edit pages: the order fields
// (OrderForm) and the part rows (OrderPart), read from the posted fields.
// Every number typed into the editor goes through numbers::read_number_field,
// every amount of money through numbers::read_money (or read_piece_price);
// bad input never raises here: a field that cannot be read becomes a
// message naming the field (and the part) that the checks of checks.h
// report, with the text as typed kept for the form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::order_editor {

struct OrderForm {
  std::optional<std::int64_t> customer_id;
  int own_order = 0;
  std::optional<std::string> reference;
  std::string status = "angefragt";
  std::string order_type = "individual";
  std::optional<double> final_price;
  std::optional<std::string> shipping_provider;
  std::optional<std::string> shipping_method;
  std::optional<double> shipping_cost;
  std::string notes;
  // Checked by validate, converted by the views.
  std::string delivery_override_days;
  // Why a typed amount (final price, shipping) was refused, each message
  // naming its field; the refused amount stays in its field, when it is a
  // number, so that the form shows it again. Not part of the record.
  std::vector<std::string> money_errors;
  // The refused amounts as typed, by form field name; not part of the record.
  std::vector<std::pair<std::string, std::string>> typed;

  // The eleven fields as a JSON object, in this order.
  support::json::Value to_json() const;
};

// One filament of a part printed in several filaments.
struct FilamentRow {
  std::string manufacturer;
  std::string material;
  std::string color;
  std::optional<std::string> color_hex;
  std::optional<double> grams;
  std::optional<double> price_per_kg;
};

// One part row. A print part holds the totals for its quantity; an article
// position holds the quantity and the unit price as typed, and their
// product rounded to the cent as its line amount.
struct OrderPart {
  std::optional<std::int64_t> id;
  std::string file_token;
  std::string description;
  std::string material;
  std::string color;
  std::string manufacturer;
  std::optional<std::string> color_hex;
  std::optional<double> filament_grams;
  std::optional<double> filament_price_per_kg;
  std::optional<double> print_time_hours;
  std::optional<double> quantity;
  std::optional<double> unit_price;
  std::optional<double> item_price;
  std::optional<double> markup_percent;
  std::optional<double> labor_minutes;
  std::optional<std::int64_t> article_id;
  std::optional<std::string> article_colors;
  std::optional<std::string> filaments;
  std::optional<std::string> wish_label;
  std::optional<std::string> wish_text;
  // Set by the stock reservation of an article position; not read from the form.
  std::optional<std::int64_t> stock_reserved;
  // Why a typed price (or markup) was refused, naming the part; not part
  // of the record. An own order's parts have no prices, and so no such
  // refusals.
  std::vector<std::string> money_errors;
  // Why another typed number of the part (quantity, grams, hours) was
  // refused, naming the part; not part of the record.
  std::vector<std::string> number_errors;
  // The refused fields as typed, by form field name (`item_price`, ...),
  // so that the form shows them again; not part of the record.
  std::vector<std::pair<std::string, std::string>> typed;

  // The twenty form fields (and stock_reserved) as a JSON object.
  support::json::Value to_json() const;
};

// The order fields of a posted form. An own order takes the internal
// customer (created on first use, not committed) from `db`.
OrderForm read_form(const web::MultiDict& form, sql::Connection& db);

namespace detail {
// The part rows of a posted form for an order type, in posted order; rows
// without description are dropped. Print parts read the shop's pricing mode
// from `db`.
std::vector<OrderPart> _read_items_form(const web::MultiDict& form, std::string_view order_type, sql::Connection& db);
}  // namespace detail
// The part rows for the record: own orders get no prices.
std::vector<OrderPart> read_order_items(const web::MultiDict& form, const OrderForm& data, sql::Connection& db);

// Part-row rules, exposed for the order title and for tests.
// The number of pieces a print part is made in: a typed quantity is a whole
// number of at least 1 or refused; a stored one (none for one piece) is
// rounded to a whole number, at least 1.
double whole_quantity(std::optional<double> quantity);
std::string wish_suffix(std::string_view label, std::string_view text);
std::optional<double> _non_negative(std::optional<double> value);
namespace detail {
std::optional<double> _markup_from_form(std::optional<std::string_view> text, std::string_view mode);
}  // namespace detail

// A value rounded to `digits` places (half to even on the exact double);
// nullopt for no value and for a value that is not finite, so that an
// overflowing product is never stored as infinity.
std::optional<double> rounded(std::optional<double> value, int digits);
// The value when it is finite, else nullopt.
std::optional<double> finite(std::optional<double> value);

}  // namespace app::order_editor

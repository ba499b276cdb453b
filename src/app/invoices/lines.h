#pragma once
// The lines of an invoice: read from the creation form (German decimal
// commas), stored for free invoices and correction invoices, and put together
// for the invoice page and document. An invoice made from an order stores no
// lines: it shows the order's parts as they are now, then a shipping line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/money.h"
#include "jinja/value.h"
#include "sql/row.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::invoices {

struct FormLine {
  std::string description;  // trimmed, may be empty
  std::optional<Cents> price;
  // Set when the typed price cannot be read or is refused as money: the
  // message, and the text as typed to show again.
  std::optional<std::string> refusal;
  std::string typed;
  bool operator==(const FormLine&) const = default;
};

// The repeated fields `item_description` and `item_price`, paired by
// position; a line with neither description nor price is dropped. A price
// is read as money (numbers::read_money): an empty field gives no price, a
// price that cannot be read or is refused as money (text that is no number,
// thousands points, more than two decimals, out of bounds) gives no price and
// the line's refusal.
std::vector<FormLine> _read_items_form(const web::MultiDict& form);

struct DisplayLine {
  std::string description;
  std::optional<Cents> price;
  // Only lines made from an order's parts carry these two.
  bool from_order_part = false;
  std::optional<double> quantity;
  std::optional<Cents> unit_price;
  bool operator==(const DisplayLine&) const = default;
};

// The lines of an order's parts as its offer and invoice show them, and
// whether the total is a fixed price. The lines add up to the order's amount
// (order_editor::_order_amount) without its shipping: a part shows its price;
// where no part has one, each part shows its price suggestion to the cent;
// where a final price replaces the sum, no line shows a price and the
// document names the total "Pauschalpreis".
struct OrderLines {
  std::vector<DisplayLine> parts;
  bool flat_price = false;
};
OrderLines order_lines(sql::Connection& db, const sql::Row& order);

// The lines an invoice of `order` prints: its parts, then a shipping line
// when the order has a shipping cost (without a price under a fixed price).
OrderLines order_invoice_lines(sql::Connection& db, const sql::Row& order);

// The label of a document's total for a fixed price.
inline constexpr const char* FLAT_PRICE_LABEL = "Pauschalpreis";

// The lines' amounts are rounded to whole cents (Cents::from_real), and
// so is the unit price shown beside them; a document whose lines carry its
// amount totals the rounded lines.
//
// What the invoice page and document show as the invoice's lines: a
// correction invoice its stored lines; with `order` the order's parts and a
// shipping line; otherwise the stored lines, or the note as one line.
std::vector<DisplayLine> _invoice_display_items(sql::Connection& db, const sql::Row& invoice,
                                                const std::optional<sql::Row>& order);

// Display lines as template values; a line outside an order carries no
// quantity and unit price at all.
jinja::Value lines_value(const std::vector<DisplayLine>& lines);

}  // namespace app::invoices

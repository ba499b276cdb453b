/*
 * Reduces an order to lines of description, quantity and price, compares two such lists and finds
 * parts that still lack a price. Stored rows and submitted form data are first brought into the
 * same Source form, and lines_of alone makes lines of them, so both sides of a comparison follow
 * the same rules. The checks for missing prices look at the parts' own prices instead and do not
 * accept a suggestion as one.
 */
#include "app/order_editor/document_lines.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/core/money.h"
#include "app/db/rows.h"
#include "app/order_editor/amounts.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::order_editor {

namespace {

std::string text_field(const sql::Row& row, std::string_view name) {
  return db::text_of(row, name);
}

std::optional<double> number_field(const sql::Row& row, std::string_view name) {
  return db::number_of(row, name);
}

// A quantity as the lines compare it: the form stores one piece as no
// quantity, older rows may hold 1.
double pieces(std::optional<double> quantity) {
  // Missing, 0, 0.5 and 1 all compare as one piece. Larger quantities are rounded to six places,
  // so that tiny floating-point remainders do not make two equal lines differ.
  if (!quantity || *quantity <= 1) return 1;
  return rounded(*quantity, 6).value_or(*quantity);
}

// A line's amount to the cent, an exact tie to the even cent, as the lock
// of an invoiced order's lines has always compared them.
std::optional<double> cents(std::optional<double> value) {
  // NaN is unequal even to itself and would upset both sorting and comparing, so a value that is
  // not finite becomes no price. Example for ties: 0.125 becomes 0.12 and 0.375 becomes 0.38.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return Cents::from_real_half_even(*value).to_real();
}

// The common form of a part, whether it comes from the database or the form. Price and suggestion
// stay separate because the choice between them depends on all parts together.
struct Source {
  std::string description;
  std::optional<double> quantity, price, suggestion;
};

std::vector<DocumentLine> lines_of(const std::vector<Source>& parts, std::optional<double> final_price,
                                   std::optional<double> shipping_cost, const std::string& shipping_method) {
  // With a final price other than 0 the lines carry no prices, shipping included; the final price
  // itself does not appear in them.
  const bool flat = final_price && *final_price != 0;
  bool any_price = false;
  // This needs a full pass before the first line is built, since one priced part switches off the
  // suggestions for all. With one part at 10 and another with only a suggestion of 8, the second
  // line has no price.
  for (const Source& part : parts) any_price = any_price || part.price.has_value();
  std::vector<DocumentLine> lines;
  for (const Source& part : parts) {
    DocumentLine line{part.description, pieces(part.quantity), std::nullopt};
    if (!flat) line.price = cents(any_price ? part.price : part.suggestion);
    lines.push_back(std::move(line));
  }
  // Shipping of 0 makes no line, so it compares equal to no shipping cost. The method is part of
  // the line's description, so changing it changes the line as well.
  if (shipping_cost && *shipping_cost != 0) {
    DocumentLine line{shipping_method.empty() ? std::string("Versand") : "Versand (" + shipping_method + ")", 1,
                      std::nullopt};
    if (!flat) line.price = cents(shipping_cost);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::vector<DocumentLine> stored_document_lines(const sql::Row& order, const std::vector<sql::Row>& items) {
  std::vector<Source> parts;
  for (const sql::Row& item : items)
    parts.push_back({text_field(item, "description"), number_field(item, "quantity"), number_field(item, "item_price"),
                     number_field(item, "price_suggestion")});
  return lines_of(parts, number_field(order, "final_price"), number_field(order, "shipping_cost"),
                  text_field(order, "shipping_method"));
}

std::vector<DocumentLine> submitted_document_lines(const OrderForm& data, const std::vector<OrderPart>& items,
                                                   const std::vector<std::optional<double>>& suggestions) {
  std::vector<Source> parts;
  // suggestions belongs to items by index. If it is shorter, the remaining parts simply have no
  // suggestion.
  for (std::size_t i = 0; i < items.size(); ++i)
    parts.push_back({items[i].description, items[i].quantity, finite(items[i].item_price),
                     i < suggestions.size() ? finite(suggestions[i]) : std::nullopt});
  return lines_of(parts, data.final_price, data.shipping_cost, data.shipping_method.value_or(""));
}

// Both lists are taken by value because they are sorted here. The order of the parts therefore
// makes no difference, but a line that occurs twice in one list must occur twice in the other.
bool same_lines(std::vector<DocumentLine> a, std::vector<DocumentLine> b) {
  // A line without a price sorts before every priced one.
  const auto before = [](const DocumentLine& x, const DocumentLine& y) {
    // All three fields take part in the ordering. Sorting by description alone could leave lines
    // of the same name in different orders and make equal lists look unequal.
    return std::tie(x.description, x.quantity, x.price) < std::tie(y.description, y.quantity, y.price);
  };
  std::sort(a.begin(), a.end(), before);
  std::sort(b.begin(), b.end(), before);
  return a == b;
}

namespace {

// A final price other than zero prices every part of the order.
bool priced_as_a_whole(const sql::Row& order) {
  const std::optional<double> final_price = number_field(order, "final_price");
  return final_price && *final_price != 0;
}

// A stored price of 0 counts as a price; only a missing one does not.
bool has_price(const sql::Row& item) {
  return number_field(item, "item_price").has_value();
}

}  // namespace

std::vector<std::string> unpriced_lines(sql::Connection& db, const sql::Row& order) {
  // This comes before the parts are read, so an order with a final price costs no query.
  if (priced_as_a_whole(order)) return {};
  std::vector<std::string> out;
  const std::vector<sql::Row> items = order_items(db, order["id"].as_int());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (has_price(items[i])) continue;
    const std::string description = text_field(items[i], "description");
    // A part without a description is named by its place among all parts, priced ones included: an
    // unnamed second part is "Teil 2" even if the first has a price.
    out.push_back(description.empty() ? "Teil " + std::to_string(i + 1) : description);
  }
  return out;
}

// The same rule as unpriced_lines, for parts that are already read and without the names. An order
// without parts lacks no prices, since all_of is true for an empty list.
bool lacks_prices(const sql::Row& order, const std::vector<sql::Row>& items) {
  return !priced_as_a_whole(order) && !std::all_of(items.begin(), items.end(), has_price);
}

// waiting becomes the start of the refusal message and has no influence on the result.
support::Outcome<> check_lines_priced(sql::Connection& db, const sql::Row& order, std::string_view waiting) {
  const std::vector<std::string> lines = unpriced_lines(db, order);
  if (lines.empty()) return support::Outcome<>::ok({});
  return support::Outcome<>::refused(unpriced_message(lines, waiting));
}

// Expects at least one line, which check_lines_priced ensures; an empty list would give a plural
// sentence without names. One line yields "hat" and "den Preis", two or more yield "haben" and
// "die Preise".
std::string unpriced_message(const std::vector<std::string>& lines, std::string_view waiting) {
  std::vector<std::string> quoted;
  for (const std::string& line : lines) quoted.push_back("\u201e" + line + "\u201c");
  const bool one = quoted.size() == 1;
  return std::string(waiting) + ": " + support::text::join(quoted, ", ") + (one ? " hat" : " haben") +
         " keinen Preis. Bitte im Auftrag " + (one ? "den Preis" : "die Preise") +
         " eintragen (auch 0,00 € ist ein Preis).";
}

}  // namespace app::order_editor

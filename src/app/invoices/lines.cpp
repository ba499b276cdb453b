/*
 * Builds the lines an invoice shows from three sources: the fields of the creation form, the rows
 * of invoice_items, and the parts of an order read afresh on each call. A price that is missing
 * stays distinct from a price of zero all the way to the template. For an order the parts come
 * first, which also settles whether a fixed price hides the single prices, and the shipping line
 * is appended under the same decision. lines_value then turns the result into template values.
 */
#include "app/invoices/lines.h"

#include "app/core/money.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/form.h"

#include "app/core/numbers.h"
#include "app/db/rows.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/context.h"
#include "web/form_data.h"

namespace app::invoices {
namespace {
std::vector<sql::Row> _invoice_items(sql::Connection& db, std::int64_t invoice_id);
}  // namespace

namespace {

using db::id_set;

// Text gives nothing, even text made of digits, so a price stored as text counts as missing and
// not as zero.
std::optional<double> number_or_none(const sql::Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

// A line's amount as the document prints it and adds it up.
std::optional<Cents> cents_or_none(const sql::Value& v) {
  return from_real(number_or_none(v));
}

std::string text_or_empty(const sql::Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_null()) return "";
  if (v.is_int()) return std::to_string(v.as_int());
  return "";
}

std::vector<DisplayLine> stored_lines(sql::Connection& db, std::int64_t invoice_id) {
  std::vector<DisplayLine> lines;
  for (const sql::Row& r : _invoice_items(db, invoice_id))
    lines.push_back({text_or_empty(r["description"]), cents_or_none(r["price"])});
  return lines;
}

}  // namespace

std::vector<FormLine> _read_items_form(const web::MultiDict& form) {
  const std::vector<std::string> descriptions = form.getlist("item_description");
  const std::vector<std::string> prices = form.getlist("item_price");
  std::vector<FormLine> lines;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    FormLine line{std::string(support::text::strip(descriptions[i])), std::nullopt};
    // With fewer prices than descriptions the later lines simply have no price; prices beyond the
    // last description are not looked at.
    if (i < prices.size()) {
      // A line may be a deduction (a discount); the invoice's total may not.
      const auto price = numbers::read_money(std::string_view(prices[i]), {nullptr, true});
      if (price) {
        line.price = price.value();
      } else {
        line.refusal = price.error();
        line.typed = std::string(support::text::strip(prices[i]));
      }
    }
    // A refused price keeps the line even without a description, so that its message still has a
    // line to stand on.
    if (line.description.empty() && !line.price && !line.refusal) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {
// The invoice's stored lines, by sort_order, then id.
std::vector<sql::Row> _invoice_items(sql::Connection& db, std::int64_t invoice_id) {
  return db.query("SELECT * FROM invoice_items WHERE invoice_id = ? ORDER BY sort_order, id", {invoice_id});
}
}  // namespace

OrderLines order_lines(sql::Connection& db, const sql::Row& order) {
  OrderLines out;
  const std::optional<double> final_price =
      order.contains("final_price") ? number_or_none(order["final_price"]) : std::nullopt;
  // A final price of 0 counts as none, and the parts keep their own prices.
  out.flat_price = final_price && *final_price != 0;
  const std::vector<sql::Row> parts = order_editor::order_items(db, order["id"].as_int());
  bool any_price = false;
  // One priced part switches the whole order to part prices. With 20,00 € on the first part and
  // null on the second, the second shows no price and its suggestion is ignored. A price of 0
  // counts as a price here.
  for (const sql::Row& part : parts) any_price = any_price || number_or_none(part["item_price"]).has_value();
  for (const sql::Row& part : parts) {
    DisplayLine line{text_or_empty(part["description"]), std::nullopt, true, number_or_none(part["quantity"]),
                     std::nullopt};
    if (!out.flat_price) {
      if (any_price) {
        line.price = cents_or_none(part["item_price"]);
      } else {
        line.price = cents_or_none(part["price_suggestion"]);
      }
    }
    // The unit price of the unrounded amount: 10,00 € for 3 pieces shows
    // 3,33 € a piece and the line 10,00 €.
    if (line.price && line.quantity && *line.quantity != 0)
      line.unit_price =
          Cents::from_real(number_or_none(part["item_price"]).value_or(line.price->to_real()) / *line.quantity);
    out.parts.push_back(std::move(line));
  }
  return out;
}

OrderLines order_invoice_lines(sql::Connection& db, const sql::Row& order) {
  OrderLines lines = order_lines(db, order);
  // The amount counts the shipping cost with or without a method named.
  const std::string method = text_or_empty(order["shipping_method"]);
  const std::optional<Cents> cost = cents_or_none(order["shipping_cost"]);
  // The line leaves from_order_part at false, so it carries no quantity or unit price.
  if (cost && *cost != Cents())
    lines.parts.push_back(
        {method.empty() ? std::string("Versand") : "Versand (" + method + ")", lines.flat_price ? std::nullopt : cost});
  return lines;
}

std::vector<DisplayLine> _invoice_display_items(sql::Connection& db, const sql::Row& invoice,
                                                const std::optional<sql::Row>& order) {
  // An unsaved record (a preview) has no id and so no stored lines.
  const std::int64_t invoice_id = invoice.contains("id") && invoice["id"].is_int() ? invoice["id"].as_int() : 0;
  // This test has to come before the one for the order: a correction invoice can belong to an
  // order too, and must show the lines stored with it, not the order's present parts.
  if (invoice.contains("credit_for_invoice_id") && id_set(invoice["credit_for_invoice_id"]))
    return stored_lines(db, invoice_id);
  if (order) return order_invoice_lines(db, *order).parts;
  std::vector<DisplayLine> lines = stored_lines(db, invoice_id);
  if (lines.empty()) {
    const std::string note = invoice.contains("note") ? text_or_empty(invoice["note"]) : "";
    // The note's line carries the whole invoice amount. With neither stored lines nor a note the
    // list stays empty.
    if (!note.empty()) lines.push_back({note, cents_or_none(invoice["amount"])});
  }
  return lines;
}

jinja::Value lines_value(const std::vector<DisplayLine>& lines) {
  jinja::List list;
  for (const DisplayLine& line : lines) {
    jinja::Dict d;
    d.set("description", line.description);
    d.set("price", line.price ? jinja::Value(line.price->to_real()) : jinja::Value::none());
    // An order part without a quantity still gets the key, set to none.
    if (line.from_order_part) {
      d.set("quantity", line.quantity ? jinja::Value(*line.quantity) : jinja::Value::none());
      d.set("unit_price", line.unit_price ? jinja::Value(line.unit_price->to_real()) : jinja::Value::none());
    }
    list.push_back(jinja::Value(std::move(d)));
  }
  return jinja::Value(std::move(list));
}

}  // namespace app::invoices

/*
 * Works out an order's title and its amounts from the order row and its parts. Single orders and
 * whole lists go through the same helpers: `order_title_of` makes the titles, `PartSums` and
 * `amount_of` the amounts, so a list shows what the order's page shows. Amounts are rounded to the
 * cent part by part and added as `Cents`, which keeps a sum equal to its printed lines. A final
 * price goes before the parts' prices, and those before the suggestions. The rest covers suggested
 * prices with their markup, the rule for when a price may still change, and the form in which
 * prices are compared.
 */
#include "app/order_editor/amounts.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/costing/cost_rates.h"
#include "app/db/settings.h"
#include "app/order_editor/form.h"
#include "app/orders/own_orders.h"
#include "app/orders/vocabulary.h"
#include "sql/connection.h"
#include "app/db/rows.h"
#include "support/numbers.h"

namespace app::order_editor {

namespace {

// A missing column and a null both read as empty text, so rows from narrower queries can be passed
// in. Numbers are turned into text, as a column may hold either.
std::string text_field(const sql::Row& row, std::string_view name) {
  const std::optional<std::size_t> index = row.index_of(name);
  if (!index) return {};
  const sql::Value& v = row[*index];
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return support::int_str(v.as_int());
  if (v.is_double()) return support::float_str(v.as_double());
  return {};
}

std::optional<double> number_field(const sql::Row& row, std::string_view name) {
  return db::number_of(row, name);
}

using db::is_set;

// A price as the price lock compares it: to the cent, an exact tie to the
// even cent; a value that is no number counts as none.
double cents(std::optional<double> value) {
  // No price and a price of 0 therefore compare as equal. An example of a tie: 0.125 gives 0.12.
  if (!value || !std::isfinite(*value)) return 0.0;
  return Cents::from_real_half_even(*value).to_real();
}

}  // namespace

// The id settles equal `sort_order` values, so the parts, and the title made from them, keep the
// same order on each read.
std::vector<sql::Row> order_items(sql::Connection& db, std::int64_t order_id) {
  return db.query("SELECT * FROM order_items WHERE order_id = ? ORDER BY sort_order, id", {order_id});
}

// Tries the plain join first and gives it up at the first part that has both a description and a
// wish; the second half then starts again from the first part. There, parts that differ just in
// their wish are gathered under their common description: "Vase" wished once in "rot" and twice in
// "blau" becomes "Vase (rot, 2× blau)".
std::string order_title_of(const std::vector<sql::Row>& items) {
  // Most orders have no wishes: their title is their descriptions joined.
  // The lists make the title of every order, so that case goes first.
  // Rows of one query share their columns: those are found once, and texts
  // are read where they are.
  if (!items.empty()) {
    const std::vector<std::string>* shared = &items.front().keys();
    const std::optional<std::size_t> description_at = items.front().index_of("description");
    const std::optional<std::size_t> wish_at = items.front().index_of("wish_text");
    // The positions found above hold just for rows that share the first row's column list, which
    // is told by its address. A row with a list of its own is looked up by name.
    const auto field = [&](const sql::Row& item, std::optional<std::size_t> at, std::string_view name) {
      if (&item.keys() != shared) at = item.index_of(name);
      return at ? &item[*at] : nullptr;
    };
    // Has to agree with `text_field`: a number counts as text, an empty text and a null do not.
    // Otherwise the two halves would disagree on which parts have a description.
    const auto has_text = [](const sql::Value* v) {
      return v && (v->is_int() || v->is_double() || (v->is_text() && !v->as_text().empty()));
    };
    std::string title;
    bool plain = true;
    for (const sql::Row& item : items) {
      const sql::Value* description = field(item, description_at, "description");
      if (!has_text(description)) continue;
      if (has_text(field(item, wish_at, "wish_text"))) {
        plain = false;
        break;
      }
      if (!title.empty()) title += ", ";
      if (description->is_text())
        title += description->as_text();
      else
        title += text_field(item, "description");
    }
    if (plain) return title.empty() ? std::string("Auftrag ohne Beschreibung") : title;
  }
  // Keeps the order of first appearance, which `groups` cannot do because a map sorts by its keys.
  struct Entry {
    std::string text;
    bool wish_group = false;
  };
  std::vector<Entry> entries;
  std::map<std::string, std::vector<std::string>> groups;
  for (const sql::Row& item : items) {
    const std::string description = text_field(item, "description");
    if (description.empty()) continue;
    const std::string wish = text_field(item, "wish_text");
    const std::string suffix = wish.empty() ? std::string() : wish_suffix(text_field(item, "wish_label"), wish);
    // Grouped only if the description really ends in the suffix its wish would give. Otherwise the
    // base cannot be cut out, and the description is listed as it stands.
    if (!suffix.empty() && description.size() >= suffix.size() &&
        description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string base = description.substr(0, description.size() - suffix.size());
      // The group takes its place in the title where its first part stands; later parts with the
      // same base just add their wish.
      if (!groups.count(base)) {
        groups[base];
        entries.push_back({base, true});
      }
      std::string entry = wish;
      const std::optional<double> quantity = number_field(item, "quantity");
      if (quantity && *quantity > 1) entry = support::format_general(*quantity, 6) + "× " + wish;
      groups[base].push_back(std::move(entry));
    } else {
      entries.push_back({description, false});
    }
  }
  if (entries.empty()) return "Auftrag ohne Beschreibung";
  std::string title;
  for (const Entry& e : entries) {
    if (!title.empty()) title += ", ";
    title += e.text;
    if (e.wish_group) {
      title += " (";
      const auto& wishes = groups[e.text];
      for (std::size_t i = 0; i < wishes.size(); ++i) title += (i ? ", " : "") + wishes[i];
      title += ")";
    }
  }
  return title;
}

// Gives each id asked for a title, also one without parts, with a single query for all of them. An
// id that is passed twice yields one entry.
std::map<std::int64_t, std::string> order_titles(sql::Connection& db, const std::vector<std::int64_t>& order_ids) {
  std::map<std::int64_t, std::string> titles;
  if (order_ids.empty()) return titles;
  // The ids travel as one JSON text such as "[3,7]", so the statement has one parameter however
  // many orders are asked for.
  std::string ids = "[";
  for (const std::int64_t id : order_ids) {
    if (ids.size() > 1) ids += ',';
    ids += support::int_str(id);
  }
  ids += ']';
  // Only the columns the title reads, in the order order_items gives each
  // order's parts.
  std::map<std::int64_t, std::vector<sql::Row>> parts;
  for (sql::Row& part : db.query("SELECT order_id, description, quantity, wish_label, wish_text FROM order_items "
                                 "WHERE order_id IN (SELECT value FROM json_each(?)) ORDER BY order_id, sort_order, id",
                                 {ids})) {
    // Read before the row is moved into the map, since the moved row must not be used afterwards.
    const std::int64_t order_id = part[0].as_int();
    parts[order_id].push_back(std::move(part));
  }
  // A named empty list lets both sides of the choice below be references, so the found parts are
  // not copied.
  static const std::vector<sql::Row> no_parts;
  for (const std::int64_t id : order_ids) {
    const auto found = parts.find(id);
    titles.emplace(id, order_title_of(found == parts.end() ? no_parts : found->second));
  }
  return titles;
}

double total_price_suggestion(sql::Connection& db, std::int64_t order_id) {
  const auto row = db.query_one(
      "SELECT COALESCE(SUM(price_suggestion), 0) AS total FROM order_items WHERE order_id = ?", {order_id});
  if (!row || !(*row)["total"].is_number()) return 0.0;
  const double total = (*row)["total"].as_double();
  // Looks idle, but turns a negative zero into a plain 0.0, which could otherwise be printed with
  // a minus sign.
  return total == 0 ? 0.0 : total;
}

// The part's suggestion as it stands, or with the markup for a print part. With several pieces the
// price of one piece is rounded first and then multiplied, so that piece price times quantity
// gives the line: 10.00 for 3 pieces becomes 3.33 each and 9.99 in total. A part without a
// suggestion has no suggested price.
std::optional<double> suggested_price(const sql::Row& part, bool print_part, std::optional<double> default_markup) {
  const std::optional<double> self = number_field(part, "price_suggestion");
  if (!self || !print_part) return self;
  const std::optional<double> markup = number_field(part, "markup_percent");
  // The part's own markup wins over the default, even when it is 0.
  const std::optional<double> priced = costing::with_markup(self, markup ? markup : default_markup);
  // Where no usable number comes out, here or after the multiplication below, the suggestion
  // without markup is returned instead.
  if (!priced || !std::isfinite(*priced)) return self;
  const double pieces = whole_quantity(number_field(part, "quantity"));
  if (pieces <= 1) return Cents::from_real(*priced).to_real();
  const std::optional<double> line = finite(Cents::from_real(*priced / pieces).to_real() * pieces);
  return line ? std::optional<double>(Cents::from_real(*line).to_real()) : self;
}

// An order without a type is treated as "individual".
bool priced_by_markup(const sql::Row& order) {
  if (app::orders::own::is_own(order)) return false;
  const std::string type = text_field(order, "order_type");
  return !orders::contains(orders::POSITION_ORDER_TYPES, type.empty() ? std::string("individual") : type);
}

double total_suggested_price(sql::Connection& db, const sql::Row& order) {
  const bool print_parts = priced_by_markup(order);
  // The settings are read just when a markup can apply.
  const std::optional<double> markup = print_parts ? settings::get_pricing(db).markup : std::nullopt;
  Cents total;
  // Each part is rounded before it is added: two parts of 1.004 give 2.00, not 2.01. Parts without
  // a suggestion are left out.
  for (const sql::Row& part : order_items(db, order["id"].as_int()))
    if (const auto price = suggested_price(part, print_parts, markup)) total += Cents::from_real(*price);
  return total.to_real();
}

namespace {

// A stored final price of 0 counts as none, so the parts decide the amount then.
std::optional<double> final_price_of(const sql::Row& order) {
  const std::optional<double> final_price = number_field(order, "final_price");
  if (final_price && *final_price != 0) return Cents::from_real(*final_price).to_real();
  return std::nullopt;
}

// The parts of one order as the documents print them: every part's price to
// the cent, or, when no part has one, each part's suggestion to the cent.
struct PartSums {
  Cents prices;
  Cents suggestions;
  // One part with a price is enough to switch the whole order from suggestions to prices.
  bool any_price = false;

  // A price of 0 is a price too. With one part priced at 12.00 and another that has just a
  // suggestion of 5.00, the parts come to 12.00, not 17.00. Both sums are kept because a later
  // part may still bring the first price.
  void add(const sql::Row& part) {
    if (const auto price = number_field(part, "item_price")) {
      any_price = true;
      prices += Cents::from_real(*price);
    }
    suggestions += Cents::from_real(number_field(part, "price_suggestion").value_or(0.0));
  }
};

// The amount is the sum of what the documents print (the parts and the
// shipping), so that the lines add up to it.
double amount_of(const sql::Row& order, const PartSums& parts) {
  // Shipping is added to either sum; a missing shipping cost counts as 0.
  const Cents sum = (parts.any_price ? parts.prices : parts.suggestions) +
                    Cents::from_real(number_field(order, "shipping_cost").value_or(0.0));
  return sum.to_real();
}

}  // namespace

double order_amount(sql::Connection& db, const sql::Row& order) {
  // A final price decides alone, without reading the parts.
  if (const auto final_price = final_price_of(order)) return *final_price;
  PartSums parts;
  for (const sql::Row& r :
       db.query("SELECT item_price, price_suggestion FROM order_items WHERE order_id = ?", {order["id"].as_int()}))
    parts.add(r);
  return amount_of(order, parts);
}

// For a caller that has read the parts already. `parts` must be the complete list of this order's
// parts, as one missing price could change which of the two sums counts.
double order_amount_of(const sql::Row& order, const std::vector<sql::Row>& parts) {
  if (const auto final_price = final_price_of(order)) return *final_price;
  PartSums sums;
  for (const sql::Row& part : parts) sums.add(part);
  return amount_of(order, sums);
}

// The amounts of many orders with at most one query. Orders with a final price are settled in the
// first loop, and just the others are asked for.
std::map<std::int64_t, double> order_amounts(sql::Connection& db, const std::vector<sql::Row>& orders) {
  std::map<std::int64_t, double> amounts;
  std::string ids = "[";
  for (const sql::Row& order : orders) {
    const std::int64_t id = order["id"].as_int();
    if (const auto final_price = final_price_of(order)) {
      amounts[id] = *final_price;
      continue;
    }
    if (ids.size() > 1) ids += ',';
    ids += support::int_str(id);
  }
  // Nothing but the opening bracket means that no order needs its parts, so the query is skipped.
  if (ids.size() == 1) return amounts;
  ids += ']';
  std::map<std::int64_t, PartSums> sums;
  for (const sql::Row& row : db.query("SELECT order_id, item_price, price_suggestion FROM order_items "
                                      "WHERE order_id IN (SELECT value FROM json_each(?))",
                                      {ids}))
    sums[row["order_id"].as_int()].add(row);
  for (const sql::Row& order : orders) {
    const std::int64_t id = order["id"].as_int();
    if (amounts.count(id)) continue;
    // An order without parts has no entry yet; the lookup creates an empty one, and the amount is
    // then its shipping alone.
    amounts[id] = amount_of(order, sums[id]);
  }
  return amounts;
}

// The first lock that applies gives the reason, so the order of the checks decides which message
// is shown.
support::Outcome<> may_change_price(sql::Connection& db, const sql::Row& order) {
  // Credit notes do not lock the price themselves, but an invoice does so even after it was
  // credited, because its own row still matches.
  if (db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL",
                   {order["id"].as_int()}))
    return support::Outcome<>::refused(
        "Für diesen Auftrag existiert bereits eine Rechnung – der Preis kann nicht mehr geändert werden.");
  if (is_set(order, "stripe_paid_at"))
    return support::Outcome<>::refused(
        "Dieser Auftrag wurde bereits bezahlt – der Preis kann nicht mehr geändert werden.");
  if (is_set(order, "offer_accepted_at"))
    return support::Outcome<>::refused(
        "Der Kunde hat das Angebot bereits bestätigt – der Preis kann nicht mehr geändert werden.");
  // Unlike the locks above, this one can be lifted by removing the link, hence the longer message.
  if (is_set(order, "stripe_payment_link_id"))
    return support::Outcome<>::refused(
        "Der Zahlungslink mit dem bisherigen Betrag ist bereits erstellt – der Preis ist gesperrt. Zum Ändern "
        "zuerst unter „Abwicklung“ den Zahlungslink entfernen, dann den Preis anpassen und das Angebot erneut "
        "senden.");
  return support::Outcome<>::ok({});
}

PriceParts _price_parts(const std::vector<std::optional<double>>& item_prices, std::optional<double> shipping_cost,
                        std::optional<double> amount) {
  PriceParts out;
  for (const auto& price : item_prices) out.item_prices.push_back(cents(price));
  // Sorted so that moving parts around does not look like a price change: 5, none, 3 and 3, 5,
  // none both give 0, 3, 5. The number of parts still counts, as a part without a price adds a 0.
  std::sort(out.item_prices.begin(), out.item_prices.end());
  out.shipping_cost = cents(shipping_cost);
  out.amount = cents(amount);
  return out;
}

}  // namespace app::order_editor

#include "app/order_editor/amounts.h"

#include <algorithm>
#include <map>

#include "app/order_editor/form.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::order_editor {

namespace {

std::string text_field(const sql::Row& row, std::string_view name) {
  if (!row.contains(name)) return {};
  const sql::Value& v = row[name];
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return support::int_str(v.as_int());
  if (v.is_double()) return support::float_str(v.as_double());
  return {};
}

std::optional<double> number_field(const sql::Row& row, std::string_view name) {
  if (!row.contains(name)) return std::nullopt;
  const sql::Value& v = row[name];
  if (v.is_number()) return v.as_double();
  if (v.is_text()) return support::parse_float(v.as_text());
  return std::nullopt;
}

bool is_set(const sql::Row& row, std::string_view name) {
  if (!row.contains(name)) return false;
  const sql::Value& v = row[name];
  return !v.is_null() && !(v.is_text() && v.as_text().empty());
}

double cents(std::optional<double> value) {
  return rounded(value.value_or(0.0), 2).value_or(0.0);
}

}  // namespace

std::vector<sql::Row> _order_items(sql::Connection& db, std::int64_t order_id) {
  return db.query("SELECT * FROM order_items WHERE order_id = ? ORDER BY sort_order, id", {order_id});
}

std::string _order_title(const std::vector<sql::Row>& items) {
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
    if (!suffix.empty() && description.size() >= suffix.size() &&
        description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string base = description.substr(0, description.size() - suffix.size());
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

std::map<std::int64_t, std::string> order_titles(sql::Connection& db, const std::vector<std::int64_t>& order_ids) {
  std::map<std::int64_t, std::string> titles;
  if (order_ids.empty()) return titles;
  std::string ids = "[";
  for (const std::int64_t id : order_ids) {
    if (ids.size() > 1) ids += ',';
    ids += support::int_str(id);
  }
  ids += ']';
  // Only the columns the title reads, in the order _order_items gives each
  // order's parts.
  std::map<std::int64_t, std::vector<sql::Row>> parts;
  for (sql::Row& part : db.query("SELECT order_id, description, quantity, wish_label, wish_text FROM order_items "
                                 "WHERE order_id IN (SELECT value FROM json_each(?)) ORDER BY order_id, sort_order, id",
                                 {ids})) {
    const std::int64_t order_id = part[0].as_int();
    parts[order_id].push_back(std::move(part));
  }
  static const std::vector<sql::Row> no_parts;
  for (const std::int64_t id : order_ids) {
    const auto found = parts.find(id);
    titles.emplace(id, _order_title(found == parts.end() ? no_parts : found->second));
  }
  return titles;
}

double _total_price_suggestion(sql::Connection& db, std::int64_t order_id) {
  const auto row = db.query_one(
      "SELECT COALESCE(SUM(price_suggestion), 0) AS total FROM order_items WHERE order_id = ?", {order_id});
  if (!row || !(*row)["total"].is_number()) return 0.0;
  const double total = (*row)["total"].as_double();
  return total == 0 ? 0.0 : total;
}

namespace {

// The amount of `order` from the sum and count of its parts' prices; the
// suggestions in cents are asked for only when no part has a price.
template <typename Suggestions>
double amount_of(const sql::Row& order, double priced_sum, std::int64_t priced_count, Suggestions&& suggestions) {
  // Without prices the documents show each part's suggestion to the cent as
  // its price; the amount is their sum, so that the lines add up to it.
  const double parts = priced_count == 0 ? suggestions() : priced_sum;
  const double amount = parts + number_field(order, "shipping_cost").value_or(0.0);
  return amount == 0 ? 0.0 : amount;
}

std::optional<double> final_price_of(const sql::Row& order) {
  const std::optional<double> final_price = number_field(order, "final_price");
  if (final_price && *final_price != 0) return final_price;
  return std::nullopt;
}

}  // namespace

double _order_amount(sql::Connection& db, const sql::Row& order) {
  // A final price decides alone, without reading the parts.
  if (const auto final_price = final_price_of(order)) return *final_price;
  const std::int64_t order_id = order["id"].as_int();
  const auto sums = db.query_one(
      "SELECT COALESCE(SUM(item_price), 0), COUNT(item_price) FROM order_items WHERE order_id = ?", {order_id});
  const double priced_sum = (*sums)[0].is_number() ? (*sums)[0].as_double() : 0.0;
  const std::int64_t priced_count = (*sums)[1].is_number() ? (*sums)[1].as_int() : 0;
  return amount_of(order, priced_sum, priced_count, [&] {
    double parts = 0;
    for (const sql::Row& r : db.query("SELECT price_suggestion FROM order_items WHERE order_id = ?", {order_id}))
      parts += cents(number_field(r, "price_suggestion"));
    return parts;
  });
}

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
  if (ids.size() == 1) return amounts;
  ids += ']';
  struct Sums {
    double priced_sum = 0;
    std::int64_t priced_count = 0;
    double suggestions = 0;
  };
  std::map<std::int64_t, Sums> sums;
  for (const sql::Row& row : db.query("SELECT order_id, COALESCE(SUM(item_price), 0), COUNT(item_price) "
                                      "FROM order_items WHERE order_id IN (SELECT value FROM json_each(?)) "
                                      "GROUP BY order_id",
                                      {ids})) {
    Sums& entry = sums[row[0].as_int()];
    entry.priced_sum = row[1].is_number() ? row[1].as_double() : 0.0;
    entry.priced_count = row[2].is_number() ? row[2].as_int() : 0;
  }
  // The suggestions of the orders whose parts have no price, in one query.
  std::string unpriced = "[";
  for (const sql::Row& order : orders) {
    const std::int64_t id = order["id"].as_int();
    if (amounts.count(id) || sums[id].priced_count != 0) continue;
    if (unpriced.size() > 1) unpriced += ',';
    unpriced += support::int_str(id);
  }
  unpriced += ']';
  if (unpriced.size() > 2)
    for (const sql::Row& row : db.query("SELECT order_id, price_suggestion FROM order_items "
                                        "WHERE order_id IN (SELECT value FROM json_each(?))",
                                        {unpriced}))
      sums[row["order_id"].as_int()].suggestions += cents(number_field(row, "price_suggestion"));
  for (const sql::Row& order : orders) {
    const std::int64_t id = order["id"].as_int();
    if (amounts.count(id)) continue;
    const Sums& entry = sums[id];
    amounts[id] = amount_of(order, entry.priced_sum, entry.priced_count, [&] { return entry.suggestions; });
  }
  return amounts;
}

std::optional<std::string> _price_lock_reason(sql::Connection& db, const sql::Row& order) {
  if (db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL",
                   {order["id"].as_int()}))
    return "Für diesen Auftrag existiert bereits eine Rechnung – der Preis kann nicht mehr geändert werden.";
  if (is_set(order, "stripe_paid_at"))
    return "Dieser Auftrag wurde bereits bezahlt – der Preis kann nicht mehr geändert werden.";
  if (is_set(order, "offer_accepted_at"))
    return "Der Kunde hat das Angebot bereits bestätigt – der Preis kann nicht mehr geändert werden.";
  if (is_set(order, "stripe_payment_link_id"))
    return "Der Zahlungslink mit dem bisherigen Betrag ist bereits erstellt – der Preis ist gesperrt. Zum Ändern "
           "zuerst unter „Abwicklung“ den Zahlungslink entfernen, dann den Preis anpassen und das Angebot erneut "
           "senden.";
  return std::nullopt;
}

PriceParts _price_parts(const std::vector<std::optional<double>>& item_prices, std::optional<double> shipping_cost,
                        std::optional<double> amount) {
  PriceParts out;
  for (const auto& price : item_prices) out.item_prices.push_back(cents(price));
  std::sort(out.item_prices.begin(), out.item_prices.end());
  out.shipping_cost = cents(shipping_cost);
  out.amount = cents(amount);
  return out;
}

}  // namespace app::order_editor

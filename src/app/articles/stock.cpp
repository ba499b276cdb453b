/*
 * Builds the stock figures of articles per colour combination and answers questions about them.
 * stock() and stock_by_article() run one query over the manual bookings and one over the order
 * parts, and pass the rows through add_bookings or add_part into a StockOverview, where entry()
 * finds or adds the row's key. finish() has to come after both, since physical and free are worked
 * out from the complete sums. low_combos and stock_total read finished overviews, while
 * combo_label and combo_hexes take a key apart again with split and split_part. margin_state
 * stands alone and touches no stock.
 */
#include "app/articles/stock.h"

#include <algorithm>

#include "app/articles/catalogue.h"
#include "app/print_data/util.h"

namespace app::articles {

using support::json::Value;

namespace {

// A missing member and a value that is no object both give the shared static null, so the returned
// reference is valid either way. A member that was found belongs to `object`, which must outlive
// the reference.
const Value& member(const Value& object, const char* name) {
  static const Value null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// n separators give n + 1 parts, empty ones included: "a;;b" gives "a", "" and "b", and empty text
// gives one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Material and colour of one key part; a part without "|" is all material.
std::pair<std::string_view, std::string_view> split_part(std::string_view part) {
  // The first bar decides: "A|B|C" gives the material "A" and the colour "B|C".
  const std::size_t bar = part.find('|');
  if (bar == std::string_view::npos) return {part, std::string_view()};
  return {part.substr(0, bar), part.substr(bar + 1)};
}

// NULL and text count as 0, so such a row adds nothing to a sum.
std::int64_t whole(const sql::Value& v) {
  return v.is_number() ? v.as_int() : 0;
}

}  // namespace

// The bar is written even when both sides are empty, so one slot without data gives the key "|",
// which differs from the empty key of an article without slots.
std::string color_key(const Value& material, const Value& color) {
  const std::string m =
      app::print_data::util::truthy(material) ? app::print_data::util::json_text(material) : std::string();
  const std::string c = app::print_data::util::truthy(color) ? app::print_data::util::json_text(color) : std::string();
  return m + "|" + c;
}

// The order of the slots is part of the key: the same two filaments in swapped slots make a
// different combination.
std::string combo_of(const std::vector<Value>& colors) {
  std::string key;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    if (i > 0) key += ';';
    key += color_key(member(colors[i], "material"), member(colors[i], "color"));
  }
  return key;
}

std::string combo_of(const Value& colors) {
  // Looping over a JSON object would visit its member values as if they were slots, hence the
  // check for a list.
  if (!colors.is_array()) return std::string();
  return combo_of(std::vector<Value>(colors.begin(), colors.end()));
}

std::string combo_label(std::optional<std::string_view> combo) {
  if (!combo || combo->empty()) return "–";
  std::string label;
  // The label can still be empty after the first part, so a flag and not the label's length
  // decides on the separator. "PLA|Rot;PETG|" becomes "Rot · PETG": the second part has no colour
  // and falls back to its material.
  bool first = true;
  for (std::string_view part : split(*combo, ';')) {
    if (!first) label += " · ";
    first = false;
    const auto [material, color] = split_part(part);
    label += color.empty() ? material : color;
  }
  return label;
}

std::vector<Value> default_colors(const std::vector<Value>& fils) {
  static const char* const keys[] = {"slot", "manufacturer", "material", "color", "color_hex", "price_per_kg"};
  std::vector<Value> out;
  out.reserve(fils.size());
  for (const Value& fil : fils) {
    Value color = Value::object();
    // Every result has all six keys, because member() gives null for a field the filament lacks.
    for (const char* key : keys) color[key] = member(fil, key);
    out.push_back(std::move(color));
  }
  return out;
}

Value item_colors(const sql::Value& article_colors) {
  if (article_colors.is_null()) return Value::array();
  if (!article_colors.is_text()) return Value::array();
  const std::string& text = article_colors.as_text();
  if (text.empty()) return Value::array();
  try {
    // The parsed value need not be a list; combo_of(const Value&) turns any other kind into the
    // empty key.
    return support::json::parse(text);
  } catch (const support::json::ParseError&) {
    return Value::array();
  }
}

Value item_colors(const sql::Row& item) {
  // Rows of a query that did not select the column count as having no colours.
  if (!item.contains("article_colors")) return Value::array();
  return item_colors(item["article_colors"]);
}

// The pointer goes into the vector, so a later entry() that adds a key or a finish() that sorts
// can make it stale.
const StockEntry* StockOverview::find(std::string_view key) const {
  for (const Item& item : items_) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

// The returned reference holds only until the next key is added, as the vector may then move its
// items. The callers here use it at once and fetch it anew for each row.
StockEntry& StockOverview::entry(const std::string& key) {
  for (Item& item : items_) {
    if (item.first == key) return item.second;
  }
  StockEntry e;
  e.label = combo_label(key);
  items_.emplace_back(key, std::move(e));
  return items_.back().second;
}

// With manual 10, consumed 3 and reserved 4, physical becomes 7 and free 3. Both are set afresh
// from the sums, so a repeated call gives the same figures.
void StockOverview::finish() {
  for (Item& item : items_) {
    item.second.physical = item.second.manual - item.second.consumed;
    item.second.free = item.second.physical - item.second.reserved;
  }
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Item& a, const Item& b) { return a.second.physical > b.second.physical; });
}

namespace {

// One row of the manual bookings summed per combination (combo, n).
void add_bookings(StockOverview& overview, const sql::Row& row) {
  const sql::Value& combo = row["combo"];
  // A booking without key counts under the empty key.
  const std::string key = combo.is_text() ? combo.as_text() : std::string();
  // Added and not assigned: SQL groups NULL and the empty text separately, and both groups end up
  // in this one entry.
  overview.entry(key).manual += whole(row["n"]);
}

// One order part that took pieces from stock (id, article_colors,
// stock_reserved, and the status of its order).
void add_part(StockOverview& overview, const sql::Row& row, std::optional<std::int64_t> exclude_item_id) {
  if (exclude_item_id && row["id"].is_int() && row["id"].as_int() == *exclude_item_id) return;
  const sql::Value& status = row["status"];
  const std::string_view st = status.is_text() ? std::string_view(status.as_text()) : std::string_view();
  // Leaving before entry() is called keeps a combination that occurs only in cancelled orders out
  // of the overview.
  if (is_cancelled(st)) return;
  StockEntry& e = overview.entry(combo_of(item_colors(row["article_colors"])));
  const std::int64_t pieces = whole(row["stock_reserved"]);
  // Consumed pieces lower physical and with it free; reserved ones are still on the shelf and
  // lower only free.
  if (is_consumed(st)) {
    e.consumed += pieces;
  } else {
    e.reserved += pieces;
  }
}

}  // namespace

// Bookings are read before order parts, which settles the order of keys with equal physical stock,
// as finish() sorts stably.
StockOverview stock(sql::Connection& db, std::int64_t article_id, std::optional<std::int64_t> exclude_item_id) {
  StockOverview overview;
  for (const sql::Row& row : db.query(
           "SELECT combo, SUM(delta) AS n FROM article_stock_moves WHERE article_id = ? GROUP BY combo", {article_id}))
    add_bookings(overview, row);
  for (const sql::Row& row :
       db.query("SELECT i.id, i.article_colors, i.stock_reserved, o.status FROM order_items i "
                "JOIN orders o ON o.id = i.order_id WHERE i.article_id = ? AND COALESCE(i.stock_reserved, 0) > 0",
                {article_id}))
    add_part(overview, row, exclude_item_id);
  overview.finish();
  return overview;
}

std::map<std::int64_t, StockOverview> stock_by_article(sql::Connection& db) {
  // Within an article the rows come in the order the reading of one article
  // meets them (bookings by key, parts by id), so that keys of equal stock
  // keep their places.
  std::map<std::int64_t, StockOverview> overviews;
  for (const sql::Row& row :
       db.query("SELECT article_id, combo, SUM(delta) AS n FROM article_stock_moves "
                "WHERE article_id IS NOT NULL GROUP BY article_id, combo ORDER BY article_id, combo"))
    if (row["article_id"].is_int()) add_bookings(overviews[row["article_id"].as_int()], row);
  // The index creates the article's overview before add_part looks at the status, so an article
  // whose parts are all cancelled and that has no bookings appears with an empty overview.
  for (const sql::Row& row : db.query(
           "SELECT i.article_id, i.id, i.article_colors, i.stock_reserved, o.status FROM order_items i "
           "JOIN orders o ON o.id = i.order_id WHERE i.article_id IS NOT NULL AND COALESCE(i.stock_reserved, 0) > 0 "
           "ORDER BY i.article_id, i.id"))
    if (row["article_id"].is_int()) add_part(overviews[row["article_id"].as_int()], row, std::nullopt);
  for (auto& [id, overview] : overviews) overview.finish();
  return overviews;
}

namespace {

// The minimum stock of an article that keeps stock and has one set.
std::optional<double> stock_minimum(const sql::Row& article) {
  const sql::Value& enabled = article["stock_enabled"];
  const sql::Value& min_value = article["stock_min"];
  if (!enabled.is_number() || enabled.as_double() == 0.0) return std::nullopt;
  // A minimum of 0 counts as none, so even negative free stock is not reported for such an
  // article.
  if (!min_value.is_number() || min_value.as_double() == 0.0) return std::nullopt;
  return min_value.as_double();
}

}  // namespace

// Only combinations present in the overview can be low. The comparison is strict and made in
// floating point: with a minimum of 2.5, free 2 is low and free 3 is not.
std::vector<std::pair<std::string, std::int64_t>> low_combos(const sql::Row& article, const StockOverview& overview) {
  std::vector<std::pair<std::string, std::int64_t>> low;
  const std::optional<double> minimum = stock_minimum(article);
  if (!minimum) return low;
  for (const auto& [key, entry] : overview) {
    if (static_cast<double>(entry.free) < *minimum) low.emplace_back(key, entry.free);
  }
  return low;
}

std::vector<std::pair<std::string, std::int64_t>> low_combos(sql::Connection& db,
                                                             const std::optional<sql::Row>& article) {
  // Stock is only read where it is kept with a minimum.
  if (!article || !stock_minimum(*article)) return {};
  // The temporary overview lives until the inner call returns, and that call copies the keys into
  // its result.
  return low_combos(*article, stock(db, (*article)["id"].as_int()));
}

// A price below cost is "loss" whatever the target. Otherwise the margin may miss the target by
// half a point: price 50 and cost 40 give 20 percent, which is "ok" for a target of 20.5 but "low"
// for 21.
std::optional<std::string> margin_state(std::optional<double> price, double cost, std::optional<double> target_margin) {
  if (!price || *price == 0.0) return std::nullopt;
  if (*price < cost) return "loss";
  if (target_margin && *target_margin != 0.0) {
    const double margin = (*price - cost) / *price * 100;
    if (margin < *target_margin - 0.5) return "low";
  }
  return "ok";
}

// The result has one element per key part, in key order, so it lines up with the slots; the empty
// key still gives one element.
std::vector<std::optional<std::string>> combo_hexes(std::optional<std::string_view> combo,
                                                    const std::vector<Value>& options) {
  std::vector<std::optional<std::string>> out;
  for (std::string_view part : split(combo.value_or(std::string_view()), ';')) {
    const auto [material, color] = split_part(part);
    std::optional<std::string> hex;
    for (const Value& option : options) {
      const Value& m = member(option, "material");
      const Value& c = member(option, "color");
      if (m.is_string() && c.is_string() && m.get_ref<const std::string&>() == material &&
          c.get_ref<const std::string&>() == color) {
        const Value& h = member(option, "hex");
        if (h.is_string()) hex = h.get<std::string>();
        // The first match ends the search even without a usable code; a later entry with the same
        // material and colour is not consulted.
        break;
      }
    }
    out.push_back(std::move(hex));
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> stock_total(sql::Connection& db, std::int64_t article_id) {
  return stock_total(stock(db, article_id));
}

std::pair<std::int64_t, std::int64_t> stock_total(const StockOverview& overview) {
  std::int64_t on_shelf = 0;
  std::int64_t reserved = 0;
  for (const auto& [key, entry] : overview) {
    // Clamped per combination, so a shortfall in one does not hide pieces of another: physical 5
    // and -2 give 5, not 3.
    on_shelf += std::max<std::int64_t>(entry.physical, 0);
    reserved += entry.reserved;
  }
  return {on_shelf, reserved};
}

}  // namespace app::articles

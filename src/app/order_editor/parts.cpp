/*
 * Works out what each part of an order costs and reserves, and writes the parts to order_items.
 * Parts of a position order take their figures from the chosen article: finished pieces are
 * reserved from stock, and only the rest counts for print time and filament. Parts of other orders
 * are costed from their typed figures. The save notes which articles are low on stock before its
 * first write and compares again after its last, so that only new shortages raise a notice. It
 * changes the parts passed in, and its steps belong in the caller's write transaction, since they
 * read free stock and then reserve it.
 */
#include "app/order_editor/parts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/articles/catalogue.h"
#include "app/articles/numbers.h"
#include "app/articles/stock.h"
#include "app/db/rows.h"
#include "app/orders/vocabulary.h"
#include "sql/connection.h"
#include "support/text.h"
#include "support/numbers.h"

namespace app::order_editor {

namespace {

using Json = support::json::Value;

using db::truthy;

// Used for the text of notices, so it yields something for every kind of value; a null reads
// "None".
std::string value_text(const sql::Value& value) {
  if (value.is_int()) return support::int_str(value.as_int());
  if (value.is_double()) return support::float_str(value.as_double());
  if (value.is_text()) return value.as_text();
  return value.is_null() ? "None" : value.repr();
}

// A colour record's member as text; absent or null as empty text.
std::string json_text(const Json& record, const char* name) {
  if (!record.is_object()) return "";
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return support::int_str(it->get<std::int64_t>());
  if (it->is_number_float()) return support::float_str(it->get<double>());
  // What is left, such as a boolean or a nested array, appears as its JSON text.
  return support::json::dumps(*it);
}

// A number for storage: infinity or not-a-number never reach the database.
sql::Value num(std::optional<double> value) {
  // Both no value and a value that is not finite are stored as null.
  if (!value || !std::isfinite(*value)) return sql::Value();
  return sql::Value(*value);
}
// An empty text becomes null here, while opt_text below stores an empty text as it is and only an
// absent one as null.
sql::Value text_or_null(const std::string& text) {
  return text.empty() ? sql::Value() : sql::Value(text);
}
sql::Value opt_text(const std::optional<std::string>& text) {
  return text ? sql::Value(*text) : sql::Value();
}
sql::Value opt_int(const std::optional<std::int64_t>& v) {
  return v ? sql::Value(*v) : sql::Value();
}

// The colour choice of a part: an array of colour records, or empty when
// the text is absent, no JSON, or anything but an array of objects.
std::vector<Json> chosen_colors(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  Json parsed;
  try {
    parsed = support::json::parse(*text);
  } catch (const support::json::ParseError&) {
    return {};
  }
  if (!parsed.is_array()) return {};
  std::vector<Json> colors;
  for (const Json& element : parsed) {
    // One element that is no object voids the whole choice: [{"color": "Rot"}, 5] gives no
    // colours, not one. _apply_article then falls back to the article's default colours.
    if (!element.is_object()) return {};
    colors.push_back(element);
  }
  return colors;
}

}  // namespace

// Fills a position from its article, in an order that matters: the colours decide which stock is
// looked at, the stock decides the reservation, and the reservation decides how many pieces are
// left to print. For a printed article the hours, grams, material and colours already in the part
// are overwritten.
void _apply_article(sql::Connection& db, OrderPart& item) {
  // Cleared first, so that each early return below leaves the part without a reservation.
  item.stock_reserved.reset();
  std::optional<sql::Row> article;
  if (item.article_id && *item.article_id != 0) article = articles::get(db, *item.article_id);
  // An article that is gone or made individually cannot be a position: the link and the colours
  // go, while the description, quantity and price stay as typed.
  if (!article || truthy((*article)["individual"])) {
    item.article_id.reset();
    item.article_colors.reset();
    return;
  }
  const sql::Value& kind = (*article)["kind"];
  // Other kinds keep their article link and colours but reserve nothing here, and their material
  // and hours stay as they came.
  if (!(kind.is_text() && kind.as_text() == "druck")) return;

  const std::int64_t article_id = (*article)["id"].as_int();
  const std::vector<Json> slots = articles::filaments(db, article_id);
  std::vector<Json> colors = chosen_colors(item.article_colors);
  // The defaults are also written back to the part, so the stored colours are the ones the stock
  // was looked up with.
  if (colors.empty()) {
    colors = articles::default_colors(slots);
    Json list = Json::array();
    for (const Json& color : colors) list.push_back(color);
    item.article_colors = support::json::dumps(list);
  }

  // Whole pieces, cut toward zero; kept as a double so that no typed
  // quantity becomes an integer unchecked.
  const double quantity = item.quantity ? std::trunc(*item.quantity) : 0.0;
  std::int64_t reservation = 0;
  if (truthy((*article)["stock_enabled"]) && quantity > 0) {
    const articles::StockOverview overview = articles::stock(db, article_id, item.id);
    const articles::StockEntry* entry = overview.find(articles::combo_of(colors));
    // A combination without a stock entry has nothing free, so all its pieces are printed.
    const std::int64_t free = entry ? entry->free : 0;
    // Compared as doubles before the cast, so the cast sees only quantities below the free count,
    // which fit an integer. With 5 wanted and 3 free it reserves 3; with 2 wanted, 2; a quantity
    // of 1e300 reserves just the 3.
    if (free > 0) reservation = quantity < static_cast<double>(free) ? static_cast<std::int64_t>(quantity) : free;
  }
  item.stock_reserved = reservation > 0 ? std::optional<std::int64_t>(reservation) : std::nullopt;
  // What the stock does not cover: 5 wanted and 3 reserved leave 2 to print. The hours and grams
  // below count these alone.
  const double pieces = std::max(quantity - static_cast<double>(reservation), 0.0);

  // Summed over the article's slots, not the chosen colours, so the weight does not depend on the
  // colour choice. A slot without a numeric weight adds nothing.
  double grams_per_piece = 0;
  for (const Json& slot : slots) {
    const auto it = slot.find("grams");
    if (it != slot.end() && it->is_number()) grams_per_piece += it->get<double>();
  }
  const sql::Value& hours_value = (*article)["print_hours"];
  const double hours_per_piece = hours_value.is_number() ? hours_value.as_double() : 0.0;
  // At 1.25 hours and 42.5 grams a piece, 2 pieces give 2.5 hours and 85 grams. When the stock
  // covers everything both products are 0 and are stored as no value; a product that overflows
  // also ends as no value.
  const auto hours = rounded(hours_per_piece * pieces, 2);
  item.print_time_hours = (hours && *hours != 0) ? hours : std::nullopt;
  const auto grams = rounded(grams_per_piece * pieces, 1);
  item.filament_grams = (grams && *grams != 0) ? grams : std::nullopt;

  std::vector<std::string> materials, names, codes;
  // Materials are listed once, colour names as often as they occur: two slots of PLA in "Rot" give
  // "PLA" but "Rot · Rot".
  for (const Json& color : colors) {
    const std::string material = json_text(color, "material");
    if (!material.empty() && std::find(materials.begin(), materials.end(), material) == materials.end())
      materials.push_back(material);
    const std::string name = json_text(color, "color");
    if (!name.empty()) names.push_back(name);
    const std::string hex = json_text(color, "color_hex");
    std::size_t start = 0;
    // Splits at the semicolons and skips empty pieces: "#ff0000;;#00ff00" gives two codes. The min
    // turns a missing semicolon into the end of the text; without it end + 1 would wrap round to 0
    // and the loop would never finish.
    while (start <= hex.size()) {
      const std::size_t end = std::min(hex.find(';', start), hex.size());
      if (end > start) codes.push_back(hex.substr(start, end - start));
      start = end + 1;
    }
  }
  item.material = support::text::join(materials, ", ");
  item.color = support::text::join(names, " \u00b7 ");
  // Only the first four codes are kept, counted over all colours together, as one colour may bring
  // several.
  if (codes.size() > 4) codes.resize(4);
  item.color_hex = codes.empty() ? std::nullopt : std::optional<std::string>(support::text::join(codes, ";"));
}

namespace {
// One notice per combination that is low now and was not in the snapshot.
void _notify_low_stock(sql::Connection& db, const LowSnapshot& low_before) {
  // Has to run after the parts are written, against a snapshot taken before: the difference
  // between the two is what this save caused.
  for (const auto& [article_id, before] : low_before) {
    const std::optional<sql::Row> article = articles::get(db, article_id);
    for (const auto& [key, free] : articles::low_combos(db, article)) {
      const bool was_low =
          std::any_of(before.begin(), before.end(), [&key = key](const auto& entry) { return entry.first == key; });
      // A combination that was low already raises no second notice, even if it has dropped
      // further.
      if (was_low) continue;
      const sql::Value& number = (*article)["article_number"];
      std::string message = "Lager knapp: ";
      message += articles::number_label(number.is_int() ? std::optional<std::int64_t>(number.as_int()) : std::nullopt);
      message += " " + value_text((*article)["name"]) + " \u2013 " + articles::combo_label(key);
      // A negative free count is shown as 0.
      message += ": noch " + support::int_str(std::max<std::int64_t>(free, 0)) + " frei (Mindestbestand ";
      message += value_text((*article)["stock_min"]) + ").";
      db.execute("INSERT INTO notifications (message, category, link) VALUES (?, 'info', ?)",
                 {message, "/artikel/" + support::int_str(article_id)});
    }
  }
}
}  // namespace

namespace {

// Shared by the suggestions and the save, so both reach the same self cost. Inputs that are not
// finite are passed on as absent, which keeps them out of the sums.
costing::CostBreakdown print_costs(const OrderPart& item, std::optional<double> power_watts,
                                   std::optional<double> electricity_price, const costing::CostRates& rates,
                                   std::size_t part_count, bool own) {
  const costing::PrintItem print{finite(item.filament_grams), finite(item.filament_price_per_kg),
                                 finite(item.print_time_hours), finite(item.labor_minutes)};
  return costing::item_costs(print, power_watts, electricity_price, rates, static_cast<std::int64_t>(part_count), own);
}

}  // namespace

// Gives one entry per part, in the order of the parts. It must choose as _save_order_items does,
// the line price for positions and the self cost otherwise, because the price lock judges an edit
// by these values before they are stored.
std::vector<std::optional<double>> _price_suggestions(const std::vector<OrderPart>& items,
                                                      std::optional<double> power_watts,
                                                      std::optional<double> electricity_price,
                                                      std::string_view order_type, const costing::CostRates& rates,
                                                      bool own) {
  const bool positions = orders::contains(orders::POSITION_ORDER_TYPES, order_type);
  std::vector<std::optional<double>> out;
  for (const OrderPart& item : items)
    out.push_back(positions ? item.item_price
                            : print_costs(item, power_watts, electricity_price, rates, items.size(), own).self_cost);
  return out;
}

// Brings the stored parts in line with the list: rows missing from it are deleted, known ones
// updated, the others inserted. The position in the list becomes sort_order.
void _save_order_items(sql::Connection& db, std::int64_t order_id, std::vector<OrderPart>& items,
                       std::optional<double> power_watts, std::optional<double> electricity_price,
                       std::string_view order_type, const costing::CostRates& rates, bool own) {
  std::set<std::int64_t> stored_ids;
  std::vector<std::int64_t> involved;
  // Keeps each article once, in the order first met, so an article used by several parts is
  // checked once and its shortage reported once.
  auto involve = [&involved](std::int64_t id) {
    if (std::find(involved.begin(), involved.end(), id) == involved.end()) involved.push_back(id);
  };
  // Articles of the stored parts count as well as those of the new list, so one that this edit
  // removes or replaces is also in the snapshot.
  for (const sql::Row& row : db.query("SELECT id, article_id FROM order_items WHERE order_id = ?", {order_id})) {
    stored_ids.insert(row["id"].as_int());
    if (row["article_id"].is_int()) involve(row["article_id"].as_int());
  }
  std::set<std::int64_t> kept_ids;
  for (const OrderPart& item : items) {
    if (item.id) kept_ids.insert(*item.id);
    if (item.article_id && *item.article_id != 0) involve(*item.article_id);
  }

  LowSnapshot low_before;
  // Must come before the deletes and updates below; taken later, it would already contain the
  // shortages this save causes and no notice would be raised.
  for (std::int64_t id : involved) low_before.emplace_back(id, articles::low_combos(db, articles::get(db, id)));

  // Removed parts go before the loop, so their reservations are no longer in order_items when
  // _apply_article reads the stock.
  for (std::int64_t id : stored_ids)
    if (!kept_ids.count(id)) db.execute("DELETE FROM order_items WHERE id = ?", {id});

  const bool positions = orders::contains(orders::POSITION_ORDER_TYPES, order_type);
  // Each part is written before the next one is worked out, so its stock_reserved is in the table
  // by the time the next position reads the stock. Collecting the writes for the end would lose
  // that.
  for (std::size_t index = 0; index < items.size(); ++index) {
    OrderPart& item = items[index];
    costing::CostBreakdown costs;
    std::optional<double> suggestion;
    if (positions) {
      suggestion = item.item_price;
      _apply_article(db, item);
    } else {
      costs = print_costs(item, power_watts, electricity_price, rates, items.size(), own);
      suggestion = costs.self_cost;
      bool keep = false;
      if (item.article_id && *item.article_id != 0) {
        // The opposite of the rule for positions: here only an individually made print article
        // keeps its link, and any other is dropped together with its colours.
        const auto article = articles::get(db, *item.article_id);
        keep = article && (*article)["kind"].is_text() && (*article)["kind"].as_text() == "druck" &&
               truthy((*article)["individual"]);
      }
      if (!keep) {
        item.article_id.reset();
        item.article_colors.reset();
      }
      // Only positions take finished pieces from stock, so a part that carried a reservation gives
      // it up when its order is no longer of a position type.
      item.stock_reserved.reset();
    }
    // An own order stores no labour minutes, even when some were typed.
    const std::optional<double> labor = own ? std::nullopt : item.labor_minutes;

    sql::Params params = sql::Params::named({
        {"description", item.description},
        {"material", text_or_null(item.material)},
        {"color", text_or_null(item.color)},
        {"manufacturer", text_or_null(item.manufacturer)},
        {"color_hex", opt_text(item.color_hex)},
        {"filament_grams", num(item.filament_grams)},
        {"filament_price_per_kg", num(item.filament_price_per_kg)},
        {"print_time_hours", num(item.print_time_hours)},
        {"labor_minutes", num(labor)},
        {"material_cost", num(costs.material_cost)},
        {"electricity_cost", num(costs.electricity_cost)},
        {"machine_cost", num(costs.machine_cost)},
        {"buffer_cost", num(costs.buffer_cost)},
        {"labor_cost", num(costs.labor_cost)},
        {"packaging_cost", num(costs.packaging_cost)},
        {"price_suggestion", num(suggestion)},
        {"item_price", num(item.item_price)},
        {"quantity", num(item.quantity)},
        {"markup_percent", num(item.markup_percent)},
        {"sort_order", static_cast<std::int64_t>(index)},
        {"article_id", opt_int(item.article_id)},
        {"article_colors", opt_text(item.article_colors)},
        {"stock_reserved", opt_int(item.stock_reserved)},
        {"filaments", opt_text(item.filaments)},
        {"wish_label", opt_text(item.wish_label)},
        {"wish_text", opt_text(item.wish_text)},
    });
    // An id counts only if this order already had that part. Any other id leads to an insert, so a
    // part of another order is not overwritten.
    if (item.id && stored_ids.count(*item.id)) {
      params.set("id", *item.id);
      db.execute(
          "UPDATE order_items SET description = :description, material = :material, color = :color, "
          "manufacturer = :manufacturer, color_hex = :color_hex, filament_grams = :filament_grams, "
          "filament_price_per_kg = :filament_price_per_kg, print_time_hours = :print_time_hours, "
          "labor_minutes = :labor_minutes, material_cost = :material_cost, electricity_cost = :electricity_cost, "
          "machine_cost = :machine_cost, buffer_cost = :buffer_cost, labor_cost = :labor_cost, "
          "packaging_cost = :packaging_cost, price_suggestion = :price_suggestion, item_price = :item_price, "
          "quantity = :quantity, markup_percent = :markup_percent, sort_order = :sort_order, "
          "article_id = :article_id, article_colors = :article_colors, stock_reserved = :stock_reserved, "
          "filaments = :filaments, wish_label = :wish_label, wish_text = :wish_text WHERE id = :id",
          params);
    } else {
      params.set("order_id", order_id);
      db.execute(
          "INSERT INTO order_items (order_id, description, material, color, manufacturer, color_hex, "
          "filament_grams, filament_price_per_kg, print_time_hours, labor_minutes, material_cost, "
          "electricity_cost, machine_cost, buffer_cost, labor_cost, packaging_cost, price_suggestion, item_price, "
          "quantity, markup_percent, sort_order, article_id, article_colors, stock_reserved, filaments, wish_label, "
          "wish_text) VALUES (:order_id, :description, :material, :color, :manufacturer, :color_hex, "
          ":filament_grams, :filament_price_per_kg, :print_time_hours, :labor_minutes, :material_cost, "
          ":electricity_cost, :machine_cost, :buffer_cost, :labor_cost, :packaging_cost, :price_suggestion, "
          ":item_price, :quantity, :markup_percent, :sort_order, :article_id, :article_colors, :stock_reserved, "
          ":filaments, :wish_label, :wish_text)",
          params);
      // Replaces whatever id the part came with; the caller pairs the uploaded files with the
      // parts by it.
      item.id = db.last_insert_rowid();
    }
  }
  // Runs once after the loop, when all reservations of the order are in the table; a check inside
  // it would judge a half-saved order.
  if (!involved.empty()) _notify_low_stock(db, low_before);
}

}  // namespace app::order_editor

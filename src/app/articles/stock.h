#pragma once
// Colour combinations and stock of printed articles. A combination is named
// by its key: per filament slot the material, "|" and the colour, the slots
// joined by ";" ("PLA|Rot;PETG|Schwarz"; an article without slots has the
// one empty key). Stock is never stored as a count: every figure is derived
// at each call from the manual bookings (article_stock_moves) and from the
// pieces order parts took from stock (order_items.stock_reserved), counted by
// the status of their order. Nothing here writes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"

namespace app::articles {

// The key part of one slot: material + "|" + colour. No value, empty text
// and any other false value (0, false) become the empty text; other values
// are written in their plain text form. Nothing is trimmed or folded.
std::string color_key(const support::json::Value& material, const support::json::Value& color);

// The key of a list of slot colours (JSON objects; a missing member counts as
// no value), in list order. An empty list gives the empty key.
std::string combo_of(const std::vector<support::json::Value>& colors);
// The same for a parsed JSON value: a list of slot colours; any other value
// (never written by the order editor) gives the empty key, and entries that
// are not objects count as slots without material and colour.
std::string combo_of(const support::json::Value& colors);

// Display text of a key: per slot the colour, or the material where the
// colour is empty, joined by " · "; "–" for no value and the empty key.
std::string combo_label(std::optional<std::string_view> combo);

// One slot colour per filament slot (slot, manufacturer, material, color,
// color_hex, price_per_kg copied; null where the slot lacks the field).
std::vector<support::json::Value> default_colors(const std::vector<support::json::Value>& fils);

// The slot colours of an order part from its article_colors JSON text:
// NULL, empty text, invalid JSON or a value that is not text give the empty
// list; otherwise the parsed value as it stands.
support::json::Value item_colors(const sql::Value& article_colors);
support::json::Value item_colors(const sql::Row& item);

// The stock figures of one combination. physical = manual - consumed,
// free = physical - reserved; physical and free may be negative.
struct StockEntry {
  std::string label;
  std::int64_t manual = 0;
  std::int64_t consumed = 0;
  std::int64_t reserved = 0;
  std::int64_t physical = 0;
  std::int64_t free = 0;

  bool operator==(const StockEntry&) const = default;
};

// The stock of one article per key, highest physical first; keys of equal
// physical keep the order met (manual bookings first, then order parts).
class StockOverview {
 public:
  using Item = std::pair<std::string, StockEntry>;

  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The entry of `key`, or nullptr when the key is not in the overview.
  const StockEntry* find(std::string_view key) const;

  // The entry of `key`, added at the end with zero figures on first use.
  StockEntry& entry(const std::string& key);
  // Works out physical and free and orders by physical, highest first.
  void finish();

 private:
  std::vector<Item> items_;
};

// The stock overview of an article. `exclude_item_id` leaves one order part
// out (the order editor saving that part again).
StockOverview stock(sql::Connection& db, std::int64_t article_id,
                    std::optional<std::int64_t> exclude_item_id = std::nullopt);

// The stock overviews of all articles at once, by article id, as stock()
// gives each: one reading for pages that show many articles. Articles
// without bookings and parts from stock have no entry (their overview is
// empty).
std::map<std::int64_t, StockOverview> stock_by_article(sql::Connection& db);
// The combinations whose free stock is below the article's stock_min (key ->
// free, in overview order); empty for no article, stock not kept, or no
// minimum.
std::vector<std::pair<std::string, std::int64_t>> low_combos(sql::Connection& db,
                                                             const std::optional<sql::Row>& article);
// The same from the article's stock overview already read.
std::vector<std::pair<std::string, std::int64_t>> low_combos(const sql::Row& article, const StockOverview& overview);

// "loss", "low" or "ok" for a price against a cost and a target margin in
// percent of the price; nullopt without a price (or a price of 0).
std::optional<std::string> margin_state(std::optional<double> price, double cost, std::optional<double> target_margin);

// The colour code of each part of a key from the filament picker entries
// (JSON objects with material, color, hex): the first entry whose material
// and colour equal the part's exactly; nullopt when none matches or the
// entry has no code.
std::vector<std::optional<std::string>> combo_hexes(std::optional<std::string_view> combo,
                                                    const std::vector<support::json::Value>& options);

// (pieces on the shelf, negative physical counted as 0; pieces reserved)
// over all combinations of the article.
std::pair<std::int64_t, std::int64_t> stock_total(sql::Connection& db, std::int64_t article_id);
std::pair<std::int64_t, std::int64_t> stock_total(const StockOverview& overview);

}  // namespace app::articles

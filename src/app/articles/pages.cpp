/*
 * Builds the data behind the article list, the article page and the article search, and carries
 * out the page's changes to the active switch and the manual stock bookings. Article rows pass
 * through card_of, which turns a row and its CardParts into one JSON card that the list, the page
 * and the search then extend. For a single article card reads those parts itself, while the list
 * and the search load them for all articles at once through CardSources. Booking and deleting
 * stock share physical_and_reserved, manual_sum and covers, which have to run in the same
 * transaction as the write they guard. Between calls nothing is kept except constant empty values.
 */
#include "app/articles/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "app/articles/catalogue.h"
#include "app/articles/cost.h"
#include "app/articles/numbers.h"
#include "app/articles/stock.h"
#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/costing/cost_rates.h"
#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/print_data/plate_images.h"
#include "app/db/settings.h"
#include "support/text.h"
#include "web/app.h"
#include "support/json_depth.h"

namespace app::articles {

using Json = support::json::Value;

namespace {

using db::truthy;

// Accepts JSON numbers only: a number written as text, null or a missing value gives nullopt and
// is not converted.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

using db::stored_number;
using db::text_only;

// The plates stored as JSON text; no value, empty or unreadable text and
// anything but a list give the empty list.
Json plates_of(const sql::Row& a) {
  const sql::Value& v = a["plates"];
  if (!v.is_text() || v.as_text().empty()) return Json::array();
  // Unreadable text comes back as a discarded value, so the test on the next line covers both bad
  // JSON and JSON of another kind, such as an object.
  Json parsed = support::json::parse_or_discarded(v.as_text());
  if (parsed.is_discarded() || !parsed.is_array()) return Json::array();
  return parsed;
}

// A count kept as a floating-point sum, shown as a whole number when it is one.
jinja::Value count_value(double n) {
  // Turns 3.0 into 3 and leaves 2.5 as it is. The limit of 9.0e15 lies just below 2^53, up to
  // which a double holds every whole number exactly, so the cast neither overflows nor shows
  // digits the sum never had.
  if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9.0e15) return jinja::Value(static_cast<long long>(n));
  return jinja::Value(n);
}

// ---------------------------------------------------------------------------
// Template values
// ---------------------------------------------------------------------------

jinja::Value row_value(const sql::Row& row) {
  return jinja::Value(row_to_json(row));
}

jinja::Value rows_value(const std::vector<sql::Row>& rows) {
  jinja::List list;
  list.reserve(rows.size());
  for (const sql::Row& r : rows) list.push_back(row_value(r));
  return jinja::Value(std::move(list));
}

jinja::Value json_list_value(const std::vector<Json>& items) {
  jinja::List list;
  for (const Json& j : items) list.emplace_back(j);
  return jinja::Value(std::move(list));
}

// Gives the template a dictionary keyed by combination, each entry holding the label and the five
// figures. The keys are the same ones the bookings store in their combo column.
jinja::Value stock_value(const StockOverview& overview) {
  jinja::Dict d;
  for (const auto& [key, e] : overview) {
    jinja::Dict entry;
    entry.set("label", e.label);
    entry.set("manual", static_cast<long long>(e.manual));
    entry.set("consumed", static_cast<long long>(e.consumed));
    entry.set("reserved", static_cast<long long>(e.reserved));
    entry.set("physical", static_cast<long long>(e.physical));
    entry.set("free", static_cast<long long>(e.free));
    d.set(key, jinja::Value(std::move(entry)));
  }
  return jinja::Value(std::move(d));
}

// Each cost row becomes a (label, amount) tuple, so that the template can unpack it in a loop;
// total and open stand beside the rows.
jinja::Value cost_value(const ArticleCostBreakdown& cost) {
  jinja::List rows;
  for (const auto& [label, amount] : cost.rows)
    rows.push_back(jinja::Value::tuple({jinja::Value(label), jinja::Value(amount)}));
  jinja::Dict d;
  d.set("rows", jinja::Value(std::move(rows)));
  d.set("total", cost.total);
  d.set("open", cost.open);
  return jinja::Value(std::move(d));
}

// Reads a template argument as an optional combination key. The returned view points into `keep`,
// which the caller must own and leave unchanged for as long as it uses the view. None and
// undefined give nullopt, and a value that is not a string is converted to text first.
std::optional<std::string_view> key_arg(const jinja::Value& v, std::string& keep) {
  if (v.is_none() || v.is_undefined()) return std::nullopt;
  keep = v.is_string() ? v.str() : v.to_string();
  return std::string_view(keep);
}

// A template may call with fewer arguments than expected. The undefined value is static because
// the function returns a reference, which must stay valid after the return.
const jinja::Value& arg(const jinja::CallArgs& a, std::size_t i) {
  static const jinja::Value undefined;
  return i < a.args.size() ? a.args[i] : undefined;
}

// The catalogue functions the article page calls from its template.
jinja::Value combo_label_function() {
  return jinja::Value::function(
      [](const jinja::CallArgs& a) {
        // Declared outside the call because the view from key_arg points into it until combo_label
        // has returned.
        std::string keep;
        return jinja::Value(combo_label(key_arg(arg(a, 0), keep)));
      },
      "combo_label");
}

// A call without an argument is treated as an empty list of colors; anything else goes to combo_of
// as its JSON form, none included.
jinja::Value combo_of_function() {
  return jinja::Value::function(
      [](const jinja::CallArgs& a) {
        const jinja::Value& v = arg(a, 0);
        return jinja::Value(combo_of(v.is_undefined() ? Json::array() : v.to_json()));
      },
      "combo_of");
}

// Takes either a whole sale, from which it reads article_colors, or the stored color text itself.
// Any other argument, or a sale whose article_colors is not text, gives the empty list.
jinja::Value item_colors_function() {
  return jinja::Value::function(
      [](const jinja::CallArgs& a) {
        const jinja::Value& v = arg(a, 0);
        Json colors = Json::array();
        if (v.is_dict()) {
          if (const jinja::Value* c = v.dict().find(std::string_view("article_colors")); c && c->is_string())
            colors = item_colors(sql::Value(c->str()));
        } else if (v.is_string()) {
          colors = item_colors(sql::Value(v.str()));
        }
        return jinja::Value(colors);
      },
      "item_colors");
}

jinja::Value combo_hexes_function() {
  return jinja::Value::function(
      [](const jinja::CallArgs& a) {
        std::string keep;
        const auto key = key_arg(arg(a, 0), keep);
        std::vector<Json> options;
        const jinja::Value& opts = arg(a, 1);
        // A second argument that is missing or not a list leaves the options empty, and
        // combo_hexes is still called.
        if (opts.is_list())
          for (const jinja::Value& o : opts.list()) options.push_back(o.to_json());
        jinja::List out;
        // An entry without a hex value becomes none instead of being dropped, so the template's
        // list keeps the length and order of the result.
        for (const auto& hex : combo_hexes(key, options))
          out.push_back(hex ? jinja::Value(*hex) : jinja::Value::none());
        return jinja::Value(std::move(out));
      },
      "combo_hexes");
}

// ---------------------------------------------------------------------------
// Stock bookings
// ---------------------------------------------------------------------------

// The figures of one combination, zero when it has none.
std::pair<std::int64_t, std::int64_t> physical_and_reserved(sql::Connection& db, std::int64_t article_id,
                                                            const std::string& key) {
  // Works out the overview of the whole article to pick one entry. The pair is only reliable for a
  // decision while the caller holds the transaction in which it also writes.
  const StockOverview overview = stock(db, article_id);
  const StockEntry* e = overview.find(key);
  if (!e) return {0, 0};
  return {e->physical, e->reserved};
}

// The sum of the bookings of one combination, which SQLite adds up as a
// 64-bit whole number.
std::int64_t manual_sum(sql::Connection& db, std::int64_t article_id, const std::string& key) {
  // COALESCE on combo lets bookings stored with NULL count under the empty key, and the outer one
  // turns the NULL that SUM gives for no rows into 0.
  const sql::Value v = db.scalar(
      "SELECT COALESCE(SUM(delta), 0) FROM article_stock_moves WHERE article_id = ? AND COALESCE(combo, '') = ?",
      {article_id, key});
  // SUM gives a floating-point result as soon as one stored delta is not a whole number; the cast
  // then cuts it toward zero.
  return v.is_int() ? v.as_int() : static_cast<std::int64_t>(v.as_double());
}

// Whether physical + change stays at or above reserved, without overflow.
bool covers(std::int64_t physical, std::int64_t change, std::int64_t reserved) {
  std::int64_t after = 0;
  // An overflow with a positive change means that the true sum is above every 64-bit number and so
  // covers any reservation; with a negative change it is below all of them. Without overflow, 7 on
  // stock, a change of -3 and 4 reserved leave 4 and pass, while -4 leaves 3 and fails.
  if (__builtin_add_overflow(physical, change, &after)) return change > 0;
  return after >= reserved;
}

// The plus sign is added by hand because to_string writes only the minus: 5 gives "+5", -2 gives
// "-2" and 0 gives "0".
std::string signed_text(std::int64_t n) {
  return (n > 0 ? "+" : "") + std::to_string(n);
}

// The combination a booking names: the posted key, or the one the chosen
// stored filaments make up.
std::string posted_combo(sql::Connection& db, const web::MultiDict& form) {
  // A posted key wins and is taken as it stands; the filament choices are only looked at when it
  // is empty.
  std::string key = form.get("combo", "");
  if (!key.empty()) return key;
  std::map<std::string, Json> by_id;
  for (const auto& f : app::costing::filaments::filaments_for_form(db)) {
    Json j = Json::object();
    j["material"] = f.material ? Json(*f.material) : Json(nullptr);
    j["color"] = f.color ? Json(*f.color) : Json(nullptr);
    // Keyed by the id as text, so that the posted choices can be compared without parsing them:
    // "7" finds filament 7, "07" does not.
    by_id.emplace(std::to_string(f.id), std::move(j));
  }
  std::vector<Json> colors;
  for (const std::string& choice : form.getlist("combo_fil")) {
    const auto it = by_id.find(choice);
    // A choice that matches no filament still adds an empty object, so each posted choice keeps
    // its place in the list that combo_of turns into the key.
    colors.push_back(it == by_id.end() ? Json::object() : it->second);
  }
  return combo_of(colors);
}

// A refusal without a message: the page is shown again as it was.
template <class T>
support::Outcome<T> quietly_refused() {
  return support::Outcome<T>::refused(std::vector<std::string>());
}

// The refusals of a stock booking that books nothing.
constexpr std::string_view STOCK_NO_COMBO = "Bitte die Farben der Buchung wählen.";
constexpr std::string_view STOCK_NO_QUANTITY =
    "Bitte die Stückzahl angeben, z. B. 5 zum Einbuchen oder -2 zum Ausbuchen.";
constexpr std::string_view STOCK_UNREADABLE =
    "Die Stückzahl ist keine Zahl – bitte ganze Stück angeben, z. B. 5 zum Einbuchen oder -2 zum Ausbuchen.";
// Used for two cases: a typed number beyond 64 bits, and a quantity that fits by itself but would
// make the sum of the combination's bookings overflow.
constexpr std::string_view STOCK_TOO_LARGE = "Die Stückzahl ist zu groß für den Lagerbestand.";
// Also the answer to a fraction below one piece, because "0,5" is cut to 0 before this test.
constexpr std::string_view STOCK_NOTHING = "Eine Buchung von 0 Stück ändert nichts – bitte mindestens 1 Stück angeben.";

}  // namespace

// ---------------------------------------------------------------------------
// Shared readers
// ---------------------------------------------------------------------------

std::optional<double> form_float(std::optional<std::string_view> value) {
  return app::numbers::read_form_number(value);
}

namespace {

// What the card of an article reads besides the article row.
struct CardParts {
  // All members are references and own nothing, so whatever supplied them must outlive the struct.
  // In card these are local variables, in the list and the search the CardSources object.
  const std::vector<Json>& fils;
  const std::vector<Json>& accessories;
  const StockOverview& stock;  // read only where stock is kept
  const CostSettings& cost_settings;
  const std::filesystem::path& data_dir;
};

// Makes the card from the row and the parts handed in, without a database connection of its own. A
// new figure that needs a table must therefore be added to CardParts and be filled both in card
// and in CardSources.
Json card_of(const sql::Row& a, const CardParts& parts) {
  const std::int64_t id = a["id"].as_int();
  const bool stock_enabled = truthy(a["stock_enabled"]);
  std::optional<std::pair<std::int64_t, std::int64_t>> totals;
  if (stock_enabled) totals = stock_total(parts.stock);
  const Json plates = plates_of(a);
  const std::vector<Json>& fils = parts.fils;
  const ArticleCostBreakdown cost = self_cost_from(a, fils, parts.accessories, parts.cost_settings);
  const bool individual = truthy(a["individual"]);

  // Grams: a slot without weight adds the whole number 0, as does no slot.
  double grams = 0.0;
  // Tells a real sum from no weight at all. Slots of 12.5, nothing and 30 grams give 42.5, while
  // slots without any weight give the integer 0 below instead of the floating-point 0.0.
  bool any_grams = false;
  for (const Json& f : fils) {
    const auto g = number_of(f.contains("grams") ? f["grams"] : Json(nullptr));
    if (g && *g != 0.0) {
      grams += *g;
      any_grams = true;
    }
  }
  std::int64_t plate_count = static_cast<std::int64_t>(plates.size());
  // An article without stored plates but with print hours counts as one plate; with neither it has
  // none.
  if (plate_count == 0) plate_count = truthy(a["print_hours"]) ? 1 : 0;
  const sql::Value& number = a["article_number"];

  Json out = Json::object();
  out["low"] = static_cast<std::int64_t>(low_combos(a, parts.stock).size());
  out["id"] = id;
  out["name"] = to_json(a["name"]);
  // A number that is not stored as a whole number is passed on as missing, which number_label
  // shows as the empty text.
  out["number"] = number_label(number.is_int() ? std::optional<std::int64_t>(number.as_int()) : std::nullopt);
  // A missing SKU becomes the empty text rather than null, unlike the price and the hours, which
  // keep their stored form.
  out["sku"] = truthy(a["sku"]) ? to_json(a["sku"]) : Json("");
  out["kind"] = to_json(a["kind"]);
  out["type"] = article_type(a);
  out["individual"] = individual;
  out["price"] = to_json(a["price"]);
  out["wish_label"] = individual ? to_json(a["wish_label"]) : Json(nullptr);
  out["files"] = static_cast<std::int64_t>(files_in(parts.data_dir, id).size());
  out["active"] = truthy(a["active"]);
  out["hours"] = to_json(a["print_hours"]);
  out["grams"] = any_grams ? Json(grams) : Json(0);
  out["filament_count"] = static_cast<std::int64_t>(fils.size());
  out["plates"] = plate_count;
  out["cost"] = cost.total;
  out["cost_open"] = cost.open;
  // Null means that no stock is kept for this article, which differs from a stock of 0. The search
  // later replaces this total with the free pieces per combination.
  out["stock"] = totals ? Json(totals->first) : Json(nullptr);
  out["reserved"] = totals ? Json(totals->second) : Json(nullptr);
  out["thumb_url"] =
      app::print_data::thumb_source(a) ? Json(web::url_for("articles.thumb", {{"article_id", id}})) : Json(nullptr);
  return out;
}

// The parts of the cards of all articles, each table read once for all of
// them: the list and the search show every article, and reading each
// article's slots, accessories, stock and the cost rates on its own would
// ask the database a dozen times per article.
class CardSources {
 public:
  // Everything is read here, once, and not refreshed later. An object is meant for one pass over
  // the articles and does not show changes made after it was built.
  explicit CardSources(sql::Connection& db)
      : filaments_(filaments_by_article(db)),
        accessories_(accessories_by_article(db)),
        stock_(stock_by_article(db)),
        cost_settings_(read_cost_settings(db)),
        data_dir_(settings::current_data_dir()) {}

  // The result refers to members of this object, so it must not be kept longer than the object
  // itself.
  CardParts parts(std::int64_t id) const {
    return CardParts{filaments(id), accessories(id), stock(id), cost_settings_, data_dir_};
  }
  const std::vector<Json>& filaments(std::int64_t id) const { return of(filaments_, id); }
  const std::vector<Json>& accessories(std::int64_t id) const { return of(accessories_, id); }
  const StockOverview& stock(std::int64_t id) const {
    // The maps may have no entry for an article. The shared empty overview gives such an article a
    // valid reference without inserting anything, which keeps the method const.
    static const StockOverview none;
    const auto found = stock_.find(id);
    return found == stock_.end() ? none : found->second;
  }

 private:
  static const std::vector<Json>& of(const std::map<std::int64_t, std::vector<Json>>& rows, std::int64_t id) {
    // Static for the same reason: the reference returned for an article without rows must outlive
    // the call.
    static const std::vector<Json> none;
    const auto found = rows.find(id);
    return found == rows.end() ? none : found->second;
  }

  std::map<std::int64_t, std::vector<Json>> filaments_;
  std::map<std::int64_t, std::vector<Json>> accessories_;
  std::map<std::int64_t, StockOverview> stock_;
  CostSettings cost_settings_;
  std::filesystem::path data_dir_;
};

}  // namespace

Json card(sql::Connection& db, const sql::Row& a) {
  const std::int64_t id = a["id"].as_int();
  const std::vector<Json> fils = filaments(db, id);
  const std::vector<Json> accs = accessories(db, id);
  // Stock is read only for an article that keeps it; otherwise card_of gets an empty overview. The
  // locals stay alive until card_of has returned, as CardParts merely refers to them.
  const StockOverview overview = truthy(a["stock_enabled"]) ? stock(db, id) : StockOverview();
  const CostSettings cost_settings = read_cost_settings(db);
  const std::filesystem::path data_dir = settings::current_data_dir();
  return card_of(a, CardParts{fils, accs, overview, cost_settings, data_dir});
}

Json calc_context(sql::Connection& db) {
  const costing::CostRates rates = costing::settings_rates(db);
  // A missing value and 0 both become the integer 0, so the form's calculation gets a number for
  // every key and has no null to handle.
  const auto value = [](std::optional<double> v) { return v && *v != 0.0 ? Json(*v) : Json(0); };
  Json context = Json::object();
  context["watt"] = value(app::db::get_setting_float(db, app::settings::PRINTER_POWER_KEY));
  context["kwh"] = value(app::db::get_setting_float(db, app::settings::ELECTRICITY_PRICE_KEY));
  context["machine"] = value(rates[costing::MACHINE_RATE_KEY]);
  context["buffer"] = value(rates[costing::FAILURE_BUFFER_KEY]);
  context["labor"] = value(rates[costing::LABOR_RATE_KEY]);
  context["pack"] = value(rates[costing::PACKAGING_KEY]);
  return context;
}

std::optional<double> target_margin(sql::Connection& db) {
  const app::settings::Pricing pricing = app::settings::get_pricing(db);
  // Any mode other than "marge" is handled as a markup.
  if (pricing.mode == "marge") return pricing.percent;
  if (!pricing.markup || *pricing.markup == 0.0) return std::nullopt;
  // Converts a markup on cost into a margin on the selling price: a markup of 25 percent turns a
  // cost of 100 into a price of 125, and 25 / 125 * 100 gives a margin of 20 percent.
  return *pricing.markup / (100 + *pricing.markup) * 100;
}

Sales sales(sql::Connection& db, std::int64_t article_id) {
  Sales out;
  // The payments are summed in subqueries because joining them would repeat an order item once for
  // every payment and count its pieces and price several times. Both sums are NULL for an order
  // without payments. The inner joins leave out items whose order or customer does not exist.
  out.rows = db.query(
      "SELECT o.id AS order_id, o.order_number, o.status, o.order_type, o.shipping_method, o.own_order, "
      "o.created_at, c.name AS customer, i.quantity, i.item_price, i.article_colors, i.stock_reserved, "
      "(SELECT SUM(p.amount) FROM payments p WHERE p.order_id = o.id) AS paid_sum, "
      "(SELECT SUM(p.refunded_amount) FROM payments p WHERE p.order_id = o.id) AS refunded_sum "
      "FROM order_items i JOIN orders o ON o.id = i.order_id JOIN customers c ON c.id = o.customer_id "
      "WHERE i.article_id = ? ORDER BY o.created_at DESC, o.id DESC, i.id",
      {article_id});
  // A list instead of a map, so that combinations stay in the order in which they first appear,
  // newest sale first. The stable sort below relies on this to settle ties.
  std::vector<std::pair<std::string, double>> counts;
  Cents revenue;
  for (const sql::Row& row : out.rows) {
    // A cancelled sale stays in out.rows and so appears on the page, but adds nothing to the
    // pieces, the revenue or the popular combinations.
    if (is_cancelled(text_only(row["status"]))) continue;
    const double quantity = truthy(row["quantity"]) ? stored_number(row["quantity"]).value_or(1.0) : 1.0;
    out.sold_qty += quantity;
    // A refund (a withdrawal, goodwill) gives back part of what the order
    // brought in; the item keeps its share of the rest.
    const double price = stored_number(row["item_price"]).value_or(0.0);
    const double paid = stored_number(row["paid_sum"]).value_or(0.0);
    // A negative refund sum counts as 0, so it cannot raise the revenue above the item price.
    const double refunded = std::max(0.0, stored_number(row["refunded_sum"]).value_or(0.0));
    // The share stays between 0 and 1: a refund larger than the payments takes away the whole
    // price and no more, and an order without payments is not divided by zero and keeps its full
    // price.
    const double refunded_share = paid > 0 ? std::min(1.0, refunded / paid) : 0.0;
    // The price is added once per item and not multiplied by the quantity. With a price of 30, 100
    // paid and 25 refunded, the share is 0.25 and the item brings in 30.00 - 7.50 = 22.50.
    revenue += Cents::from_real(price) - Cents::from_real(price * refunded_share);
    const std::string key = combo_of(item_colors(row["article_colors"]));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
    if (it == counts.end())
      counts.emplace_back(key, quantity);
    else
      it->second += quantity;
  }
  out.revenue = revenue.to_real();
  // Most pieces first; combinations with equal counts keep their order, so the one sold most
  // recently comes first.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  for (std::size_t i = 0; i < counts.size() && i < 5; ++i)
    out.popular.emplace_back(combo_label(counts[i].first), counts[i].second);
  return out;
}

// Cuts toward zero, so 2.7 gives 2 and -2.7 gives -2. The range test is written in the negative so
// that not-a-number, for which every comparison is false, also gives nullopt instead of reaching a
// cast with undefined behavior.
std::optional<std::int64_t> whole_pieces(std::optional<double> value) {
  if (!value) return std::int64_t{0};
  const double whole = std::trunc(*value);
  // 2^63 is exact as a double; every whole double in [-2^63, 2^63) fits.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// ---------------------------------------------------------------------------
// List, page and search
// ---------------------------------------------------------------------------

jinja::Dict index_context(sql::Connection& db) {
  const auto rows = db.query("SELECT * FROM articles ORDER BY active DESC, name COLLATE NOCASE");
  const std::optional<double> target = target_margin(db);
  // Built before the loop, so the number of database reads for the cards does not grow with the
  // number of articles.
  const CardSources sources(db);
  jinja::List items;
  items.reserve(rows.size());
  for (const sql::Row& row : rows) {
    Json item = card_of(row, sources.parts(row["id"].as_int()));
    Json state = nullptr;
    // A margin is only judged for the kind "druck" and when the cost is not open, since an
    // incomplete cost would give a misleading margin. Otherwise the state stays null, as it does
    // when margin_state gives no answer.
    if (item["kind"] == "druck" && item["cost_open"] == false) {
      if (auto s = margin_state(number_of(item["price"]), item["cost"].get<double>(), target)) state = *s;
    }
    item["margin_state"] = state;
    items.emplace_back(item);
  }
  jinja::Dict context;
  context.set("items", jinja::Value(std::move(items)));
  context.set("target_margin", target ? jinja::Value(*target) : jinja::Value::none());
  return context;
}

// Collects everything the page shows, using the readers for a single article rather than
// CardSources. The article is looked up first, so an unknown id returns before anything else is
// read.
std::optional<jinja::Dict> show_context(sql::Connection& db, std::int64_t article_id, const StatusLabel& status_label) {
  const std::int64_t id = article_id;
  const std::optional<sql::Row> found = get(db, id);
  if (!found) return std::nullopt;
  const sql::Row& a = *found;
  const Sales sold = sales(db, id);
  const ArticleCostBreakdown cost = self_cost(db, a);

  jinja::Value margin = jinja::Value::none();
  // The same condition as in index_context, here on the stored row instead of the card; both must
  // change together or the list and the page will disagree.
  if (!cost.open && text_only(a["kind"]) == "druck") {
    if (auto s = margin_state(stored_number(a["price"]), cost.total, target_margin(db))) margin = jinja::Value(*s);
  }
  jinja::List delivery;
  for (const std::string& name : delivery_names(a)) delivery.emplace_back(name);
  jinja::List file_list;
  for (const auto& f : files(id)) {
    jinja::Dict d;
    d.set("name", f.name);
    d.set("size", static_cast<long long>(f.size));
    d.set("size_label", f.size_label);
    d.set("is_image", f.is_image);
    d.set("is_3d_preview", f.is_3d_preview);
    file_list.emplace_back(std::move(d));
  }
  jinja::List image_list;
  for (const auto& f : images(id)) {
    jinja::Dict d;
    d.set("name", f.name);
    d.set("size", static_cast<long long>(f.size));
    image_list.emplace_back(std::move(d));
  }
  jinja::List popular;
  // Quantities are summed as doubles, so count_value lets 3.0 pieces appear as 3.
  for (const auto& [label, pieces] : sold.popular)
    popular.push_back(jinja::Value::tuple({jinja::Value(label), count_value(pieces)}));
  jinja::List options;
  for (const auto& f : app::costing::filaments::filaments_for_form(db)) options.emplace_back(f.to_json());

  jinja::Dict context;
  context.set("a", row_value(a));
  context.set("card", jinja::Value(card(db, a)));
  context.set("fils", json_list_value(filaments(db, id)));
  context.set("accessories", json_list_value(accessories(db, id)));
  context.set("files", jinja::Value(std::move(file_list)));
  context.set("images", jinja::Value(std::move(image_list)));
  context.set("delivery", jinja::Value(std::move(delivery)));
  context.set("plates", jinja::Value(plates_of(a)));
  context.set("cost", cost_value(cost));
  // An article that keeps no stock gets an empty dictionary, so the template can loop over it
  // without a separate case.
  context.set("stock", truthy(a["stock_enabled"]) ? stock_value(stock(db, id)) : jinja::Value(jinja::Dict()));
  context.set("margin_state", margin);
  context.set("moves", rows_value(db.query(
                           "SELECT * FROM article_stock_moves WHERE article_id = ? ORDER BY id DESC LIMIT 50", {id})));
  context.set("combo_hexes", combo_hexes_function());
  // At most the eight newest sales are listed, whereas sales_count below counts all of them,
  // cancelled ones included. It can therefore differ from sold_qty, which counts pieces and leaves
  // out cancelled orders.
  const std::size_t shown = std::min<std::size_t>(sold.rows.size(), 8);
  jinja::List shown_sales;
  for (std::size_t i = 0; i < shown; ++i) {
    Json sale = row_to_json(sold.rows[i]);
    // The label function may be empty, and calling an empty std::function throws, so the stored
    // status text is used in that case.
    sale["status_label"] = status_label ? status_label(sold.rows[i]) : text_only(sold.rows[i]["status"]);
    shown_sales.emplace_back(std::move(sale));
  }
  context.set("sales", jinja::Value(std::move(shown_sales)));
  context.set("sales_count", static_cast<long long>(sold.rows.size()));
  context.set("sold_qty", count_value(sold.sold_qty));
  context.set("revenue", sold.revenue);
  context.set("popular", jinja::Value(std::move(popular)));
  context.set("item_colors", item_colors_function());
  context.set("combo_label", combo_label_function());
  context.set("combo_of", combo_of_function());
  context.set("filament_options", jinja::Value(std::move(options)));
  return context;
}

Json search_answer(sql::Connection& db) {
  Json out = Json::array();
  const auto rows = db.query("SELECT * FROM articles WHERE active = 1 ORDER BY name COLLATE NOCASE");
  // Holds the parts of hidden articles as well, although only active ones are shown; those entries
  // are simply not asked for.
  const CardSources sources(db);
  for (const sql::Row& row : rows) {
    const std::int64_t id = row["id"].as_int();
    Json item = card_of(row, sources.parts(id));
    const sql::Value& description = row["description"];
    // An article without a description is offered under its name.
    item["description"] = truthy(description) ? to_json(description) : to_json(row["name"]);
    item["filaments"] = Json(sources.filaments(id));
    const bool stock_enabled = truthy(row["stock_enabled"]);
    if (stock_enabled) {
      Json free = Json::object();
      // Replaces the total that card_of put under "stock" with a map from combination to free
      // pieces. The card's "reserved" remains the total over all combinations.
      for (const auto& [key, e] : sources.stock(id)) free[key] = e.free;
      item["stock"] = std::move(free);
    } else {
      item["stock"] = nullptr;
    }
    item["stock_enabled"] = stock_enabled;
    double accessories_cost = 0.0;
    for (const Json& acc : sources.accessories(id)) {
      // A quantity or unit price that is missing or no number counts as 0, so that accessory adds
      // nothing to the cost.
      const double quantity = number_of(acc["quantity"]).value_or(0.0);
      const double unit_price = number_of(acc["unit_price"]).value_or(0.0);
      // Each accessory's amount goes through costing::cent before it is added, and the sum does so
      // again below, because adding doubles can leave small remainders.
      accessories_cost += costing::cent(quantity * unit_price).value_or(0.0);
    }
    item["accessories_cost"] = costing::cent(accessories_cost).value_or(0.0);
    const sql::Value& labor = row["labor_minutes"];
    item["labor_minutes"] = truthy(labor) ? to_json(labor) : Json(0);
    out.push_back(std::move(item));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Changes from the article page
// ---------------------------------------------------------------------------

std::optional<bool> toggle_active(sql::Connection& db, std::int64_t article_id) {
  // The row supplies both the answer for an unknown article and the old state, which decides the
  // value written and is returned to the caller.
  const std::optional<sql::Row> a = get(db, article_id);
  if (!a) return std::nullopt;
  const bool was_active = truthy((*a)["active"]);
  db.transaction([&] { db.execute("UPDATE articles SET active = ? WHERE id = ?", {was_active ? 0 : 1, article_id}); });
  return was_active;
}

// Runs in two stages: the form is read and checked first, so unusable input is refused without
// taking the write lock, and then the stock is read, tested and changed in one transaction.
std::optional<support::Outcome<std::string>> book_stock(sql::Connection& db, std::int64_t article_id,
                                                        const web::MultiDict& form) {
  using Result = support::Outcome<std::string>;
  const std::int64_t id = article_id;
  const std::optional<sql::Row> article = get(db, id);
  if (!article) return std::nullopt;
  if (text_only((*article)["kind"]) == "digital") return Result::refused(DIGITAL_NO_STOCK_MESSAGE);
  const std::string key = posted_combo(db, form);
  if (key.empty()) return Result::refused(std::string(STOCK_NO_COMBO));
  // A quantity that cannot be read books nothing and says why; a fraction
  // books its whole pieces.
  const std::string typed(support::text::strip(form.get("delta").value_or("")));
  if (typed.empty()) return Result::refused(std::string(STOCK_NO_QUANTITY));
  // Reading and cutting are separate steps so that each failure has its own message: "abc" is
  // unreadable, "2,5" becomes 2.5 and books 2 pieces, and a number beyond 64 bits is too large.
  const std::optional<double> read = form_float(typed);
  if (!read) return Result::refused(std::string(STOCK_UNREADABLE));
  const std::optional<std::int64_t> qty = whole_pieces(read);
  if (!qty) return Result::refused(std::string(STOCK_TOO_LARGE));
  if (*qty == 0) return Result::refused(std::string(STOCK_NOTHING));

  // Set inside the transaction on every path and dereferenced after it. A new early return in the
  // lambda must set it too, or the last line would read an empty optional.
  std::optional<Result> result;
  db.transaction([&] {
    const auto [physical, reserved] = physical_and_reserved(db, id, key);
    const std::string label = combo_label(key);
    std::int64_t manual_after = 0;
    // Tested before the insert because SQLite's SUM fails with an error when whole numbers
    // overflow, so one such booking would make every later manual_sum of this combination fail.
    // Only the overflow matters here; the sum itself is not used.
    if (__builtin_add_overflow(manual_sum(db, id, key), *qty, &manual_after)) {
      // The stock would no longer add up.
      result = Result::refused(std::string(STOCK_TOO_LARGE));
      return;
    }
    // With 7 pieces on stock and 4 reserved, booking out 3 leaves exactly 4 and is allowed, while
    // booking out 4 is refused with both figures in the message.
    if (!covers(physical, *qty, reserved)) {
      result = Result::refused("Geht nicht: " + std::to_string(reserved) + " Stück " + label +
                               " sind für Aufträge reserviert, auf Lager sind " + std::to_string(physical) + ".");
      return;
    }
    const std::optional<std::string> note = form.get("note");
    // An empty note is stored as NULL, just like one that was not sent.
    db.execute("INSERT INTO article_stock_moves (article_id, combo, delta, note) VALUES (?, ?, ?, ?)",
               {id, key, *qty, note && !note->empty() ? sql::Value(*note) : sql::Value()});
    result = Result::ok("Lager: " + signed_text(*qty) + " × " + label);
  });
  return std::move(*result);
}

std::optional<support::Outcome<std::string>> delete_stock_booking(sql::Connection& db, std::int64_t article_id,
                                                                  std::int64_t move_id) {
  using Result = support::Outcome<std::string>;
  const std::int64_t id = article_id;
  if (!get(db, id)) return std::nullopt;

  std::optional<Result> result;
  db.transaction([&] {
    // The booking must belong to the article as well, so an id from another article's list finds
    // nothing and changes nothing.
    const auto move = db.query_one("SELECT * FROM article_stock_moves WHERE id = ? AND article_id = ?", {move_id, id});
    if (!move) {
      result = quietly_refused<std::string>();
      return;
    }
    const std::string key = text_only((*move)["combo"]);
    const sql::Value& d = (*move)["delta"];
    // A delta stored as a fraction is cut toward zero, and one that is not a number counts as 0.
    const std::int64_t delta = d.is_int() ? d.as_int() : static_cast<std::int64_t>(d.is_number() ? d.as_double() : 0);
    const auto [physical, reserved] = physical_and_reserved(db, id, key);
    const std::string label = combo_label(key);
    std::int64_t manual_after = 0;
    // The smallest 64-bit number has no positive counterpart, so it must be caught before -delta
    // is formed further down. The subtraction tests whether the sum of the remaining bookings
    // still fits.
    if (delta == INT64_MIN || __builtin_sub_overflow(manual_sum(db, id, key), delta, &manual_after)) {
      // The remaining bookings would no longer add up: left as it is.
      result = quietly_refused<std::string>();
      return;
    }
    // Removing a booking changes the stock by its opposite. With 7 on stock and 4 reserved,
    // removing a +5 would leave 2 and is refused, while removing a -2 raises the stock to 9 and
    // passes.
    if (!covers(physical, -delta, reserved)) {
      result = Result::refused("Geht nicht: Danach wären weniger als die " + std::to_string(reserved) +
                               " reservierten Stück " + label + " auf Lager.");
      return;
    }
    db.execute("DELETE FROM article_stock_moves WHERE id = ?", {move_id});
    result = Result::ok("Buchung " + signed_text(delta) + " × " + label + " entfernt.");
  });
  return std::move(*result);
}

}  // namespace app::articles

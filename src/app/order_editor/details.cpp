/*
 * Gathers, as JSON keyed by part id, what the order page adds to each part's row. The three
 * functions do not depend on each other: part_filaments works from the given rows alone, while the
 * other two also query the database. Gaps in the data become an omitted part or a null field, so a
 * caller has to expect both. Filament grams and article cost are scaled to the part's quantity
 * here and must not be multiplied again.
 */
#include "app/order_editor/details.h"

#include <cmath>
#include <string>

#include "app/articles/catalogue.h"
#include "app/articles/cost.h"
#include "app/articles/numbers.h"
#include "app/articles/stock.h"
#include "app/core/money.h"
#include "app/core/nav.h"
#include "app/db/rows.h"
#include "app/print_data/plate_images.h"
#include "app/planning/board.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::order_editor {

namespace {

using Json = support::json::Value;

using db::number_of;

// Accepts an id stored as integer, real or text; a real loses its fraction, and text that is no
// whole number gives no value.
std::optional<std::int64_t> id_of(const sql::Row& row, std::string_view key) {
  if (!row.contains(key)) return std::nullopt;
  const sql::Value& v = row[key];
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
  if (v.is_text()) return support::parse_int(v.as_text());
  return std::nullopt;
}

// The address of an article page, or null while the program does not serve
// it: the part details then simply show no link.
Json optional_url(const std::string& endpoint, const web::UrlValues& values) {
  const std::string url = nav::url_or(endpoint, values, "");
  return url.empty() ? Json(nullptr) : Json(url);
}

}  // namespace

// Each row needs its id, which becomes the key. The stored text is parsed into a new value, so
// scaling the grams never touches the row itself.
std::map<std::int64_t, Json> part_filaments(const std::vector<sql::Row>& items) {
  std::map<std::int64_t, Json> out;
  for (const sql::Row& item : items) {
    Json rows = Json::array();
    if (item.contains("filaments") && item["filaments"].is_text() && !item["filaments"].as_text().empty()) {
      try {
        rows = support::json::parse(item["filaments"].as_text());
      } catch (const support::json::ParseError&) {
        // Unreadable text is treated like an empty list, so one damaged part does not keep the
        // others from being shown.
        rows = Json::array();
      }
    }
    // The program stores arrays only; anything else shows as no rows.
    if (!rows.is_array() || rows.empty()) continue;
    // A missing quantity and a stored 0 both mean one piece. At one piece or less the rows pass
    // through exactly as stored.
    double quantity = number_of(item, "quantity").value_or(0.0);
    if (quantity == 0) quantity = 1;
    if (quantity > 1) {
      for (Json& row : rows) {
        // An element that is no object has no grams to scale and stays as it is.
        if (!row.is_object()) continue;
        // The stored grams are for one piece: 12.5 at a quantity of 3 becomes 37.5. Missing or
        // non-numeric grams turn into null, so no figure is shown that could pass for the whole
        // quantity.
        const auto grams = row.find("grams");
        row["grams"] =
            (grams != row.end() && grams->is_number()) ? Json(grams->get<double>() * quantity) : Json(nullptr);
      }
    }
    out[item["id"].as_int()] = std::move(rows);
  }
  return out;
}

// Every part is looked up on its own, so two parts with the same article each get a full entry,
// with their own colours, reservation and cost.
std::map<std::int64_t, Json> article_info(sql::Connection& db, const std::vector<sql::Row>& items) {
  std::map<std::int64_t, Json> out;
  for (const sql::Row& item : items) {
    const std::optional<std::int64_t> article_id = id_of(item, "article_id");
    if (!article_id || *article_id == 0) continue;
    const std::optional<sql::Row> article = articles::get(db, *article_id);
    // The part may still carry the id of an article that can no longer be found; it then gets no
    // entry.
    if (!article) continue;
    const std::string id_text = support::int_str(*article_id);
    Json files = Json::array();
    for (const auto& file : articles::files(*article_id)) {
      files.push_back(Json{
          {"name", file.name},
          {"size", file.size},
          {"size_label", file.size_label},
          {"is_image", file.is_image},
          {"is_3d_preview", file.is_3d_preview},
          {"download_url", optional_url("articles.download_file", {{"article_id", id_text}, {"name", file.name}})}});
    }
    Json delivery = Json::array();
    for (const std::string& name : articles::delivery_names(*article)) delivery.push_back(name);
    Json info = Json::object();
    info["url"] = optional_url("articles.show", {{"article_id", id_text}});
    info["number"] = articles::number_label(id_of(*article, "article_number"));
    info["kind"] = articles::to_json((*article)["kind"]);
    info["thumb_url"] = app::print_data::thumb_source(*article)
                            ? optional_url("articles.thumb", {{"article_id", id_text}})
                            : Json(nullptr);
    info["colors"] = articles::item_colors(item);
    info["files"] = std::move(files);
    // A part with no reservation recorded reports 0, so the field is a number in every entry.
    info["reserved"] = id_of(item, "stock_reserved").value_or(0);
    info["delivery"] = std::move(delivery);
    // What the pieces of the part cost the shop, by the article's own self
    // cost in the part's colours: an article position carries no print
    // figures of its own.
    std::optional<std::vector<Json>> colors;
    // Only a non-empty list counts as a choice of colours. Otherwise colors stays without a value,
    // which self_cost can tell apart from an empty list.
    if (const Json chosen = articles::item_colors(item); chosen.is_array() && !chosen.empty())
      colors = std::vector<Json>(chosen.begin(), chosen.end());
    const double pieces = number_of(item, "quantity").value_or(1.0);
    // Quantities of one or less are costed as one piece. Rounding follows the multiplication: 10
    // pieces at 1.004 give 10.04, while rounding the piece first would give 10.00.
    const double cost = articles::self_cost(db, *article, colors).total * (pieces > 1 ? pieces : 1.0);
    // The test for a finite cost comes before the conversion to cents, because infinity or NaN has
    // no amount in cents; the page gets null instead.
    info["cost"] = std::isfinite(cost) ? Json(Cents::from_real(cost).to_real()) : Json(nullptr);
    out[item["id"].as_int()] = std::move(info);
  }
  return out;
}

// The printer names are read once up front, so the number of queries here does not grow with the
// number of parts. A printer without a text name is entered with an empty one and so remains known
// by its id.
std::map<std::int64_t, Json> planned_labels(sql::Connection& db, const std::vector<sql::Row>& items) {
  std::map<std::int64_t, std::string> printers;
  for (const sql::Row& row : db.query("SELECT id, name FROM printers"))
    printers[row["id"].as_int()] = row["name"].is_text() ? row["name"].as_text() : std::string();
  std::map<std::int64_t, Json> out;
  for (const sql::Row& item : items) {
    const auto label = planning::planned_label(item, &printers);
    // A part without a planned slot keeps its key with null, so a lookup by part id finds an entry
    // for each part passed in.
    out[item["id"].as_int()] = label ? Json(label->to_json()) : Json(nullptr);
  }
  return out;
}

}  // namespace app::order_editor

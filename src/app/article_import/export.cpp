/*
 * Builds the article catalogue as one CSV text in memory, a heading row followed by one record per
 * stored article. Text fields pass through csv_safe, while prices and times are written with a
 * decimal comma, which does not clash with the semicolon between fields. The cells of a record are
 * listed by hand and must stay in the order of the headings, since nothing else ties the two
 * together.
 */
#include "app/article_import/export.h"

#include <algorithm>
#include <optional>

#include "app/articles/catalogue.h"
#include "app/articles/numbers.h"
#include "app/core/formatting.h"
#include "support/csv.h"
#include "support/numbers.h"

namespace app::article_import {

const std::vector<std::string>& EXPORT_HEADER() {
  static const std::vector<std::string> header = {"Art.-Nr.",      "Shop-SKU",      "Name",
                                                  "Art",           "Verkaufspreis", "Text für Angebot und Rechnung",
                                                  "Druckzeit (h)", "Arbeit (min)",  "Aktiv"};
  return header;
}

namespace {

// Picks the overload by the type the value is stored with, so a SKU held as an integer is written
// as a number and not lost.
std::string free_text(const sql::Value& v) {
  if (v.is_null()) return app::formatting::csv_safe(std::nullopt);
  if (v.is_text()) return app::formatting::csv_safe(std::string_view(v.as_text()));
  if (v.is_int()) return app::formatting::csv_safe(v.as_int());
  return app::formatting::csv_safe(v.as_double());
}

// A time in the general number form with a decimal comma: "2,5", "3", "1e-05".
std::string de(const sql::Value& v) {
  if (!v.is_number()) return {};
  std::string s = support::format_general(v.as_double());
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// NULL, 0 and empty text count as not set.
bool set(const sql::Value& v) {
  if (v.is_null()) return false;
  if (v.is_number()) return v.as_double() != 0.0;
  if (v.is_text()) return !v.as_text().empty();
  return true;
}

}  // namespace

std::string export_csv(sql::Connection& db) {
  support::csv::Dialect dialect;
  dialect.delimiter = ';';
  std::string out = "\xEF\xBB\xBF";
  support::csv::append_row(out, EXPORT_HEADER(), dialect);
  for (const sql::Row& a : db.query("SELECT * FROM articles ORDER BY article_number")) {
    const sql::Value& number = a["article_number"];
    // Stays empty when no number is stored; 12.5 becomes "12,50".
    std::string price;
    if (a["price"].is_number()) {
      price = support::format_fixed(a["price"].as_double(), 2);
      std::replace(price.begin(), price.end(), '.', ',');
    }
    const std::string type = articles::article_type(a);
    // Stays empty for a type that has no entry in TYPE_LABELS.
    std::string type_label;
    for (const auto& [key, label] : articles::TYPE_LABELS)
      if (key == type) type_label = std::string(label);
    support::csv::append_row(
        out,
        {articles::number_label(number.is_int() ? std::optional<std::int64_t>(number.as_int()) : std::nullopt),
         free_text(a["sku"]), free_text(a["name"]), type_label, price, free_text(a["description"]),
         de(a["print_hours"]), de(a["labor_minutes"]), set(a["active"]) ? "ja" : "nein"},
        dialect);
  }
  return out;
}

}  // namespace app::article_import

/*
 * Builds the date text and the description text of a stored payment, reading the database only
 * when the payment has no description of its own. Dates without three parts and link items that
 * are no list throw instead of giving a doubtful text.
 */
#include "app/payments/texts.h"

#include <stdexcept>
#include <vector>

#include "app/core/formatting.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/json.h"

namespace app::payments {

std::string format_paid_at(const std::optional<std::string_view>& paid_at) {
  if (!paid_at || paid_at->empty()) return "–";
  const std::string_view value = *paid_at;
  const std::size_t t = value.find('T');
  // Without a "T" t is npos, and substr then takes the whole value as the date.
  const std::string_view date = value.substr(0, t);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Cuts at each dash and keeps empty pieces: "2026-03-05" gives three, and so does "2026--05",
  // with an empty one in the middle.
  while (true) {
    const std::size_t dash = date.find('-', start);
    parts.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Guards the reads of parts[0] to parts[2] below. Three pieces that form no real day are still
  // shown: "2026-xx-05" becomes "05.xx.2026".
  if (parts.size() != 3) throw std::invalid_argument("Zahlungsdatum nicht lesbar: " + std::string(value));
  // A day as every output writes one; other text of three pieces turned round.
  std::string out = support::is_iso_day(date)
                        ? formatting::german_date(date)
                        : std::string(parts[2]) + "." + std::string(parts[1]) + "." + std::string(parts[0]);
  // What follows the "T" is copied unchanged, so 14:07:30 also shows its seconds.
  if (t != std::string_view::npos) out += ", " + std::string(value.substr(t + 1)) + " Uhr";
  return out;
}

std::optional<std::string> payment_description(sql::Connection& db, const sql::Row& payment) {
  const sql::Value& stored = payment["description"];
  std::optional<std::string> description;
  if (stored.is_text()) description = stored.as_text();
  if (description && !description->empty()) return description;
  const sql::Value& link_id = payment["standalone_payment_link_id"];
  // NULL and 0 both mean that no link was paid. The stored value goes back as it is, so NULL stays
  // nullopt and empty text stays empty.
  if (link_id.is_null() || (link_id.is_int() && link_id.as_int() == 0)) return description;
  const std::optional<sql::Row> link =
      db.query_one("SELECT items_json FROM standalone_payment_links WHERE id = ?", {link_id});
  if (!link) return description;
  const sql::Value& items_json = (*link)["items_json"];
  // A column without text is parsed as JSON null, which is no array and so ends in the exception
  // below.
  const support::json::Value items = support::json::parse(items_json.is_text() ? items_json.as_text() : "null");
  if (!items.is_array()) throw std::invalid_argument("Positionen des Zahlungslinks sind keine Liste.");
  std::string joined;
  bool first = true;
  for (const support::json::Value& item : items) {
    // .at() and get<std::string>() throw for items without a text description.
    const std::string text = item.at("description").get<std::string>();
    if (!first) joined += ", ";
    joined += text;
    first = false;
  }
  // An empty list gives empty text here, not the stored value.
  return joined;
}

}  // namespace app::payments

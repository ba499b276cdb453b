// Data conversions of single migration steps and the one-time back-fills.
// None of them commits: each runs inside its step's transaction.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/db/connection.h"
#include "app/db/internal.h"
#include "app/db/migrations.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/json_depth.h"

namespace app::db {

namespace {

using internal::first_chars;
using internal::is_empty;
using internal::value_text;

// Takes the key as a parameter, so it also serves keys built at run time, such as the payment
// counter of a year.
constexpr const char* UPSERT_SETTING =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// An absent setting and one of nothing but white space both come out as the empty text, so callers
// need a single empty() test.
std::string stripped(const std::optional<std::string>& v) {
  return v ? std::string(support::text::strip(*v)) : std::string();
}

// A setting that is there and not the empty text.
bool filled(const std::optional<std::string>& v) {
  return v && !v->empty();
}

std::string current_local_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r writes into the caller's own struct instead of a shared static one. tm_year counts
  // from 1900, so 125 becomes "2025".
  localtime_r(&now, &local);
  return support::int_str(local.tm_year + 1900);
}

// The width is a minimum, not a limit: 7 gives "0007", while 12345 keeps all five digits.
std::string padded(std::int64_t n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(n));
  return digits;
}

// The year of a payment: the first four characters of paid_at, or the
// current local year when paid_at is empty.
std::string payment_year(const sql::Value& paid_at) {
  // A payment without a date still needs a year for its number and its counter, so it is filed
  // under the year in which the conversion runs.
  if (is_empty(paid_at)) return current_local_year();
  return first_chars(value_text(paid_at), 4);
}

// A JSON value bound as it comes: texts as text, numbers as numbers, true and
// false as 1 and 0; a list or object as its JSON text.
sql::Value json_to_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::boolean:
      return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // A cast of such a number to int64 would turn it negative. As a double it keeps its size but
      // may lose its last digits.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      // Lists and objects end up here; dump() writes them as compact JSON text.
      return v.dump();
  }
}

// "ART-<digits>" with the prefix in any letter case; the number, or nullopt.
std::optional<std::int64_t> article_number_of(std::string_view sku) {
  // Refuses the bare prefix as well, so from here on there is at least one character after "ART-".
  if (sku.size() <= 4) return std::nullopt;
  std::string prefix(sku.substr(0, 4));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of UTF-8 letters can be in a plain char.
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  if (prefix != "art-") return std::nullopt;
  std::string_view digits = sku.substr(4);
  // from_chars by itself would accept a leading minus; this loop makes "ART--5" fail instead of
  // yielding -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too large for int64 give an error code and count as no article number. Leading zeros
  // are lost: "ART-007" yields 7.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Numbers orders from oldest to newest, with the id deciding between equal times so that the
// result is repeatable. Counting starts at 1 without a look at numbers already given, so it
// expects a table in which no order has one yet.
void _number_orders(sql::Connection& db) {
  auto rows = db.query("SELECT id FROM orders WHERE order_number IS NULL ORDER BY created_at, id");
  std::int64_t n = 0;
  for (const auto& row : rows) {
    ++n;
    db.execute("UPDATE orders SET order_number = ? WHERE id = ?", {n, row[0]});
  }
  // The counter holds the next free number: after three orders it is "4". With nothing to number
  // it stays untouched, since writing it would set it back to 1.
  if (n > 0) {
    db.execute(
        "INSERT INTO settings (key, value) VALUES ('next_order_number', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {support::int_str(n + 1)});
  }
}

// Turns the single printer kept in the settings into the first row of the printers table. The old
// settings are read but not removed.
void _migrate_printer_settings(sql::Connection& db) {
  std::string device_id = stripped(get_setting(db, "bambu_device_id"));
  if (device_id.empty()) return;
  // Any existing printer ends the conversion, so a second run adds no duplicate and a list already
  // kept in the table is left alone.
  if (db.query_one("SELECT 1 FROM printers LIMIT 1")) return;
  std::string name = stripped(get_setting(db, "bambu_printer_name"));
  if (name.empty()) name = device_id;
  db.execute("INSERT INTO printers (name, device_id, sort_order) VALUES (?, ?, 0)", {name, device_id});
}

// Carries the old settings over to the new keys. The old mode "github" becomes the source type
// "url", and every other mode becomes "upload". Old keys stay in place.
void _migrate_legal_documents(sql::Connection& db) {
  auto agb_mode = get_setting(db, "rechtstext_agb_mode");
  // The old terms mode decides whether there is anything to convert: without it the withdrawal
  // settings are skipped too, and the document mode is not set.
  if (agb_mode) {
    set_setting(db, "legal_agb_source_type", *agb_mode == "github" ? "url" : "upload");
    auto agb_url = get_setting(db, "rechtstext_agb_url");
    if (filled(agb_url)) set_setting(db, "legal_agb_source_url", *agb_url);
    auto withdrawal_mode = get_setting(db, "rechtstext_widerrufsbelehrung_mode");
    if (withdrawal_mode) {
      set_setting(db, "legal_withdrawal_source_type", *withdrawal_mode == "github" ? "url" : "upload");
    }
    auto withdrawal_url = get_setting(db, "rechtstext_widerrufsbelehrung_url");
    if (filled(withdrawal_url)) set_setting(db, "legal_withdrawal_source_url", *withdrawal_url);
    set_setting(db, "legal_documents_mode", "separate");
  }
  // Stands outside the block above, so the version label is carried over even when no old mode was
  // stored.
  auto stand = get_setting(db, "agb_stand");
  if (filled(stand)) set_setting(db, "legal_documents_version_label", *stand);
}

// Gives each year its own run of numbers from 1, in order of payment. Two payments of 2023 and one
// of 2024 become PAY-2023-0001, PAY-2023-0002 and PAY-2024-0001, and the stored counters become 3
// for 2023 and 2 for 2024. Like _number_orders it ignores numbers already given.
void _number_existing_payments(sql::Connection& db) {
  auto rows = db.query("SELECT id, paid_at FROM payments WHERE payment_number IS NULL ORDER BY paid_at, id");
  std::vector<std::string> years;  // in the order first met
  std::map<std::string, std::int64_t> counts;
  for (const auto& row : rows) {
    std::string year = payment_year(row["paid_at"]);
    // emplace leaves an existing count alone and reports whether the year is new, so a year enters
    // the list once and its count goes on rising.
    auto [it, inserted] = counts.emplace(year, 0);
    if (inserted) years.push_back(year);
    std::int64_t n = ++it->second;
    db.execute("UPDATE payments SET payment_number = ? WHERE id = ?", {"PAY-" + year + "-" + padded(n), row["id"]});
  }
  for (const auto& year : years) {
    db.execute(UPSERT_SETTING, {"next_payment_number_" + year, support::int_str(counts[year] + 1)});
  }
}

// Unlike _number_existing_payments it does not count for itself but asks next_payment_number for
// each payment, passing the year of that payment rather than today's. The order of the query
// decides who gets the lower number.
void _number_unnumbered_payments(sql::Connection& db) {
  auto rows = db.query("SELECT id, paid_at FROM payments WHERE payment_number IS NULL ORDER BY paid_at, id");
  for (const auto& row : rows) {
    std::string number = next_payment_number(db, std::string_view(payment_year(row["paid_at"])));
    db.execute("UPDATE payments SET payment_number = ? WHERE id = ?", {number, row["id"]});
  }
}

// Books one expense for each payment with a positive fee and makes sure its category exists. It
// does not look for expenses booked earlier, so it relies on being run once.
void _book_stripe_fees(sql::Connection& db) {
  auto rows = db.query("SELECT id, payment_number, fee_amount, paid_at FROM payments WHERE fee_amount > 0");
  // Without fees the category list is left as it is; the new category appears only where it is
  // needed.
  if (rows.empty()) return;
  const std::string fee_category = "Stripe-Gebühren";
  // The fallback list matters when the shop never stored one: the new category is then added to
  // these four instead of becoming the only entry.
  const std::string stored =
      get_setting(db, "expense_categories", std::string("Material\nStrom\nWerkzeug\nSoftware/Sonstiges")).value_or("");
  std::vector<std::string> categories;
  for (auto line : support::text::splitlines(stored)) {
    auto s = support::text::strip(line);
    if (!s.empty()) categories.emplace_back(s);
  }
  // The comparison is with trimmed lines, so a stored category with blanks around it still counts
  // as present. Only when it is missing is the list written back, and then without its blank
  // lines.
  if (std::find(categories.begin(), categories.end(), fee_category) == categories.end()) {
    categories.push_back(fee_category);
    std::string joined;
    for (std::size_t i = 0; i < categories.size(); ++i) {
      if (i) joined += '\n';
      joined += categories[i];
    }
    set_setting(db, "expense_categories", joined);
  }
  for (const auto& row : rows) {
    // Expense dates are calendar dates; the payment time would fall out of
    // every "<= 'YYYY-12-31'" range filter.
    std::string date = first_chars(value_text(row["paid_at"]), 10);
    // As text, a paid_at such as "2024-12-31 18:05:00" is greater than "2024-12-31", while its
    // first ten characters are equal to it. The payment id ties the expense to its payment.
    db.execute(
        "INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
        "VALUES (?, ?, ?, ?, ?, 'stripe_fee')",
        {date, fee_category, "Stripe-Gebühr zu " + value_text(row["payment_number"]), row["fee_amount"], row["id"]});
  }
}

// Copies the refund of a cancelled or withdrawn order onto a payment. The order's own columns are
// only read.
void _move_refunds_to_payments(sql::Connection& db) {
  auto orders = db.query(
      "SELECT id, status, erstattung_betrag, stripe_refund_id, storno_grund, kulanz_grund, storniert_am, "
      "widerrufen_am FROM orders WHERE status IN ('storniert', 'widerrufen') AND erstattung_betrag > 0");
  for (const auto& order : orders) {
    // The refund goes to the order's newest payment, judged by the highest id. An order without a
    // payment has no row to carry it and is skipped.
    auto payment = db.query_one("SELECT id FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {order["id"]});
    if (!payment) continue;
    // Invoices that refer to another invoice are credit notes; the newest one is linked. If there
    // is none, credit_note_id becomes NULL and the refund is still recorded.
    auto credit = db.query_one(
        "SELECT id FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NOT NULL ORDER BY id DESC LIMIT 1",
        {order["id"]});
    std::string reason;
    sql::Value refunded_at;
    // The query admits two statuses only, so the else branch means "widerrufen". Within
    // "storniert", a filled kulanz_grund is what tells a goodwill refund from an ordinary
    // cancellation.
    if (order["status"] == sql::Value("storniert")) {
      reason = is_empty(order["kulanz_grund"]) ? "stornierung" : "kulanz";
      refunded_at = order["storniert_am"];
    } else {
      reason = "widerruf";
      refunded_at = order["widerrufen_am"];
    }
    db.execute(
        "UPDATE payments SET refunded_amount = ?, refunded_at = ?, refund_reason = ?, stripe_refund_id = ?, "
        "credit_note_id = ? WHERE id = ?",
        {order["erstattung_betrag"], refunded_at, reason, order["stripe_refund_id"],
         credit ? (*credit)[0] : sql::Value(), (*payment)[0]});
  }
}

void _migrate_storno_settings(sql::Connection& db) {
  // Tests for the row and not for its value, so a model already chosen, even an empty one, is not
  // overwritten. The old keys below are deleted in either case.
  if (!db.query_one("SELECT 1 FROM settings WHERE key = 'cancel_model'")) {
    set_setting(db, "cancel_model", "tiers");
  }
  db.execute(
      "DELETE FROM settings WHERE key IN ('cancel_fee_base', 'shipping_always_refunded', "
      "'withdrawal_refund_shipping')");
}

// Works in two passes, so that numbers already contained in a sku are all reserved before new ones
// are handed out. With "ART-5", "X1" and "art-5" in id order, the first gets 5, then "X1" gets 6
// and the last gets 7.
void _number_articles(sql::Connection& db) {
  auto rows = db.query("SELECT id, sku FROM articles ORDER BY id");
  std::set<std::int64_t> used;
  std::vector<sql::Value> left_over;
  for (const auto& row : rows) {
    std::string sku(support::text::strip(value_text(row["sku"])));
    auto number = article_number_of(sku);
    // Of two articles with the same number the one with the lower id keeps it; the other is
    // numbered in the second pass and keeps its sku text.
    if (number && !used.count(*number)) {
      used.insert(*number);
      // The number now says what the sku said, so the sku is cleared. Skus of any other form
      // survive.
      db.execute("UPDATE articles SET article_number = ?, sku = NULL WHERE id = ?", {*number, row["id"]});
    } else {
      left_over.push_back(row["id"]);
    }
  }
  for (const auto& id : left_over) {
    // The set is sorted, so rbegin() is the highest number in use. Gaps below it are not filled,
    // and an empty table starts at 1.
    std::int64_t next = used.empty() ? 1 : *used.rbegin() + 1;
    used.insert(next);
    db.execute("UPDATE articles SET article_number = ? WHERE id = ?", {next, id});
  }
}

void _backfill_order_status_history(sql::Connection& db) {
  // The LEFT JOIN keeps orders without an invoice, with NULL in the invoice columns. Credit notes
  // are kept out by the join condition; in a WHERE clause the test would also have to allow for
  // those empty rows.
  auto rows = db.query(
      "SELECT o.*, i.id AS invoice_id, i.created_at AS invoice_created_at, i.invoice_sent_at AS invoice_sent_at "
      "FROM orders o LEFT JOIN invoices i ON i.order_id = o.id AND i.credit_for_invoice_id IS NULL");
  for (const auto& row : rows) {
    struct Candidate {
      const char* event_type;
      bool taken;
      sql::Value old_status;
      sql::Value new_status;
      sql::Value time;
    };
    const sql::Value& status = row["status"];
    std::string status_text = value_text(status);
    // A status without an event of its own keeps this general name; the old and new status in the
    // row still say what happened.
    const char* status_event = "status_changed";
    if (status_text == "in_arbeit")
      status_event = "production_started";
    else if (status_text == "versendet")
      status_event = "shipped";
    else if (status_text == "fertig")
      status_event = "completed";
    else if (status_text == "storniert")
      status_event = "cancelled";

    // Rebuilds the past from the times the order still holds. Intermediate statuses are not known,
    // so the change is entered as one step from "angefragt" to the present status, dated with
    // updated_at. An order still at "angefragt" gets no such entry.
    const Candidate candidates[] = {
        {"order_created", true, {}, {}, row["created_at"]},
        {"offer_created", !is_empty(row["offer_created_at"]), {}, {}, row["offer_created_at"]},
        {"offer_sent", !is_empty(row["offer_sent_at"]), {}, {}, row["offer_sent_at"]},
        {"payment_received", !is_empty(row["stripe_paid_at"]), {}, {}, row["stripe_paid_at"]},
        {"invoice_created", !row["invoice_id"].is_null(), {}, {}, row["invoice_created_at"]},
        {"invoice_sent", !is_empty(row["invoice_sent_at"]), {}, {}, row["invoice_sent_at"]},
        {status_event, status_text != "angefragt", sql::Value("angefragt"), status, row["updated_at"]},
    };
    for (const auto& c : candidates) {
      // An event without a time is left out even if it took place, as it could not be put in its
      // place in the history.
      if (!c.taken || is_empty(c.time)) continue;
      db.execute(
          "INSERT INTO order_status_history (order_id, event_type, old_status, new_status, created_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {row["id"], c.event_type, is_empty(c.old_status) ? sql::Value() : c.old_status,
           is_empty(c.new_status) ? sql::Value() : c.new_status, c.time});
    }
  }
}

void _migrate_materials_to_filaments(sql::Connection& db) {
  // Filaments already present win over the old setting, which also keeps a second run from adding
  // the materials again.
  if (db.query_one("SELECT 1 FROM filaments LIMIT 1")) return;
  std::string text(support::text::strip(get_setting(db, "order_materials").value_or("")));
  std::vector<std::pair<sql::Value, sql::Value>> entries;
  // The setting has two forms: a JSON list of objects, known by its opening bracket, or plain text
  // with one material a line. Text that starts with a bracket but does not parse to a list yields
  // nothing and is not read as lines.
  if (!text.empty() && text.front() == '[') {
    auto parsed = support::json::parse_or_discarded<nlohmann::json>(text);
    if (parsed.is_array()) {
      for (const auto& element : parsed) {
        if (!element.is_object()) continue;
        auto name = element.find("name");
        if (name == element.end() || !support::json::truthy(*name)) continue;
        auto price = element.find("price_per_kg");
        // A missing price is stored as NULL, not as 0, so it stays distinguishable from a price of
        // nothing.
        entries.emplace_back(json_to_value(*name), price == element.end() ? sql::Value() : json_to_value(*price));
      }
    }
  } else if (!text.empty()) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of("\r\n", start);
      std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      auto s = support::text::strip(line);
      if (!s.empty()) entries.emplace_back(std::string(s), sql::Value());
      if (end == std::string::npos) break;
      // "\r\n" counts as one line break. In "PLA\r\nPETG" the break is found at 3 and the next
      // line starts at 5; a lone "\r" or "\n" moves on by one.
      start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
  }
  for (const auto& [material, price] : entries) {
    db.execute("INSERT INTO filaments (material, price_per_kg) VALUES (?, ?)", {material, price});
  }
}

}  // namespace app::db

#include "app/offers/numbers.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/notifications.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/order_editor/amounts.h"
#include "app/db/settings.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "app/orders/facts.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/local_time.h"
#include "support/log.h"

namespace app::offers {
using detail::_next_offer_number;
using detail::_offer_valid_until;

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger* instance = new support::log::Logger("app.offers");
  return *instance;
}

// Never destroyed: a request thread may still read the clock at exit.
std::mutex& clock_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Clock& clock_slot() {
  static Clock* c = new Clock;
  return *c;
}

using db::is_set;
using db::text_of;

std::string counter_text(const sql::Value& v) {
  if (v.is_null()) return "(leer)";
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) return std::to_string(v.as_double());
  return "(Binärdaten)";
}

// Switches the expired order's payment link off when a key is stored. The
// provider's errors do not undo the expiry: the link stays on the order, and
// a payment made through it later is found by the poller.
void switch_off_link(sql::Connection& db, const sql::Row& order) {
  const std::string link = text_of(order, "stripe_payment_link_id");
  if (link.empty()) return;
  try {
    if (!stripe_client::is_configured(db)) return;
    if (!stripe_client::deactivate_payment_link(db, link))
      logger().warning("Zahlungslink " + link + " liess sich nach Angebotsablauf nicht deaktivieren");
  } catch (const std::exception& e) {
    logger().warning("Zahlungslink " + link + " nach Angebotsablauf: " + e.what());
  }
}

}  // namespace

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

std::chrono::system_clock::time_point now() {
  Clock clock;
  {
    std::lock_guard lock(clock_mutex());
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string today_iso() {
  return support::format_local(now(), "%Y-%m-%d");
}

std::string offer_counter_key(std::string_view year) {
  return "next_offer_number_" + std::string(year);
}

namespace detail {
std::string _next_offer_number(sql::Connection& db, std::string_view year) {
  const std::string key = offer_counter_key(year);
  const std::int64_t n = db::draw_counter(db, key, [&](const sql::Value& v) {
    return "Angebotsnummern-Zähler " + key + " ist keine ganze Zahl: " + counter_text(v);
  });
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(n));
  return std::string(year) + "-" + digits;
}
}  // namespace detail

namespace {

// The order's offer number and date as stored now.
sql::Row stored_offer_row(sql::Connection& db, std::int64_t order_id) {
  std::optional<sql::Row> stored =
      db.query_one("SELECT offer_number, offer_created_at FROM orders WHERE id = ?", {order_id});
  if (!stored) throw std::runtime_error("Auftrag " + std::to_string(order_id) + " gibt es nicht mehr");
  return std::move(*stored);
}

std::pair<std::string, std::string> offer_number_of(const sql::Row& row) {
  return {text_of(row, "offer_number"), text_of(row, "offer_created_at")};
}

}  // namespace

std::pair<std::string, std::string> _ensure_offer_number(sql::Connection& db, const sql::Row& order) {
  if (is_set(order, "offer_number")) return offer_number_of(order);

  const std::int64_t order_id = order["id"].as_int();
  const std::string today = today_iso();
  std::optional<std::pair<std::string, std::string>> result;
  db.transaction([&] {
    // Under the write lock nobody numbers the order between this look and
    // the update below.
    const sql::Row stored = stored_offer_row(db, order_id);
    if (is_set(stored, "offer_number")) {
      result = offer_number_of(stored);
      return;
    }
    const std::string number = _next_offer_number(db, std::string_view(today).substr(0, 4));
    // Only an order still without a number takes it: of two requests that
    // both found none, the second stores nothing and hands out the first's.
    if (!orders::records::set_offer_number(db, order_id, number, today)) throw sql::Rollback{};
    workflow::log_status_event(db, order_id, "offer_created");
    // A transaction the caller had open stays the caller's to commit.
    result = {number, today};
  });
  if (result) return *result;
  return offer_number_of(stored_offer_row(db, order_id));
}

std::pair<std::string, std::string> renew_offer_number(sql::Connection& db, const sql::Row& order) {
  const std::string old_number = text_of(order, "offer_number");
  if (old_number.empty()) return _ensure_offer_number(db, order);
  const std::int64_t order_id = order["id"].as_int();
  const std::string today = today_iso();
  std::optional<std::pair<std::string, std::string>> result;
  db.transaction([&] {
    const sql::Row stored = stored_offer_row(db, order_id);
    if (text_of(stored, "offer_number") != old_number) {
      result = offer_number_of(stored);
      return;
    }
    const std::string number = _next_offer_number(db, std::string_view(today).substr(0, 4));
    if (!orders::records::replace_offer_number(db, order_id, old_number, number, today)) throw sql::Rollback{};
    support::json::Value metadata = support::json::Value::object();
    metadata["offer_number"] = number;
    metadata["replaces"] = old_number;
    workflow::log_status_event(db, order_id, "offer_created", std::nullopt, std::nullopt, metadata);
    result = {number, today};
  });
  if (result) return *result;
  return offer_number_of(stored_offer_row(db, order_id));
}

namespace detail {
std::optional<std::chrono::year_month_day> _offer_valid_until(sql::Connection& db, const sql::Row& order) {
  const std::string created = text_of(order, "offer_created_at");
  if (created.empty()) return std::nullopt;
  const std::string day = created.substr(0, 10);
  if (!support::is_iso_day(day)) throw std::runtime_error("Angebotsdatum ist kein gültiges Datum: " + created);
  const auto date = support::parse_iso_date(day);
  const std::int64_t days = settings::get_offer_validity_days(db);
  return std::chrono::year_month_day(std::chrono::sys_days(*date) + std::chrono::days(days));
}
}  // namespace detail

std::optional<std::string> offer_valid_until_text(sql::Connection& db, const sql::Row& order) {
  const auto until = _offer_valid_until(db, order);
  if (!until) return std::nullopt;
  return support::format_iso_date(*until);
}

sql::Row check_and_apply_offer_expiry(sql::Connection& db, sql::Row order) {
  // Decided from the row alone for most orders: the list runs this on every one.
  if (!is_set(order, "offer_created_at")) return order;
  const std::string status = text_of(order, "status");
  if (status != "angefragt") return order;
  if (is_set(order, "external_invoice_at")) return order;
  const std::int64_t order_id = order["id"].as_int();
  if (db.query_one("SELECT 1 FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id}))
    return order;
  if (is_set(order, "stripe_paid_at")) return order;
  if (workflow::order_has_payment(db, order_id)) return order;
  if (is_set(order, "offer_accepted_at")) return order;
  const auto until = _offer_valid_until(db, order);
  if (!until) return order;
  const auto today = support::parse_iso_date(today_iso());
  if (!today || std::chrono::sys_days(*today) <= std::chrono::sys_days(*until)) return order;

  // The status that was read guards the change: of several callers that find
  // the order expired, exactly one changes a row and goes on.
  bool changed = false;
  db.transaction([&] {
    changed = orders::records::move_status(db, order_id, status, "abgelaufen");
    if (changed)
      workflow::log_status_event(db, order_id, "offer_expired", std::string("angefragt"), std::string("abgelaufen"));
  });
  if (!changed) return order;

  // The provider is asked only after the commit: a slow answer must not hold
  // the write lock, and its failure must not undo the expiry.
  std::exception_ptr failed;
  try {
    const std::string title = order_editor::order_title_of(order_editor::order_items(db, order_id));
    notifications::push(formatting::order_label(order["order_number"]) + ": Angebot abgelaufen (" + title + ").",
                        "info", "/auftraege/" + std::to_string(order_id));
  } catch (...) {
    failed = std::current_exception();
  }
  switch_off_link(db, order);
  if (failed) std::rethrow_exception(failed);

  const std::optional<sql::Row> fresh = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
  return fresh ? *fresh : order;
}

}  // namespace app::offers

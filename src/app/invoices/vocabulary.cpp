#include "app/invoices/vocabulary.h"

#include <cstdio>

#include "app/db/connection.h"
#include "app/invoices/records.h"
#include "sql/connection.h"
#include "support/local_time.h"

namespace app::invoices {

namespace {

std::string counter_text(const sql::Value& v) {
  if (v.is_null()) return "(leer)";
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) return std::to_string(v.as_double());
  return "(Binärdaten)";
}

std::string next_number(sql::Connection& db, const std::string& key, std::string_view prefix, std::string_view year) {
  const std::int64_t n = db::draw_counter(db, key, [&](const sql::Value& v) {
    return "Rechnungsnummern-Zähler " + key + " ist keine ganze Zahl: " + counter_text(v);
  });
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(n));
  return std::string(prefix) + std::string(year) + "-" + digits;
}

}  // namespace

const std::set<std::string, std::less<>>& STATUS_VALUES() {
  static const std::set<std::string, std::less<>> values = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& [key, label] : STATUSES) s.emplace(key);
    return s;
  }();
  return values;
}

std::string next_invoice_number(sql::Connection& db, std::string_view year) {
  return next_number(db, "next_invoice_number_" + std::string(year), "", year);
}

std::string _next_correction_number(sql::Connection& db, std::string_view year) {
  return next_number(db, "next_correction_number_" + std::string(year), "RK-", year);
}

void mark_overdue(sql::Connection& db, std::optional<std::string> today) {
  const std::string day = today ? *today : support::format_local_now("%Y-%m-%d");
  // Pages run this on every view. An invoice falls due once, so mostly
  // nothing is to be marked: looking first keeps those views from taking
  // the write lock, where many views at once would queue behind each other
  // and behind every real write until some gave up with "database locked".
  if (!db.in_transaction() &&
      !db.query_one("SELECT 1 FROM invoices WHERE status = 'offen' AND due_date != '' AND due_date < ? LIMIT 1", {day}))
    return;
  db.transaction([&] { records::mark_overdue_before(db, day); });
}

}  // namespace app::invoices

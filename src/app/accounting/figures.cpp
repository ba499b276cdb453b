#include "app/accounting/figures.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sql/connection.h"

namespace app::accounting {

namespace {

double total(sql::Connection& db, std::string_view statement, int year) {
  const sql::Value value = db.scalar(statement, {std::to_string(year)});
  return value.is_null() ? 0.0 : value.as_double();
}

// Adds the rows' `total` to the month (1 to 12) of their `monat`; a row
// without a month (empty or broken date) counts nowhere.
void add_by_month(std::map<int, double>& months, const std::vector<sql::Row>& rows) {
  for (const sql::Row& row : rows) {
    const sql::Value& month = row["monat"];
    if (month.is_null()) continue;
    const int number = std::stoi(month.as_text());
    const sql::Value& value = row["total"];
    months[number] += value.is_null() ? 0.0 : value.as_double();
  }
}

// What was refunded on the payments of the invoices counted in a year and
// booked by no correction invoice: such a refund lowers the income where the
// invoice counts it, as the refund of a payment without invoice lowers that
// payment. A refund that a correction invoice books (the payment names it, or
// the invoice has corrections, which give back what was paid for it) is in
// that correction's negative amount already. Found from the few refunded
// payments (their partial index) rather than from every invoice of the year.
constexpr const char* INVOICE_REFUNDS_FROM =
    "FROM payments p JOIN invoices i ON i.id = p.invoice_id "
    "WHERE p.invoice_id IS NOT NULL AND p.refunded_amount IS NOT NULL AND p.credit_note_id IS NULL "
    "AND i.status = 'bezahlt' AND strftime('%Y', i.paid_date) = ? "
    "AND NOT EXISTS (SELECT 1 FROM invoices k WHERE k.credit_for_invoice_id = i.id)";

std::vector<double> twelve(const std::map<int, double>& months) {
  std::vector<double> out;
  for (int month = 1; month <= 12; ++month) {
    const auto it = months.find(month);
    out.push_back(it == months.end() ? 0.0 : it->second);
  }
  return out;
}

}  // namespace

double direktverkaeufe_fuer_jahr(sql::Connection& db, int year) {
  return total(db,
               "SELECT COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) AS total FROM payments "
               "WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ?",
               year);
}

double einnahmen_fuer_jahr(sql::Connection& db, int year) {
  const double invoices = total(db,
                                "SELECT COALESCE(SUM(amount), 0) AS total FROM invoices "
                                "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ?",
                                year);
  const double refunded =
      total(db, std::string("SELECT COALESCE(SUM(p.refunded_amount), 0) AS total ") + INVOICE_REFUNDS_FROM, year);
  return invoices - refunded + direktverkaeufe_fuer_jahr(db, year);
}

std::map<std::int64_t, double> invoice_refunds_fuer_jahr(sql::Connection& db, int year) {
  std::map<std::int64_t, double> out;
  for (const sql::Row& row : db.query(std::string("SELECT i.id AS invoice_id, SUM(p.refunded_amount) AS refunded ") +
                                          INVOICE_REFUNDS_FROM + " GROUP BY i.id",
                                      {std::to_string(year)}))
    out[row["invoice_id"].as_int()] = row["refunded"].is_number() ? row["refunded"].as_double() : 0.0;
  return out;
}

double ausgaben_fuer_jahr(sql::Connection& db, int year) {
  return total(db, "SELECT COALESCE(SUM(amount), 0) AS total FROM expenses WHERE strftime('%Y', date) = ?", year);
}

std::vector<double> einnahmen_pro_monat(sql::Connection& db, int year) {
  const std::string y = std::to_string(year);
  const std::vector<sql::Row> invoices = db.query(
      "SELECT strftime('%m', paid_date) AS monat, COALESCE(SUM(amount), 0) AS total FROM invoices "
      "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ? GROUP BY monat",
      {y});
  const std::vector<sql::Row> direct = db.query(
      "SELECT strftime('%m', paid_at) AS monat, COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) "
      "AS total FROM payments WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ? GROUP BY monat",
      {y});
  const std::vector<sql::Row> refunded = db.query(
      std::string("SELECT strftime('%m', i.paid_date) AS monat, -COALESCE(SUM(p.refunded_amount), 0) AS total ") +
          INVOICE_REFUNDS_FROM + " GROUP BY monat",
      {y});
  std::map<int, double> months;
  add_by_month(months, invoices);
  add_by_month(months, refunded);
  add_by_month(months, direct);
  return twelve(months);
}

std::vector<double> ausgaben_pro_monat(sql::Connection& db, int year) {
  std::map<int, double> months;
  add_by_month(months, db.query("SELECT strftime('%m', date) AS monat, COALESCE(SUM(amount), 0) AS total "
                                "FROM expenses WHERE strftime('%Y', date) = ? GROUP BY monat",
                                {std::to_string(year)}));
  return twelve(months);
}

void add_years_found(sql::Connection& db, std::initializer_list<const char*> next_year_queries,
                     std::set<int, std::greater<>>& years) {
  for (const char* next_year : next_year_queries) {
    std::string after;
    while (const std::optional<sql::Row> row = db.query_one(next_year, {after})) {
      const sql::Value& y = (*row)["y"];
      if (!y.is_text()) break;
      after = y.as_text();
      if (after.size() == 4 && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }))
        years.insert(std::stoi(after));
    }
  }
}

}  // namespace app::accounting

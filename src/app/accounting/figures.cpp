#include "app/accounting/figures.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/money.h"
#include "app/db/rows.h"
#include "sql/connection.h"

namespace app::accounting {

namespace {

using db::cents_sql;
using db::summed_cents;

Cents total(sql::Connection& db, const std::string& statement, int year) {
  return summed_cents(db.scalar(statement, {std::to_string(year)}));
}

// Adds the rows' `total` to the month (1 to 12) of their `monat`; a row
// without a month (empty or broken date) counts nowhere.
void add_by_month(std::map<int, Cents>& months, const std::vector<sql::Row>& rows) {
  for (const sql::Row& row : rows) {
    const sql::Value& month = row["monat"];
    if (month.is_null()) continue;
    const int number = std::stoi(month.as_text());
    months[number] += summed_cents(row["total"]);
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

std::vector<Cents> twelve(const std::map<int, Cents>& months) {
  std::vector<Cents> out;
  for (int month = 1; month <= 12; ++month) {
    const auto it = months.find(month);
    out.push_back(it == months.end() ? Cents() : it->second);
  }
  return out;
}

}  // namespace

Cents direktverkaeufe_fuer_jahr(sql::Connection& db, int year) {
  return total(db,
               "SELECT COALESCE(SUM(" + cents_sql("amount") + " - " + cents_sql("COALESCE(refunded_amount, 0)") +
                   "), 0) "
                   "AS total FROM payments "
                   "WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ?",
               year);
}

Cents einnahmen_fuer_jahr(sql::Connection& db, int year) {
  const Cents invoices = total(db,
                               "SELECT COALESCE(SUM(" + cents_sql("amount") +
                                   "), 0) AS total FROM invoices "
                                   "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ?",
                               year);
  const Cents refunded = total(
      db,
      std::string("SELECT COALESCE(SUM(" + cents_sql("p.refunded_amount") + "), 0) AS total ") + INVOICE_REFUNDS_FROM,
      year);
  return invoices - refunded + direktverkaeufe_fuer_jahr(db, year);
}

std::map<std::int64_t, Cents> invoice_refunds_fuer_jahr(sql::Connection& db, int year) {
  std::map<std::int64_t, Cents> out;
  for (const sql::Row& row :
       db.query(std::string("SELECT i.id AS invoice_id, SUM(" + cents_sql("p.refunded_amount") + ") AS refunded ") +
                    INVOICE_REFUNDS_FROM + " GROUP BY i.id",
                {std::to_string(year)}))
    out[row["invoice_id"].as_int()] = summed_cents(row["refunded"]);
  return out;
}

Cents ausgaben_fuer_jahr(sql::Connection& db, int year) {
  return total(
      db, "SELECT COALESCE(SUM(" + cents_sql("amount") + "), 0) AS total FROM expenses WHERE strftime('%Y', date) = ?",
      year);
}

std::vector<Cents> einnahmen_pro_monat(sql::Connection& db, int year) {
  const std::string y = std::to_string(year);
  const std::vector<sql::Row> invoices =
      db.query("SELECT strftime('%m', paid_date) AS monat, COALESCE(SUM(" + cents_sql("amount") +
                   "), 0) AS total FROM invoices "
                   "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ? GROUP BY monat",
               {y});
  const std::vector<sql::Row> direct = db.query(
      "SELECT strftime('%m', paid_at) AS monat, "
      "COALESCE(SUM(" +
          cents_sql("amount") + " - " + cents_sql("COALESCE(refunded_amount, 0)") +
          "), 0) "
          "AS total FROM payments WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ? GROUP BY monat",
      {y});
  const std::vector<sql::Row> refunded = db.query(
      std::string("SELECT strftime('%m', i.paid_date) AS monat, -COALESCE(SUM(" + cents_sql("p.refunded_amount") +
                  "), 0) "
                  "AS total ") +
          INVOICE_REFUNDS_FROM + " GROUP BY monat",
      {y});
  std::map<int, Cents> months;
  add_by_month(months, invoices);
  add_by_month(months, refunded);
  add_by_month(months, direct);
  return twelve(months);
}

std::vector<Cents> ausgaben_pro_monat(sql::Connection& db, int year) {
  std::map<int, Cents> months;
  add_by_month(months, db.query("SELECT strftime('%m', date) AS monat, COALESCE(SUM(" + cents_sql("amount") +
                                    "), 0) "
                                    "AS total FROM expenses WHERE strftime('%Y', date) = ? GROUP BY monat",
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

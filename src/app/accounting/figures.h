#pragma once
// The income and expense figures of a calendar year and of its months, in
// whole cents: every stored amount counts as its cents, so that a year's sum
// is the sum of the amounts its lists show. The start page and the EÜR both
// read them, so they agree on a year's income and expenses.

#include <functional>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <vector>

#include "app/core/money.h"

namespace sql {
class Connection;
}

namespace app::accounting {

// Payments without invoice paid in the year, less what was refunded of them.
Cents direktverkaeufe_fuer_jahr(sql::Connection& db, int year);
// Invoices paid in the year, less what was refunded on their payments without
// a correction invoice, plus the direct sales of the year.
Cents einnahmen_fuer_jahr(sql::Connection& db, int year);
// By invoice id, what was refunded on the payments of the invoices paid in
// the year and booked by no correction invoice (the part einnahmen_fuer_jahr
// takes off them).
std::map<std::int64_t, Cents> invoice_refunds_fuer_jahr(sql::Connection& db, int year);
// Expenses dated in the year.
Cents ausgaben_fuer_jahr(sql::Connection& db, int year);
// The twelve monthly amounts of the year, January first: paid invoices by
// their paid date (less their refunds, as above) plus direct sales by their
// payment time; expenses by date.
std::vector<Cents> einnahmen_pro_monat(sql::Connection& db, int year);
std::vector<Cents> ausgaben_pro_monat(sql::Connection& db, int year);

// Adds to `years` the years each query finds, one after the other: a query
// gives its table's first year (four digits, strftime('%Y', ...)) after the
// one bound to it, through an index on the year, so that a few lookups find
// a table's years rather than a pass over every row.
void add_years_found(sql::Connection& db, std::initializer_list<const char*> next_year_queries,
                     std::set<int, std::greater<>>& years);

}  // namespace app::accounting

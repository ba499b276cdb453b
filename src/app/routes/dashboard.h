#pragma once
// The start page: the figures of a calendar year and of its months (the EÜR
// page uses the same yearly ones, so both pages agree on a year's income and
// expenses).

#include <vector>

namespace sql {
class Connection;
}

namespace app::routes::dashboard {

// Payments without invoice paid in the year, less what was refunded of them.
double _direktverkaeufe_fuer_jahr(sql::Connection& db, int year);
// Invoices paid in the year plus the direct sales of the year.
double _einnahmen_fuer_jahr(sql::Connection& db, int year);
// Expenses dated in the year.
double _ausgaben_fuer_jahr(sql::Connection& db, int year);
// The twelve monthly amounts of the year, January first: paid invoices by
// their paid date plus direct sales by their payment time; expenses by date.
std::vector<double> _einnahmen_pro_monat(sql::Connection& db, int year);
std::vector<double> _ausgaben_pro_monat(sql::Connection& db, int year);

}  // namespace app::routes::dashboard

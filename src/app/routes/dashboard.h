#pragma once
// The start page's figures of a calendar year; the EÜR page uses the same
// ones, so both pages agree on a year's income and expenses.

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

}  // namespace app::routes::dashboard

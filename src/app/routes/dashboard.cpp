// Blueprint `dashboard` at the root: the start page `/` (`dashboard.index`).
#include "app/routes/dashboard.h"

#include <string>

#include "app/routes/blueprints.h"
#include "app/core/templating.h"
#include "sql/connection.h"

namespace app::routes::dashboard {

namespace {

double total(sql::Connection& db, const char* statement, int year) {
  const sql::Value value = db.scalar(statement, {std::to_string(year)});
  return value.is_null() ? 0.0 : value.as_double();
}

}  // namespace

double _direktverkaeufe_fuer_jahr(sql::Connection& db, int year) {
  return total(db,
               "SELECT COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) AS total FROM payments "
               "WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ?",
               year);
}

double _einnahmen_fuer_jahr(sql::Connection& db, int year) {
  const double invoices = total(db,
                                "SELECT COALESCE(SUM(amount), 0) AS total FROM invoices "
                                "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ?",
                                year);
  return invoices + _direktverkaeufe_fuer_jahr(db, year);
}

double _ausgaben_fuer_jahr(sql::Connection& db, int year) {
  return total(db, "SELECT COALESCE(SUM(amount), 0) AS total FROM expenses WHERE strftime('%Y', date) = ?", year);
}

web::Blueprint& bp() {
  static web::Blueprint blueprint = [] {
    web::Blueprint b("dashboard", "");
    b.route("/", "index", [](web::Request&) { return render_page("dashboard.html"); });
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::dashboard

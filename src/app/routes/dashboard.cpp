// Blueprint `dashboard` at the root: the start page `/` (`dashboard.index`).
#include "app/routes/dashboard.h"

#include <algorithm>
#include <any>
#include <set>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/core/nav.h"
#include "app/core/packages.h"
#include "app/core/templating.h"
#include "app/core/urls.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/invoices/vocabulary.h"
#include "app/order_editor/amounts.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/routes/bambu.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"

namespace app::routes::dashboard {

namespace {

double total(sql::Connection& db, const char* statement, int year) {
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

std::vector<double> twelve(const std::map<int, double>& months) {
  std::vector<double> out;
  for (int month = 1; month <= 12; ++month) {
    const auto it = months.find(month);
    out.push_back(it == months.end() ? 0.0 : it->second);
  }
  return out;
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

std::vector<double> _einnahmen_pro_monat(sql::Connection& db, int year) {
  const std::string y = std::to_string(year);
  const std::vector<sql::Row> invoices = db.query(
      "SELECT strftime('%m', paid_date) AS monat, COALESCE(SUM(amount), 0) AS total FROM invoices "
      "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ? GROUP BY monat",
      {y});
  const std::vector<sql::Row> direct = db.query(
      "SELECT strftime('%m', paid_at) AS monat, COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) "
      "AS total FROM payments WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ? GROUP BY monat",
      {y});
  std::map<int, double> months;
  add_by_month(months, invoices);
  add_by_month(months, direct);
  return twelve(months);
}

std::vector<double> _ausgaben_pro_monat(sql::Connection& db, int year) {
  std::map<int, double> months;
  add_by_month(months, db.query("SELECT strftime('%m', date) AS monat, COALESCE(SUM(amount), 0) AS total "
                                "FROM expenses WHERE strftime('%Y', date) = ? GROUP BY monat",
                                {std::to_string(year)}));
  return twelve(months);
}

// ---- chart geometry ----

namespace {

constexpr int PAD_LEFT = 34;
constexpr int PAD_RIGHT = 6;
constexpr int PAD_TOP = 10;
constexpr int PAD_BOTTOM = 20;

double one_decimal(double x) {
  return support::round_to(x, 1);
}

void append_point(std::string& out, const Coord& point) {
  support::append_fixed(out, point.first, 1);
  out += ',';
  support::append_fixed(out, point.second, 1);
}

}  // namespace

std::pair<int, int> _nice_axis(double value) {
  if (!(value > 10)) return {10, 5};
  const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
  for (const double scale : {magnitude / 10, magnitude, magnitude * 10}) {
    for (const double base : {1.0, 2.0, 2.5, 5.0}) {
      const double step = base * scale;
      if (step != std::floor(step)) continue;
      const double n = std::ceil(value / step);
      if (n >= 3 && n <= 5) return {static_cast<int>(step * n), static_cast<int>(n)};
    }
  }
  // Not reached for a finite value above 10; an infinite one gets the widest axis.
  return {10, 5};
}

std::string _smooth_path(const std::vector<Coord>& coords) {
  if (coords.empty()) return "";
  std::string out = "M ";
  append_point(out, coords.front());
  out += ' ';
  for (std::size_t i = 1; i < coords.size(); ++i) {
    const Coord& previous = coords[i - 1];
    const Coord& point = coords[i];
    out += "Q ";
    append_point(out, previous);
    out += ' ';
    append_point(out, {(previous.first + point.first) / 2, (previous.second + point.second) / 2});
    out += ' ';
  }
  out += "L ";
  append_point(out, coords.back());
  return out;
}

std::string _band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom) {
  if (top.empty() || bottom.empty()) return "";
  const std::vector<Coord> reversed(bottom.rbegin(), bottom.rend());
  return _smooth_path(top) + " L" + _smooth_path(reversed).substr(1) + " Z";
}

LineChart _line_chart(const std::vector<double>& values, std::optional<int> current_month,
                      std::optional<double> axis_max, int width, int height, std::optional<int> upto, int steps) {
  const double plot_w = width - PAD_LEFT - PAD_RIGHT;
  const double plot_h = height - PAD_TOP - PAD_BOTTOM;
  const double baseline = PAD_TOP + plot_h;
  double max_value = 0;
  if (axis_max && *axis_max != 0) {
    max_value = *axis_max;
  } else {
    const double largest = values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
    max_value = _nice_axis(largest).first;
  }
  const int count = static_cast<int>(values.size());
  const double step = count >= 2 ? plot_w / (count - 1) : 0.0;
  int drawn = upto && *upto != 0 ? *upto : count;
  drawn = std::max(std::min(drawn, count), 1);

  const auto x_at = [&](int i) { return PAD_LEFT + step * i; };
  const auto y_at = [&](double v) { return max_value == 0 ? baseline : baseline - (v / max_value) * plot_h; };

  LineChart chart;
  chart.width = width;
  chart.height = height;
  chart.baseline = one_decimal(baseline);
  chart.plot_left = PAD_LEFT;
  chart.plot_right = width - PAD_RIGHT;
  chart.drawn = drawn;
  std::vector<Coord> coords;
  for (int i = 0; i < count; ++i) coords.emplace_back(x_at(i), y_at(values[static_cast<std::size_t>(i)]));
  chart.drawn_coords.assign(coords.begin(), coords.begin() + std::min(drawn, count));
  chart.line_path = _smooth_path(chart.drawn_coords);
  for (int i = 0; i <= steps; ++i) {
    const double g = max_value * i / steps;
    chart.gridlines.push_back({one_decimal(y_at(g)), support::format_fixed(g, 0) + " \u20ac"});
  }
  for (int i = 0; i < count; ++i) {
    const auto& [x, y] = coords[static_cast<std::size_t>(i)];
    const std::string label(MONTH_LABELS[static_cast<std::size_t>(i)]);
    chart.points.push_back({one_decimal(x), one_decimal(y), label, values[static_cast<std::size_t>(i)],
                            current_month && i + 1 == *current_month});
    chart.month_ticks.push_back({one_decimal(x), label});
  }
  return chart;
}

support::json::Value LineChart::to_json() const {
  using Json = support::json::Value;
  Json coords = Json::array();
  for (const auto& [x, y] : drawn_coords) coords.push_back(Json::array({x, y}));
  Json grid = Json::array();
  for (const GridLine& line : gridlines) grid.push_back({{"y", line.y}, {"label", line.label}});
  Json point_list = Json::array();
  for (const ChartPoint& p : points)
    point_list.push_back(
        {{"x", p.x}, {"y", p.y}, {"label", p.label}, {"value", p.value}, {"is_current", p.is_current}});
  Json ticks = Json::array();
  for (const MonthTick& tick : month_ticks) ticks.push_back({{"x", tick.x}, {"label", tick.label}});
  return Json{{"width", width},           {"height", height},       {"baseline", baseline},   {"plot_left", plot_left},
              {"plot_right", plot_right}, {"line_path", line_path}, {"drawn_coords", coords}, {"drawn", drawn},
              {"gridlines", grid},        {"points", point_list},   {"month_ticks", ticks}};
}

// ---- the start page ----

namespace {

using Json = support::json::Value;

std::string text_of(const sql::Value& value) {
  if (value.is_text()) return value.as_text();
  if (value.is_int()) return support::int_str(value.as_int());
  if (value.is_double()) return support::float_str(value.as_double());
  return "";
}

Json json_of(const sql::Value& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_double()) return value.as_double();
  if (value.is_text()) return value.as_text();
  return nullptr;
}

template <typename Pairs>
Json mapping(const Pairs& pairs) {
  Json out = Json::object();
  for (const auto& [key, label] : pairs) out[std::string(key)] = std::string(label);
  return out;
}

// A year text of four digits, as strftime('%Y', ...) gives it; none else.
std::optional<int> year_of(const sql::Value& value) {
  const std::string text = text_of(value);
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(text);
}

// A turnover limit of the application's configuration (whole euros).
double configured_limit(const char* key, std::int64_t fallback) {
  if (!web::has_app_context()) return static_cast<double>(fallback);
  const auto& values = web::current_app().config().values;
  const auto it = values.find(key);
  if (it == values.end()) return static_cast<double>(fallback);
  if (const auto* text = std::any_cast<std::string>(&it->second))
    if (const auto number = support::parse_float(*text)) return *number;
  return static_cast<double>(fallback);
}

constexpr std::array<const char*, 3> PIPELINE = {"angefragt", "in_arbeit", "versendet"};

}  // namespace

std::string _greeting(const Clock& clock) {
  const int hour = std::stoi(support::format_local(clock(), "%H"));
  if (hour < 11) return "Guten Morgen";
  if (hour < 18) return "Guten Tag";
  return "Guten Abend";
}

std::optional<std::int64_t> _trend(const std::vector<double>& werte, const std::vector<double>& vorjahr_werte,
                                   int months) {
  const auto sum = [months](const std::vector<double>& values) {
    double total = 0;
    const std::size_t n = std::min(values.size(), static_cast<std::size_t>(std::max(months, 0)));
    for (std::size_t i = 0; i < n; ++i) total += values[i];
    return total;
  };
  const double before = sum(vorjahr_werte);
  if (before == 0) return std::nullopt;
  return support::round_to_int((sum(werte) - before) / before * 100);
}

std::vector<ActivityEntry> _recent_activity(sql::Connection& db, int limit) {
  const std::vector<sql::Row> orders =
      db.query("SELECT id, customer_id, created_at FROM orders ORDER BY created_at DESC LIMIT ?", {limit});
  const std::vector<sql::Row> invoices = db.query(
      "SELECT i.id, i.invoice_number, i.created_at, c.name AS customer_name FROM invoices i "
      "JOIN customers c ON c.id = i.customer_id ORDER BY i.created_at DESC LIMIT ?",
      {limit});
  // A customer who ordered several times is read once.
  std::map<std::int64_t, std::string> names;
  const auto customer_name = [&](std::int64_t customer_id) -> const std::string& {
    const auto found = names.find(customer_id);
    if (found != names.end()) return found->second;
    const std::optional<sql::Row> row = db.query_one("SELECT name FROM customers WHERE id = ?", {customer_id});
    return names.emplace(customer_id, row ? text_of((*row)["name"]) : "?").first->second;
  };
  std::vector<ActivityEntry> entries;
  for (const sql::Row& row : orders) {
    const std::int64_t id = row["id"].as_int();
    entries.push_back({"order", text_of(row["created_at"]),
                       order_editor::_order_title(order_editor::_order_items(db, id)),
                       customer_name(row["customer_id"].as_int()), id});
  }
  for (const sql::Row& row : invoices)
    entries.push_back({"invoice", text_of(row["created_at"]), text_of(row["invoice_number"]),
                       text_of(row["customer_name"]), row["id"].as_int()});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ActivityEntry& a, const ActivityEntry& b) { return a.created_at > b.created_at; });
  if (entries.size() > static_cast<std::size_t>(std::max(limit, 0))) entries.resize(static_cast<std::size_t>(limit));
  return entries;
}

Json _active_orders(sql::Connection& db, const std::string& here) {
  const std::vector<sql::Row> rows = db.query(
      "SELECT o.*, c.name AS customer_name, i.id AS invoice_id, i.status AS invoice_status, "
      "(SELECT 1 FROM payments p WHERE p.order_id = o.id LIMIT 1) AS has_payment "
      "FROM orders o JOIN customers c ON c.id = o.customer_id "
      "LEFT JOIN invoices i ON i.order_id = o.id AND i.credit_for_invoice_id IS NULL "
      "WHERE o.status IN ('angefragt', 'in_arbeit', 'versendet') GROUP BY o.id ORDER BY o.created_at DESC");
  Json pipeline = Json::object();
  for (const char* status : PIPELINE) pipeline[status] = 0;
  std::int64_t waiting = 0;
  Json active = Json::array();
  Json all = Json::array();
  for (const sql::Row& row : rows) {
    const std::string status = text_of(row["status"]);
    pipeline[status] = pipeline.value(status, 0) + 1;
    const std::string payment(app::orders::_payment_status(row, &db));
    if (payment == "wartend") ++waiting;
    const std::int64_t id = row["id"].as_int();
    const sql::Value& own = row["own_order"];
    const bool own_order = own.is_int() ? own.as_int() != 0 : (own.is_double() && own.as_double() != 0);
    const std::string fallback = "/auftraege/" + support::int_str(id) + "?" + urls::urlencode({{"back", {here}}});
    Json item = {
        {"label", app::customers::order_label(row["order_number"])},
        {"reference", json_of(row["reference"])},
        {"title", order_editor::_order_title(order_editor::_order_items(db, id))},
        {"customer", text_of(row["customer_name"])},
        {"own", own_order},
        {"status", status},
        {"payment", payment},
        {"amount", own_order ? Json(nullptr) : Json(order_editor::_order_amount(db, row))},
        {"created_at", text_of(row["created_at"])},
        {"url", nav::url_or("orders.show", {{"order_id", id}, {"back", here}}, fallback)},
    };
    all.push_back(item);
    if (active.size() < static_cast<std::size_t>(ACTIVE_ORDERS_LIMIT)) active.push_back(std::move(item));
  }
  return Json{{"pipeline", pipeline},
              {"pipeline_total", rows.size()},
              {"waiting_for_payment", waiting},
              {"active_orders", active},
              {"active_all", all},
              {"active_orders_more", rows.size() > static_cast<std::size_t>(ACTIVE_ORDERS_LIMIT)}};
}

Json dashboard_context(sql::Connection& db, const std::optional<std::string>& year_param, const std::string& here,
                       const Clock& clock) {
  const auto now = clock();
  const std::string today = support::format_local(now, "%Y-%m-%d");
  const int year = std::stoi(today.substr(0, 4));
  const int month = std::stoi(today.substr(5, 2));

  // Overdue first, so that every count below sees it; committed at once.
  app::invoices::_mark_overdue(db, today);

  std::set<int, std::greater<>> years{year};
  for (const sql::Row& row :
       db.query("SELECT DISTINCT strftime('%Y', issue_date) AS y FROM invoices "
                "UNION SELECT DISTINCT strftime('%Y', date) AS y FROM expenses "
                "UNION SELECT DISTINCT strftime('%Y', paid_at) AS y FROM payments WHERE invoice_id IS NULL"))
    if (const auto y = year_of(row["y"])) years.insert(*y);

  int selected = year;
  if (year_param) {
    const auto asked = support::parse_int(*year_param);
    if (asked && *asked >= std::numeric_limits<int>::min() && *asked <= std::numeric_limits<int>::max() &&
        years.count(static_cast<int>(*asked)))
      selected = static_cast<int>(*asked);
  }

  const double einnahmen = _einnahmen_fuer_jahr(db, selected);
  const double ausgaben = _ausgaben_fuer_jahr(db, selected);
  const std::vector<double> einnahmen_monate = _einnahmen_pro_monat(db, selected);
  const std::vector<double> ausgaben_monate = _ausgaben_pro_monat(db, selected);
  const std::optional<int> upto = selected == year ? std::optional<int>(month) : std::nullopt;

  double largest = 0;
  for (const double v : einnahmen_monate) largest = std::max(largest, v);
  for (const double v : ausgaben_monate) largest = std::max(largest, v);
  const auto [axis_max, steps] = _nice_axis(largest);
  const LineChart einnahmen_chart = _line_chart(einnahmen_monate, upto, axis_max, 720, 175, upto, steps);
  const LineChart ausgaben_chart = _line_chart(ausgaben_monate, upto, axis_max, 720, 175, upto, steps);

  const int months = upto.value_or(12);
  const auto trend_json = [](std::optional<std::int64_t> t) { return t ? Json(*t) : Json(nullptr); };
  const auto einnahmen_trend = _trend(einnahmen_monate, _einnahmen_pro_monat(db, selected - 1), months);
  const auto ausgaben_trend = _trend(ausgaben_monate, _ausgaben_pro_monat(db, selected - 1), months);

  const std::optional<sql::Row> open_row = db.query_one(
      "SELECT COUNT(*) AS anzahl, COALESCE(SUM(amount), 0) AS summe FROM invoices "
      "WHERE status IN ('offen', 'ueberfaellig')");
  const Json offene_rechnungen = {{"anzahl", json_of((*open_row)["anzahl"])}, {"summe", json_of((*open_row)["summe"])}};
  const sql::Value overdue = db.scalar("SELECT COUNT(*) AS anzahl FROM invoices WHERE status = 'ueberfaellig'");

  Json offene_zahlungen = nullptr;
  if (!packages::own_invoices(db)) {
    const std::vector<sql::Row> unpaid = db.query(
        "SELECT o.* FROM orders o WHERE o.external_invoice_at IS NOT NULL AND o.stripe_paid_at IS NULL "
        "AND o.status IN ('angefragt', 'in_arbeit', 'versendet', 'fertig') "
        "AND NOT EXISTS (SELECT 1 FROM payments p WHERE p.order_id = o.id)");
    double summe = 0;
    for (const sql::Row& row : unpaid) summe += order_editor::_order_amount(db, row);
    offene_zahlungen = {{"anzahl", unpaid.size()}, {"summe", summe}};
  }

  const Json bambu = bambu::printers_context(&db).to_json();
  const Json bambu_status = bambu["printers"].empty() ? Json{{"configured", false}} : bambu["printers"].front();

  Json activity = Json::array();
  for (const ActivityEntry& entry : _recent_activity(db, 4))
    activity.push_back({{"type", entry.type},
                        {"created_at", entry.created_at},
                        {"title", entry.title},
                        {"customer_name", entry.customer_name},
                        {"id", entry.id}});

  Json context = {
      {"today", today},
      {"greeting", _greeting(clock)},
      {"current_year", year},
      {"previous_year", year - 1},
      {"available_years", Json(std::vector<int>(years.begin(), years.end()))},
      {"selected_year", selected},
      {"einnahmen", einnahmen},
      {"ausgaben", ausgaben},
      {"gewinn", einnahmen - ausgaben},
      {"einnahmen_trend", trend_json(einnahmen_trend)},
      {"ausgaben_trend", trend_json(ausgaben_trend)},
      {"einnahmen_chart", einnahmen_chart.to_json()},
      {"ausgaben_chart", ausgaben_chart.to_json()},
      {"gewinn_band_path", _band_path(einnahmen_chart.drawn_coords, ausgaben_chart.drawn_coords)},
      {"einnahmen_monate", einnahmen_monate},
      {"ausgaben_monate", ausgaben_monate},
      {"month_labels", Json(std::vector<std::string>(MONTH_LABELS.begin(), MONTH_LABELS.end()))},
      {"offene_rechnungen", offene_rechnungen},
      {"offene_zahlungen", offene_zahlungen},
      {"ueberfaellige_anzahl", json_of(overdue)},
      {"umsatz_vorjahr", _einnahmen_fuer_jahr(db, year - 1)},
      {"umsatz_vorjahr_limit", configured_limit("KLEINUNTERNEHMER_LIMIT_VORJAHR", 25000)},
      {"umsatz_laufendes_jahr", _einnahmen_fuer_jahr(db, year)},
      {"umsatz_laufend_limit", configured_limit("KLEINUNTERNEHMER_LIMIT_LAUFEND", 100000)},
      {"bambu", bambu},
      {"bambu_status", bambu_status},
      {"recent_activity", activity},
      // The readiness checklist is not built yet: nothing is reported missing.
      {"readiness_missing", Json::array()},
      {"status_labels", mapping(app::orders::ALL_STATUS_LABELS)},
      {"payment_dots", mapping(app::orders::PAYMENT_STATUS_DOTS)},
      {"payment_labels", mapping(app::orders::PAYMENT_STATUS_LABELS)},
  };
  const Json active = _active_orders(db, here);
  for (const auto& [key, value] : active.items()) context[key] = value;
  return context;
}

Json dashboard_context(const Clock& clock) {
  const web::Request& request = web::request();
  return dashboard_context(db::get_db(), request.args.get("year"), nav::here(), clock);
}

namespace {

web::Response index(web::Request&) {
  // The start page is where the other pages send the user when the database
  // cannot be reached; it then answers without figures, beside the banner
  // that says so, instead of failing.
  try {
    db::get_db().execute("SELECT 1");
  } catch (const std::exception&) {
    return render_page("dashboard.html");
  }
  const Json context = dashboard_context();
  jinja::Dict variables;
  for (const auto& [key, value] : context.items()) variables.set(key, jinja::Value(value));
  return render_page("dashboard.html", variables);
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint = [] {
    web::Blueprint b("dashboard", "");
    b.route("/", "index", index);
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::dashboard

#include "app/dashboard/page.h"

#include <algorithm>
#include <any>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/accounting/figures.h"
#include "app/core/money.h"
#include "app/core/nav.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/core/urls.h"
#include "app/core/formatting.h"
#include "app/dashboard/chart.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/vocabulary.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/document_lines.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/printers/views.h"
#include "app/readiness.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"

namespace app::dashboard {
using detail::_greeting;
using detail::_recent_activity;
using detail::_trend;

namespace {

using Json = support::json::Value;

// The required setup steps still open, as the start page lists them.
Json readiness_missing(sql::Connection& db) {
  Json out = Json::array();
  for (const readiness::ReadinessCheck& check : readiness::missing_required(db))
    out.push_back({{"label", check.label},
                   {"short", check.short_label},
                   {"hint", check.hint},
                   {"url", check.url},
                   {"tag", check.tag}});
  return out;
}

using db::shown_text;

std::vector<double> euros(const std::vector<Cents>& amounts) {
  std::vector<double> out;
  out.reserve(amounts.size());
  for (const Cents amount : amounts) out.push_back(amount.to_real());
  return out;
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

namespace detail {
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
    return names.emplace(customer_id, row ? shown_text((*row)["name"]) : "?").first->second;
  };
  std::vector<std::int64_t> ids;
  for (const sql::Row& row : orders) ids.push_back(row["id"].as_int());
  const std::map<std::int64_t, std::string> titles = order_editor::order_titles(db, ids);
  std::vector<ActivityEntry> entries;
  for (const sql::Row& row : orders) {
    const std::int64_t id = row["id"].as_int();
    entries.push_back(
        {"order", shown_text(row["created_at"]), titles.at(id), customer_name(row["customer_id"].as_int()), id});
  }
  for (const sql::Row& row : invoices)
    entries.push_back({"invoice", shown_text(row["created_at"]), shown_text(row["invoice_number"]),
                       shown_text(row["customer_name"]), row["id"].as_int()});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ActivityEntry& a, const ActivityEntry& b) { return a.created_at > b.created_at; });
  if (entries.size() > static_cast<std::size_t>(std::max(limit, 0))) entries.resize(static_cast<std::size_t>(limit));
  return entries;
}
}  // namespace detail

namespace {

// One order in progress as the start page lists it.
struct ActiveOrderItem {
  std::string label;
  sql::Value reference;
  std::string title, customer;
  bool own = false;
  std::string status;
  std::string_view payment;
  std::optional<double> amount;  // none for an own order
  std::string created_at, url;
};

struct ActiveOrders {
  std::vector<std::pair<std::string, std::int64_t>> pipeline;  // in the order of PIPELINE
  std::int64_t waiting_for_payment = 0;
  std::vector<sql::Row> rows;              // all orders in progress, newest first
  std::vector<std::string_view> payments;  // the payment state of each row
};

// The statuses of the orders in progress: the same text as in the partial
// index idx_orders_in_progress_columns, which the database uses only for a
// query whose condition is this very text.
constexpr const char* IN_PROGRESS = "o.status IN ('angefragt', 'in_arbeit', 'versendet')";

// The orders in progress with what the counts read: the status of each and
// its payment state.
ActiveOrders read_active_orders(sql::Connection& db) {
  // Only the columns that the payment state reads, rather than every
  // column of the wide order rows: the items shown read the rest of theirs
  // apart. Newest first through the index of the orders in progress, which
  // holds these columns, without reading the finished ones or a row of the
  // orders table; their invoices through the index that holds the invoice's
  // status. An order with more than one invoice (correction invoices aside)
  // is counted once, with the oldest of them: the rows of one order follow
  // each other, as the order by id settles orders of the same second, and
  // the index gives its invoices oldest first, so that nothing is sorted.
  // Whether an order has a payment is looked up only for an order without
  // an invoice: with one, its invoice decides its payment state, and most
  // orders in progress have one.
  ActiveOrders out;
  out.rows = db.query(
      std::string("SELECT o.id, o.own_order, o.status, o.stripe_paid_at, o.stripe_payment_link_url, "
                  "o.external_invoice_at, o.offer_accepted_at, o.offer_sent_at, o.offer_payment_choice, "
                  "i.id AS invoice_id, i.status AS invoice_status, "
                  "CASE WHEN i.id IS NULL OR i.id = 0 THEN (SELECT 1 FROM payments p WHERE p.order_id = o.id LIMIT 1) "
                  "END AS has_payment "
                  "FROM orders o LEFT JOIN invoices i ON i.order_id = o.id AND i.credit_for_invoice_id IS NULL "
                  "WHERE ") +
      IN_PROGRESS + " ORDER BY o.created_at DESC, o.id DESC, i.id");
  {
    std::optional<std::int64_t> previous;
    std::erase_if(out.rows, [&](const sql::Row& row) {
      const std::int64_t id = row[0].as_int();
      const bool again = previous == id;
      previous = id;
      return again;
    });
  }
  for (const char* status : PIPELINE) out.pipeline.emplace_back(status, 0);
  if (out.rows.empty()) return out;
  out.payments.reserve(out.rows.size());
  // The columns by their places in the query, found once for all rows.
  const app::orders::PaymentColumns payment_columns(out.rows.front());
  for (const sql::Row& row : out.rows) {
    const std::string status = shown_text(row[2]);
    const auto counted = std::find_if(out.pipeline.begin(), out.pipeline.end(),
                                      [&](const auto& entry) { return entry.first == status; });
    if (counted != out.pipeline.end())
      ++counted->second;
    else
      out.pipeline.emplace_back(status, 1);
    out.payments.push_back(payment_columns.status(row, &db));
    if (out.payments.back() == "wartend") ++out.waiting_for_payment;
  }
  return out;
}

// The items of the first `count` orders in progress (all of them when there
// are fewer): their own columns and their parts for titles and amounts, each
// read at once. An order that left the orders in progress since they were
// counted is left out.
std::vector<ActiveOrderItem> active_items(sql::Connection& db, const ActiveOrders& active, std::size_t count,
                                          const std::string& here) {
  count = std::min(count, active.rows.size());
  if (count == 0) return {};
  // All orders in progress by the condition of their index; a few by their ids.
  std::string which;
  sql::Params params;
  if (count == active.rows.size()) {
    which = std::string("(SELECT o.id FROM orders o WHERE ") + IN_PROGRESS + ")";
  } else {
    std::string ids = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) ids += ',';
      ids += support::int_str(active.rows[i][0].as_int());
    }
    which = "(SELECT value FROM json_each(?))";
    params.add(ids + "]");
  }
  std::map<std::int64_t, sql::Row> orders;
  for (sql::Row& row :
       db.query("SELECT o.id, o.order_number, o.reference, o.created_at, o.final_price, o.shipping_cost, "
                "c.name AS customer_name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.id IN " +
                    which,
                params)) {
    const std::int64_t id = row[0].as_int();
    orders.emplace(id, std::move(row));
  }
  std::map<std::int64_t, std::vector<sql::Row>> parts;
  for (sql::Row& part : db.query("SELECT oi.order_id, oi.description, oi.quantity, oi.wish_label, oi.wish_text, "
                                 "oi.item_price, oi.price_suggestion FROM order_items oi WHERE oi.order_id IN " +
                                     which + " ORDER BY oi.order_id, oi.sort_order, oi.id",
                                 params)) {
    const std::int64_t order_id = part[0].as_int();
    parts[order_id].push_back(std::move(part));
  }
  static const std::vector<sql::Row> no_parts;

  const std::string back_query = "?" + urls::urlencode({{"back", {here}}});
  const nav::IdUrls urls([&](const std::string& id) {
    return nav::url_or("orders.show", {{"order_id", id}, {"back", here}}, "/auftraege/" + id + back_query);
  });
  std::vector<ActiveOrderItem> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const sql::Row& counted = active.rows[i];
    const std::int64_t id = counted["id"].as_int();
    const auto order = orders.find(id);
    if (order == orders.end()) continue;
    const sql::Row& row = order->second;
    ActiveOrderItem item;
    item.status = shown_text(counted["status"]);
    item.payment = active.payments[i];
    const sql::Value& own = counted["own_order"];
    item.own = own.is_int() ? own.as_int() != 0 : (own.is_double() && own.as_double() != 0);
    const auto found = parts.find(id);
    const std::vector<sql::Row>& order_parts = found == parts.end() ? no_parts : found->second;
    item.label = app::formatting::order_label(row["order_number"]);
    item.reference = row["reference"];
    item.title = order_editor::order_title_of(order_parts);
    item.customer = shown_text(row["customer_name"]);
    // No amount while a part has no price: the self costs are not what the
    // order will be charged.
    if (!item.own && !order_editor::lacks_prices(row, order_parts))
      item.amount = order_editor::order_amount_of(row, order_parts);
    item.created_at = shown_text(row["created_at"]);
    item.url = urls(id);
    items.push_back(std::move(item));
  }
  return items;
}

Json item_json(const ActiveOrderItem& item) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(10);
  out["label"] = item.label;
  out["reference"] = json_of(item.reference);
  out["title"] = item.title;
  out["customer"] = item.customer;
  out["own"] = item.own;
  out["status"] = item.status;
  out["payment"] = std::string(item.payment);
  out["amount"] = item.amount ? Json(*item.amount) : Json(nullptr);
  out["created_at"] = item.created_at;
  out["url"] = item.url;
  return out;
}

// The six keys of the orders in progress, in the order the page's mapping has them.
Json active_json(sql::Connection& db, const ActiveOrders& active, const std::string& here) {
  Json pipeline = Json::object();
  for (const auto& [status, count] : active.pipeline) pipeline[status] = count;
  Json shown = Json::array();
  Json all = Json::array();
  for (const ActiveOrderItem& item : active_items(db, active, active.rows.size(), here)) {
    all.push_back(item_json(item));
    if (shown.size() < static_cast<std::size_t>(ACTIVE_ORDERS_LIMIT)) shown.push_back(all.back());
  }
  Json out = Json::object();
  out["pipeline"] = std::move(pipeline);
  out["pipeline_total"] = active.rows.size();
  out["waiting_for_payment"] = active.waiting_for_payment;
  out["active_orders"] = std::move(shown);
  out["active_all"] = std::move(all);
  out["active_orders_more"] = active.rows.size() > static_cast<std::size_t>(ACTIVE_ORDERS_LIMIT);
  return out;
}

// The items as template values; the keys are made once and shared by all.
jinja::List item_values(const std::vector<ActiveOrderItem>& items) {
  static const std::array<jinja::Value, 10> keys = {"label",  "reference", "title",  "customer",   "own",
                                                    "status", "payment",   "amount", "created_at", "url"};
  jinja::List out;
  out.reserve(items.size());
  for (const ActiveOrderItem& item : items) {
    jinja::Dict d;
    d.set(keys[0], jinja::Value(item.label));
    d.set(keys[1], template_value(item.reference));
    d.set(keys[2], jinja::Value(item.title));
    d.set(keys[3], jinja::Value(item.customer));
    d.set(keys[4], jinja::Value(item.own));
    d.set(keys[5], jinja::Value(item.status));
    d.set(keys[6], jinja::Value(item.payment));
    d.set(keys[7], item.amount ? jinja::Value(*item.amount) : jinja::Value::none());
    d.set(keys[8], jinja::Value(item.created_at));
    d.set(keys[9], jinja::Value(item.url));
    out.push_back(jinja::Value(std::move(d)));
  }
  return out;
}

// The same keys as template values, made directly: a detour through JSON
// would copy the items twice. The list of all orders in progress (thousands
// at a busy shop, each with its parts read for title and amount) is made
// only if the page reads it, on the request's own connection while the page
// is rendered; the first few are made for the page at once.
void add_active_values(jinja::Dict& variables, sql::Connection& db, ActiveOrders active, const std::string& here) {
  jinja::Dict pipeline;
  for (const auto& [status, count] : active.pipeline) pipeline.set(status, jinja::Value(count));
  const std::size_t total = active.rows.size();
  variables.set("pipeline", jinja::Value(std::move(pipeline)));
  variables.set("pipeline_total", jinja::Value(static_cast<long long>(total)));
  variables.set("waiting_for_payment", jinja::Value(static_cast<long long>(active.waiting_for_payment)));
  variables.set(
      "active_orders",
      jinja::Value(item_values(active_items(db, active, static_cast<std::size_t>(ACTIVE_ORDERS_LIMIT), here))));
  auto kept = std::make_shared<const ActiveOrders>(std::move(active));
  variables.set("active_all", jinja::Value::deferred_list([&db, kept, here] {
                  return item_values(active_items(db, *kept, kept->rows.size(), here));
                }));
  variables.set("active_orders_more", jinja::Value(total > static_cast<std::size_t>(ACTIVE_ORDERS_LIMIT)));
}

}  // namespace

namespace {
// The orders in progress (angefragt, in_arbeit, versendet), newest first:
// `pipeline`, `pipeline_total`, `waiting_for_payment`, `active_orders`,
// `active_all`, `active_orders_more`. Order links lead back to `here`.
Json _active_orders(sql::Connection& db, const std::string& here) {
  return active_json(db, read_active_orders(db), here);
}
}  // namespace

namespace {

// Every key of the start page but the orders in progress.
Json figures_context(sql::Connection& db, const std::optional<std::string>& year_param, const Clock& clock) {
  const auto now = clock();
  const std::string today = support::format_local(now, "%Y-%m-%d");
  const int year = std::stoi(today.substr(0, 4));
  const int month = std::stoi(today.substr(5, 2));

  // Overdue first, so that every count below sees it; committed at once.
  app::invoices::mark_overdue(db, today);

  // The years of the invoices' issue dates, the expenses and the direct
  // sales: each table's next year after the one found, through its index on
  // the year, so that a few lookups find them rather than a pass over every
  // row of all years.
  std::set<int, std::greater<>> years{year};
  accounting::add_years_found(
      db,
      {"SELECT strftime('%Y', issue_date) AS y FROM invoices WHERE strftime('%Y', issue_date) > ? "
       "ORDER BY 1 LIMIT 1",
       "SELECT strftime('%Y', date) AS y FROM expenses WHERE strftime('%Y', date) > ? ORDER BY 1 LIMIT 1",
       "SELECT strftime('%Y', paid_at) AS y FROM payments INDEXED BY idx_payments_direct_months "
       "WHERE invoice_id IS NULL AND strftime('%Y', paid_at) > ? ORDER BY 1 LIMIT 1"},
      years);

  int selected = year;
  if (year_param) {
    const auto asked = support::parse_int(*year_param);
    if (asked && *asked >= std::numeric_limits<int>::min() && *asked <= std::numeric_limits<int>::max() &&
        years.count(static_cast<int>(*asked)))
      selected = static_cast<int>(*asked);
  }

  const Cents einnahmen = accounting::einnahmen_fuer_jahr(db, selected);
  const Cents ausgaben = accounting::ausgaben_fuer_jahr(db, selected);
  // The months in euros: the chart's geometry and the trend's ratio are
  // worked out in floating point from the months' sums in cents.
  const std::vector<double> einnahmen_monate = euros(accounting::einnahmen_pro_monat(db, selected));
  const std::vector<double> ausgaben_monate = euros(accounting::ausgaben_pro_monat(db, selected));
  const std::optional<int> upto = selected == year ? std::optional<int>(month) : std::nullopt;

  double largest = 0;
  for (const double v : einnahmen_monate) largest = std::max(largest, v);
  for (const double v : ausgaben_monate) largest = std::max(largest, v);
  const auto [axis_max, steps] = _nice_axis(largest);
  const LineChart einnahmen_chart = _line_chart(einnahmen_monate, upto, axis_max, 720, 175, upto, steps);
  const LineChart ausgaben_chart = _line_chart(ausgaben_monate, upto, axis_max, 720, 175, upto, steps);

  const int months = upto.value_or(12);
  const auto trend_json = [](std::optional<std::int64_t> t) { return t ? Json(*t) : Json(nullptr); };
  const auto einnahmen_trend =
      _trend(einnahmen_monate, euros(accounting::einnahmen_pro_monat(db, selected - 1)), months);
  const auto ausgaben_trend = _trend(ausgaben_monate, euros(accounting::ausgaben_pro_monat(db, selected - 1)), months);

  // The overdue ones are counted in the same pass over the open invoices.
  const std::optional<sql::Row> open_row =
      db.query_one("SELECT COUNT(*) AS anzahl, COALESCE(SUM(" + db::cents_sql("amount") +
                   "), 0) AS summe, "
                   "COALESCE(SUM(status = 'ueberfaellig'), 0) AS ueberfaellig FROM invoices "
                   "WHERE status IN ('offen', 'ueberfaellig')");
  const Json offene_rechnungen = {{"anzahl", json_of((*open_row)["anzahl"])},
                                  {"summe", db::summed_cents(*open_row, "summe").to_real()}};
  const sql::Value& overdue = (*open_row)["ueberfaellig"];

  Json offene_zahlungen = nullptr;
  if (!packages::own_invoices(db)) {
    // The first two conditions are those of the partial index
    // idx_orders_outside_invoice, through which only these orders are read;
    // summed in the order of their ids, as before there was the index.
    const std::vector<sql::Row> unpaid = db.query(
        "SELECT o.* FROM orders o WHERE o.external_invoice_at IS NOT NULL AND o.stripe_paid_at IS NULL "
        "AND o.status IN ('angefragt', 'in_arbeit', 'versendet', 'fertig') "
        "AND NOT EXISTS (SELECT 1 FROM payments p WHERE p.order_id = o.id) ORDER BY o.id");
    Cents summe;
    const std::map<std::int64_t, double> amounts = order_editor::order_amounts(db, unpaid);
    for (const sql::Row& row : unpaid) summe += Cents::from_real(amounts.at(row["id"].as_int()));
    offene_zahlungen = {{"anzahl", unpaid.size()}, {"summe", summe.to_real()}};
  }

  const Json bambu = app::printers::views::printers_context(&db).to_json();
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
      {"einnahmen", einnahmen.to_real()},
      {"ausgaben", ausgaben.to_real()},
      {"gewinn", (einnahmen - ausgaben).to_real()},
      {"einnahmen_trend", trend_json(einnahmen_trend)},
      {"ausgaben_trend", trend_json(ausgaben_trend)},
      {"einnahmen_chart", einnahmen_chart.to_json()},
      {"ausgaben_chart", ausgaben_chart.to_json()},
      {"gewinn_band_path", _band_path(einnahmen_chart.drawn_coords, ausgaben_chart.drawn_coords)},
      // What the page draws: lines that keep to the months' own amounts.
      {"einnahmen_line", _monotone_path(einnahmen_chart.drawn_coords)},
      {"ausgaben_line", _monotone_path(ausgaben_chart.drawn_coords)},
      {"gewinn_band", _monotone_band_path(einnahmen_chart.drawn_coords, ausgaben_chart.drawn_coords)},
      {"einnahmen_monate", einnahmen_monate},
      {"ausgaben_monate", ausgaben_monate},
      {"month_labels", Json(std::vector<std::string>(MONTH_LABELS.begin(), MONTH_LABELS.end()))},
      {"offene_rechnungen", offene_rechnungen},
      {"offene_zahlungen", offene_zahlungen},
      {"ueberfaellige_anzahl", json_of(overdue)},
      {"umsatz_vorjahr", accounting::einnahmen_fuer_jahr(db, year - 1).to_real()},
      {"umsatz_vorjahr_limit", configured_limit("KLEINUNTERNEHMER_LIMIT_VORJAHR", 25000)},
      {"umsatz_laufendes_jahr", (selected == year ? einnahmen : accounting::einnahmen_fuer_jahr(db, year)).to_real()},
      {"umsatz_laufend_limit", configured_limit("KLEINUNTERNEHMER_LIMIT_LAUFEND", 100000)},
      {"bambu", bambu},
      {"bambu_status", bambu_status},
      {"recent_activity", activity},
      {"readiness_missing", readiness_missing(db)},
      {"status_labels", mapping(app::orders::ALL_STATUS_LABELS)},
      {"payment_dots", mapping(app::orders::PAYMENT_STATUS_DOTS)},
      {"payment_labels", mapping(app::orders::PAYMENT_STATUS_LABELS)},
  };
  return context;
}

}  // namespace

Json dashboard_context(sql::Connection& db, const std::optional<std::string>& year_param, const std::string& here,
                       const Clock& clock) {
  Json context = figures_context(db, year_param, clock);
  Json active = _active_orders(db, here);
  // Room for the new keys first: an object that grows moves its entries by
  // copying them.
  context.get_ref<Json::object_t&>().reserve(context.size() + active.size());
  for (auto it = active.begin(); it != active.end(); ++it) context[it.key()] = std::move(it.value());
  return context;
}

jinja::Dict dashboard_variables(sql::Connection& db, const std::optional<std::string>& year_param,
                                const std::string& here, const Clock& clock) {
  const Json context = figures_context(db, year_param, clock);
  jinja::Dict variables;
  for (const auto& [key, value] : context.items()) variables.set(key, jinja::Value(value));
  add_active_values(variables, db, read_active_orders(db), here);
  return variables;
}

bool database_reachable() {
  try {
    db::get_db().execute("SELECT 1");
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace app::dashboard

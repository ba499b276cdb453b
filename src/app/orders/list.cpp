#include "app/orders/list.h"

#include <string_view>
#include <unordered_map>

#include "app/core/id_links.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/order_editor/amounts.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/own_orders.h"
#include "app/payments/details.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/context.h"

namespace app::orders {

namespace {

std::optional<std::string> non_empty(const web::MultiDict& args, const std::string& key) {
  auto value = args.get(key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Statuses that the filter "active" leaves out.
constexpr std::string_view INACTIVE_STATUSES =
    "'fertig', 'storniert', 'abgelaufen', 'abgebrochen', 'widerruf_offen', 'widerrufen'";

// What the list reads of an order: the columns it shows, decides the
// payment state by and checks an offer's expiry by, and the customer's
// name; ends with a blank for the WHERE clause. An order has
// many more columns, and reading all of them cost more than the rest of the
// list together.
constexpr std::string_view LIST_SELECT =
    "SELECT o.id, o.order_number, o.status, o.reference, o.own_order, o.created_at, o.shipping_cost, "
    "o.stripe_paid_at, o.stripe_payment_link_url, o.external_invoice_at, o.offer_accepted_at, o.offer_sent_at, "
    "o.offer_payment_choice, o.offer_created_at, c.name AS customer_name "
    "FROM orders o JOIN customers c ON c.id = o.customer_id ";
// Positions in LIST_SELECT.
constexpr std::size_t COLUMN_ID = 0, COLUMN_ORDER_NUMBER = 1, COLUMN_STATUS = 2, COLUMN_REFERENCE = 3,
                      COLUMN_OWN_ORDER = 4, COLUMN_CREATED_AT = 5, COLUMN_SHIPPING_COST = 6,
                      COLUMN_OFFER_CREATED_AT = 13, COLUMN_CUSTOMER_NAME = 14;

double number_or_zero(const sql::Value& value) {
  if (value.is_number()) return value.as_double();
  return 0.0;
}

// Column name to position, shared by the rows of one query.
using ColumnIndex = std::unordered_map<std::string, std::size_t>;

std::shared_ptr<const ColumnIndex> column_index(const sql::Row& row) {
  auto index = std::make_shared<ColumnIndex>();
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) index->emplace(keys[i], i);  // the first of a name wins
  return index;
}

class RowObject : public jinja::Object {
 public:
  RowObject(sql::Row row, std::shared_ptr<const ColumnIndex> index) : row_(std::move(row)), index_(std::move(index)) {}
  jinja::Value get_attr(std::string_view name) const override {
    const auto found = index_->find(std::string(name));
    if (found == index_->end()) return jinja::Value::undefined_named(std::string(name));
    return template_value(row_[found->second]);
  }
  std::string type_name() const override { return "row"; }

 private:
  sql::Row row_;
  std::shared_ptr<const ColumnIndex> index_;
};

template <std::size_t N>
jinja::Value pairs_value(const PairList<N>& pairs) {
  jinja::List out;
  for (const auto& [value, label] : pairs)
    out.push_back(jinja::Value::tuple({jinja::Value(value), jinja::Value(label)}));
  return jinja::Value(std::move(out));
}

template <class Map>
jinja::Value map_value(const Map& map) {
  jinja::Dict d;
  for (const auto& [key, value] : map) d.set(jinja::Value(key), jinja::Value(value));
  return jinja::Value(std::move(d));
}

template <std::size_t N>
jinja::Value set_value(const ValueSet<N>& values) {
  jinja::List out;
  for (std::string_view v : values) out.emplace_back(v);
  return jinja::Value(std::move(out));
}

jinja::Value optional_text(const std::optional<std::string>& text) {
  return text ? jinja::Value(*text) : jinja::Value::none();
}

}  // namespace

Filters filters_from(const web::MultiDict& args) {
  Filters f;
  f.status = non_empty(args, "status");
  f.customer = non_empty(args, "customer");
  f.q = non_empty(args, "q");
  const auto art = args.get("art");
  if (art && (*art == "kunden" || *art == "eigene")) f.art = art;
  return f;
}

Filters _filters_from_args() {
  return filters_from(web::request().args);
}

OrderList list_orders(sql::Connection& db, const Filters& filters) {
  std::string query(LIST_SELECT);
  query += "WHERE 1 = 1";
  sql::Params params;
  if (filters.status == "active") {
    query += " AND o.status NOT IN (";
    query += INACTIVE_STATUSES;
    query += ")";
  } else if (filters.status && contains(FILTERABLE_STATUS_VALUES, *filters.status)) {
    query += " AND o.status = ?";
    params.add(*filters.status);
  }
  // Filter texts go into the patterns as typed: "%" and "_" act as wildcards.
  // Both sides are case-folded, so that "JÄGER" finds "Jäger" (LIKE alone
  // ignores the case of A to Z only).
  if (filters.customer) {
    query += " AND casefold(c.name) LIKE ?";
    params.add(support::text::casefold("%" + *filters.customer + "%"));
  }
  if (filters.q) {
    query +=
        " AND (EXISTS (SELECT 1 FROM order_items oi WHERE oi.order_id = o.id AND casefold(oi.description) LIKE ?)"
        " OR casefold(o.reference) LIKE ?)";
    const std::string like = support::text::casefold("%" + *filters.q + "%");
    params.add(like);
    params.add(like);
  }
  if (filters.art) {
    query += " AND o.own_order = ?";
    params.add(*filters.art == "eigene" ? 1 : 0);
  }
  query += " ORDER BY o.created_at DESC";
  const bool filtered = filters.status || filters.customer || filters.q || filters.art;

  OrderList list;
  list.filters = filters;
  list.orders = db.query(query, params);
  if (list.orders.empty()) return list;
  for (sql::Row& row : list.orders) {
    // Only an offer still asked for can run out; the check reads the whole
    // order, and an order it changed is read again as the list shows it.
    const sql::Value& status = row[COLUMN_STATUS];
    if (!db::is_set(row[COLUMN_OFFER_CREATED_AT]) || !status.is_text() || status.as_text() != "angefragt") continue;
    std::optional<sql::Row> whole = db.query_one("SELECT * FROM orders WHERE id = ?", {row[COLUMN_ID]});
    if (!whole) continue;
    const sql::Row checked = _check_and_apply_offer_expiry(db, std::move(*whole));
    if (checked["status"] == row[COLUMN_STATUS]) continue;
    if (std::optional<sql::Row> fresh = db.query_one(std::string(LIST_SELECT) + "WHERE o.id = ?", {row[COLUMN_ID]}))
      row = std::move(*fresh);
  }

  // The payment figures of every order from one pass over the payments,
  // grouped by order, rather than from four lookups per order: whether any
  // payment names it, the sums paid and refunded, and whether a refund is
  // still pending at the payment provider (the columns of
  // REFUND_STATE_COLUMNS, by the same rules). Read apart from the orders:
  // joined to them, the grouped rows cost more than reading them.
  std::unordered_map<std::int64_t, PaymentFacts> facts;
  facts.reserve(list.orders.size());
  for (const sql::Row& sums : db.query(
           "SELECT p.order_id, SUM(p.amount), SUM(p.refunded_amount), MAX(CASE WHEN p.refunded_amount > 0 "
           "AND COALESCE(p.stripe_checkout_session_id, '') != '' AND COALESCE(p.stripe_refund_id, '') = '' THEN 1 END) "
           "FROM payments p WHERE p.order_id IS NOT NULL GROUP BY p.order_id"))
    if (sums[0].is_int()) {
      PaymentFacts& f = facts[sums[0].as_int()];
      f.has_payment = sql::Value(1);
      f.paid_sum = sums[1];
      f.refunded_sum = sums[2];
      f.stripe_refund_pending = sums[3];
    }
  // The invoice of each order (no correction invoice; of several, the
  // newest), likewise in one pass rather than looked up per order.
  for (const sql::Row& invoice : db.query("SELECT order_id, id, status FROM invoices WHERE order_id IS NOT NULL "
                                          "AND credit_for_invoice_id IS NULL ORDER BY id"))
    if (invoice[0].is_int()) {
      PaymentFacts& f = facts[invoice[0].as_int()];
      f.invoice_id = invoice[1];
      f.invoice_status = invoice[2];
    }

  // The parts of all listed orders in one query, in the order _order_items
  // gives each order's parts, with the columns that the title and the total
  // read (the whole rows cost more than the rest of the list together), the
  // ones the title looks up by name first.
  std::string item_query =
      "SELECT description, wish_text, wish_label, quantity, price_suggestion, order_id FROM order_items ";
  sql::Params item_params;
  if (filtered) {
    // The whole list names nearly every order: then all parts are read.
    std::string ids = "[";
    for (const sql::Row& order : list.orders) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(order[COLUMN_ID].as_int());
    }
    ids += ']';
    item_query += "WHERE order_id IN (SELECT value FROM json_each(?)) ";
    item_params.add(ids);
  }
  item_query += "ORDER BY order_id, sort_order, id";
  std::unordered_map<std::int64_t, std::vector<sql::Row>> items;
  items.reserve(list.orders.size());
  for (sql::Row& item : db.query(item_query, item_params)) {
    const std::int64_t order_id = item[5].as_int();
    items[order_id].push_back(std::move(item));
  }

  // A sent offer's payment choice is looked up once per choice, not per order.
  std::map<std::string, bool, std::less<>> pickup_choices;
  const auto is_pickup = [&](std::optional<std::string_view> key) {
    if (!key) return payment_info::is_pickup(db, key);
    auto found = pickup_choices.find(*key);
    if (found == pickup_choices.end()) found = pickup_choices.emplace(*key, payment_info::is_pickup(db, key)).first;
    return found->second;
  };

  static const std::vector<sql::Row> no_items;
  static const PaymentFacts no_facts;
  // The rows of the list, re-read ones too, have the columns of LIST_SELECT.
  const PaymentColumns payment_columns(list.orders.front());
  list.order_titles.reserve(list.orders.size());
  list.total_suggestions.reserve(list.orders.size());
  list.payment_statuses.reserve(list.orders.size());
  for (const sql::Row& order : list.orders) {
    const std::int64_t id = order[COLUMN_ID].as_int();
    const auto found = items.find(id);
    const std::vector<sql::Row>& parts = found == items.end() ? no_items : found->second;
    list.order_titles[id] = order_editor::_order_title(parts);
    double total = 0;
    for (const sql::Row& part : parts) total += number_or_zero(part[4]);
    list.total_suggestions[id] = total + number_or_zero(order[COLUMN_SHIPPING_COST]);
    const auto known = facts.find(id);
    list.payment_statuses[id] =
        std::string(payment_columns.status(order, known == facts.end() ? no_facts : known->second, is_pickup));
  }
  return list;
}

jinja::Value row_value(sql::Row row) {
  auto index = column_index(row);
  return jinja::Value(std::make_shared<const RowObject>(std::move(row), std::move(index)));
}

jinja::Value rows_value(std::vector<sql::Row> rows) {
  jinja::List list;
  list.reserve(rows.size());
  std::shared_ptr<const ColumnIndex> index;
  const std::vector<std::string>* keys = nullptr;
  for (sql::Row& row : rows) {
    // Rows of one query share their column names; a re-read row has others.
    if (!index || &row.keys() != keys) {
      index = column_index(row);
      keys = &row.keys();
    }
    list.push_back(jinja::Value(std::make_shared<const RowObject>(std::move(row), index)));
  }
  return jinja::Value(std::move(list));
}

jinja::Value row_value(const std::optional<sql::Row>& row) {
  return row ? row_value(*row) : jinja::Value::none();
}

jinja::Dict order_list_context() {
  OrderList list = list_orders(db::get_db(), _filters_from_args());
  jinja::Dict filters;
  filters.set("status", optional_text(list.filters.status));
  filters.set("customer", optional_text(list.filters.customer));
  filters.set("q", optional_text(list.filters.q));
  filters.set("art", optional_text(list.filters.art));

  // Each order as the page shows it, with its title, suggested total,
  // payment state and link, made as template values at once: only the
  // columns the page reads rather than each row's every column. The three
  // mappings by order id share those values.
  jinja::List orders;
  orders.reserve(list.orders.size());
  jinja::Dict payment_statuses, total_suggestions, order_titles;
  static const auto keys = std::make_shared<const RecordKeys>(
      std::vector<std::string>{"id", "order_number", "reference", "own_order", "customer_name", "status", "created_at",
                               "title", "total", "payment", "url"});
  const IdLinks order_page("orders.show", "order_id");
  for (const sql::Row& row : list.orders) {
    const std::int64_t id = row[COLUMN_ID].as_int();
    const jinja::Value key(id);
    const jinja::Value title(std::move(list.order_titles[id]));
    const jinja::Value total(list.total_suggestions[id]);
    const jinja::Value payment(std::move(list.payment_statuses[id]));
    order_titles.set(key, title);
    total_suggestions.set(key, total);
    payment_statuses.set(key, payment);
    orders.push_back(
        template_record(keys, {key, template_value(row[COLUMN_ORDER_NUMBER]), template_value(row[COLUMN_REFERENCE]),
                               template_value(row[COLUMN_OWN_ORDER]), template_value(row[COLUMN_CUSTOMER_NAME]),
                               template_value(row[COLUMN_STATUS]), template_value(row[COLUMN_CREATED_AT]), title, total,
                               payment, jinja::Value(order_page(id))}));
  }

  jinja::Dict c;
  c.set("orders", jinja::Value(std::move(orders)));
  c.set("statuses", pairs_value(STATUSES));
  c.set("own_statuses", pairs_value(own_orders::STATUSES));
  c.set("own_status_labels", map_value(own_orders::status_labels(ALL_STATUS_LABELS)));
  c.set("status_dots", map_value(STATUS_DOTS));
  c.set("all_status_labels", map_value(ALL_STATUS_LABELS));
  c.set("red_terminal_statuses", set_value(RED_TERMINAL_STATUSES));
  c.set("payment_statuses", jinja::Value(std::move(payment_statuses)));
  c.set("payment_status_dots", map_value(PAYMENT_STATUS_DOTS));
  c.set("payment_status_labels", map_value(PAYMENT_STATUS_LABELS));
  c.set("filters", jinja::Value(std::move(filters)));
  c.set("total_suggestions", jinja::Value(std::move(total_suggestions)));
  c.set("order_titles", jinja::Value(std::move(order_titles)));
  return c;
}

web::Response index(web::Request&) {
  return render_page("orders/list.html", order_list_context());
}

}  // namespace app::orders

#include "app/order_pages/list.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "app/core/id_links.h"
#include "app/core/money.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/db/settings.h"
#include "app/offers/numbers.h"
#include "app/order_editor/amounts.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/payment_info.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/context.h"

namespace app::order_pages {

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
    "o.offer_payment_choice, o.offer_created_at, c.name AS customer_name, o.order_type "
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
jinja::Value pairs_value(const orders::PairList<N>& pairs) {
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
jinja::Value set_value(const orders::ValueSet<N>& values) {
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

namespace {

// The query of the list for `filters` without its ORDER BY, and whether any
// filter narrows it.
struct ListQuery {
  std::string where;
  sql::Params params;
  bool filtered = false;
};

ListQuery list_query(const Filters& filters) {
  ListQuery q;
  q.where = "WHERE 1 = 1";
  if (filters.status == "active") {
    q.where += " AND o.status NOT IN (";
    q.where += INACTIVE_STATUSES;
    q.where += ")";
  } else if (filters.status && orders::contains(orders::FILTERABLE_STATUS_VALUES, *filters.status)) {
    q.where += " AND o.status = ?";
    q.params.add(*filters.status);
  }
  // Filter texts go into the patterns as typed: "%" and "_" act as wildcards.
  // Both sides are case-folded, so that "JÄGER" finds "Jäger" (LIKE alone
  // ignores the case of A to Z only).
  if (filters.customer) {
    q.where += " AND casefold(c.name) LIKE ?";
    q.params.add(support::text::casefold("%" + *filters.customer + "%"));
  }
  if (filters.q) {
    q.where +=
        " AND (EXISTS (SELECT 1 FROM order_items oi WHERE oi.order_id = o.id AND casefold(oi.description) LIKE ?)"
        " OR casefold(o.reference) LIKE ?)";
    const std::string like = support::text::casefold("%" + *filters.q + "%");
    q.params.add(like);
    q.params.add(like);
  }
  if (filters.art) {
    q.where += " AND o.own_order = ?";
    q.params.add(*filters.art == "eigene" ? 1 : 0);
  }
  q.filtered = filters.status || filters.customer || filters.q || filters.art;
  return q;
}

// What the payments and invoices tell of one order, kept for thousands of
// orders at once in less room than PaymentFacts' values.
struct CompactFacts {
  double paid_sum = 0, refunded_sum = 0;
  std::int64_t invoice_id = 0;
  std::string invoice_status;
  bool has_payment = false, paid_null = true, refunded_null = true, refund_pending = false, has_invoice = false,
       status_null = true;

  orders::PaymentFacts expanded() const {
    orders::PaymentFacts f;
    if (has_payment) {
      f.has_payment = sql::Value(1);
      if (!paid_null) f.paid_sum = sql::Value(paid_sum);
      if (!refunded_null) f.refunded_sum = sql::Value(refunded_sum);
      if (refund_pending) f.stripe_refund_pending = sql::Value(1);
    }
    if (has_invoice) {
      f.invoice_id = sql::Value(invoice_id);
      if (!status_null) f.invoice_status = sql::Value(invoice_status);
    }
    return f;
  }
};

// The title and suggested total of each listed order.
struct Summary {
  std::string title;
  // Of the parts, the shipping is added per order: their stored
  // suggestions, and the same priced with the markup, which a print part's
  // self cost is shown with.
  double total = 0;
  Cents priced;
};

}  // namespace

void each_listed_order(sql::Connection& db, const Filters& filters, const ListedOrderFn& fn) {
  ListQuery q = list_query(filters);
  const std::string order_by = " ORDER BY o.created_at DESC";

  // Only an offer still asked for can run out. The check reads and may
  // write the whole order, so it runs on those orders first, newest first,
  // and the list is read afterwards as it then stands. The filters hold for
  // the orders as they were asked for: an offer that ran out just now (here
  // or in another request meanwhile) stays in the list, now as expired, also
  // under "active" or "angefragt".
  std::vector<std::int64_t> ran_out;
  for (const sql::Row& row : db.query(std::string(LIST_SELECT) + q.where +
                                          " AND o.status = 'angefragt' AND o.offer_created_at IS NOT NULL" + order_by,
                                      q.params)) {
    if (!db::is_set(row[COLUMN_OFFER_CREATED_AT])) continue;
    std::optional<sql::Row> whole = db.query_one("SELECT * FROM orders WHERE id = ?", {row[COLUMN_ID]});
    if (!whole) continue;
    const sql::Row checked = offers::check_and_apply_offer_expiry(db, std::move(*whole));
    if (checked["status"].is_text() && checked["status"].as_text() == "abgelaufen")
      ran_out.push_back(row[COLUMN_ID].as_int());
  }
  if (!ran_out.empty() && q.filtered) {
    std::string marks;
    for (std::size_t i = 0; i < ran_out.size(); ++i) {
      marks += i ? ", ?" : "?";
      q.params.add(ran_out[i]);
    }
    q.where = "WHERE ((" + q.where.substr(std::string_view("WHERE ").size()) + ") OR o.id IN (" + marks + "))";
  }

  // The payment figures of every order from one pass over the payments,
  // grouped by order, rather than from four lookups per order: whether any
  // payment names it, the sums paid and refunded, and whether a refund is
  // still pending at the payment provider (the columns of
  // REFUND_STATE_COLUMNS, by the same rules). Read apart from the orders:
  // joined to them, the grouped rows cost more than reading them.
  std::unordered_map<std::int64_t, CompactFacts> facts;
  for (const sql::Row& sums : db.execute(
           "SELECT p.order_id, SUM(p.amount), SUM(p.refunded_amount), MAX(CASE WHEN p.refunded_amount > 0 "
           "AND COALESCE(p.stripe_checkout_session_id, '') != '' AND COALESCE(p.stripe_refund_id, '') = '' THEN 1 END) "
           "FROM payments p WHERE p.order_id IS NOT NULL GROUP BY p.order_id"))
    if (sums[0].is_int()) {
      CompactFacts& f = facts[sums[0].as_int()];
      f.has_payment = true;
      // Sums of numbers are numbers, or NULL when every amount is NULL.
      f.paid_null = !sums[1].is_number();
      if (!f.paid_null) f.paid_sum = sums[1].as_double();
      f.refunded_null = !sums[2].is_number();
      if (!f.refunded_null) f.refunded_sum = sums[2].as_double();
      f.refund_pending = !sums[3].is_null();
    }
  // The invoice of each order (no correction invoice; of several, the
  // newest), likewise in one pass rather than looked up per order.
  for (const sql::Row& invoice : db.execute("SELECT order_id, id, status FROM invoices WHERE order_id IS NOT NULL "
                                            "AND credit_for_invoice_id IS NULL ORDER BY id"))
    if (invoice[0].is_int() && invoice[1].is_int()) {
      CompactFacts& f = facts[invoice[0].as_int()];
      f.has_invoice = true;
      f.invoice_id = invoice[1].as_int();
      f.status_null = !invoice[2].is_text();
      f.invoice_status = f.status_null ? std::string() : invoice[2].as_text();
    }

  // The parts of all listed orders in one pass, in the order _order_items
  // gives each order's parts, with the columns that the title and the total
  // read (the whole rows cost more than the rest of the list together), the
  // ones the title looks up by name first. Only one order's parts are held
  // at a time: what is kept is each order's title and total.
  std::string item_query =
      "SELECT description, wish_text, wish_label, quantity, price_suggestion, order_id, markup_percent "
      "FROM order_items ";
  sql::Params item_params;
  if (q.filtered) {
    // The whole list names nearly every order: then all parts are read.
    item_query +=
        "WHERE order_id IN (SELECT o.id FROM orders o JOIN customers c ON c.id = o.customer_id " + q.where + ") ";
    item_params = q.params;
  }
  item_query += "ORDER BY order_id, sort_order, id";
  std::unordered_map<std::int64_t, Summary> summaries;
  const std::optional<double> default_markup = settings::get_pricing(db).markup;
  std::vector<sql::Row> parts;
  std::int64_t parts_of = 0;
  const auto summarise = [&] {
    if (parts.empty()) return;
    Summary& summary = summaries[parts_of];
    summary.title = order_editor::order_title_of(parts);
    for (const sql::Row& part : parts) {
      summary.total += number_or_zero(part[4]);
      if (const auto price = order_editor::suggested_price(part, true, default_markup))
        summary.priced += Cents::from_real(*price);
    }
    parts.clear();
  };
  for (const sql::Row& item : db.execute(item_query, item_params)) {
    const std::int64_t order_id = item[5].as_int();
    if (order_id != parts_of) {
      summarise();
      parts_of = order_id;
    }
    parts.push_back(item);
  }
  summarise();

  // A sent offer's payment choice is looked up once per choice, not per order.
  std::map<std::string, bool, std::less<>> pickup_choices;
  const auto is_pickup = [&](std::optional<std::string_view> key) {
    if (!key) return payment_info::is_pickup(db, key);
    auto found = pickup_choices.find(*key);
    if (found == pickup_choices.end()) found = pickup_choices.emplace(*key, payment_info::is_pickup(db, key)).first;
    return found->second;
  };

  const std::string untitled = order_editor::order_title_of({});
  std::optional<orders::PaymentColumns> payment_columns;
  for (const sql::Row& order : db.execute(std::string(LIST_SELECT) + q.where + order_by, q.params)) {
    if (!payment_columns) payment_columns.emplace(order);
    const std::int64_t id = order[COLUMN_ID].as_int();
    auto summary = summaries.find(id);
    std::string title = summary == summaries.end() ? untitled : std::move(summary->second.title);
    const double parts_total = summary == summaries.end()              ? 0.0
                               : order_editor::priced_by_markup(order) ? summary->second.priced.to_real()
                                                                       : summary->second.total;
    const auto known = facts.find(id);
    const std::string_view payment = payment_columns->status(
        order, known == facts.end() ? orders::PaymentFacts{} : known->second.expanded(), is_pickup);
    fn(order, std::move(title), parts_total + number_or_zero(order[COLUMN_SHIPPING_COST]), payment);
  }
}

OrderList list_orders(sql::Connection& db, const Filters& filters) {
  OrderList list;
  list.filters = filters;
  each_listed_order(db, filters, [&](const sql::Row& order, std::string title, double total, std::string_view payment) {
    const std::int64_t id = order[COLUMN_ID].as_int();
    list.order_titles[id] = std::move(title);
    list.total_suggestions[id] = total;
    list.payment_statuses[id] = std::string(payment);
    list.orders.push_back(order);
  });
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

namespace {

// The orders of the list as the page reads them, for thousands of orders in
// a hundred bytes or so each: numbers as they are, texts in blocks of text,
// the texts many orders share (a status, a payment state, a customer's name)
// as one value each, the link made from the id when it is read. Each entry
// is itself the template's record of its order (sharing the table's
// ownership), and entries and texts are kept in chunks of fixed size, so
// that nothing is moved while the table grows: the copies of a growing
// vector and one object per order cost more than the entries themselves.
class ListedOrders : public std::enable_shared_from_this<ListedOrders> {
 public:
  explicit ListedOrders(IdLinks links) : links_(std::move(links)) {}

  void add(const sql::Row& row, const std::string& title, double total, std::string_view payment) {
    if (size_ % CHUNK == 0) chunks_.push_back(std::make_unique<Entry[]>(CHUNK));
    Entry& e = chunks_.back()[size_ % CHUNK];
    e.table = this;
    e.id = row[COLUMN_ID].as_int();
    e.total = total;
    e.order_number = cell(row[COLUMN_ORDER_NUMBER]);
    e.reference = cell(row[COLUMN_REFERENCE]);
    e.own_order = cell(row[COLUMN_OWN_ORDER]);
    e.created_at = cell(row[COLUMN_CREATED_AT]);
    e.customer_name = shared(row[COLUMN_CUSTOMER_NAME]);
    e.status = shared(row[COLUMN_STATUS]);
    e.payment = shared(sql::Value(std::string(payment)));
    e.title = text(title);
    ++size_;
  }
  // Once every order is in: the lookup of the shared values goes.
  void done() { index_ = {}; }
  std::size_t size() const { return size_; }
  // The record of the order at `at`, which keeps the table alive.
  jinja::Value record(std::size_t at) const {
    return jinja::Value(std::shared_ptr<const jinja::Object>(shared_from_this(), &chunks_[at / CHUNK][at % CHUNK]));
  }

 private:
  // Where a text is: its block (the upper 16 bits of `at`) and its offset there.
  struct Text {
    std::uint32_t at = 0, size = 0;
  };
  // A column's value: a number, a text or none (what template_value makes of it).
  struct Cell {
    enum class Kind : std::uint8_t { none, integer, real, text };
    union {
      std::int64_t integer;
      double real;
      Text text;
    };
    Kind kind = Kind::none;
    Cell() : integer(0) {}
  };

  struct Entry final : jinja::Object {
    const ListedOrders* table = nullptr;
    std::int64_t id = 0;
    double total = 0;
    Cell order_number, reference, own_order, created_at;
    Text title;
    std::uint32_t customer_name = 0, status = 0, payment = 0;

    jinja::Value get_attr(std::string_view name) const override { return table->attr(*this, name); }
    std::string type_name() const override { return "record"; }
  };

  // Entries per chunk, texts per block (a text longer than that has a block
  // of its own).
  static constexpr std::size_t CHUNK = 512;
  static constexpr std::size_t BLOCK = 65535;

  jinja::Value attr(const Entry& e, std::string_view name) const {
    switch (name.size()) {
      case 2:
        if (name == "id") return jinja::Value(e.id);
        break;
      case 3:
        if (name == "url") return jinja::Value(links_(e.id));
        break;
      case 5:
        if (name == "title") return text_value(e.title);
        if (name == "total") return jinja::Value(e.total);
        break;
      case 6:
        if (name == "status") return shared_[e.status];
        break;
      case 7:
        if (name == "payment") return shared_[e.payment];
        break;
      case 9:
        if (name == "reference") return value(e.reference);
        if (name == "own_order") return value(e.own_order);
        break;
      case 10:
        if (name == "created_at") return value(e.created_at);
        break;
      case 12:
        if (name == "order_number") return value(e.order_number);
        break;
      case 13:
        if (name == "customer_name") return shared_[e.customer_name];
        break;
      default:
        break;
    }
    return jinja::Value::undefined_named(std::string(name));
  }

  Text text(std::string_view value) {
    if (value.empty()) return Text{};
    if (blocks_.empty() || blocks_.back().size() + value.size() > BLOCK) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(BLOCK, value.size()));
    }
    std::string& block = blocks_.back();
    const Text t{static_cast<std::uint32_t>((blocks_.size() - 1) << 16 | block.size()),
                 static_cast<std::uint32_t>(value.size())};
    block.append(value);
    return t;
  }
  jinja::Value text_value(const Text& t) const {
    if (t.size == 0) return jinja::Value(std::string());
    return jinja::Value(std::string_view(blocks_[t.at >> 16]).substr(t.at & 0xffff, t.size));
  }

  Cell cell(const sql::Value& value) {
    Cell c;
    switch (value.type()) {
      case sql::Value::Type::Integer:
        c.kind = Cell::Kind::integer;
        c.integer = value.as_int();
        break;
      case sql::Value::Type::Real:
        c.kind = Cell::Kind::real;
        c.real = value.as_double();
        break;
      case sql::Value::Type::Text:
        c.kind = Cell::Kind::text;
        c.text = text(value.as_text());
        break;
      case sql::Value::Type::Null:
      case sql::Value::Type::Blob:
        break;
    }
    return c;
  }
  jinja::Value value(const Cell& c) const {
    switch (c.kind) {
      case Cell::Kind::integer:
        return jinja::Value(static_cast<long long>(c.integer));
      case Cell::Kind::real:
        return jinja::Value(c.real);
      case Cell::Kind::text:
        return text_value(c.text);
      case Cell::Kind::none:
        break;
    }
    return jinja::Value::none();
  }

  std::uint32_t shared(const sql::Value& value) {
    const std::string key = value.is_text()   ? "t" + value.as_text()
                            : value.is_int()  ? "i" + std::to_string(value.as_int())
                            : value.is_null() ? std::string("n")
                                              : "d" + std::to_string(value.as_double());
    auto found = index_.find(key);
    if (found == index_.end()) {
      found = index_.emplace(key, static_cast<std::uint32_t>(shared_.size())).first;
      shared_.push_back(template_value(value));
    }
    return found->second;
  }

  IdLinks links_;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::size_t size_ = 0;
  std::vector<std::string> blocks_;
  std::vector<jinja::Value> shared_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

// The listed orders by id, worked out on the first lookup: the list page
// itself never looks an order up, the pages that include its parts may.
class OrdersById {
 public:
  explicit OrdersById(std::shared_ptr<const jinja::List> orders) : orders_(std::move(orders)) {}
  const jinja::Value* find(std::int64_t id) const {
    std::call_once(built_, [&] {
      index_.reserve(orders_->size());
      for (const jinja::Value& order : *orders_) index_.emplace(order.object().get_attr("id").as_int(), &order);
    });
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : found->second;
  }

 private:
  std::shared_ptr<const jinja::List> orders_;
  mutable std::once_flag built_;
  mutable std::unordered_map<std::int64_t, const jinja::Value*> index_;
};

// One field of the listed orders by order id (`order_titles[o.id]`), read
// from the orders' own records rather than from a mapping of its own.
class FieldById : public jinja::Object {
 public:
  FieldById(std::shared_ptr<const OrdersById> orders, std::string field)
      : orders_(std::move(orders)), field_(std::move(field)) {}
  jinja::Value get_attr(std::string_view) const override { return jinja::Value::undefined(); }
  jinja::Value get_item(const jinja::Value& key) const override {
    if (!key.is_int()) return jinja::Value::undefined();
    const jinja::Value* order = orders_->find(key.as_int());
    return order ? order->object().get_attr(field_) : jinja::Value::undefined();
  }
  std::string type_name() const override { return "dict"; }

 private:
  std::shared_ptr<const OrdersById> orders_;
  std::string field_;
};

}  // namespace

jinja::Dict order_list_context(const web::MultiDict& args) {
  const Filters wanted = filters_from(args);
  jinja::Dict filters;
  filters.set("status", optional_text(wanted.status));
  filters.set("customer", optional_text(wanted.customer));
  filters.set("q", optional_text(wanted.q));
  filters.set("art", optional_text(wanted.art));

  // Each order as the page shows it, with its title, suggested total,
  // payment state and link: only the columns the page reads, kept compactly
  // as its row is read (no row is held) and made into template values when
  // the page reads them. The three lookups by order id read these too.
  auto table = std::make_shared<ListedOrders>(IdLinks("orders.show", "order_id"));
  each_listed_order(db::get_db(), wanted,
                    [&](const sql::Row& row, std::string title, double total, std::string_view payment) {
                      table->add(row, title, total, payment);
                    });
  table->done();
  jinja::List orders;
  orders.reserve(table->size());
  for (std::size_t i = 0; i < table->size(); ++i) orders.push_back(table->record(i));
  const jinja::Value listed(std::move(orders));
  const auto lookup = std::make_shared<const OrdersById>(listed.list_ptr());

  jinja::Dict c;
  c.set("orders", listed);
  c.set("statuses", pairs_value(orders::STATUSES));
  c.set("own_statuses", pairs_value(app::orders::own::STATUSES));
  c.set("own_status_labels", map_value(app::orders::own::status_labels(orders::ALL_STATUS_LABELS)));
  c.set("status_dots", map_value(orders::STATUS_DOTS));
  c.set("all_status_labels", map_value(orders::ALL_STATUS_LABELS));
  c.set("red_terminal_statuses", set_value(orders::RED_TERMINAL_STATUSES));
  c.set("payment_statuses", jinja::Value(std::make_shared<const FieldById>(lookup, "payment")));
  c.set("payment_status_dots", map_value(orders::PAYMENT_STATUS_DOTS));
  c.set("payment_status_labels", map_value(orders::PAYMENT_STATUS_LABELS));
  c.set("filters", jinja::Value(std::move(filters)));
  c.set("total_suggestions", jinja::Value(std::make_shared<const FieldById>(lookup, "total")));
  c.set("order_titles", jinja::Value(std::make_shared<const FieldById>(lookup, "title")));
  return c;
}

}  // namespace app::order_pages

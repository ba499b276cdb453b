#include "app/invoices/creation.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/core/money.h"
#include "app/core/formatting.h"
#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/document.h"
#include "app/invoices/issue_dates.h"
#include "app/invoices/pages.h"
#include "app/invoices/records.h"
#include "app/invoices/vocabulary.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/document_lines.h"
#include "app/orders/payment_state.h"
#include "app/payment_info.h"
#include "app/payment_methods.h"
#include "app/payment_records.h"
#include "app/readiness.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/json.h"
#include "support/log.h"
#include "web/app.h"
#include "web/form_data.h"

namespace app::invoices {

namespace {

std::mutex check_mutex;
OrderPaymentCheck& payment_check() {
  static OrderPaymentCheck check;
  return check;
}
OrderPaymentCheck current_payment_check() {
  std::lock_guard lock(check_mutex);
  return payment_check();
}

using db::stored_id;
using db::text_of;

// A whole number; none for anything else (also for an empty text).
std::optional<std::int64_t> whole(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  std::size_t i = (*text)[0] == '-' || (*text)[0] == '+' ? 1 : 0;
  if (i == text->size()) return std::nullopt;
  for (std::size_t k = i; k < text->size(); ++k)
    if ((*text)[k] < '0' || (*text)[k] > '9') return std::nullopt;
  return std::stoll(*text);
}

constexpr const char* TERMINAL_STATES[] = {"abgebrochen", "storniert", "abgelaufen", "widerruf_offen", "widerrufen"};

std::optional<std::int64_t> existing_invoice(sql::Connection& db, std::int64_t order_id) {
  const auto row =
      db.query_one("SELECT id FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id});
  if (!row) return std::nullopt;
  return (*row)["id"].as_int();
}

std::vector<sql::Row> unlinked_payments(sql::Connection& db, const std::optional<sql::Row>& order) {
  if (!order) return {};
  return db.query(
      "SELECT id, paid_at, payment_method_type, amount FROM payments WHERE order_id = ? AND invoice_id IS NULL "
      "ORDER BY id",
      {(*order)["id"]});
}

jinja::Value lines_state(const std::vector<FormLine>& lines) {
  jinja::List list;
  for (const FormLine& line : lines) {
    jinja::Dict d;
    d.set("description", line.description);
    d.set("price", line.price ? jinja::Value(line.price->to_real()) : jinja::Value::none());
    // A refused price is shown again as typed.
    if (line.refusal) d.set("typed", line.typed);
    list.push_back(jinja::Value(std::move(d)));
  }
  return jinja::Value(std::move(list));
}

}  // namespace

void set_order_payment_check(OrderPaymentCheck check) {
  std::lock_guard lock(check_mutex);
  payment_check() = std::move(check);
}

namespace {

// The view of an order from its part rows and its amount. The form lists
// every order without an invoice: each of them, and each of its parts, is a
// record whose field names are made once and shared, not a dict of its own.
const std::shared_ptr<const RecordKeys>& item_keys() {
  static const auto keys = std::make_shared<const RecordKeys>(std::vector<std::string>{"description", "price"});
  return keys;
}
// The fields of an order's view, in this order; the offered orders add
// their link into the form.
const std::vector<std::string> ORDER_FIELDS = {"id",     "customer_id", "label",           "title",
                                               "amount", "items",       "shipping_method", "shipping_cost"};
const std::shared_ptr<const RecordKeys>& offered_order_keys() {
  static const auto keys = [] {
    std::vector<std::string> names = ORDER_FIELDS;
    names.emplace_back("url");
    return std::make_shared<const RecordKeys>(std::move(names));
  }();
  return keys;
}

std::size_t column(const sql::Row& row, std::string_view name) {
  if (const auto at = row.index_of(name)) return *at;
  throw std::out_of_range("Keine Spalte namens " + std::string(name));
}

// Where the columns a view reads are in the rows of one query, found once
// for all of its rows rather than by name in each.
struct OrderColumns {
  explicit OrderColumns(const sql::Row& order)
      : id(column(order, "id")),
        number(column(order, "order_number")),
        customer_id(column(order, "customer_id")),
        shipping_method(column(order, "shipping_method")),
        shipping_cost(column(order, "shipping_cost")) {}
  std::size_t id, number, customer_id, shipping_method, shipping_cost;
};
struct PartColumns {
  PartColumns() = default;
  explicit PartColumns(const sql::Row& part)
      : description(column(part, "description")), item_price(column(part, "item_price")) {}
  std::size_t description = 0, item_price = 0;
};

// The parts of an order as the view lists them: description and price.
jinja::List item_values(const std::vector<sql::Row>& parts, const PartColumns& part_at) {
  jinja::List items;
  items.reserve(parts.size());
  for (const sql::Row& part : parts) {
    const sql::Value& price = part[part_at.item_price];
    items.push_back(template_record(
        item_keys(),
        {template_value(part[part_at.description]),
         price.is_number() ? jinja::Value(Cents::from_real(price.as_double()).to_real()) : template_value(price)}));
  }
  return items;
}

// The values of ORDER_FIELDS for `order`, its parts' list `items` among
// them, with room for `extra` more.
std::vector<jinja::Value> order_view(const sql::Row& order, const OrderColumns& at, const std::vector<sql::Row>& parts,
                                     jinja::Value items, Cents amount, std::size_t extra = 0) {
  std::vector<jinja::Value> view;
  view.reserve(ORDER_FIELDS.size() + extra);
  view.push_back(template_value(order[at.id]));
  view.push_back(template_value(order[at.customer_id]));
  view.emplace_back(formatting::order_label(order[at.number]));
  view.emplace_back(order_editor::order_title_of(parts));
  view.emplace_back(amount.to_real());
  view.push_back(std::move(items));
  view.push_back(template_value(order[at.shipping_method]));
  view.push_back(template_value(order[at.shipping_cost]));
  return view;
}

// The parts of one offered order, kept for its list of parts, which the
// form does not show and is made only when read.
struct OfferedParts {
  PartColumns at;
  std::vector<sql::Row> rows;
};

}  // namespace

namespace {
// The order as the form shows and offers it: id, customer_id, label
// ("A-0007"), title, amount, items (description, price), shipping_method,
// shipping_cost.
jinja::Dict _invoice_order_view(sql::Connection& db, const sql::Row& order) {
  const std::vector<sql::Row> parts = order_editor::order_items(db, order["id"].as_int());
  std::vector<jinja::Value> values =
      order_view(order, OrderColumns(order), parts,
                 jinja::Value(item_values(parts, parts.empty() ? PartColumns() : PartColumns(parts.front()))),
                 Cents::from_real(order_editor::order_amount(db, order)));
  jinja::Dict view;
  for (std::size_t i = 0; i < ORDER_FIELDS.size(); ++i) view.set(ORDER_FIELDS[i], std::move(values[i]));
  return view;
}

// The payment ways an unpaid invoice may name for the order (none: a free
// invoice): (key, label) of every way enabled for it, in list order.
std::vector<std::pair<std::string, std::string>> _payment_way_options(sql::Connection& db,
                                                                      const std::optional<sql::Row>& order) {
  std::optional<payment_info::OrderFacts> facts;
  if (order) facts = payment_info::OrderFacts::of(*order);
  std::vector<std::pair<std::string, std::string>> options;
  for (const std::string& key : payment_info::get(db, facts ? &*facts : nullptr).enabled)
    options.emplace_back(key, payment_info::label(db, key));
  return options;
}
}  // namespace

jinja::Dict invoice_form_context(sql::Connection& db, const std::optional<sql::Row>& order, const std::string& back_url,
                                 const jinja::Dict& state, const std::string& action_url) {
  // Every customer is offered: records of the columns the choice shows,
  // under the columns' names.
  static const auto customer_keys = std::make_shared<const RecordKeys>(std::vector<std::string>{"id", "name", "city"});
  jinja::List customers;
  for (const sql::Row& c :
       db.execute("SELECT id, name, city FROM customers WHERE internal = 0 ORDER BY name COLLATE NOCASE")) {
    std::vector<jinja::Value> values;
    values.reserve(c.size());
    for (const sql::Value& value : c.values()) values.push_back(template_value(value));
    customers.push_back(template_record(customer_keys, std::move(values)));
  }
  jinja::List available;
  if (!order) {
    // Newest first, those of the same moment by id (an index holds these
    // orders in this order with the columns read here).
    const std::vector<sql::Row> orders = db.query(
        "SELECT o.id, o.order_number, o.customer_id, o.final_price, o.shipping_method, o.shipping_cost "
        "FROM orders o LEFT JOIN invoices i ON i.order_id = o.id "
        "WHERE i.id IS NULL AND o.status IN ('angefragt', 'in_arbeit', 'versendet', "
        "'fertig') ORDER BY o.created_at DESC, o.id DESC");
    // The parts and amounts of all of them at once, not with queries of
    // their own for each order; only the columns that the view reads.
    std::string ids = "[";
    for (const sql::Row& o : orders) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(o[0].as_int());
    }
    ids += ']';
    // Each order's parts follow each other, in the order of the orders' ids.
    std::vector<std::pair<std::int64_t, std::shared_ptr<OfferedParts>>> parts;
    if (!orders.empty()) {
      std::vector<sql::Row> rows = db.query(
          "SELECT order_id, description, item_price, quantity, wish_label, wish_text, "
          "price_suggestion FROM order_items WHERE order_id IN (SELECT value FROM json_each(?)) "
          "ORDER BY order_id, sort_order, id",
          {ids});
      const PartColumns part_at = rows.empty() ? PartColumns() : PartColumns(rows.front());
      for (sql::Row& part : rows) {
        const std::int64_t order_id = part[0].as_int();
        if (parts.empty() || parts.back().first != order_id)
          parts.emplace_back(order_id, std::make_shared<OfferedParts>(OfferedParts{part_at, {}}));
        parts.back().second->rows.push_back(std::move(part));
      }
    }
    static const std::vector<sql::Row> no_parts;
    const auto parts_of = [&](std::int64_t id) -> const std::shared_ptr<OfferedParts>* {
      const auto found = std::lower_bound(parts.begin(), parts.end(), id,
                                          [](const auto& entry, std::int64_t wanted) { return entry.first < wanted; });
      return found != parts.end() && found->first == id ? &found->second : nullptr;
    };
    // The link that takes each order into the form, built once for all.
    const nav::IdUrls urls([&](const std::string& id) {
      return web::url_for("invoices.new", {{"order_id", id}, {"back", back_url}});
    });
    available.reserve(orders.size());
    const std::optional<OrderColumns> order_at =
        orders.empty() ? std::nullopt : std::optional<OrderColumns>(OrderColumns(orders.front()));
    for (const sql::Row& o : orders) {
      const std::int64_t id = o[order_at->id].as_int();
      const std::shared_ptr<OfferedParts>* found = parts_of(id);
      const std::vector<sql::Row>& order_parts = found ? (*found)->rows : no_parts;
      jinja::Value items{jinja::List()};
      if (found)
        items = jinja::Value::deferred_list(
            [kept = std::shared_ptr<const OfferedParts>(*found)] { return item_values(kept->rows, kept->at); });
      std::vector<jinja::Value> view = order_view(o, *order_at, order_parts, std::move(items),
                                                  Cents::from_real(order_editor::order_amount_of(o, order_parts)), 1);
      view.emplace_back(urls(id));
      available.push_back(template_record(offered_order_keys(), std::move(view)));
    }
  }
  const bool digital = order && text_of((*order)["order_type"]) == "digital";
  jinja::List ways;
  for (const auto& [key, label] : _payment_way_options(db, order))
    ways.push_back(jinja::Value(jinja::List{jinja::Value(key), jinja::Value(label)}));

  std::string payment_way;
  if (const jinja::Value* posted = state.find(std::string_view("payment_way")); posted && posted->is_string())
    payment_way = posted->to_string();
  if (payment_way.empty()) {
    payment_way = order ? payment_info::order_choice(db, payment_info::OrderFacts::of(*order), false)
                        : payment_info::default_choice(db, false, nullptr);
  }
  jinja::List missing;
  for (const std::string& label : readiness::missing_invoice_company_fields(db)) missing.push_back(jinja::Value(label));

  jinja::Dict ctx;
  ctx.set("customers", jinja::Value(std::move(customers)));
  ctx.set("order", order ? jinja::Value(_invoice_order_view(db, *order)) : jinja::Value::none());
  // The order's lines as its invoice will print them.
  const OrderLines printed = order ? order_invoice_lines(db, *order) : OrderLines{};
  ctx.set("order_lines", lines_value(printed.parts));
  ctx.set("flat_price", printed.flat_price);
  ctx.set("available_orders", jinja::Value(std::move(available)));
  ctx.set("state", jinja::Value(state));
  ctx.set("payment_term_days", DEFAULT_PAYMENT_TERM_DAYS);
  ctx.set("kleinbetrag_limit", readiness::KLEINBETRAG_LIMIT);
  ctx.set("action_url", action_url);
  ctx.set("back_url", back_url);
  ctx.set("payment_methods", methods_value(active_methods(db)));
  ctx.set("mail_ready", mail_ready(db));
  ctx.set("company_missing", jinja::Value(std::move(missing)));
  const auto priced = order ? order_editor::check_lines_priced(db, *order) : support::Outcome<>::ok({});
  ctx.set("unpriced_lines", priced ? jinja::Value::none() : jinja::Value(priced.error()));
  ctx.set("digital_order", digital);
  const jinja::Value* send = state.find(std::string_view("send_mail"));
  ctx.set("send_mail", send ? *send : jinja::Value(!digital));
  ctx.set("payment_ways", jinja::Value(std::move(ways)));
  ctx.set("payment_way", payment_way);
  return ctx;
}

std::optional<support::Outcome<InvoiceOrder>> order_for_invoice(sql::Connection& db, std::int64_t order_id) {
  auto order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
  if (!order) return std::nullopt;
  if (const auto invoice_id = existing_invoice(db, order_id))
    return support::Outcome<InvoiceOrder>::ok({std::move(*order), invoice_id});
  const std::string status = text_of((*order)["status"]);
  for (const char* terminal : TERMINAL_STATES)
    if (status == terminal)
      return support::Outcome<InvoiceOrder>::refused(
          "Der Auftrag ist beendet – dafür lässt sich keine Rechnung mehr erstellen.");
  return support::Outcome<InvoiceOrder>::ok({std::move(*order), std::nullopt});
}

jinja::Dict fresh_form_state(sql::Connection& db, const std::optional<sql::Row>& order, const std::string& today) {
  const std::vector<sql::Row> payments = unlinked_payments(db, order);
  const sql::Row* first = payments.empty() ? nullptr : &payments.front();

  jinja::List items;
  if (!order) {
    jinja::Dict line;
    line.set("description", "Leistung nach Auftrag");
    line.set("price", jinja::Value::none());
    items.push_back(jinja::Value(std::move(line)));
  }
  std::string paid_date = today;
  if (first) {
    paid_date = text_of((*first)["paid_at"]).substr(0, 10);
    if (paid_date.empty()) paid_date = today;
  }
  std::string method;
  if (first && !text_of((*first)["payment_method_type"]).empty()) {
    method = text_of((*first)["payment_method_type"]);
  } else if (order) {
    method = orders::preselected_method(db, *order, payment_methods::active_methods(db));
  } else {
    method = "cash";
  }
  jinja::Value existing = jinja::Value::none();
  if (first) {
    jinja::Dict d;
    d.set("paid_at", template_value((*first)["paid_at"]));
    d.set("payment_method_type", template_value((*first)["payment_method_type"]));
    d.set("amount", template_value((*first)["amount"]));
    existing = jinja::Value(std::move(d));
  }
  jinja::Dict state;
  state.set("customer_id", order ? template_value((*order)["customer_id"]) : jinja::Value::none());
  state.set("items", jinja::Value(std::move(items)));
  state.set("issue_date", today);
  state.set("due_date", add_days(today, DEFAULT_PAYMENT_TERM_DAYS));
  state.set("due_date_auto", add_days(today, DEFAULT_PAYMENT_TERM_DAYS));
  state.set("paid_date", paid_date);
  state.set("already_paid", true);
  state.set("payment_method", method);
  state.set("existing_payment", existing);
  return state;
}

CreationForm read_creation_form(const web::MultiDict& form) {
  CreationForm f;
  f.customer_id = whole(form.get("customer_id"));
  if (f.customer_id && *f.customer_id == 0) f.customer_id = std::nullopt;
  f.issue_date = form.get("issue_date", "");
  f.due_date = form.get("due_date", "");
  f.offered_due_date = form.get("due_date_auto");
  f.paid_date = form.get("paid_date", "");
  f.already_paid = form.get("already_paid", "") == "on";
  f.lines = _read_items_form(form);
  f.payment_method = form.get("payment_method", "");
  f.payment_way = form.get("payment_way", "");
  f.send_mail = form.get("send_mail", "") == "1";
  return f;
}

namespace {

// The term counts from today; an invoice dated ahead is never due before
// its own date.
std::string default_due_date(const std::string& issue_date, const std::string& today) {
  return support::is_iso_day(issue_date) && issue_date > today ? add_days(issue_date, DEFAULT_PAYMENT_TERM_DAYS)
                                                               : add_days(today, DEFAULT_PAYMENT_TERM_DAYS);
}

// The due date the form asks for: as typed, unless it is still the one the
// form offered; that one follows the issue date, so that an invoice dated
// back is not refused for a due date more than the longest term after it.
std::string asked_due_date(const CreationForm& form, const std::string& issue_date) {
  if (form.offered_due_date && form.due_date == *form.offered_due_date && support::is_iso_day(issue_date))
    return add_days(issue_date, DEFAULT_PAYMENT_TERM_DAYS);
  return form.due_date;
}

}  // namespace

jinja::Dict refused_form_state(const std::optional<sql::Row>& order, const CreationForm& form,
                               const std::string& today) {
  const std::string issue_date = form.issue_date.empty() ? today : form.issue_date;
  jinja::Dict s;
  s.set("customer_id",
        form.customer_id ? jinja::Value(static_cast<long long>(*form.customer_id)) : jinja::Value::none());
  s.set("items", order ? jinja::Value(jinja::List{}) : lines_state(form.lines));
  s.set("issue_date", issue_date);
  const std::string due_date = asked_due_date(form, issue_date);
  s.set("due_date", due_date.empty() ? default_due_date(issue_date, today) : due_date);
  // A due date that followed the issue date keeps following it.
  if (form.offered_due_date && form.due_date == *form.offered_due_date)
    s.set("due_date_auto", due_date.empty() ? default_due_date(issue_date, today) : due_date);
  s.set("paid_date", form.paid_date.empty() ? issue_date : form.paid_date);
  s.set("already_paid", form.already_paid);
  s.set("payment_method", form.payment_method.empty() ? std::string("cash") : form.payment_method);
  s.set("send_mail", form.send_mail);
  s.set("payment_way", form.payment_way);
  return s;
}

support::Outcome<CreatedInvoice> create_invoice(sql::Connection& db, const std::optional<sql::Row>& order,
                                                const CreationForm& form, const std::string& today) {
  // D: what the form says.
  const std::string issue_date = form.issue_date.empty() ? today : form.issue_date;
  const std::string default_due = default_due_date(issue_date, today);
  const std::string asked_due = asked_due_date(form, issue_date);
  bool any_described = false;
  // The lines as stored and printed, to the cent; the amount is their sum.
  Cents amount;
  if (order) {
    amount = Cents::from_real(order_editor::order_amount(db, *order));
  } else {
    for (const FormLine& line : form.lines) {
      if (line.description.empty()) continue;
      any_described = true;
      amount += line.price.value_or(Cents());
    }
  }
  // A price that cannot be read is refused with the line it stands on: an
  // invoice never goes out with a line that silently lost its price.
  // A described line without a price would print without an amount: 0,00 €
  // typed is a price, nothing typed is none. An order's invoice prints its
  // parts, each of which needs a price of its own unless a final price
  // prices them all.
  std::vector<std::string> line_refusals;
  for (std::size_t i = 0; i < form.lines.size(); ++i) {
    const FormLine& line = form.lines[i];
    if (order || (!line.refusal && (line.price || line.description.empty()))) continue;
    const std::string name = line.description.empty() ? "Position " + std::to_string(i + 1)
                                                      : "Position \u201e" + line.description + "\u201c";
    line_refusals.push_back(name + ": " + line.refusal.value_or(UNPRICED_LINE_MESSAGE));
  }
  if (order)
    if (const auto priced = order_editor::check_lines_priced(db, *order); !priced)
      line_refusals.push_back(priced.error());

  // E: every check, in order; then the dates, whose first four characters
  // become numbers, counter keys and folders.
  std::vector<std::string> errors;
  if (!form.customer_id) errors.emplace_back("Bitte einen Kunden auswählen.");
  if (!order && !any_described) errors.emplace_back("Bitte mindestens eine Position mit Beschreibung angeben.");
  errors.insert(errors.end(), line_refusals.begin(), line_refusals.end());
  if (line_refusals.empty()) {
    if (!(amount > Cents()))
      errors.emplace_back("Bitte mindestens eine Position mit gültigem Preis angeben.");
    else if (!numbers::within_money_bounds(amount.to_real()))
      errors.emplace_back(INVOICE_TOO_LARGE_MESSAGE);
  }
  if (const auto ready = readiness::invoice_address_error(db, form.customer_id, amount.to_real()); !ready)
    errors.push_back(ready.error());
  if (const auto ready = readiness::invoice_company_error(db); !ready) errors.push_back(ready.error());
  const bool paid_anyway = form.already_paid || !unlinked_payments(db, order).empty();
  if (!support::is_iso_day(issue_date)) {
    errors.emplace_back(BAD_ISSUE_DATE_MESSAGE);
  } else if (const auto checked = issue_date_error(db, issue_date, today); !checked) {
    errors.push_back(checked.error());
  }
  if (!paid_anyway && !asked_due.empty()) {
    if (!support::is_iso_day(asked_due))
      errors.emplace_back(BAD_DUE_DATE_MESSAGE);
    else if (support::is_iso_day(issue_date))
      if (const auto checked = due_date_error(asked_due, issue_date); !checked) errors.push_back(checked.error());
  }
  if (paid_anyway && !form.paid_date.empty()) {
    if (!support::is_iso_day(form.paid_date))
      errors.emplace_back(std::string(BAD_PAID_DATE_MESSAGE));
    else if (const auto checked = booking_date_error(form.paid_date, today, "Das Zahlungsdatum"); !checked)
      errors.push_back(checked.error());
  }

  if (!errors.empty()) return support::Outcome<CreatedInvoice>::refused(std::move(errors));

  // The provider is asked before the transaction: a slow answer must not
  // hold the write lock. The link's columns go only when the provider
  // confirmed the switch-off and a payment of its last moments was booked.
  bool clear_link = false;
  if (order && !text_of((*order)["stripe_payment_link_id"]).empty()) {
    bool confirmed = false;
    try {
      confirmed = stripe_client::deactivate_payment_link(db, text_of((*order)["stripe_payment_link_id"]));
    } catch (const stripe_client::NotConfiguredError&) {
      confirmed = false;  // no key: the link stays for the poller
    }
    if (confirmed) {
      if (const OrderPaymentCheck check = current_payment_check()) {
        try {
          check(db, *order);
          clear_link = true;
        } catch (const stripe_client::ProviderError&) {
          // Whether the link took a payment in its last moments is not
          // known: the link stays on the order, so the poller books it later.
          support::log::get_logger("app.invoices")
              .warning("Zahlungspruefung vor Rechnungserstellung fuer Auftrag " +
                       std::to_string((*order)["id"].as_int()) + " fehlgeschlagen");
        }
      }
    }
  }

  // Committed here when no transaction was open; one the caller had open
  // stays the caller's.
  CreatedInvoice created;
  db.transaction([&] {
    if (order) {
      if (const auto invoice_id = existing_invoice(db, (*order)["id"].as_int())) {
        created = {CreatedInvoice::AlreadyInvoiced, *invoice_id, ""};
        throw sql::Rollback{};
      }
    }
    // F: number, paid state, method, way.
    const std::string number = next_invoice_number(db, std::string_view(issue_date).substr(0, 4));
    const std::vector<sql::Row> payments = unlinked_payments(db, order);
    const bool paid = form.already_paid || !payments.empty();
    std::string due_date, paid_date, method;
    std::optional<std::string> stored_paid_date, stored_way;
    if (paid) {
      paid_date = form.paid_date.empty() ? issue_date : form.paid_date;
      method = form.payment_method.empty() ? "other" : form.payment_method;
      if (!known(db, method)) method = "other";
      if (!payments.empty()) {
        const std::string first_paid = text_of(payments.front()["paid_at"]);
        paid_date = (first_paid.empty() ? paid_date : first_paid).substr(0, 10);
        const std::string first_method = text_of(payments.front()["payment_method_type"]);
        if (!first_method.empty()) method = first_method;
      }
      stored_paid_date = paid_date;
    } else {
      due_date = asked_due.empty() ? default_due : asked_due;
      for (const auto& [key, label] : _payment_way_options(db, order))
        if (key == form.payment_way) stored_way = form.payment_way;
    }
    const sql::Value order_id = order ? (*order)["id"] : sql::Value(nullptr);

    // G: writing.
    const std::int64_t invoice_id = records::record_invoice(db, {.number = number,
                                                                 .order_id = stored_id(order_id),
                                                                 .customer_id = *form.customer_id,
                                                                 .issue_date = issue_date,
                                                                 .due_date = due_date,
                                                                 .paid = paid,
                                                                 .amount = amount,
                                                                 .paid_date = stored_paid_date,
                                                                 .payment_way = stored_way});
    if (!order) {
      for (std::size_t i = 0; i < form.lines.size(); ++i) {
        const FormLine& line = form.lines[i];
        if (line.description.empty()) continue;
        db.execute("INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (?, ?, ?, ?)",
                   {invoice_id, line.description, line.price ? sql::Value(line.price->to_real()) : sql::Value(nullptr),
                    static_cast<std::int64_t>(i)});
      }
    }
    if (!payments.empty()) {
      std::vector<std::int64_t> payment_ids;
      for (const sql::Row& payment : payments) payment_ids.push_back(payment["id"].as_int());
      payment_records::link_to_invoice(db, invoice_id, payment_ids);
    } else if (paid) {
      payment_records::record_booked_payment(db, {.order_id = stored_id(order_id),
                                                  .invoice_id = invoice_id,
                                                  .customer_id = *form.customer_id,
                                                  .amount = amount,
                                                  .method = method,
                                                  .paid_at = paid_date});
    }
    if (clear_link) orders::records::clear_payment_link(db, order_id.as_int());
    if (order) {
      if (paid) {
        support::json::Value metadata = support::json::Value::object();
        metadata["manual"] = true;
        workflow::log_status_event(db, order_id.as_int(), "payment_received", std::nullopt, std::nullopt, metadata);
      }
      support::json::Value metadata = support::json::Value::object();
      metadata["invoice_number"] = number;
      workflow::log_status_event(db, order_id.as_int(), "invoice_created", std::nullopt, std::nullopt, metadata);
    }
    created = {CreatedInvoice::Created, invoice_id, number};
  });
  return support::Outcome<CreatedInvoice>::ok(std::move(created));
}

}  // namespace app::invoices

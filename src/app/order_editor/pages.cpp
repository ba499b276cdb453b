#include "app/order_editor/pages.h"

#include <algorithm>

#include "app/articles/catalogue.h"
#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/templating.h"
#include "app/costing/cost_rates.h"
#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/customers/records.h"
#include "app/orders/list.h"
#include "app/digital.h"
#include "app/files.h"
#include "app/offers/numbers.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/checks.h"
#include "app/order_editor/delivery.h"
#include "app/order_editor/document_lines.h"
#include "app/order_editor/form.h"
#include "app/order_editor/parts.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/db/settings.h"
#include "app/orders/event_log.h"
#include "app/workflow/order_actions.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/context.h"

namespace app::order_editor {

namespace {

using Json = support::json::Value;

Json number_or_null(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}

Json sql_json(const sql::Value& value) {
  return articles::to_json(value);
}

Json row_json(const sql::Row& row) {
  Json out = Json::object();
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = sql_json(row[i]);
  return out;
}

template <std::size_t N>
Json pairs_json(const orders::PairList<N>& pairs) {
  Json out = Json::array();
  for (const auto& [value, label] : pairs) out.push_back(Json::array({std::string(value), std::string(label)}));
  return out;
}

// The context both renderings share (everything but the four keys that
// depend on the request), in the page's order.
struct Prepared {
  // The customer rows as the page reads them, columns converted when read:
  // the form lists every customer and shows three columns of each.
  jinja::Value customers;
  std::optional<double> power_watts;
  std::optional<double> electricity_price;
  costing::CostRates rates;
  Json materials = Json::array();
  Json color_names = Json::object();
  Json shipping_providers = Json::array();
  Json delivery = Json::object();
};

Prepared prepare(sql::Connection& db) {
  Prepared p;
  p.customers = orders::rows_value(_customer_choices(db));
  p.power_watts = db::get_setting_float(db, settings::PRINTER_POWER_KEY);
  p.electricity_price = db::get_setting_float(db, settings::ELECTRICITY_PRICE_KEY);
  p.rates = costing::settings_rates(db);
  for (const auto& entry : filaments::filaments_for_form(db)) p.materials.push_back(entry.to_json());
  for (const auto& [name, hex] : filaments::color_hex_by_name(db)) p.color_names[name] = hex;
  for (const auto& provider : settings::get_shipping_providers(db)) {
    Json methods = Json::array();
    for (const auto& method : provider.methods)
      methods.push_back(Json{{"name", method.name}, {"price", Json::parse(method.price.dump())}});
    p.shipping_providers.push_back(Json{{"name", provider.name}, {"methods", methods}});
  }
  p.delivery["min_production_days"] = settings::get_min_production_days(db);
  p.delivery["workday_hours"] = settings::get_workday_hours(db);
  p.delivery["shipping_days"] = settings::get_shipping_days(db);
  p.delivery["standard_delivery_days_min"] = settings::get_standard_delivery_days_min(db);
  p.delivery["standard_delivery_days_max"] = settings::get_standard_delivery_days_max(db);
  const settings::Pricing pricing = settings::get_pricing(db);
  p.delivery["pricing"] =
      Json{{"mode", pricing.mode}, {"percent", pricing.percent}, {"markup", number_or_null(pricing.markup)}};
  return p;
}

// What only the edit page adds to the context.
struct EditContext {
  std::int64_t order_id = 0;
  sql::Row stored;
  Json item_files = Json::object();
  Json digital_files = Json::array();
  Json price_lock_reason = nullptr;
  bool lines_locked = false;
};

jinja::Dict context_of(sql::Connection& db, const Prepared& p, Json order, const std::string& back_url,
                       std::optional<Json> from_quick_calc, std::optional<Json> preselect, Json items,
                       const EditContext* edit = nullptr) {
  jinja::Dict c;
  c.set("order", jinja::Value(order));
  c.set("mode", jinja::Value(edit ? "edit" : "new"));
  if (edit) c.set("order_id", jinja::Value(edit->order_id));
  c.set("back_url", jinja::Value(back_url));
  if (from_quick_calc) c.set("from_quick_calc", jinja::Value(*from_quick_calc));
  if (preselect) c.set("preselect_customer_id", jinja::Value(*preselect));
  c.set("customers", p.customers);
  const bool own = edit && own_orders::is_own(edit->stored);
  c.set("statuses", jinja::Value(own ? pairs_json(own_orders::STATUSES) : pairs_json(orders::STATUSES)));
  Json dots = Json::object();
  for (const auto& [status, classes] : orders::STATUS_DOTS) dots[std::string(status)] = std::string(classes);
  c.set("status_dots", jinja::Value(dots));
  Json types = Json::array();
  const auto form_types = edit ? _form_order_types(db, edit->stored) : _form_order_types(db);
  for (const auto& [value, label] : form_types) types.push_back(Json::array({value, label}));
  c.set("order_types", jinja::Value(types));
  c.set("locked_power_watts", jinja::Value(number_or_null(p.power_watts)));
  c.set("locked_electricity_price", jinja::Value(number_or_null(p.electricity_price)));
  Json rates = Json::object();
  for (std::string_view key : costing::RATE_COLUMNS) rates[std::string(key)] = number_or_null(p.rates[key]);
  c.set("locked_rates", jinja::Value(rates));
  c.set("materials", jinja::Value(p.materials));
  c.set("color_names", jinja::Value(p.color_names));
  c.set("shipping_providers", jinja::Value(p.shipping_providers));
  c.set("items", jinja::Value(items));
  if (edit) {
    // Only the statuses a save of this order accepts.
    Json allowed = Json::array();
    for (const std::string_view status : workflow::allowed_statuses(db, edit->stored)) {
      const auto label = own ? orders::lookup(own_orders::STATUSES, status) : orders::lookup(orders::STATUSES, status);
      allowed.push_back(Json::array({std::string(status), std::string(label.value_or(status))}));
    }
    c.set("statuses", jinja::Value(allowed));
    c.set("item_files", jinja::Value(edit->item_files));
    c.set("digital_files", jinja::Value(edit->digital_files));
    c.set("price_lock_reason", jinja::Value(edit->price_lock_reason));
    c.set("lines_locked", jinja::Value(edit->lines_locked));
  }
  for (const auto& [key, value] : p.delivery.items()) c.set(key, jinja::Value(value));
  return c;
}

// The form shows a part's description as typed: a stored description, and
// one read from a refused submission, already end with the wish suffix,
// which the save appends again from the wish fields. Showing it without the
// suffix keeps an unchanged save unchanged and lets a changed wish replace
// the old one instead of piling up behind it.
Json form_item(Json item) {
  auto text_of = [&](const char* key) {
    return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
  };
  const std::string suffix = wish_suffix(text_of("wish_label"), text_of("wish_text"));
  const std::string description = text_of("description");
  if (!suffix.empty() && description.size() > suffix.size() &&
      description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0)
    item["description"] = description.substr(0, description.size() - suffix.size());
  return item;
}

// The new-order form offers only the statuses a new order may start with:
// those of a customer order, and those of an own order for the own-order
// type (the form's script swaps the lists when the type changes).
jinja::Dict new_form_context(jinja::Dict c) {
  c.set("statuses", jinja::Value(pairs_json(NEW_ORDER_STATUSES)));
  c.set("own_statuses", jinja::Value(pairs_json(own_orders::STATUSES)));
  return c;
}

Json one_empty_item() {
  return Json::array({Json::object()});
}

Json file_json(const files::AnnotatedFileEntry& f) {
  return Json{{"name", f.name},
              {"size", f.size},
              {"size_label", f.size_label},
              {"is_image", f.is_image},
              {"is_3d_preview", f.is_3d_preview}};
}

// What a digital order delivers: its delivery folder and its digital articles' files.
Json delivery_files(const sql::Row& customer, const sql::Row& order) {
  Json out = Json::array();
  for (const digital::DeliveryFile& f : digital::delivery_files(customer, order)) out.push_back(digital::to_json(f));
  return out;
}

std::optional<double> row_number(const sql::Row& row, std::string_view key) {
  if (!row.contains(key) || !row[key].is_number()) return std::nullopt;
  return row[key].as_double();
}

// The amount a submission will have once saved, formed like _order_amount:
// the final price alone when set; else the part prices when any is set, or
// else the suggestions the save would store; plus shipping.
double submitted_amount(const OrderForm& data, const std::vector<OrderPart>& items,
                        const std::vector<std::optional<double>>& suggestions) {
  if (data.final_price && *data.final_price != 0) return Cents::from_real(*data.final_price).to_real();
  Cents parts;
  bool priced = false;
  for (const OrderPart& item : items)
    if (item.item_price) {
      parts += Cents::from_real(*item.item_price);
      priced = true;
    }
  if (!priced)
    for (const auto& suggestion : suggestions) parts += Cents::from_real(suggestion.value_or(0.0));
  return (parts + Cents::from_real(data.shipping_cost.value_or(0.0))).to_real();
}

}  // namespace

std::vector<sql::Row> _customer_choices(sql::Connection& db) {
  return db.query(
      "SELECT c.*, (SELECT MAX(o.id) FROM orders o WHERE o.customer_id = c.id) AS recent "
      "FROM customers c WHERE c.internal = 0 ORDER BY c.name COLLATE NOCASE");
}

std::vector<std::pair<std::string, std::string>> _form_order_types(sql::Connection&,
                                                                   const std::optional<sql::Row>& order) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<std::string, std::string> own{std::string(own_orders::OWN_TYPE),
                                                std::string(own_orders::OWN_TYPE_LABEL)};
  if (order && own_orders::is_own(*order)) return {own};
  for (const auto& [value, label] : orders::ORDER_TYPES) out.emplace_back(std::string(value), std::string(label));
  if (!order) out.push_back(own);
  return out;
}

jinja::Dict new_order_context(sql::Connection& db, const std::string& back_url,
                              const std::optional<nlohmann::json>& handed,
                              const std::optional<std::int64_t>& preselected) {
  const Prepared prepared = prepare(db);
  {
    Json items = one_empty_item();
    std::int64_t count = 0;
    if (handed && handed->is_array() && !handed->empty()) {
      items = Json::parse(handed->dump());
      count = static_cast<std::int64_t>(handed->size());
    }
    Json preselect = nullptr;
    if (preselected) preselect = *preselected;
    return new_form_context(context_of(db, prepared, nullptr, back_url, Json(count), preselect, std::move(items)));
  }
}

jinja::Dict refused_new_order_context(sql::Connection& db, const std::string& back_url, const OrderForm& data,
                                      const std::vector<OrderPart>& items) {
  const Prepared prepared = prepare(db);
  Json rows = Json::array();
  for (const OrderPart& item : items) rows.push_back(form_item(item.to_json()));
  if (rows.empty()) rows = one_empty_item();
  return new_form_context(
      context_of(db, prepared, data.to_json(), back_url, std::nullopt, std::nullopt, std::move(rows)));
}

support::Outcome<SavedOrder> create_order(sql::Connection& db, const OrderForm& data, std::vector<OrderPart> items) {
  const Prepared prepared = prepare(db);
  std::vector<std::string> errors = _validate(data, items);
  for (std::string& message : _shipping_address_errors(db, data)) errors.push_back(std::move(message));
  if (!errors.empty()) return support::Outcome<SavedOrder>::refused(std::move(errors));

  // One write transaction from here to the commit: the free stock the
  // estimate and the reservations read and the counter cannot change
  // under this request, so simultaneous creations neither draw one number
  // twice nor reserve the same pieces.
  std::int64_t order_id = 0;
  int uploaded = 0;
  db.transaction([&] {
    const DeliveryFields delivery = _recompute_delivery_fields(db, data, items);
    std::optional<std::int64_t> override_days;
    if (!data.delivery_override_days.empty()) override_days = support::parse_int(data.delivery_override_days);

    const std::int64_t order_number = _next_order_number(db);
    const costing::CostRates& rates = prepared.rates;
    auto opt_num = [](std::optional<double> v) { return v ? sql::Value(*v) : sql::Value(); };
    auto opt_int = [](std::optional<std::int64_t> v) { return v ? sql::Value(*v) : sql::Value(); };
    auto opt_text = [](const std::optional<std::string>& v) { return v ? sql::Value(*v) : sql::Value(); };
    db.execute(
        "INSERT INTO orders (order_number, reference, customer_id, own_order, status, order_type, power_watts, "
        "electricity_price_per_kwh, machine_rate_per_hour, failure_buffer_percent, labor_rate_per_hour, "
        "packaging_cost_per_order, final_price, shipping_provider, shipping_method, shipping_cost, notes, "
        "delivery_calculated_days, delivery_range_min, delivery_range_max, delivery_override_days) VALUES "
        "(:order_number, :reference, :customer_id, :own_order, :status, :order_type, :power_watts, "
        ":electricity_price_per_kwh, :machine_rate_per_hour, :failure_buffer_percent, :labor_rate_per_hour, "
        ":packaging_cost_per_order, :final_price, :shipping_provider, :shipping_method, :shipping_cost, :notes, "
        ":delivery_calculated_days, :delivery_range_min, :delivery_range_max, :delivery_override_days)",
        sql::Params::named({
            {"order_number", order_number},
            {"reference", opt_text(data.reference)},
            {"customer_id", opt_int(data.customer_id)},
            {"own_order", data.own_order},
            {"status", data.status},
            {"order_type", data.order_type},
            {"power_watts", opt_num(prepared.power_watts)},
            {"electricity_price_per_kwh", opt_num(prepared.electricity_price)},
            {"machine_rate_per_hour", opt_num(rates[costing::MACHINE_RATE_KEY])},
            {"failure_buffer_percent", opt_num(rates[costing::FAILURE_BUFFER_KEY])},
            {"labor_rate_per_hour", opt_num(rates[costing::LABOR_RATE_KEY])},
            {"packaging_cost_per_order", opt_num(rates[costing::PACKAGING_KEY])},
            {"final_price", opt_num(data.final_price)},
            {"shipping_provider", opt_text(data.shipping_provider)},
            {"shipping_method", opt_text(data.shipping_method)},
            {"shipping_cost", opt_num(data.shipping_cost)},
            {"notes", data.notes},
            {"delivery_calculated_days", opt_int(delivery.delivery_calculated_days)},
            {"delivery_range_min", opt_int(delivery.delivery_range_min)},
            {"delivery_range_max", opt_int(delivery.delivery_range_max)},
            {"delivery_override_days", opt_int(override_days)},
        }));
    order_id = db.last_insert_rowid();
    workflow::_log_status_event(db, order_id, "order_created");
    _save_order_items(db, order_id, items, prepared.power_watts, prepared.electricity_price, data.order_type, rates,
                      data.own_order != 0);

    const auto customer = db.query_one("SELECT * FROM customers WHERE id = ?", {*data.customer_id});
    const auto order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    std::vector<orders::ItemFiles> item_files;
    for (const OrderPart& item : items) item_files.push_back({item.id.value_or(0), item.file_token});
    uploaded = orders::_save_item_files(*customer, *order, item_files) + orders::_save_digital_files(*customer, *order);
  });
  return support::Outcome<SavedOrder>::ok({order_id, uploaded});
}

EditPage::EditPage(sql::Connection& db, sql::Row stored_row, const std::optional<sql::Row>& found_customer)
    : stored(std::move(stored_row)) {
  const std::int64_t order_id = stored["id"].as_int();
  stored_status = stored["status"].is_text() ? stored["status"].as_text() : std::string();
  // A customer row that is gone still lets the order open; its folders are
  // then those of an empty customer.
  customer = found_customer ? *found_customer : sql::Row();
  lock_reason = _price_lock_reason(db, stored);
  lines_locked = lock_reason && _has_invoice(db, order_id);
  stored_items = _order_items(db, order_id);
}

namespace {

// Everything is costed at the values frozen on the order when it was made.
Prepared prepare_edit(sql::Connection& db, const sql::Row& stored) {
  Prepared prepared = prepare(db);
  prepared.power_watts = row_number(stored, "power_watts");
  prepared.electricity_price = row_number(stored, "electricity_price_per_kwh");
  prepared.rates = costing::order_rates(stored);
  return prepared;
}

EditContext edit_context(sql::Connection& db, const EditPage& page) {
  EditContext edit;
  edit.order_id = page.stored["id"].as_int();
  edit.stored = page.stored;
  for (const auto& [id, entries] : orders::_item_files_by_id(db, page.customer, page.stored, page.stored_items)) {
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(file_json(entry));
    edit.item_files[support::int_str(id)] = std::move(list);
  }
  edit.digital_files = delivery_files(page.customer, page.stored);
  if (page.lock_reason) edit.price_lock_reason = *page.lock_reason;
  edit.lines_locked = page.lines_locked;
  return edit;
}

}  // namespace

jinja::Dict edit_order_context(sql::Connection& db, const EditPage& page, const std::string& back_url) {
  const sql::Row& stored = page.stored;
  const std::vector<sql::Row>& stored_items = page.stored_items;
  const Prepared prepared = prepare_edit(db, stored);
  const EditContext edit = edit_context(db, page);
  {
    Json items = Json::array();
    for (const sql::Row& row : stored_items) {
      Json item = row_json(row);
      const std::optional<double> price = row_number(row, "item_price");
      const std::optional<double> quantity = row_number(row, "quantity");
      item["unit_price"] = (price && quantity && *quantity != 0) ? Json(*price / *quantity) : Json(nullptr);
      items.push_back(form_item(std::move(item)));
    }
    if (items.empty()) items = one_empty_item();
    return context_of(db, prepared, row_json(stored), back_url, std::nullopt, std::nullopt, std::move(items), &edit);
  }
}

jinja::Dict refused_edit_context(sql::Connection& db, const EditPage& page, const std::string& back_url,
                                 const OrderForm& data, const std::vector<OrderPart>& items) {
  const Prepared prepared = prepare_edit(db, page.stored);
  const EditContext edit = edit_context(db, page);
  Json order = row_json(page.stored);
  const Json submitted = data.to_json();
  for (const auto& [key, value] : submitted.items()) order[key] = value;
  Json rows = Json::array();
  for (const OrderPart& item : items) rows.push_back(form_item(item.to_json()));
  if (rows.empty()) rows = one_empty_item();
  return context_of(db, prepared, std::move(order), back_url, std::nullopt, std::nullopt, std::move(rows), &edit);
}

support::Outcome<SavedOrder> save_order_edit(sql::Connection& db, const EditPage& page, const OrderForm& data,
                                             std::vector<OrderPart> items, bool clear_override) {
  const sql::Row& stored = page.stored;
  const std::int64_t order_id = stored["id"].as_int();
  const std::string& stored_status = page.stored_status;
  const std::optional<std::string>& lock_reason = page.lock_reason;
  const bool lines_locked = page.lines_locked;
  const std::vector<sql::Row>& stored_items = page.stored_items;
  const sql::Row& customer = page.customer;
  const bool own = own_orders::is_own(stored);
  const Prepared prepared = prepare_edit(db, stored);
  std::vector<std::string> errors = _validate(data, items, stored_status);
  for (std::string& message : _shipping_address_errors(db, data)) errors.push_back(std::move(message));
  if ((data.own_order != 0) != own)
    errors.emplace_back("Ein eigener Auftrag lässt sich nicht in einen Kundenauftrag umwandeln (und umgekehrt).");
  // The step itself, by the rule the order page's status buttons follow; an
  // unknown or earlier status _validate has named already.
  if (data.status != stored_status)
    if (const auto refusal = workflow::status_step_refusal(db, stored, data.status))
      if (std::find(errors.begin(), errors.end(), *refusal) == errors.end()) errors.push_back(*refusal);
  if (lock_reason) {
    std::vector<std::optional<double>> stored_prices;
    for (const sql::Row& row : stored_items) stored_prices.push_back(row_number(row, "item_price"));
    std::vector<std::optional<double>> submitted_prices;
    for (const OrderPart& item : items) submitted_prices.push_back(item.item_price);
    const auto suggestions = _price_suggestions(items, prepared.power_watts, prepared.electricity_price,
                                                data.order_type, prepared.rates, own);
    const PriceParts before =
        _price_parts(stored_prices, row_number(stored, "shipping_cost"), _order_amount(db, stored));
    const PriceParts after =
        _price_parts(submitted_prices, data.shipping_cost, submitted_amount(data, items, suggestions));
    if (before != after) {
      errors.push_back(*lock_reason);
    } else if (lines_locked &&
               stored_document_lines(stored, stored_items) != submitted_document_lines(data, items, suggestions)) {
      // The invoice reads these lines whenever it is shown or printed again.
      errors.emplace_back(LINES_LOCKED_MESSAGE);
    }
  }
  if (!errors.empty()) return support::Outcome<SavedOrder>::refused(std::move(errors));

  // The save holds the write lock from before the first stock read to the
  // commit, as on the new-order page, so reservations stay exact.
  int uploaded = 0;
  db.transaction([&] {
    const DeliveryFields delivery = _recompute_delivery_fields(db, data, items);
    sql::Value override_days =
        stored.contains("delivery_override_days") ? stored["delivery_override_days"] : sql::Value();
    if (!data.delivery_override_days.empty()) {
      const auto days = support::parse_int(data.delivery_override_days);
      override_days = days ? sql::Value(*days) : sql::Value();
    } else if (clear_override) {
      override_days = sql::Value();
    }
    auto opt_num = [](std::optional<double> v) { return v ? sql::Value(*v) : sql::Value(); };
    auto opt_int = [](std::optional<std::int64_t> v) { return v ? sql::Value(*v) : sql::Value(); };
    auto opt_text = [](const std::optional<std::string>& v) { return v ? sql::Value(*v) : sql::Value(); };
    db.execute(
        "UPDATE orders SET customer_id = :customer_id, reference = :reference, status = :status, "
        "order_type = :order_type, final_price = :final_price, shipping_provider = :shipping_provider, "
        "shipping_method = :shipping_method, shipping_cost = :shipping_cost, notes = :notes, "
        "delivery_calculated_days = :delivery_calculated_days, delivery_range_min = :delivery_range_min, "
        "delivery_range_max = :delivery_range_max, delivery_override_days = :delivery_override_days, "
        "updated_at = datetime('now') WHERE id = :id",
        sql::Params::named({
            {"customer_id", opt_int(data.customer_id)},
            {"reference", opt_text(data.reference)},
            {"status", data.status},
            {"order_type", data.order_type},
            {"final_price", opt_num(data.final_price)},
            {"shipping_provider", opt_text(data.shipping_provider)},
            {"shipping_method", opt_text(data.shipping_method)},
            {"shipping_cost", opt_num(data.shipping_cost)},
            {"notes", data.notes},
            {"delivery_calculated_days", opt_int(delivery.delivery_calculated_days)},
            {"delivery_range_min", opt_int(delivery.delivery_range_min)},
            {"delivery_range_max", opt_int(delivery.delivery_range_max)},
            {"delivery_override_days", override_days},
            {"id", order_id},
        }));
    if (data.status != stored_status)
      workflow::_log_status_event(db, order_id, workflow::_status_transition_event_type(data.status), stored_status,
                                  data.status);
    _save_order_items(db, order_id, items, prepared.power_watts, prepared.electricity_price, data.order_type,
                      prepared.rates, own);

    std::vector<orders::ItemFiles> item_files;
    for (const OrderPart& item : items) item_files.push_back({item.id.value_or(0), item.file_token});
    uploaded = orders::_save_item_files(customer, stored, item_files);
    const auto updated = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    uploaded += orders::_save_digital_files(customer, *updated);
  });
  return support::Outcome<SavedOrder>::ok({order_id, uploaded});
}

}  // namespace app::order_editor

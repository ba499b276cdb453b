/*
 * Builds the template contexts of the order form in four variants: a new order, a refused new
 * order, a stored order opened for editing, and a refused edit. Each variant first gathers the
 * shared data with the cost basis that fits it, then turns its parts into JSON rows, and hands
 * both to one function that sets the keys. The edit variants also pass the stored order's files,
 * locks and notes, whose presence switches the form to edit mode. New-order contexts get their
 * status lists replaced afterwards, and refused ones get the names of the chosen files added.
 */
#include "app/order_pages/editor.h"

#include "app/articles/catalogue.h"
#include "app/core/templating.h"
#include "app/costing/cost_rates.h"
#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/db/settings.h"
#include "app/digital.h"
#include "app/files.h"
#include "app/offers/answers.h"
#include "app/order_editor/checks.h"
#include "app/order_editor/form.h"
#include "app/order_pages/list.h"
#include "app/orders/files.h"
#include "app/orders/own_orders.h"
#include "app/orders/vocabulary.h"
#include "app/workflow/order_actions.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::order_pages {

using order_editor::EditPage;
using order_editor::OrderForm;
using order_editor::OrderPart;

namespace {

using Json = support::json::Value;

// A missing number becomes JSON null, not 0, so the form can tell "not set" from a real zero.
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

// Turns each pair into a two-element array [value, label] and keeps the list's order. The size is
// a template parameter because the status lists are fixed-length types of their own.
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

// The caller chooses the cost basis: the current one for a new order, the frozen one for an
// existing order. The remaining values, such as materials, providers and delivery settings, are
// read through `db` at the time of the call in both cases.
Prepared prepare(sql::Connection& db, const order_editor::CostBasis& costs) {
  Prepared p;
  p.customers = rows_value(order_editor::customer_choices(db));
  p.power_watts = costs.power_watts;
  p.electricity_price = costs.electricity_price;
  p.rates = costs.rates;
  for (const auto& entry : app::costing::filaments::filaments_for_form(db)) p.materials.push_back(entry.to_json());
  for (const auto& [name, hex] : app::costing::filaments::color_hex_by_name(db)) p.color_names[name] = hex;
  for (const auto& provider : settings::get_shipping_providers(db)) {
    Json methods = Json::array();
    // The price is carried over through its JSON text, which gives a value of this file's own JSON
    // type.
    for (const auto& method : provider.methods)
      methods.push_back(Json{{"name", method.name}, {"price", Json::parse(method.price.dump())}});
    p.shipping_providers.push_back(Json{{"name", provider.name}, {"methods", methods}});
  }
  // These keys are not nested in the finished context: context_of copies each of them to the top
  // level, so a new key here must not clash with one set there.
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
  // Null while the price may change; otherwise the reason shown for the lock.
  Json price_lock_reason = nullptr;
  bool lines_locked = false;
  Json customer_lock = nullptr;  // the stored customer with why it stays; none while it may change
  Json sent_offer_note = nullptr;
};

// `edit` decides the mode: null gives "new", a pointer gives "edit" and the additional keys. For
// the two optional arguments, nullopt leaves the key out of the context, while a JSON null sets
// the key to null, so the two are not interchangeable.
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
  // Own orders have a status list of their own. Without a stored order this is false, and the
  // new-order form puts its lists in place later.
  const bool own = edit && app::orders::own::is_own(edit->stored);
  c.set("statuses", jinja::Value(own ? pairs_json(app::orders::own::STATUSES) : pairs_json(orders::STATUSES)));
  Json dots = Json::object();
  for (const auto& [status, classes] : orders::STATUS_DOTS) dots[std::string(status)] = std::string(classes);
  c.set("status_dots", jinja::Value(dots));
  Json types = Json::array();
  const auto form_types = edit ? order_editor::form_order_types(db, edit->stored) : order_editor::form_order_types(db);
  for (const auto& [value, label] : form_types) types.push_back(Json::array({value, label}));
  c.set("order_types", jinja::Value(types));
  c.set("locked_power_watts", jinja::Value(number_or_null(p.power_watts)));
  c.set("locked_electricity_price", jinja::Value(number_or_null(p.electricity_price)));
  Json rates = Json::object();
  // Each rate column gets a key even when the order has no value for it; the value is then null.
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
      // A status missing from the matching list is shown under its own key instead of being
      // dropped.
      const auto label =
          own ? orders::lookup(app::orders::own::STATUSES, status) : orders::lookup(orders::STATUSES, status);
      allowed.push_back(Json::array({std::string(status), std::string(label.value_or(status))}));
    }
    // Replaces the full list set above, so this has to come after it.
    c.set("statuses", jinja::Value(allowed));
    c.set("item_files", jinja::Value(edit->item_files));
    c.set("digital_files", jinja::Value(edit->digital_files));
    c.set("price_lock_reason", jinja::Value(edit->price_lock_reason));
    c.set("lines_locked", jinja::Value(edit->lines_locked));
    c.set("customer_lock", jinja::Value(edit->customer_lock));
    c.set("sent_offer_note", jinja::Value(edit->sent_offer_note));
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
  // A missing key, a null or a value that is not text counts as empty, so an empty part `{}`
  // passes through without an error.
  auto text_of = [&](const char* key) {
    return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
  };
  const std::string suffix = order_editor::wish_suffix(text_of("wish_label"), text_of("wish_text"));
  const std::string description = text_of("description");
  // The suffix is cut only when it ends the description and something stands before it. With 30
  // characters and a suffix of 12, the last 12 are compared and the first 18 kept. A description
  // that consists of the suffix alone stays as it is.
  if (!suffix.empty() && description.size() > suffix.size() &&
      description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0)
    item["description"] = description.substr(0, description.size() - suffix.size());
  return item;
}

// The new-order form offers only the statuses a new order may start with:
// those of a customer order, and those of an own order for the own-order
// type (the form's script swaps the lists when the type changes).
jinja::Dict new_form_context(jinja::Dict c) {
  // Overwrites the list from context_of, which holds the statuses of orders in general.
  c.set("statuses", jinja::Value(pairs_json(order_editor::NEW_ORDER_STATUSES)));
  c.set("own_statuses", jinja::Value(pairs_json(app::orders::own::STATUSES)));
  return c;
}

// A refused part's row with the names of the files chosen for it.
Json refused_item(const OrderPart& item, const ChosenFiles& chosen) {
  Json row = form_item(item.to_json());
  // The key is the name of the part's file input, "item_files_" plus its token. A part without a
  // token is left out, as it would otherwise look up the bare prefix.
  if (const auto files = chosen.find("item_files_" + item.file_token);
      !item.file_token.empty() && files != chosen.end())
    row["chosen_files"] = files->second;
  return row;
}

// Without chosen files the key is not set at all, so the template has to allow for its absence.
void set_digital_chosen(jinja::Dict& c, const ChosenFiles& chosen) {
  if (const auto files = chosen.find("digital_files"); files != chosen.end())
    c.set("digital_chosen", jinja::Value(Json(files->second)));
}

// One empty object makes the form draw one blank part; an empty array would leave it without a
// row.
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

// None for a column the row lacks as well as for a null or text value, so callers need only one
// check before they calculate.
std::optional<double> row_number(const sql::Row& row, std::string_view key) {
  if (!row.contains(key) || !row[key].is_number()) return std::nullopt;
  return row[key].as_double();
}

}  // namespace

jinja::Dict new_order_context(sql::Connection& db, const std::string& back_url,
                              const std::optional<nlohmann::json>& handed,
                              const std::optional<std::int64_t>& preselected) {
  const Prepared prepared = prepare(db, order_editor::cost_basis(db));
  {
    Json items = one_empty_item();
    // Stays 0 when nothing usable was handed over (none, not an array, or an empty one). The count
    // still goes into the context, so the key exists on a fresh form too.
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

// Shows the form again from the posted data rather than from defaults. The posted fields take the
// place of the order, while the mode stays "new" and the calculator count and preselected customer
// are left out.
jinja::Dict refused_new_order_context(sql::Connection& db, const std::string& back_url, const OrderForm& data,
                                      const std::vector<OrderPart>& items, const ChosenFiles& chosen) {
  const Prepared prepared = prepare(db, order_editor::cost_basis(db));
  Json rows = Json::array();
  for (const OrderPart& item : items) rows.push_back(refused_item(item, chosen));
  if (rows.empty()) rows = one_empty_item();
  jinja::Dict c =
      new_form_context(context_of(db, prepared, data.to_json(), back_url, std::nullopt, std::nullopt, std::move(rows)));
  set_digital_chosen(c, chosen);
  return c;
}

namespace {

// Everything is costed at the values frozen on the order when it was made.
Prepared prepare_edit(sql::Connection& db, const sql::Row& stored) {
  return prepare(db, order_editor::frozen_cost_basis(stored));
}

EditContext edit_context(sql::Connection& db, const EditPage& page) {
  EditContext edit;
  edit.order_id = page.stored["id"].as_int();
  edit.stored = page.stored;
  // JSON object keys are text, so the part's id is written as a string; the template has to look
  // files up by that form.
  for (const auto& [id, entries] : orders::item_files_by_id(db, page.customer, page.stored, page.stored_items)) {
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(file_json(entry));
    edit.item_files[support::int_str(id)] = std::move(list);
  }
  edit.digital_files = delivery_files(page.customer, page.stored);
  // The outcome carries a reason only when the price change is refused, so the error is read only
  // in that case.
  if (!page.price_change) edit.price_lock_reason = page.price_change.error();
  edit.lines_locked = page.lines_locked;
  // The form shows the stored customer, also after a refused post that
  // named another one.
  if (page.customer_lock)
    edit.customer_lock = Json{{"customer_id", sql_json(page.stored["customer_id"])},
                              {"name", sql_json(page.customer.contains("name") ? page.customer["name"] : sql::Value())},
                              {"city", sql_json(page.customer.contains("city") ? page.customer["city"] : sql::Value())},
                              {"reason", *page.customer_lock}};
  if (const auto note = offers::sent_offer_edit_note(db, page.stored)) edit.sent_offer_note = *note;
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
      // The row holds the price of the whole position, while the form shows it per piece: 30.0 for
      // a quantity of 4 gives 7.5. A missing price or quantity, or a quantity of 0, gives null and
      // avoids the division.
      item["unit_price"] = (price && quantity && *quantity != 0) ? Json(*price / *quantity) : Json(nullptr);
      items.push_back(form_item(std::move(item)));
    }
    if (items.empty()) items = one_empty_item();
    return context_of(db, prepared, row_json(stored), back_url, std::nullopt, std::nullopt, std::move(items), &edit);
  }
}

// Locks, files and notes come from the stored order as in the plain edit form; the fields and
// parts come from the post. Parts the post no longer holds are therefore not shown again.
jinja::Dict refused_edit_context(sql::Connection& db, const EditPage& page, const std::string& back_url,
                                 const OrderForm& data, const std::vector<OrderPart>& items,
                                 const ChosenFiles& chosen) {
  const Prepared prepared = prepare_edit(db, page.stored);
  const EditContext edit = edit_context(db, page);
  Json order = row_json(page.stored);
  const Json submitted = data.to_json();
  // Posted values replace the stored ones key by key. Columns the form does not post keep their
  // stored value, so the template still finds them.
  for (const auto& [key, value] : submitted.items()) order[key] = value;
  Json rows = Json::array();
  for (const OrderPart& item : items) rows.push_back(refused_item(item, chosen));
  if (rows.empty()) rows = one_empty_item();
  jinja::Dict c =
      context_of(db, prepared, std::move(order), back_url, std::nullopt, std::nullopt, std::move(rows), &edit);
  set_digital_chosen(c, chosen);
  return c;
}

}  // namespace app::order_pages

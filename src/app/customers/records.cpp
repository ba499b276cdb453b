#include "app/core/templating.h"
#include "app/customers/records.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/db/connection.h"
#include "app/form_limits.h"
#include "app/core/nav.h"
#include "app/order_editor/amounts.h"
#include "app/orders/vocabulary.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"
#include "web/request.h"
#include "support/json_depth.h"

namespace app::customers {

namespace fs = std::filesystem;
namespace text = support::text;

namespace {

std::string padded4(std::int64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(number));
  return digits;
}

std::optional<std::int64_t> int_of(const sql::Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
  if (v.is_text()) return support::parse_int(v.as_text());
  return std::nullopt;
}

std::string text_of(const sql::Value& v) {
  if (v.is_null()) return {};
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return support::int_str(v.as_int());
  if (v.is_double()) return support::float_str(v.as_double());
  return {};
}

fs::path config_path(const char* key) {
  const auto& values = web::current_app().config().values;
  const auto it = values.find(key);
  if (it == values.end()) throw std::logic_error(std::string("Die Anwendung kennt ") + key + " nicht.");
  if (const auto* t = std::any_cast<std::string>(&it->second)) return fs::path(*t);
  if (const auto* p = std::any_cast<fs::path>(&it->second)) return *p;
  throw std::logic_error(std::string(key) + " hat einen unerwarteten Typ.");
}

}  // namespace

std::string customer_label(std::optional<std::int64_t> number) {
  return "K-" + padded4(number.value_or(0));
}

std::string order_label(const sql::Value& order_number) {
  return "A-" + padded4(int_of(order_number).value_or(0));
}

bool email_valid(std::string_view email) {
  std::size_t at = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < email.size()) {
    const std::size_t start = pos;
    const char32_t cp = support::encoding::next_code_point(email, pos);
    if (cp != support::encoding::invalid_code_point && text::is_space(cp)) return false;
    if (email[start] == '@') {
      if (at != std::string_view::npos) return false;
      at = start;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.size() < 3) return false;
  // A dot with at least one character on each side.
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool german_postcode_valid(std::string_view postcode) {
  return postcode.size() == 5 &&
         std::all_of(postcode.begin(), postcode.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CustomerFormData _read_form() {
  const web::MultiDict& form = web::request().form;
  auto field = [&](const char* key) { return std::string(text::strip(form.get(key, ""))); };
  CustomerFormData data;
  data.name = field("name");
  data.street = field("street");
  data.zip_code = field("zip_code");
  data.city = field("city");
  data.email = field("email");
  data.phone = field("phone");
  return data;
}

std::vector<std::string> _validate(const CustomerFormData& data) {
  std::vector<std::string> errors;
  if (data.name.empty()) errors.emplace_back("Bitte einen Namen angeben.");
  const std::pair<const char*, const std::string*> fields[] = {{"name", &data.name},         {"street", &data.street},
                                                               {"zip_code", &data.zip_code}, {"city", &data.city},
                                                               {"email", &data.email},       {"phone", &data.phone}};
  for (const auto& [field, value] : fields)
    if (const auto fits = form_limits::too_long(field, *value); !fits) errors.push_back(fits.error());
  if (!data.email.empty() && !email_valid(data.email))
    errors.emplace_back("Die E-Mail-Adresse sieht nicht gültig aus.");
  return errors;
}

std::optional<DuplicateCustomer> email_owner(sql::Connection& db, std::optional<std::string_view> email,
                                             std::optional<std::int64_t> exclude_id) {
  const std::string address(text::strip(email.value_or("")));
  if (address.empty()) return std::nullopt;
  auto row = db.query_one(
      "SELECT id, name, email, customer_number FROM customers "
      "WHERE LOWER(TRIM(email)) = LOWER(?) AND id != ? AND internal = 0 ORDER BY id LIMIT 1",
      {address, exclude_id.value_or(0)});
  if (!row) return std::nullopt;
  DuplicateCustomer other;
  other.id = (*row)["id"].as_int();
  other.name = text_of((*row)["name"]);
  other.email = text_of((*row)["email"]);
  other.customer_number = int_of((*row)["customer_number"]);
  return other;
}

std::string _duplicate_message(const DuplicateCustomer& other) {
  return "Die E-Mail-Adresse gehört schon zu Kunde " + customer_label(other.customer_number) + " „" + other.name + "“.";
}

std::vector<OtherCustomerEntry> _form_customers(sql::Connection& db, std::optional<std::int64_t> exclude_id) {
  std::vector<OtherCustomerEntry> out;
  for (const sql::Row& row : db.query("SELECT id, name, email, customer_number FROM customers "
                                      "WHERE internal = 0 AND id != ?",
                                      {exclude_id.value_or(0)})) {
    out.push_back({row["id"].as_int(), text_of(row["name"]), text_of(row["email"]),
                   customer_label(int_of(row["customer_number"]))});
  }
  return out;
}

std::int64_t _next_customer_number(sql::Connection& db) {
  return db::draw_counter(db, "next_customer_number",
                          [](const sql::Value& v) { return "Kundennummern-Zähler ist keine ganze Zahl: " + v.repr(); });
}

web::Response _internal_customer_redirect() {
  return web::redirect(nav::url_or("orders.index", {{"art", "eigene"}}, "/auftraege/?art=eigene"));
}

files::DocumentRoots document_roots() {
  files::DocumentRoots roots;
  roots.customer = config_path("CUSTOMER_FILES_DIR");
  roots.expense = config_path("EXPENSE_FILES_DIR");
  roots.invoice = config_path("INVOICE_FILES_DIR");
  roots.payment_receipt = config_path("PAYMENT_RECEIPT_FILES_DIR");
  return roots;
}

fs::path folder_for_number(const files::DocumentRoots& roots, std::optional<std::int64_t> number) {
  return roots.customer / customer_label(number);
}

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

std::vector<sql::Row> list_customers(sql::Connection& db, const CustomerListFilters& filters) {
  std::string query =
      "SELECT c.*, COUNT(o.id) AS order_count FROM customers c "
      "LEFT JOIN orders o ON o.customer_id = c.id WHERE c.internal = 0";
  sql::Params params;
  if (filters.q && !filters.q->empty()) {
    // The text goes into the pattern as typed: "%" and "_" act as wildcards.
    // Compared case-folded, so that "JÄGER" finds "Jäger" as "jäger" does.
    const std::string like = support::text::casefold("%" + *filters.q + "%");
    query +=
        " AND (casefold(c.name) LIKE ? OR casefold(c.city) LIKE ? OR casefold(c.email) LIKE ? "
        "OR casefold(c.phone) LIKE ?)";
    for (int i = 0; i < 4; ++i) params.add(like);
  }
  query += " GROUP BY c.id";
  if (filters.has_orders == "mit")
    query += " HAVING COUNT(o.id) > 0";
  else if (filters.has_orders == "ohne")
    query += " HAVING COUNT(o.id) = 0";
  query += " ORDER BY c.name COLLATE NOCASE";
  return db.query(query, params);
}

// ---------------------------------------------------------------------------
// Vocabularies
// ---------------------------------------------------------------------------

// The invoice module's labels and dots, as the customer page lists them.
const std::vector<std::pair<std::string, std::string>>& invoice_statuses() {
  static const std::vector<std::pair<std::string, std::string>> table(app::invoices::STATUSES.begin(),
                                                                      app::invoices::STATUSES.end());
  return table;
}

const std::vector<std::pair<std::string, std::string>>& invoice_status_dots() {
  static const std::vector<std::pair<std::string, std::string>> table(app::invoices::STATUS_DOTS.begin(),
                                                                      app::invoices::STATUS_DOTS.end());
  return table;
}

// ---------------------------------------------------------------------------
// Customer page
// ---------------------------------------------------------------------------

namespace {

FileEntry annotated(const files::FileEntry& f, std::string url) {
  const files::AnnotatedFileEntry a = files::annotate_file(f);
  return {a.name, a.size, a.size_label, a.is_image, a.is_3d_preview, std::move(url), false};
}

// The stored PDF of an invoice, or the entry of a missing one. Only looks:
// a GET of the customer page never prints.
FileEntry invoice_entry(sql::Connection& db, const sql::Row& invoice) {
  const std::int64_t id = invoice["id"].as_int();
  const std::string url = nav::url_or("invoices.pdf", {{"invoice_id", support::int_str(id)}},
                                      "/rechnungen/" + support::int_str(id) + "/pdf");
  std::vector<fs::path> candidates;
  try {
    candidates.push_back(invoices::invoice_file_path(db, invoice));
  } catch (const std::exception&) {
    // A number or date that cannot name a file: shown as missing.
  }
  for (const fs::path& path : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      const auto size = fs::file_size(path, ec);
      if (!ec) return annotated({path.filename().string(), static_cast<std::int64_t>(size)}, url);
    }
  }
  FileEntry missing;
  missing.name = candidates.empty() ? "Rechnung-" + text_of(invoice["invoice_number"]) + ".pdf"
                                    : candidates.back().filename().string();
  missing.size_label = "fehlt";
  missing.download_url = url;
  missing.missing = true;
  return missing;
}

std::string item_file_url(std::int64_t order_id, std::int64_t item_id, const std::string& name) {
  return nav::url_or(
      "orders.download_item_file",
      {{"order_id", support::int_str(order_id)}, {"item_id", support::int_str(item_id)}, {"filename", name}},
      "/auftraege/" + support::int_str(order_id) + "/teile/" + support::int_str(item_id) + "/dateien/" +
          web::percent_encode(name, ""));
}

std::string order_file_url(std::int64_t order_id, const std::string& name) {
  return nav::url_or("orders.download_file", {{"order_id", support::int_str(order_id)}, {"filename", name}},
                     "/auftraege/" + support::int_str(order_id) + "/dateien/" + web::percent_encode(name, ""));
}

}  // namespace

CustomerPageContext _customer_context(sql::Connection& db, const sql::Row& customer) {
  CustomerPageContext ctx;
  ctx.customer = customer;
  const std::int64_t customer_id = customer["id"].as_int();
  ctx.orders = db.query("SELECT * FROM orders WHERE customer_id = ? ORDER BY created_at DESC", {customer_id});

  std::map<std::int64_t, std::vector<sql::Row>> items_by_order;
  for (const sql::Row& order : ctx.orders) {
    const std::int64_t id = order["id"].as_int();
    items_by_order[id] = order_editor::_order_items(db, id);
    ctx.order_titles[id] = order_editor::_order_title(items_by_order[id]);
    ctx.order_labels[id] = order_label(order["order_number"]);
  }

  ctx.invoices = db.query("SELECT * FROM invoices WHERE customer_id = ? ORDER BY issue_date DESC, invoice_number DESC",
                          {customer_id});
  std::map<std::int64_t, std::vector<const sql::Row*>> invoices_by_order;
  for (const sql::Row& invoice : ctx.invoices) {
    const auto order_id = int_of(invoice["order_id"]);
    if (order_id && *order_id != 0) invoices_by_order[*order_id].push_back(&invoice);
  }

  const files::DocumentRoots roots = document_roots();
  for (const sql::Row& order : ctx.orders) {
    const std::int64_t id = order["id"].as_int();
    OrderWithFiles entry;
    entry.order = order;
    entry.order_label = ctx.order_labels[id];
    try {
      int position = 0;
      for (const sql::Row& item : items_by_order[id]) {
        ++position;
        const std::int64_t item_id = item["id"].as_int();
        ItemFileGroup group;
        group.label = "Teil " + std::to_string(position);
        for (const files::FileEntry& f : files::list_files(files::order_item_folder(roots, customer, order, item_id)))
          group.files.push_back(annotated(f, item_file_url(id, item_id, f.name)));
        if (!group.files.empty()) entry.item_groups.push_back(std::move(group));
      }
      for (const files::FileEntry& f : files::list_files(files::order_folder(roots, customer, order)))
        entry.other_files.push_back(annotated(f, order_file_url(id, f.name)));
    } catch (const std::exception&) {
      // A stored number that cannot name a folder: the order has no listed files.
    }
    for (const sql::Row* invoice : invoices_by_order[id]) entry.other_files.push_back(invoice_entry(db, *invoice));
    if (!entry.item_groups.empty() || !entry.other_files.empty()) ctx.orders_with_files.push_back(std::move(entry));
  }

  ctx.back_url = nav::resolve_back(nav::url_or("customers.index", {}, "/kunden/"));
  return ctx;
}

CustomerStats _customer_stats(sql::Connection& db, std::int64_t customer_id, const CustomerPageContext& ctx) {
  CustomerStats stats;
  for (const sql::Row& order : ctx.orders) {
    const std::string status = text_of(order["status"]);
    ++stats.orders;
    if (status == "storniert" || status == "abgebrochen") ++stats.cancelled;
    if (status == "widerrufen" || status == "widerruf_offen") ++stats.withdrawn;
    if (status != "storniert" && status != "abgelaufen" && status != "abgebrochen" && status != "widerruf_offen" &&
        status != "widerrufen" && status != "fertig")
      ++stats.active;
  }
  const double paid =
      db.scalar("SELECT COALESCE(SUM(amount), 0) FROM invoices WHERE customer_id = ? AND status = 'bezahlt'",
                {customer_id})
          .as_double();
  const double loose = db.scalar(
                             "SELECT COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) FROM payments "
                             "WHERE customer_id = ? AND invoice_id IS NULL",
                             {customer_id})
                           .as_double();
  stats.revenue = paid + loose;
  stats.open = db.scalar(
                     "SELECT COALESCE(SUM(amount), 0) FROM invoices "
                     "WHERE customer_id = ? AND status IN ('offen', 'ueberfaellig')",
                     {customer_id})
                   .as_double();
  if (!ctx.orders.empty()) stats.last_order = text_of(ctx.orders.front()["created_at"]);
  for (const OrderWithFiles& entry : ctx.orders_with_files) {
    for (const FileEntry& f : entry.other_files)
      if (!f.missing) ++stats.files;
    for (const ItemFileGroup& group : entry.item_groups) stats.files += static_cast<std::int64_t>(group.files.size());
  }
  return stats;
}

CustomerActivity _customer_activity(sql::Connection& db, std::int64_t customer_id,
                                    const std::map<std::int64_t, std::string>& order_titles) {
  CustomerActivity result;
  const auto rows = db.query(
      "SELECT h.*, o.order_number FROM order_status_history h JOIN orders o ON o.id = h.order_id "
      "WHERE o.customer_id = ? AND h.event_type NOT IN ('payment_pending', 'stripe_refund_failed') "
      "ORDER BY h.created_at DESC, h.id DESC LIMIT ?",
      {customer_id, ACTIVITY_LIMIT + 1});
  const std::string back = web::has_request_context() ? nav::here() : std::string();
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(ACTIVITY_LIMIT); ++i) {
    const sql::Row& row = rows[i];
    const std::int64_t order_id = row["order_id"].as_int();
    const std::string type = text_of(row["event_type"]);
    ActivityEntry entry;
    const orders::EventMeta meta = orders::event_meta(type);
    entry.label = std::string(meta.label);
    entry.state = std::string(meta.state);
    const auto title = order_titles.find(order_id);
    entry.detail = title == order_titles.end() ? std::string() : title->second;
    if (type == "invoice_created") {
      const std::string meta = text_of(row["metadata_json"]);
      if (!meta.empty()) {
        const nlohmann::json parsed = support::json::parse_or_discarded<nlohmann::json>(meta);
        if (parsed.is_object() && parsed.contains("invoice_number")) {
          const nlohmann::json& number = parsed["invoice_number"];
          std::string number_text;
          if (number.is_string())
            number_text = number.get<std::string>();
          else if (!number.is_null() && number != false)
            number_text = number.dump();
          if (!number_text.empty()) entry.detail = "Rechnung " + number_text;
        }
      }
    }
    entry.order_label = order_label(row["order_number"]);
    entry.created_at = text_of(row["created_at"]);
    const std::string id_text = support::int_str(order_id);
    entry.url = nav::url_or("orders.show", {{"order_id", id_text}, {"back", back}},
                            "/auftraege/" + id_text + "?" + web::url_encode_query({{"back", back}}));
    result.activity.push_back(std::move(entry));
  }
  result.activity_more = rows.size() > static_cast<std::size_t>(ACTIVITY_LIMIT);
  return result;
}

// ---------------------------------------------------------------------------
// Template values
// ---------------------------------------------------------------------------

namespace {

jinja::Value file_value(const FileEntry& f) {
  jinja::Dict d;
  d.set("name", f.name);
  d.set("size", static_cast<long long>(f.size));
  d.set("size_label", f.size_label);
  d.set("is_image", f.is_image);
  d.set("is_3d_preview", f.is_3d_preview);
  d.set("download_url", f.download_url);
  d.set("missing", f.missing);
  return jinja::Value(std::move(d));
}

jinja::Value pairs_value(const std::vector<std::pair<std::string, std::string>>& pairs) {
  jinja::Dict d;
  for (const auto& [k, v] : pairs) d.set(k, v);
  return jinja::Value(std::move(d));
}

jinja::Value id_map_value(const std::map<std::int64_t, std::string>& map) {
  jinja::Dict d;
  for (const auto& [k, v] : map) d.set(jinja::Value(static_cast<long long>(k)), jinja::Value(v));
  return jinja::Value(std::move(d));
}

jinja::Value rows_value(const std::vector<sql::Row>& rows) {
  jinja::List list;
  list.reserve(rows.size());
  for (const sql::Row& r : rows) list.push_back(template_row(r));
  return jinja::Value(std::move(list));
}

}  // namespace

jinja::Dict page_values(const CustomerPageContext& ctx, const CustomerStats& stats, const CustomerActivity& activity) {
  jinja::Dict c;
  c.set("customer", template_row(ctx.customer));
  c.set("orders", rows_value(ctx.orders));
  jinja::List with_files;
  for (const OrderWithFiles& entry : ctx.orders_with_files) {
    jinja::Dict d;
    d.set("order", template_row(entry.order));
    d.set("order_label", entry.order_label);
    jinja::List groups;
    for (const ItemFileGroup& g : entry.item_groups) {
      jinja::Dict gd;
      gd.set("label", g.label);
      jinja::List fl;
      for (const FileEntry& f : g.files) fl.push_back(file_value(f));
      gd.set("files", jinja::Value(std::move(fl)));
      groups.push_back(jinja::Value(std::move(gd)));
    }
    d.set("item_groups", jinja::Value(std::move(groups)));
    jinja::List other;
    for (const FileEntry& f : entry.other_files) other.push_back(file_value(f));
    d.set("other_files", jinja::Value(std::move(other)));
    with_files.push_back(jinja::Value(std::move(d)));
  }
  c.set("orders_with_files", jinja::Value(std::move(with_files)));
  c.set("order_titles", id_map_value(ctx.order_titles));
  c.set("order_labels", id_map_value(ctx.order_labels));
  // Links to the order pages, back to this page.
  std::map<std::int64_t, std::string> order_urls;
  const std::string back = web::has_request_context() ? nav::here() : std::string();
  for (const sql::Row& order : ctx.orders) {
    const std::string id = support::int_str(order["id"].as_int());
    order_urls[order["id"].as_int()] = nav::url_or("orders.show", {{"order_id", id}, {"back", back}},
                                                   "/auftraege/" + id + "?" + web::url_encode_query({{"back", back}}));
  }
  c.set("order_urls", id_map_value(order_urls));
  c.set("order_status_labels", pairs_value(orders::to_label_map(orders::ALL_STATUS_LABELS)));
  c.set("order_status_dots", pairs_value(orders::to_label_map(orders::STATUS_DOTS)));
  c.set("invoices", rows_value(ctx.invoices));
  c.set("invoice_status_dots", pairs_value(invoice_status_dots()));
  c.set("invoice_status_labels", pairs_value(invoice_statuses()));
  c.set("back_url", ctx.back_url);
  jinja::Dict s;
  s.set("orders", static_cast<long long>(stats.orders));
  s.set("active", static_cast<long long>(stats.active));
  s.set("cancelled", static_cast<long long>(stats.cancelled));
  s.set("withdrawn", static_cast<long long>(stats.withdrawn));
  s.set("revenue", stats.revenue);
  s.set("open", stats.open);
  s.set("last_order", stats.last_order);
  s.set("files", static_cast<long long>(stats.files));
  c.set("stats", jinja::Value(std::move(s)));
  jinja::List acts;
  for (const ActivityEntry& a : activity.activity) {
    jinja::Dict d;
    d.set("label", a.label);
    d.set("state", a.state);
    d.set("order_label", a.order_label);
    d.set("detail", a.detail);
    d.set("created_at", a.created_at);
    d.set("url", a.url);
    acts.push_back(jinja::Value(std::move(d)));
  }
  c.set("activity", jinja::Value(std::move(acts)));
  c.set("activity_more", activity.activity_more);
  return c;
}

}  // namespace app::customers

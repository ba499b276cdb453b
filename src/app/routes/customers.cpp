// Blueprint `customers` under /kunden: the customer list, the customer page,
// the forms that create, quick-create, edit and delete customers, opening a
// customer's folder, the two-step CSV import and the CSV export.

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <variant>

#include "app/backup.h"
#include "app/customers/records.h"
#include "app/customers/import.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/core/nav.h"
#include "app/network.h"
#include "app/routes/blueprints.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "sql/error.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"
#include "web/session.h"

namespace app::routes::customers {

namespace fs = std::filesystem;
namespace cust = app::customers;
namespace imp = app::customer_import;
using app::db::get_db;

namespace {

const char* const NOT_FOUND = "Kunde wurde nicht gefunden.";
std::string index_url() {
  return web::url_for("customers.index");
}
std::string show_url(std::int64_t id) {
  return web::url_for("customers.show", {{"customer_id", id}});
}

std::optional<sql::Row> load_customer(sql::Connection& db, std::int64_t id) {
  return db.query_one("SELECT * FROM customers WHERE id = ?", {id});
}

bool is_internal(const sql::Row& row) {
  const sql::Value& v = row["internal"];
  return !v.is_null() && v.is_int() && v.as_int() != 0;
}

// Whether a page may be about the internal customer (the shop's own orders).
enum class Internal { Refused, Allowed };

// The customer a page is about, or the answer to give instead: back to the
// list with a notice when there is none; the internal customer's own page
// when the page refuses it.
std::variant<sql::Row, web::Response> customer_or_answer(sql::Connection& db, std::int64_t id, Internal internal) {
  auto customer = load_customer(db, id);
  if (!customer) {
    web::flash(NOT_FOUND, "error");
    return web::redirect(index_url());
  }
  if (internal == Internal::Refused && is_internal(*customer)) return cust::_internal_customer_redirect();
  return std::move(*customer);
}

// The six address fields of a typed form or an imported row.
template <class Fields>
jinja::Value form_value(const Fields& d) {
  jinja::Dict c;
  c.set("name", d.name);
  c.set("street", d.street);
  c.set("zip_code", d.zip_code);
  c.set("city", d.city);
  c.set("email", d.email);
  c.set("phone", d.phone);
  return jinja::Value(std::move(c));
}

jinja::Value others_value(const std::vector<cust::OtherCustomerEntry>& others) {
  jinja::List list;
  for (const auto& o : others) {
    jinja::Dict d;
    d.set("id", static_cast<long long>(o.id));
    d.set("name", o.name);
    d.set("email", o.email);
    d.set("label", o.label);
    list.push_back(jinja::Value(std::move(d)));
  }
  return jinja::Value(std::move(list));
}

jinja::Value duplicate_value(const cust::DuplicateCustomer& dup) {
  jinja::Dict d;
  d.set("id", static_cast<long long>(dup.id));
  d.set("name", dup.name);
  d.set("email", dup.email);
  d.set("customer_number",
        dup.customer_number ? jinja::Value(static_cast<long long>(*dup.customer_number)) : jinja::Value::none());
  return jinja::Value(std::move(d));
}

// ---------------------------------------------------------------------------
// List and page
// ---------------------------------------------------------------------------

web::Response index(web::Request& request) {
  sql::Connection& db = get_db();
  cust::CustomerListFilters filters;
  const std::string q(support::text::strip(request.args.get("q", "")));
  if (!q.empty()) filters.q = q;
  const std::string has_orders = request.args.get("has_orders", "");
  if (!has_orders.empty()) filters.has_orders = has_orders;
  jinja::List rows;
  for (const sql::Row& row : cust::list_customers(db, filters)) rows.push_back(app::template_row(row));
  jinja::Dict f;
  f.set("q", filters.q ? jinja::Value(*filters.q) : jinja::Value::none());
  f.set("has_orders", filters.has_orders ? jinja::Value(*filters.has_orders) : jinja::Value::none());
  jinja::Dict context;
  context.set("customers", jinja::Value(std::move(rows)));
  context.set("filters", jinja::Value(std::move(f)));
  return render_page("customers/list.html", context);
}

web::Response show(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  auto found = customer_or_answer(db, id, Internal::Refused);
  if (auto* answer = std::get_if<web::Response>(&found)) return std::move(*answer);
  const sql::Row& customer = std::get<sql::Row>(found);
  const cust::CustomerPageContext ctx = cust::_customer_context(db, customer);
  const cust::CustomerStats stats = cust::_customer_stats(db, id, ctx);
  const cust::CustomerActivity activity = cust::_customer_activity(db, id, ctx.order_titles);
  return render_page("customers/show.html", cust::page_values(ctx, stats, activity));
}

// ---------------------------------------------------------------------------
// Forms
// ---------------------------------------------------------------------------

// The six form fields as named parameters of the same names.
sql::Params field_params(const cust::CustomerFormData& data) {
  return sql::Params::named({{"name", data.name},
                             {"street", data.street},
                             {"zip_code", data.zip_code},
                             {"city", data.city},
                             {"email", data.email},
                             {"phone", data.phone}});
}

// Inserts the customer with the next number and commits both together.
std::int64_t insert_customer(sql::Connection& db, const cust::CustomerFormData& data, std::int64_t& number) {
  number = cust::_next_customer_number(db);
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city, email, phone) "
      "VALUES (:customer_number, :name, :street, :zip_code, :city, :email, :phone)",
      field_params(data).set("customer_number", number));
  const std::int64_t id = db.last_insert_rowid();
  db.commit();
  return id;
}

web::Response new_customer(web::Request& request) {
  sql::Connection& db = get_db();
  jinja::Dict context;
  context.set("mode", "new");
  context.set("other_customers", others_value(cust::_form_customers(db)));
  if (request.method != "POST") {
    context.set("customer", jinja::Value::none());
    return render_page("customers/form.html", context);
  }
  const cust::CustomerFormData data = cust::_read_form();
  context.set("customer", form_value(data));
  const auto errors = cust::_validate(data);
  if (!errors.empty()) {
    for (const auto& message : errors) web::flash(message, "error");
    return render_page("customers/form.html", context);
  }
  if (const auto dup = cust::email_owner(db, data.email)) {
    context.set("duplicate", duplicate_value(*dup));
    context.set("duplicate_message", cust::_duplicate_message(*dup));
    return render_page("customers/form.html", context);
  }
  std::int64_t number = 0;
  insert_customer(db, data, number);
  files::ensure_folder(cust::folder_for_number(cust::document_roots(), number));
  web::flash("Kunde \"" + data.name + "\" wurde angelegt.", "success");
  return web::redirect(index_url());
}

web::Response quick_create(web::Request&) {
  sql::Connection& db = get_db();
  const cust::CustomerFormData data = cust::_read_form();
  const auto errors = cust::_validate(data);
  if (!errors.empty()) return web::jsonify({{"ok", false}, {"errors", errors}}, 400);
  if (const auto dup = cust::email_owner(db, data.email)) {
    return web::jsonify(
        {{"ok", false}, {"errors", std::vector<std::string>{cust::_duplicate_message(*dup)}}, {"existing_id", dup->id}},
        409);
  }
  std::int64_t number = 0;
  const std::int64_t id = insert_customer(db, data, number);
  files::ensure_folder(cust::folder_for_number(cust::document_roots(), number));
  const bool has_address = !data.street.empty() && !data.zip_code.empty() && !data.city.empty();
  return web::jsonify({{"ok", true},
                       {"customer",
                        {{"id", id},
                         {"name", data.name},
                         {"email", data.email},
                         {"city", data.city},
                         {"has_address", has_address},
                         {"number", number},
                         {"recent", 0}}}});
}

web::Response edit(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  auto found = customer_or_answer(db, id, Internal::Refused);
  if (auto* answer = std::get_if<web::Response>(&found)) return std::move(*answer);
  const sql::Row& customer = std::get<sql::Row>(found);
  const std::string back_url = nav::resolve_back(show_url(id));

  jinja::Dict context;
  context.set("mode", "edit");
  context.set("customer_id", static_cast<long long>(id));
  context.set("back_url", back_url);
  context.set("other_customers", others_value(cust::_form_customers(db, id)));
  if (request.method != "POST") {
    context.set("customer", app::template_row(customer));
    return render_page("customers/form.html", context);
  }

  const cust::CustomerFormData data = cust::_read_form();
  const auto errors = cust::_validate(data);
  std::optional<cust::DuplicateCustomer> dup;
  const sql::Value& stored = customer["email"];
  const std::string stored_email = stored.is_text() ? stored.as_text() : std::string();
  if (support::text::lower(data.email) != support::text::lower(support::text::strip(stored_email)))
    dup = cust::email_owner(db, data.email, id);
  if (!errors.empty() || dup) {
    for (const auto& message : errors) web::flash(message, "error");
    const jinja::Value stored_row = app::template_row(customer);
    const jinja::Value typed = form_value(data);
    jinja::Dict values;
    for (const auto& [k, v] : stored_row.dict()) values.set(k, v);
    for (const auto& [k, v] : typed.dict()) values.set(k, v);
    context.set("customer", jinja::Value(std::move(values)));
    context.set("duplicate", dup ? duplicate_value(*dup) : jinja::Value::none());
    context.set("duplicate_message", dup ? jinja::Value(cust::_duplicate_message(*dup)) : jinja::Value::none());
    return render_page("customers/form.html", context);
  }
  db.execute(
      "UPDATE customers SET name=:name, street=:street, zip_code=:zip_code, city=:city, email=:email, phone=:phone "
      "WHERE id=:id",
      field_params(data).set("id", id));
  db.commit();
  web::flash("Kunde \"" + data.name + "\" wurde aktualisiert.", "success");
  return web::redirect(back_url);
}

web::Response delete_customer(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  try {
    db.execute("DELETE FROM customers WHERE id = ? AND internal = 0", {id});
    db.commit();
    web::flash("Kunde wurde gelöscht.", "success");
  } catch (const sql::ConstraintError&) {
    db.rollback();
    web::flash("Kunde kann nicht gelöscht werden, da noch Aufträge zugeordnet sind.", "error");
  }
  return web::redirect(index_url());
}

// A POST from the customer page; the folder opens only for a request from
// this PC itself (other devices get the host-name message).
web::Response open_folder(web::Request& request) {
  sql::Connection& db = get_db();
  const std::int64_t id = request.view_arg_int("customer_id");
  auto found = customer_or_answer(db, id, Internal::Allowed);
  if (auto* answer = std::get_if<web::Response>(&found)) return std::move(*answer);
  const sql::Row& customer = std::get<sql::Row>(found);
  const fs::path folder = files::ensure_folder(files::customer_folder(cust::document_roots(), customer));
  network::open_folder_on_server(folder);
  return web::redirect(show_url(id));
}

// ---------------------------------------------------------------------------
// Import and export
// ---------------------------------------------------------------------------

fs::path data_dir() {
  const auto& values = web::current_app().config().values;
  const auto it = values.find("DATA_DIR");
  if (it == values.end()) throw std::logic_error("DATA_DIR fehlt");
  if (const auto* t = std::any_cast<std::string>(&it->second)) return fs::path(*t);
  return std::any_cast<fs::path>(it->second);
}

std::optional<fs::path> _import_path(const std::string& token) {
  return files::import_file("kundenimport-", token);
}

void _cleanup_import_files() {
  files::cleanup_import_files("kundenimport-");
}

imp::ColumnMapping _mapping_from_form(const web::Request& request, const std::vector<std::string>& header) {
  imp::ColumnMapping mapping = imp::empty_mapping();
  for (const auto& [key, label] : imp::FIELDS()) {
    const std::string value = request.form.get("map_" + key, "");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
    // Leading zeros are fine; a huge number is simply out of range.
    const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
    if (digits.size() > 9) continue;
    const std::size_t index = std::stoul(digits);
    if (index < header.size()) mapping[key] = index;
  }
  return mapping;
}

// Reads the file as a stream: a file too large or with too many rows is
// refused without being read into memory.
imp::ReadFile read_import_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Importdatei nicht lesbar: " + path.string());
  return imp::read_csv(in);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

jinja::Value mapping_value(const imp::ColumnMapping& mapping) {
  jinja::Dict d;
  for (const auto& [key, label] : imp::FIELDS()) {
    const auto& index = mapping.at(key);
    d.set(key, index ? jinja::Value(static_cast<unsigned long long>(*index)) : jinja::Value::none());
  }
  return jinja::Value(std::move(d));
}

// One row of the preview as the template reads it (line, status, note, data,
// existing, fill). A file may bring thousands of rows: each keeps its entry
// once, and a value is formed only while the template reads it, instead of
// a dictionary of values per row held for the whole page.
class PreviewRow : public jinja::Object, public std::enable_shared_from_this<PreviewRow> {
 public:
  explicit PreviewRow(imp::ImportEntry entry) : e_(std::move(entry)) {
    if (e_.existing) {
      // Only the number and the name of the matched customer are shown.
      const jinja::Value row = app::template_row(*e_.existing);
      jinja::Dict shown;
      for (const char* key : {"customer_number", "name"})
        if (const jinja::Value* v = row.dict().find(std::string_view(key))) shown.set(key, *v);
      existing_ = jinja::Value(std::move(shown));
      e_.existing.reset();
    }
  }

  jinja::Value get_attr(std::string_view name) const override {
    if (name == "line") return e_.line;
    if (name == "status") return e_.status;
    if (name == "note") return e_.note;
    if (name == "existing") return existing_;
    if (name == "data") return jinja::Value(std::make_shared<const Data>(shared_from_this()));
    if (name == "fill") {
      jinja::List fill;
      for (const auto& f : e_.fill) fill.emplace_back(f);
      return jinja::Value(std::move(fill));
    }
    return {};
  }

 private:
  // `data`: the customer built from the row.
  class Data : public jinja::Object {
   public:
    explicit Data(std::shared_ptr<const PreviewRow> row) : row_(std::move(row)) {}
    jinja::Value get_attr(std::string_view name) const override {
      const imp::ImportedCustomer& c = row_->e_.data;
      if (name == "name") return c.name;
      if (name == "street") return c.street;
      if (name == "zip_code") return c.zip_code;
      if (name == "city") return c.city;
      if (name == "email") return c.email;
      if (name == "phone") return c.phone;
      return {};
    }

   private:
    std::shared_ptr<const PreviewRow> row_;
  };

  imp::ImportEntry e_;
  jinja::Value existing_ = jinja::Value::none();
};

web::Response import_start(web::Request&) {
  jinja::Dict context;
  context.set("step", "upload");
  return render_page("customers/import.html", context);
}

web::Response import_preview(web::Request& request) {
  _cleanup_import_files();
  const std::string posted_token = request.form.get("token", "");
  const auto existing = _import_path(posted_token);
  const web::FileStorage* upload = request.file("file");
  const bool fresh = upload && !upload->filename().empty();
  if (!fresh && !existing) {
    web::flash("Bitte eine CSV-Datei auswählen.", "error");
    return web::redirect(web::url_for("customers.import_start"));
  }

  // A new upload is read from its temporary file and kept for the second
  // step only when it could be read.
  imp::ReadFile file;
  try {
    file = read_import_file(fresh ? upload->path() : *existing);
  } catch (const support::UserError& error) {
    if (!fresh) remove_quietly(*existing);
    web::flash(error.what(), "error");
    return web::redirect(web::url_for("customers.import_start"));
  }
  std::string token = posted_token;
  if (fresh) {
    token = files::new_token();
    const fs::path path = files::_import_dir() / ("kundenimport-" + token + ".csv");
    try {
      upload->save(path);
    } catch (const fs::filesystem_error& error) {
      remove_quietly(path);
      throw std::runtime_error("Importdatei konnte nicht gespeichert werden: " + path.string() + ": " + error.what());
    }
  }
  const imp::ColumnMapping mapping = fresh ? imp::guess_mapping(file.header) : _mapping_from_form(request, file.header);
  auto entries = imp::analyze(get_db(), file.body, mapping);
  // The rows are not needed any more; the page is built without them.
  decltype(file.body)().swap(file.body);

  std::string filename = request.form.get("filename", "");
  if (filename.empty() && upload) filename = upload->filename();

  jinja::Dict context;
  context.set("step", "preview");
  context.set("token", token);
  context.set("filename", filename);
  jinja::List header;
  for (const auto& h : file.header) header.push_back(jinja::Value(h));
  context.set("header", jinja::Value(std::move(header)));
  context.set("mapping", mapping_value(mapping));
  jinja::List fields;
  for (const auto& [key, label] : imp::FIELDS())
    fields.push_back(jinja::Value::tuple({jinja::Value(key), jinja::Value(label)}));
  context.set("fields", jinja::Value(std::move(fields)));
  jinja::Dict counts;
  for (const auto& [status, n] : imp::summary(entries)) counts.set(status, n);
  context.set("counts", jinja::Value(std::move(counts)));
  jinja::List list;
  list.reserve(entries.size());
  for (auto& e : entries) list.emplace_back(std::make_shared<const PreviewRow>(std::move(e)));
  decltype(entries)().swap(entries);
  context.set("entries", jinja::Value(std::move(list)));
  jinja::Dict labels;
  for (const auto& [key, label] : imp::FIELDS()) labels.set(key, label);
  context.set("field_labels", jinja::Value(std::move(labels)));
  const bool has_name =
      mapping.at("name") || mapping.at("first_name") || mapping.at("last_name") || mapping.at("company");
  context.set("has_name", has_name);
  return render_page("customers/import.html", context);
}

web::Response import_run(web::Request& request) {
  const auto path = _import_path(request.form.get("token", ""));
  if (!path) {
    web::flash("Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen.", "error");
    return web::redirect(web::url_for("customers.import_start"));
  }
  sql::Connection& db = get_db();
  const imp::ReadFile file = read_import_file(*path);
  const imp::ColumnMapping mapping = _mapping_from_form(request, file.header);
  const auto entries = imp::analyze(db, file.body, mapping);
  try {
    const auto& values = web::current_app().config().values;
    backup::Paths paths;
    paths.data_dir = data_dir();
    const auto it = values.find("DATABASE");
    if (it != values.end()) {
      if (const auto* t = std::any_cast<std::string>(&it->second))
        paths.database = *t;
      else if (const auto* p = std::any_cast<fs::path>(&it->second))
        paths.database = *p;
    }
    backup::create_backup(paths, "vor-kundenimport");
  } catch (const std::exception& error) {
    web::flash(std::string("Import abgebrochen – Sicherung vorher fehlgeschlagen: ") + error.what(), "error");
    return web::redirect(web::url_for("customers.import_start"));
  }
  const imp::ImportResult result = imp::import_rows(db, entries, cust::_next_customer_number);
  db.commit();
  const files::DocumentRoots roots = cust::document_roots();
  for (std::int64_t number : result.numbers) files::ensure_folder(cust::folder_for_number(roots, number));
  remove_quietly(*path);

  const auto counts = imp::summary(entries);
  const int skipped =
      imp::count_of(counts, imp::EXISTS) + imp::count_of(counts, imp::DUPLICATE) + imp::count_of(counts, imp::SKIP);
  std::string message = "Import abgeschlossen: " + std::to_string(result.added) +
                        (result.added == 1 ? " Kunde" : " Kunden") + " angelegt";
  if (result.updated != 0) message += ", " + std::to_string(result.updated) + " ergänzt";
  if (skipped != 0) message += ", " + std::to_string(skipped) + " übersprungen";
  web::flash(message + ".", "success");
  return web::redirect(index_url());
}

web::Response export_csv(web::Request&) {
  const std::string body = imp::export_csv(get_db());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const std::string name = std::string(version::APP_NAME) + "-Kunden-" + date + ".csv";
  web::Response response(body, 200, "text/csv; charset=utf-8");
  response.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return response;
}

void register_routes(web::Blueprint& b) {
  b.route("/", "index", index);
  b.route("/<int:customer_id>", "show", show);
  b.route("/neu", "new", new_customer, {"GET", "POST"});
  b.route("/schnell-anlegen", "quick_create", quick_create, {"POST"});
  b.route("/<int:customer_id>/bearbeiten", "edit", edit, {"GET", "POST"});
  b.route("/<int:customer_id>/loeschen", "delete", delete_customer, {"POST"});
  b.route("/<int:customer_id>/ordner-oeffnen", "open_folder", open_folder, {"POST"});
  b.route("/import", "import_start", import_start);
  b.route("/import/vorschau", "import_preview", import_preview, {"POST"});
  b.route("/import/ausfuehren", "import_run", import_run, {"POST"});
  b.route("/export", "export", export_csv);
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint("customers", "/kunden");
  static const bool registered = (register_routes(blueprint), true);
  (void)registered;
  return blueprint;
}

}  // namespace app::routes::customers

/*
 * Serves the customer pages: creating, changing and deleting customers, the two-step CSV import,
 * and the values of a single customer's page. That page is built in stages: a context with orders,
 * invoices and files is read first, the key figures and the activity list draw on it, and
 * page_values turns all three into template values. The import keeps the upload on disk under a
 * token between preview and run, and both steps analyse that file against the database. Customer
 * folders are created after the transaction that stores the customers.
 */
#include "app/customer_pages.h"

#include <algorithm>
#include <any>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <variant>

#include "app/errors.h"
#include "app/core/formatting.h"
#include "app/import_columns.h"
#include "app/backup.h"
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"
#include "app/network.h"
#include "app/order_editor/amounts.h"
#include "app/orders/files.h"
#include "app/orders/vocabulary.h"
#include "sql/error.h"
#include "support/errors.h"
#include "support/json_depth.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"

namespace app::customer_pages {
namespace {
// These three are declared early because customer_page calls them ahead of their definitions,
// which follow in a later block of the same unnamed namespace.
CustomerActivity _customer_activity(sql::Connection& db, std::int64_t customer_id,
                                    const std::map<std::int64_t, std::string>& order_titles);
CustomerPageContext _customer_context(sql::Connection& db, const sql::Row& customer);
CustomerStats _customer_stats(sql::Connection& db, std::int64_t customer_id, const CustomerPageContext& ctx);
}  // namespace

using customers::ACTIVITY_LIMIT;
using customers::document_roots;
using customers::folder_for_number;
using customers::next_customer_number;
using formatting::order_label;

namespace fs = std::filesystem;
namespace imp = app::customers::csv_import;

namespace {

// Looking up, saving, cleaning up and taking an import file all go by this prefix; they must agree
// on it or the second step no longer finds the upload.
constexpr const char* PREFIX = "kundenimport-";

// The six form fields as named parameters of the same names.
sql::Params field_params(const CustomerFormData& data) {
  return sql::Params::named({{"name", data.name},
                             {"street", data.street},
                             {"zip_code", data.zip_code},
                             {"city", data.city},
                             {"email", data.email},
                             {"phone", data.phone}});
}

// The configured value may be held as a string or as a path. The pointer form of any_cast yields
// null on another type, so the string is tried first; the last cast throws std::bad_any_cast if
// the value is neither.
fs::path data_dir() {
  const auto& values = web::current_app().config().values;
  const auto it = values.find("DATA_DIR");
  if (it == values.end()) throw std::logic_error("DATA_DIR fehlt");
  if (const auto* t = std::any_cast<std::string>(&it->second)) return fs::path(*t);
  return std::any_cast<fs::path>(it->second);
}

// Reads the file as a stream: a file too large or with too many rows is
// refused without being read into memory.
imp::ReadFile read_import_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Importdatei nicht lesbar: " + path.string());
  return imp::read_csv(in);
}

// The error_code overload does not throw on a file system error, so a failed removal cannot hide
// the error being handled by the caller.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// One row of the preview as the template reads it (line, status, note, data,
// existing, fill). A file may bring thousands of rows: each keeps its entry
// once, and a value is formed only while the template reads it, instead of
// a dictionary of values per row held for the whole page.
class PreviewRow : public jinja::Object, public std::enable_shared_from_this<PreviewRow> {
 public:
  explicit PreviewRow(imp::ImportEntry entry) : e_(std::move(entry)) {
    // The matched customer is cut down to two values once, here, and the full row is then dropped,
    // so that a large import does not hold a whole database row per entry.
    if (e_.existing) {
      // Only the number and the name of the matched customer are shown.
      const jinja::Value row = app::template_row(*e_.existing);
      jinja::Dict shown;
      // A column the row does not have is left out of the dictionary rather than set to an empty
      // value.
      for (const char* key : {"customer_number", "name"})
        if (const jinja::Value* v = row.dict().find(std::string_view(key))) shown.set(key, *v);
      existing_ = jinja::Value(std::move(shown));
      e_.existing.reset();
    }
  }

  // Names are compared one by one and the value is built on each access. `data` calls
  // shared_from_this, so the row must be owned by a shared_ptr, as preview_import does with
  // make_shared; on a plain object the call would throw std::bad_weak_ptr.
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
    // Holds the row by shared_ptr, because the template may keep `data` after it has let go of the
    // row; the reference to e_.data taken in get_attr stays valid through it.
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
  // Stays none when the entry matched no customer.
  jinja::Value existing_ = jinja::Value::none();
};

}  // namespace

// Gives nullopt when no customer has this id.
std::optional<sql::Row> find_customer(sql::Connection& db, std::int64_t customer_id) {
  return db.query_one("SELECT * FROM customers WHERE id = ?", {customer_id});
}

// The context must come first: the key figures count its orders and files, and the activity takes
// its order titles from it instead of reading the items again.
jinja::Dict customer_page(sql::Connection& db, const sql::Row& customer) {
  const CustomerPageContext ctx = _customer_context(db, customer);
  const CustomerStats stats = _customer_stats(db, customer["id"].as_int(), ctx);
  const CustomerActivity activity = _customer_activity(db, customer["id"].as_int(), ctx.order_titles);
  return page_values(ctx, stats, activity);
}

// The number is drawn in the same transaction as the insert, so that number and row are stored
// together or not at all. The folder follows after the commit, so a failed insert leaves no folder
// behind.
NewCustomer create_customer(sql::Connection& db, const CustomerFormData& data) {
  NewCustomer created;
  db.transaction([&] {
    created.number = next_customer_number(db);
    db.execute(
        "INSERT INTO customers (customer_number, name, street, zip_code, city, email, phone) "
        "VALUES (:customer_number, :name, :street, :zip_code, :city, :email, :phone)",
        field_params(data).set("customer_number", created.number));
    // Has to be read on the same connection right after the insert; another insert in between
    // would change the value.
    created.id = db.last_insert_rowid();
  });
  files::ensure_folder(folder_for_number(document_roots(), created.number));
  return created;
}

// Overwrites all six form fields, so an emptied field empties the column. The customer number is
// not part of the statement and stays as it is, and with it the folder name derived from it.
void update_customer(sql::Connection& db, std::int64_t customer_id, const CustomerFormData& data) {
  db.transaction([&] {
    db.execute(
        "UPDATE customers SET name=:name, street=:street, zip_code=:zip_code, city=:city, email=:email, phone=:phone "
        "WHERE id=:id",
        field_params(data).set("id", customer_id));
  });
}

// The database decides whether the customer may go: a constraint violation rolls the transaction
// back and becomes the refusal text, so no separate count of orders is needed. The condition on
// `internal` keeps internal customers out of the delete. Other database errors pass through to the
// caller.
support::Outcome<> delete_customer(sql::Connection& db, std::int64_t customer_id) {
  try {
    db.transaction([&] { db.execute("DELETE FROM customers WHERE id = ? AND internal = 0", {customer_id}); });
  } catch (const sql::ConstraintError&) {
    return support::Outcome<>::refused("Kunde kann nicht gelöscht werden, da noch Aufträge zugeordnet sind.");
  }
  return support::Outcome<>::ok({});
}

// The folder is created first if needed, so that there is something to open even for a customer
// without files.
support::Outcome<> open_customer_folder(const sql::Row& customer, const network::Asker& asker) {
  const fs::path folder = files::ensure_folder(files::customer_folder(document_roots(), customer));
  return network::open_folder_on_server(folder, asker);
}

std::optional<fs::path> import_path(const std::string& token) {
  return files::import_file(PREFIX, token);
}

void cleanup_import_files() {
  files::cleanup_import_files(PREFIX);
}

// The number of header columns is handed along with the posted choices, and a field missing from
// the form reads as the empty text.
imp::ColumnMapping mapping_from_form(const web::MultiDict& form, const std::vector<std::string>& header) {
  return import_columns::posted_mapping(imp::FIELDS(), header.size(),
                                        [&](const std::string& name) { return form.get(name, ""); });
}

// Runs for a new upload and again when the user changes the column mapping. Nothing is written to
// the customers here; the result is only the page context, or a refusal when there is neither an
// upload nor a kept file, or when the file cannot be read as CSV.
support::Outcome<jinja::Dict> preview_import(sql::Connection& db, const web::MultiDict& form,
                                             const web::FileStorage* upload) {
  using Result = support::Outcome<jinja::Dict>;
  // Runs before the token is looked up, so a file removed by the clean-up already counts as gone
  // in the check below.
  cleanup_import_files();
  const std::string posted_token = form.get("token", "");
  const auto existing = import_path(posted_token);
  // Browsers send a file field without a choice as a part with an empty name, so the pointer alone
  // does not prove an upload. A new upload takes precedence over a posted token.
  const bool fresh = upload && !upload->filename().empty();
  if (!fresh && !existing) return Result::refused("Bitte eine CSV-Datei auswählen.");

  // A new upload is read from its temporary file and kept for the second
  // step only when it could be read.
  imp::ReadFile file;
  // Only a UserError, whose text is meant for the user, becomes a refusal. A kept file that fails
  // is deleted, since reading it again would fail the same way; other exceptions go on to the
  // caller.
  try {
    file = read_import_file(fresh ? upload->path() : *existing);
  } catch (const support::UserError& error) {
    if (!fresh) remove_quietly(*existing);
    return Result::refused(error.what());
  }
  std::string token = posted_token;
  if (fresh) {
    // Each new upload gets its own token, so it does not overwrite a file that an earlier preview
    // still points to.
    token = files::new_token();
    const fs::path path = files::import_dir() / (PREFIX + token + ".csv");
    // A failed save may leave a partial file under the new token; it is removed before the error
    // goes on, so no later step can read half a file.
    try {
      upload->save(path);
    } catch (const fs::filesystem_error& error) {
      remove_quietly(path);
      throw std::runtime_error("Importdatei konnte nicht gespeichert werden: " + path.string() + ": " + error.what());
    }
  }
  // A new file has no choices yet, so its mapping is guessed from the header; on a repeated
  // preview the user's posted choices count.
  const imp::ColumnMapping mapping = fresh ? imp::guess_mapping(file.header) : mapping_from_form(form, file.header);
  auto entries = imp::analyze(db, file.body, mapping);
  // The rows are not needed any more; the page is built without them.
  decltype(file.body)().swap(file.body);

  // The form carries the name from one preview to the next, as the kept file is named by its token
  // only; without it the name of the upload is used.
  std::string filename = form.get("filename", "");
  if (filename.empty() && upload) filename = upload->filename();

  jinja::Dict context;
  context.set("step", "preview");
  context.set("token", token);
  context.set("filename", filename);
  jinja::List header;
  for (const auto& h : file.header) header.push_back(jinja::Value(h));
  context.set("header", jinja::Value(std::move(header)));
  context.set("mapping", import_columns::mapping_value(imp::FIELDS(), mapping));
  jinja::List fields;
  for (const auto& [key, label] : imp::FIELDS())
    fields.push_back(jinja::Value::tuple({jinja::Value(key), jinja::Value(label)}));
  context.set("fields", jinja::Value(std::move(fields)));
  jinja::Dict counts;
  // Has to be counted before the entries are moved into the list further down.
  for (const auto& [status, n] : imp::summary(entries)) counts.set(status, n);
  context.set("counts", jinja::Value(std::move(counts)));
  jinja::List list;
  list.reserve(entries.size());
  // Each entry is moved, not copied, into its row object. The swap after the loop then releases
  // the vector's own memory before the page is built.
  for (auto& e : entries) list.emplace_back(std::make_shared<const PreviewRow>(std::move(e)));
  decltype(entries)().swap(entries);
  context.set("entries", jinja::Value(std::move(list)));
  jinja::Dict labels;
  for (const auto& [key, label] : imp::FIELDS()) labels.set(key, label);
  context.set("field_labels", jinja::Value(std::move(labels)));
  // A name can come from any of four columns; one assigned column is enough, so a file with only a
  // company column counts as having a name.
  const bool has_name =
      mapping.at("name") || mapping.at("first_name") || mapping.at("last_name") || mapping.at("company");
  context.set("has_name", has_name);
  return Result::ok(std::move(context));
}

// The order matters: take the file, read and analyse it, make the backup, write the rows, create
// the folders, and only then mark the file as done. A refusal up to the backup leaves the
// customers unchanged.
support::Outcome<std::string> run_import(sql::Connection& db, const web::MultiDict& form) {
  using Result = support::Outcome<std::string>;
  // Taken before anything else, so that a second run of the same form finds
  // the file gone and writes nothing.
  auto taken = files::take_import_file(PREFIX, form.get("token", ""));
  if (!taken) return Result::refused("Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen.");
  const imp::ReadFile file = read_import_file(taken->path());
  const imp::ColumnMapping mapping = mapping_from_form(form, file.header);
  // The rows are analysed afresh instead of trusting the preview, because customers may have been
  // added or changed since then.
  const auto entries = imp::analyze(db, file.body, mapping);
  // The backup must succeed before the first row is written; a failure here ends the import with a
  // message.
  try {
    const auto& values = web::current_app().config().values;
    backup::Paths paths;
    paths.data_dir = data_dir();
    paths.busy_timeout = db::busy_timeout();
    const auto it = values.find("DATABASE");
    // DATABASE may be a string or a path. With the pointer form of any_cast another type is passed
    // over without an exception, and paths.database then keeps its initial value.
    if (it != values.end()) {
      if (const auto* t = std::any_cast<std::string>(&it->second))
        paths.database = *t;
      else if (const auto* p = std::any_cast<fs::path>(&it->second))
        paths.database = *p;
    }
    backup::create_backup(paths, "vor-kundenimport");
  } catch (const std::exception& error) {
    // The bare throw passes the original exception on unchanged, so a database fault does not end
    // up as an import message.
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    return Result::refused(std::string("Import abgebrochen – Sicherung vorher fehlgeschlagen: ") + error.what());
  }
  imp::ImportResult result;
  // All rows go in within one transaction: an exception on one of them undoes the others too. The
  // numbering function is passed in, so imported customers get their numbers in the same way as
  // those from create_customer.
  db.transaction([&] { result = imp::import_rows(db, entries, next_customer_number); });
  const files::DocumentRoots roots = document_roots();
  // Only numbers reported by the committed import get a folder, so a rolled back import leaves
  // none.
  for (std::int64_t number : result.numbers) files::ensure_folder(folder_for_number(roots, number));
  // Reached only when rows and folders are in place; each earlier return or exception leaves the
  // function without this call.
  taken->done();

  const auto counts = imp::summary(entries);
  // Three statuses count as skipped: already existing, duplicate and to be skipped.
  const int skipped =
      imp::count_of(counts, imp::EXISTS) + imp::count_of(counts, imp::DUPLICATE) + imp::count_of(counts, imp::SKIP);
  // The added customers are named even when there are none, the other two counts only when they
  // are not 0. With 1 added, 2 updated and 0 skipped the text reads "Import abgeschlossen: 1 Kunde
  // angelegt, 2 ergänzt."
  std::string message = "Import abgeschlossen: " + std::to_string(result.added) +
                        (result.added == 1 ? " Kunde" : " Kunden") + " angelegt";
  if (result.updated != 0) message += ", " + std::to_string(result.updated) + " ergänzt";
  if (skipped != 0) message += ", " + std::to_string(skipped) + " übersprungen";
  return Result::ok(message + ".");
}

// ---------------------------------------------------------------------------
// Vocabularies
// ---------------------------------------------------------------------------

// The invoice module's labels and dots, as the customer page lists them.
const std::vector<std::pair<std::string, std::string>>& invoice_statuses() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::pair<std::string, std::string>> table(app::invoices::STATUSES.begin(),
                                                                      app::invoices::STATUSES.end());
  return table;
}

// Kept in the same way as the table of the labels.
const std::vector<std::pair<std::string, std::string>>& invoice_status_dots() {
  static const std::vector<std::pair<std::string, std::string>> table(app::invoices::STATUS_DOTS.begin(),
                                                                      app::invoices::STATUS_DOTS.end());
  return table;
}

// ---------------------------------------------------------------------------
// Customer page
// ---------------------------------------------------------------------------

namespace {

// The readers of a column's value the customer page shares with the records.
std::optional<std::int64_t> int_of(const sql::Value& v) {
  // Columns may hold a number in different storage types. A double loses its fraction, so 7.9
  // becomes 7; text is parsed, and null or a blob gives nullopt.
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
  if (v.is_text()) return support::parse_int(v.as_text());
  return std::nullopt;
}

using db::shown_text;

// Adds the label and preview flags to a file found on disk; the closing `false` says that it is
// not missing.
FileEntry annotated(const files::FileEntry& f, std::string url) {
  const files::AnnotatedFileEntry a = files::annotate_file(f);
  return {a.name, a.size, a.size_label, a.is_image, a.is_3d_preview, std::move(url), false};
}

// The stored PDF of an invoice, or the entry of a missing one. Only looks:
// a GET of the customer page never prints.
FileEntry invoice_entry(sql::Connection& db, const sql::Row& invoice) {
  // The download address is the same for a stored and a missing PDF; only the `missing` flag and
  // the size label tell the two apart.
  const std::int64_t id = invoice["id"].as_int();
  const std::string url = nav::url_or("invoices.pdf", {{"invoice_id", support::int_str(id)}},
                                      "/rechnungen/" + support::int_str(id) + "/pdf");
  // Holds one path, or none when the path could not be formed. The exception is absorbed here so
  // that one odd invoice does not take down the whole customer page.
  std::vector<fs::path> candidates;
  try {
    candidates.push_back(invoices::invoice_file_path(db, invoice));
  } catch (const std::exception&) {
    // A number or date that cannot name a file: shown as missing.
  }
  for (const fs::path& path : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      // The file can vanish between the check and this call. The error code then sends the entry
      // to the missing case instead of showing a wrong size.
      const auto size = fs::file_size(path, ec);
      if (!ec) return annotated({path.filename().string(), static_cast<std::int64_t>(size)}, url);
    }
  }
  FileEntry missing;
  // With a known path the expected file name is shown; without one, a name is put together from
  // the invoice number, such as "Rechnung-17.pdf" for the number 17.
  missing.name = candidates.empty() ? "Rechnung-" + shown_text(invoice["invoice_number"]) + ".pdf"
                                    : candidates.back().filename().string();
  missing.size_label = "fehlt";
  missing.download_url = url;
  missing.missing = true;
  return missing;
}

// The fallback address spells the route by hand, so the file name has to be percent-encoded there:
// a "?" in it would otherwise start the query.
std::string item_file_url(std::int64_t order_id, std::int64_t item_id, const std::string& name) {
  return nav::url_or(
      "orders.download_item_file",
      {{"order_id", support::int_str(order_id)}, {"item_id", support::int_str(item_id)}, {"filename", name}},
      "/auftraege/" + support::int_str(order_id) + "/teile/" + support::int_str(item_id) + "/dateien/" +
          web::percent_encode(name, ""));
}

}  // namespace

namespace {
// Everything the customer page shows but the key figures and the activity.
// Reads only: an invoice PDF that is not on disk is listed as missing and is
// never produced here.
CustomerPageContext _customer_context(sql::Connection& db, const sql::Row& customer) {
  CustomerPageContext ctx;
  ctx.customer = customer;
  const std::int64_t customer_id = customer["id"].as_int();
  // Newest first; _customer_stats relies on this order when it takes the first row as the last
  // order.
  ctx.orders = db.query("SELECT * FROM orders WHERE customer_id = ? ORDER BY created_at DESC", {customer_id});

  // The items are read once per order and used twice, for the title here and for the file groups
  // further down.
  std::map<std::int64_t, std::vector<sql::Row>> items_by_order;
  for (const sql::Row& order : ctx.orders) {
    const std::int64_t id = order["id"].as_int();
    items_by_order[id] = order_editor::order_items(db, id);
    ctx.order_titles[id] = order_editor::order_title_of(items_by_order[id]);
    ctx.order_labels[id] = order_label(order["order_number"]);
  }

  ctx.invoices = db.query("SELECT * FROM invoices WHERE customer_id = ? ORDER BY issue_date DESC, invoice_number DESC",
                          {customer_id});
  // Points into ctx.invoices instead of copying rows, so that vector must not change while this
  // map is in use.
  std::map<std::int64_t, std::vector<const sql::Row*>> invoices_by_order;
  for (const sql::Row& invoice : ctx.invoices) {
    const auto order_id = int_of(invoice["order_id"]);
    // An invoice with no order, or with order 0, appears in the invoice list only and not among
    // any order's files.
    if (order_id && *order_id != 0) invoices_by_order[*order_id].push_back(&invoice);
  }

  const files::DocumentRoots roots = document_roots();
  for (const sql::Row& order : ctx.orders) {
    const std::int64_t id = order["id"].as_int();
    OrderWithFiles entry;
    entry.order = order;
    entry.order_label = ctx.order_labels[id];
    // The try covers the folders of one order. After an exception the files collected so far stay
    // in the entry, its invoices are still added, and the next order is handled as usual.
    try {
      int position = 0;
      for (const sql::Row& item : items_by_order[id]) {
        // Counts every item, also those without files, so the label matches the position in the
        // order: if the second of three parts has no files, the page shows "Teil 1" and "Teil 3".
        ++position;
        const std::int64_t item_id = item["id"].as_int();
        ItemFileGroup group;
        group.label = "Teil " + std::to_string(position);
        for (const files::FileEntry& f : files::list_files(files::order_item_folder(roots, customer, order, item_id)))
          group.files.push_back(annotated(f, item_file_url(id, item_id, f.name)));
        if (!group.files.empty()) entry.item_groups.push_back(std::move(group));
      }
      for (const files::FileEntry& f : files::list_files(files::order_folder(roots, customer, order)))
        entry.other_files.push_back(annotated(f, orders::order_file_url(id, f.name)));
    } catch (const std::exception&) {
      // A stored number that cannot name a folder: the order has no listed files.
    }
    // Outside the try, so invoices are listed even if the order's folder could not be read. An
    // order without invoices gets an empty vector from the map.
    for (const sql::Row* invoice : invoices_by_order[id]) entry.other_files.push_back(invoice_entry(db, *invoice));
    // An order with neither files nor invoices is left out of this list but stays in ctx.orders.
    if (!entry.item_groups.empty() || !entry.other_files.empty()) ctx.orders_with_files.push_back(std::move(entry));
  }

  ctx.back_url = nav::resolve_back(nav::url_or("customers.index", {}, "/kunden/"));
  return ctx;
}

// Order and file counts come from the context already read; only the sums of money ask the
// database again.
CustomerStats _customer_stats(sql::Connection& db, std::int64_t customer_id, const CustomerPageContext& ctx) {
  CustomerStats stats;
  for (const sql::Row& order : ctx.orders) {
    const std::string status = shown_text(order["status"]);
    ++stats.orders;
    // Each status falls into at most one group. "fertig" and "abgelaufen" count only in the total,
    // and a status not named here counts as active. Orders with "fertig", "storniert",
    // "widerrufen" and one other status give 4 orders, 1 cancelled, 1 withdrawn and 1 active.
    if (status == "storniert" || status == "abgebrochen") ++stats.cancelled;
    if (status == "widerrufen" || status == "widerruf_offen") ++stats.withdrawn;
    if (status != "storniert" && status != "abgelaufen" && status != "abgebrochen" && status != "widerruf_offen" &&
        status != "widerrufen" && status != "fertig")
      ++stats.active;
  }
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0 for a customer without paid
  // invoices.
  const double paid =
      db.scalar("SELECT COALESCE(SUM(amount), 0) FROM invoices WHERE customer_id = ? AND status = 'bezahlt'",
                {customer_id})
          .as_double();
  // Payments tied to an invoice are left out, as that invoice's amount already counts once it is
  // paid. Refunds are deducted: paid invoices of 100 and a loose payment of 30 with 10 refunded
  // give a revenue of 120.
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
  if (!ctx.orders.empty()) stats.last_order = shown_text(ctx.orders.front()["created_at"]);
  // A missing invoice PDF is listed on the page but not counted as a file. The item groups need no
  // such check, because they hold only files found on disk.
  for (const OrderWithFiles& entry : ctx.orders_with_files) {
    for (const FileEntry& f : entry.other_files)
      if (!f.missing) ++stats.files;
    for (const ItemFileGroup& group : entry.item_groups) stats.files += static_cast<std::int64_t>(group.files.size());
  }
  return stats;
}

// Lists the latest history events over all orders of the customer, each with a link to its order.
CustomerActivity _customer_activity(sql::Connection& db, std::int64_t customer_id,
                                    const std::map<std::int64_t, std::string>& order_titles) {
  CustomerActivity result;
  // Asks for one row more than is shown; that extra row is never listed and only tells that there
  // is more. The id breaks ties between events with the same time, so their order stays stable.
  const auto rows = db.query(
      "SELECT h.*, o.order_number FROM order_status_history h JOIN orders o ON o.id = h.order_id "
      "WHERE o.customer_id = ? AND h.event_type NOT IN ('payment_pending', 'stripe_refund_failed') "
      "ORDER BY h.created_at DESC, h.id DESC LIMIT ?",
      {customer_id, ACTIVITY_LIMIT + 1});
  // Without a request there is no current page to return to, and the links carry an empty `back`.
  const std::string back = web::has_request_context() ? nav::here() : std::string();
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(ACTIVITY_LIMIT); ++i) {
    const sql::Row& row = rows[i];
    const std::int64_t order_id = row["order_id"].as_int();
    const std::string type = shown_text(row["event_type"]);
    ActivityEntry entry;
    const orders::EventMeta meta = orders::event_meta(type);
    entry.label = std::string(meta.label);
    entry.state = std::string(meta.state);
    const auto title = order_titles.find(order_id);
    // The order title is the default detail; an invoice event replaces it below if its metadata
    // names a number.
    entry.detail = title == order_titles.end() ? std::string() : title->second;
    if (type == "invoice_created") {
      // This text hides the outer `meta` within the block; label and state have already been
      // copied from that one.
      const std::string meta = shown_text(row["metadata_json"]);
      if (!meta.empty()) {
        const nlohmann::json parsed = support::json::parse_or_discarded<nlohmann::json>(meta);
        // Text that is not valid JSON gives a discarded value, which is no object, so the event
        // keeps the order title.
        if (parsed.is_object() && parsed.contains("invoice_number")) {
          const nlohmann::json& number = parsed["invoice_number"];
          // A string is taken without its quotes, another value as its JSON text, so 12 becomes
          // "Rechnung 12". Null, false and an empty string leave the order title in place.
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
    entry.created_at = shown_text(row["created_at"]);
    const std::string id_text = support::int_str(order_id);
    entry.url = nav::url_or("orders.show", {{"order_id", id_text}, {"back", back}},
                            "/auftraege/" + id_text + "?" + web::url_encode_query({{"back", back}}));
    result.activity.push_back(std::move(entry));
  }
  // True only when the extra row was returned: exactly ACTIVITY_LIMIT events give false, one more
  // gives true.
  result.activity_more = rows.size() > static_cast<std::size_t>(ACTIVITY_LIMIT);
  return result;
}
}  // namespace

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

// Turns a table of status and label, or status and dot, into a dictionary, so that the template
// can look it up by status.
jinja::Value pairs_value(const std::vector<std::pair<std::string, std::string>>& pairs) {
  jinja::Dict d;
  for (const auto& [k, v] : pairs) d.set(k, v);
  return jinja::Value(std::move(d));
}

// The keys stay integers, so the template has to look up with the numeric id of an order and not
// with its text.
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

// Turns the collected data into the names the template reads and asks the database nothing. The
// keys are the contract with the template: renaming one here means changing it there as well.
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
  // Computed once, as all order links lead back to the same page.
  const std::string back = web::has_request_context() ? nav::here() : std::string();
  for (const sql::Row& order : ctx.orders) {
    const std::string id = support::int_str(order["id"].as_int());
    // In the fallback `back` goes through the query encoder, since it may itself contain "?" and
    // "&", which would otherwise split the address.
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

}  // namespace app::customer_pages

/*
 * Stores, changes and deletes customers and carries a CSV customer import through two requests.
 * preview_import keeps the uploaded file under a new token and returns the values for the page;
 * run_import takes that file by the posted token, reads and matches it again, has a backup made
 * and writes the rows. Between the two steps only the stored file and the form fields carry state,
 * so both must agree on prefix, token and column fields. Database writes sit inside
 * db.transaction, and customer folders are created after it.
 */
#include "app/customers/pages.h"

#include <algorithm>
#include <any>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <variant>

#include "app/backup.h"
#include "app/core/templating.h"
#include "app/files.h"
#include "app/network.h"
#include "sql/error.h"
#include "support/errors.h"
#include "web/app.h"
#include "web/context.h"

namespace app::customers {

namespace fs = std::filesystem;
namespace imp = app::customer_import;

namespace {

constexpr const char* PREFIX = "kundenimport-";

// The six form fields as named parameters of the same names.
sql::Params field_params(const CustomerFormData& data) {
  // The names must match the placeholders in create_customer and update_customer. Each caller adds
  // the one value missing here with set(): the customer number or the id.
  return sql::Params::named({{"name", data.name},
                             {"street", data.street},
                             {"zip_code", data.zip_code},
                             {"city", data.city},
                             {"email", data.email},
                             {"phone", data.phone}});
}

// Accepts the setting as string or path. A missing entry or another type throws; run_import calls
// this inside its backup try block, so there the error becomes a refusal before anything is
// written.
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
  // Binary mode hands the reader the bytes unchanged. Text mode may translate line ends on
  // Windows, which would damage UTF-16 input.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Importdatei nicht lesbar: " + path.string());
  return imp::read_csv(in);
}

// A failure ends up in ec, which is ignored: both callers are already handling another error, and
// that is the one to report.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

jinja::Value mapping_value(const imp::ColumnMapping& mapping) {
  jinja::Dict d;
  for (const auto& [key, label] : imp::FIELDS()) {
    // The mapping needs an entry for each field, or at() throws. The test asks whether a column is
    // assigned, so column 0 reaches the template as 0 and an unassigned field as none.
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
      // Drops the full database row once its two shown values are copied, so that a page with
      // thousands of matches does not hold them. From here on existing_ is the one to read.
      e_.existing.reset();
    }
  }

  jinja::Value get_attr(std::string_view name) const override {
    if (name == "line") return e_.line;
    if (name == "status") return e_.status;
    if (name == "note") return e_.note;
    if (name == "existing") return existing_;
    // shared_from_this needs a row already owned by a shared_ptr, so rows must be created with
    // make_shared as preview_import does; on a plain object it throws std::bad_weak_ptr.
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

}  // namespace

std::optional<sql::Row> find_customer(sql::Connection& db, std::int64_t customer_id) {
  return db.query_one("SELECT * FROM customers WHERE id = ?", {customer_id});
}

// The order is fixed by the data: the key figures need the finished context, and the activity
// needs the order titles from it.
jinja::Dict customer_page(sql::Connection& db, const sql::Row& customer) {
  const CustomerPageContext ctx = _customer_context(db, customer);
  const CustomerStats stats = _customer_stats(db, customer["id"].as_int(), ctx);
  const CustomerActivity activity = _customer_activity(db, customer["id"].as_int(), ctx.order_titles);
  return page_values(ctx, stats, activity);
}

NewCustomer create_customer(sql::Connection& db, const CustomerFormData& data) {
  NewCustomer created;
  db.transaction([&] {
    created.number = _next_customer_number(db);
    db.execute(
        "INSERT INTO customers (customer_number, name, street, zip_code, city, email, phone) "
        "VALUES (:customer_number, :name, :street, :zip_code, :city, :email, :phone)",
        field_params(data).set("customer_number", created.number));
    created.id = db.last_insert_rowid();
  });
  // After the transaction block, so that an insert that throws leaves no empty folder behind.
  files::ensure_folder(folder_for_number(document_roots(), created.number));
  return created;
}

// Overwrites all six fields, so the caller passes the complete form; a field left empty there is
// stored empty. The customer number stays as it is. An unknown id changes no row and raises no
// error.
void update_customer(sql::Connection& db, std::int64_t customer_id, const CustomerFormData& data) {
  db.transaction([&] {
    db.execute(
        "UPDATE customers SET name=:name, street=:street, zip_code=:zip_code, city=:city, email=:email, phone=:phone "
        "WHERE id=:id",
        field_params(data).set("id", customer_id));
  });
}

// The condition on internal keeps the internal customer from being deleted; a constraint
// violation, as for a customer with orders, becomes the refusal. A result of ok means that no
// constraint objected: it is also returned when no row matched. The customer's folder is left
// alone.
support::Outcome<> delete_customer(sql::Connection& db, std::int64_t customer_id) {
  try {
    db.transaction([&] { db.execute("DELETE FROM customers WHERE id = ? AND internal = 0", {customer_id}); });
  } catch (const sql::ConstraintError&) {
    return support::Outcome<>::refused("Kunde kann nicht gelöscht werden, da noch Aufträge zugeordnet sind.");
  }
  return support::Outcome<>::ok({});
}

void open_customer_folder(const sql::Row& customer) {
  const fs::path folder = files::ensure_folder(files::customer_folder(document_roots(), customer));
  network::open_folder_on_server(folder);
}

std::optional<fs::path> import_path(const std::string& token) {
  return files::import_file(PREFIX, token);
}

void cleanup_import_files() {
  files::cleanup_import_files(PREFIX);
}

imp::ColumnMapping mapping_from_form(const web::MultiDict& form, const std::vector<std::string>& header) {
  imp::ColumnMapping mapping = imp::empty_mapping();
  for (const auto& [key, label] : imp::FIELDS()) {
    const std::string value = form.get("map_" + key, "");
    // Checked before std::stoul, which would accept "-1" by wrapping it to a huge number, read
    // "2a" as 2 and throw on plain letters.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
    // Leading zeros are fine; a huge number is simply out of range.
    const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
    // By now "007" has become "7" and "000" has kept its last zero. Nine digits are at most
    // 999999999, which fits even a 32-bit unsigned long, so std::stoul cannot throw.
    if (digits.size() > 9) continue;
    const std::size_t index = std::stoul(digits);
    if (index < header.size()) mapping[key] = index;
  }
  return mapping;
}

// Serves two requests: a new upload, whose mapping is guessed from the header, and a repeated
// preview of the stored file with the mapping chosen in the form. When both a file and a known
// token arrive, the upload wins.
support::Outcome<jinja::Dict> preview_import(sql::Connection& db, const web::MultiDict& form,
                                             const web::FileStorage* upload) {
  using Result = support::Outcome<jinja::Dict>;
  // Runs before the token is looked up, so a stored file removed here is reported as missing
  // rather than failing later on reading.
  cleanup_import_files();
  const std::string posted_token = form.get("token", "");
  const auto existing = import_path(posted_token);
  // Browsers send a file field left blank as a part with an empty file name, so the pointer alone
  // does not prove an upload.
  const bool fresh = upload && !upload->filename().empty();
  if (!fresh && !existing) return Result::refused("Bitte eine CSV-Datei auswählen.");

  // A new upload is read from its temporary file and kept for the second
  // step only when it could be read.
  imp::ReadFile file;
  try {
    file = read_import_file(fresh ? upload->path() : *existing);
  } catch (const support::UserError& error) {
    if (!fresh) remove_quietly(*existing);
    return Result::refused(error.what());
  }
  std::string token = posted_token;
  if (fresh) {
    token = files::new_token();
    const fs::path path = files::_import_dir() / (PREFIX + token + ".csv");
    try {
      upload->save(path);
    } catch (const fs::filesystem_error& error) {
      remove_quietly(path);
      throw std::runtime_error("Importdatei konnte nicht gespeichert werden: " + path.string() + ": " + error.what());
    }
  }
  const imp::ColumnMapping mapping = fresh ? imp::guess_mapping(file.header) : mapping_from_form(form, file.header);
  auto entries = imp::analyze(db, file.body, mapping);
  // The rows are not needed any more; the page is built without them.
  decltype(file.body)().swap(file.body);

  std::string filename = form.get("filename", "");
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
  // Counted before the loop below moves the entries out, after which their status can no longer be
  // relied on.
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
  return Result::ok(std::move(context));
}

// Reads and matches the file anew instead of relying on the preview, because customers may have
// changed in between; the result can therefore differ from the counts shown there.
support::Outcome<std::string> run_import(sql::Connection& db, const web::MultiDict& form) {
  using Result = support::Outcome<std::string>;
  // Taken before anything else, so that a second run of the same form finds
  // the file gone and writes nothing.
  auto taken = files::take_import_file(PREFIX, form.get("token", ""));
  if (!taken) return Result::refused("Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen.");
  const imp::ReadFile file = read_import_file(taken->path());
  const imp::ColumnMapping mapping = mapping_from_form(form, file.header);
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
    return Result::refused(std::string("Import abgebrochen – Sicherung vorher fehlgeschlagen: ") + error.what());
  }
  imp::ImportResult result;
  // One transaction for the whole file: an exception at any row undoes the rows before it and the
  // numbers drawn for them.
  db.transaction([&] { result = imp::import_rows(db, entries, _next_customer_number); });
  const files::DocumentRoots roots = document_roots();
  for (std::int64_t number : result.numbers) files::ensure_folder(folder_for_number(roots, number));
  taken->done();

  const auto counts = imp::summary(entries);
  // New and filled customers are counted from the result, the other three statuses from the
  // entries. With 1 added, 2 updated and none skipped the text reads "Import abgeschlossen: 1
  // Kunde angelegt, 2 ergänzt."
  const int skipped =
      imp::count_of(counts, imp::EXISTS) + imp::count_of(counts, imp::DUPLICATE) + imp::count_of(counts, imp::SKIP);
  std::string message = "Import abgeschlossen: " + std::to_string(result.added) +
                        (result.added == 1 ? " Kunde" : " Kunden") + " angelegt";
  if (result.updated != 0) message += ", " + std::to_string(result.updated) + " ergänzt";
  if (skipped != 0) message += ", " + std::to_string(skipped) + " übersprungen";
  return Result::ok(message + ".");
}

}  // namespace app::customers

// Blueprint `expenses` under /ausgaben: the expense list with its year and
// category filters and sums, the create and edit forms, deletion, and the
// receipt of an expense (stored as ausgaben/<id>.<ext>, served inline).
#include "app/routes/expenses.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/core/web_security.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/routes/blueprints.h"
#include "app/settings/store.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::expenses {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string _receipt_disk_name(std::int64_t expense_id, std::string_view ext) {
  return support::int_str(expense_id) + "." + std::string(ext);
}

std::string receipt_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return support::text::lower(name.substr(dot + 1));
}

std::string stored_receipt_name(std::string_view upload_name, std::string_view ext) {
  std::string safe = files::safe_file_name(upload_name);
  // Readers find the file by the text after the last dot of the stored name.
  if (safe.find('.') == std::string::npos || receipt_extension(safe) != ext) return "Beleg." + std::string(ext);
  return safe;
}

void _delete_receipt_files(const fs::path& folder, std::int64_t expense_id) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const std::string prefix = support::int_str(expense_id) + ".";
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) doomed.push_back(entry.path());
  }
  for (const fs::path& path : doomed) fs::remove(path);
}

PendingReceipt::~PendingReceipt() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove(temp_, ec);
}

void PendingReceipt::stage(const fs::path& folder, std::int64_t expense_id, const web::FileStorage* file) {
  if (!file || file->filename().empty()) return;
  const std::string ext = receipt_extension(file->filename());
  if (std::find(RECEIPT_ALLOWED_EXTENSIONS.begin(), RECEIPT_ALLOWED_EXTENSIONS.end(), ext) ==
      RECEIPT_ALLOWED_EXTENSIONS.end())
    return;
  files::ensure_folder(folder);
  // A hidden name that the "<id>.*" pattern of any expense never matches.
  std::random_device random;
  const fs::path temp = folder / (".neu-" + support::int_str(expense_id) + "-" + std::to_string(random()) + "." + ext);
  files::save_upload(*file, temp);
  temp_ = temp;
  folder_ = folder;
  ext_ = ext;
  expense_id_ = expense_id;
  name_ = stored_receipt_name(file->filename(), ext);
}

void PendingReceipt::place() {
  if (temp_.empty()) return;
  // Moved in first (replacing a receipt of the same type at once), the others
  // removed after: a failed move leaves the previous receipt in place.
  const std::string target = _receipt_disk_name(expense_id_, ext_);
  fs::rename(temp_, folder_ / target);
  temp_.clear();
  const std::string prefix = support::int_str(expense_id_) + ".";
  std::vector<fs::path> others;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name != target) others.push_back(entry.path());
  }
  for (const fs::path& path : others) fs::remove(path);
}

namespace {

fs::path receipt_folder() {
  return files::expense_folder(app::customers::document_roots());
}

Json cell(const sql::Value& value) {
  switch (value.type()) {
    case sql::Value::Type::Integer:
      return value.as_int();
    case sql::Value::Type::Real:
      return value.as_double();
    case sql::Value::Type::Text:
      return value.as_text();
    default:
      return nullptr;
  }
}

Json row_json(const sql::Row& row) {
  Json out = Json::object();
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < row.size(); ++i) out[keys[i]] = cell(row[i]);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> without_fee(std::vector<std::string> categories) {
  std::erase(categories, std::string(app::settings::STRIPE_FEE_CATEGORY));
  return categories;
}

// The year of a query parameter; nullopt when it is no whole number.
std::optional<std::int64_t> year_param(const web::Request& request) {
  const auto text = request.args.get("year");
  if (!text) return std::nullopt;
  return support::parse_int(support::text::strip(*text));
}

// A year text of a row as a number; nullopt for text that is none.
std::optional<std::int64_t> year_of(const sql::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.as_int();
  const std::string& text = value.as_text();
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return support::parse_int(text);
}

std::string list_url() {
  return web::url_for("expenses.index");
}

Json expense_list_context(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::vector<std::string> categories = app::settings::get_expense_categories(db);
  const std::optional<std::int64_t> year = year_param(request);
  std::optional<std::string> category = request.args.get("category");
  if (category && category->empty()) category.reset();

  Json years = Json::array();
  for (const sql::Row& row : db.query("SELECT DISTINCT substr(date, 1, 4) AS year FROM expenses ORDER BY year DESC"))
    if (const auto y = year_of(row["year"])) years.push_back(*y);

  std::string query = "SELECT * FROM expenses WHERE 1=1 ";
  std::vector<sql::Value> params;
  if (year && *year != 0) {
    query += "AND substr(date, 1, 4) = ? ";
    params.emplace_back(support::int_str(*year));
  }
  if (category && contains(categories, *category)) {
    query += "AND category = ? ";
    params.emplace_back(*category);
  }
  query += "ORDER BY date DESC, id DESC";

  Json rows = Json::array();
  double total = 0.0;
  Json by_category = Json::object();
  for (const std::string& name : categories) by_category[name] = 0.0;
  for (const sql::Row& row : db.query(query, sql::Params(params))) {
    const double amount = row["amount"].is_null() ? 0.0 : row["amount"].as_double();
    total += amount;
    const std::string name = row["category"].is_null() ? "" : row["category"].as_text();
    by_category[name] = (by_category.contains(name) ? by_category[name].get<double>() : 0.0) + amount;
    rows.push_back(row_json(row));
  }

  Json by_category_year = Json::object();
  for (const std::string& name : categories) by_category_year[name] = 0.0;
  std::string sums = "SELECT category, SUM(amount) AS total FROM expenses ";
  std::vector<sql::Value> sum_params;
  if (year && *year != 0) {
    sums += "WHERE substr(date, 1, 4) = ? ";
    sum_params.emplace_back(support::int_str(*year));
  }
  sums += "GROUP BY category";
  for (const sql::Row& row : db.query(sums, sql::Params(sum_params))) {
    const std::string name = row["category"].is_null() ? "" : row["category"].as_text();
    by_category_year[name] = row["total"].is_null() ? 0.0 : row["total"].as_double();
  }

  Json context = Json::object();
  context["expenses"] = std::move(rows);
  context["categories"] = categories;
  context["years"] = std::move(years);
  context["filters"] =
      Json{{"year", year ? Json(*year) : Json(nullptr)}, {"category", category ? Json(*category) : Json(nullptr)}};
  context["total"] = total;
  context["by_category"] = std::move(by_category);
  context["by_category_year"] = std::move(by_category_year);
  return context;
}

jinja::Dict to_dict(const Json& context) {
  jinja::Dict dict;
  for (const auto& [key, value] : context.items()) dict.set(jinja::Value(key), jinja::Value(value));
  return dict;
}

web::Response index(web::Request& request) {
  return render_page("expenses/list.html", to_dict(expense_list_context(request)));
}

struct FormData {
  std::string date, category, description;
  std::optional<std::string> amount_text;
  std::optional<double> amount;
};

FormData read_form(const web::Request& request) {
  FormData form;
  form.date = std::string(support::text::strip(request.form.get("date", "")));
  form.category = request.form.get("category", "");
  form.description = std::string(support::text::strip(request.form.get("description", "")));
  form.amount_text = request.form.get("amount");
  form.amount =
      app::settings::_to_float(form.amount_text ? std::optional<std::string_view>(*form.amount_text) : std::nullopt);
  return form;
}

std::vector<std::string> validate(const FormData& form, const std::vector<std::string>& categories) {
  std::vector<std::string> errors;
  // Every reader takes the year from the first four characters: only a real
  // calendar date is stored.
  if (form.date.empty() || !support::is_iso_day(form.date)) errors.emplace_back("Bitte ein Datum angeben.");
  if (!contains(categories, form.category)) errors.emplace_back("Bitte eine gültige Kategorie wählen.");
  if (form.description.empty()) errors.emplace_back("Beschreibung ist ein Pflichtfeld.");
  if (!form.amount || !(*form.amount > 0)) errors.emplace_back("Bitte einen gültigen Betrag angeben.");
  return errors;
}

web::Response render_form(const std::string& mode, const std::vector<std::string>& categories, const Json& expense,
                          std::optional<std::int64_t> expense_id, const std::string& back_url, int status = 200) {
  Json context = Json::object();
  context["mode"] = mode;
  if (expense_id) context["expense_id"] = *expense_id;
  context["categories"] = categories;
  context["expense"] = expense;
  context["back_url"] = back_url;
  return render_page("expenses/form.html", to_dict(context), status);
}

Json with_form(Json expense, const FormData& form) {
  expense["date"] = form.date;
  expense["category"] = form.category;
  expense["description"] = form.description;
  expense["amount"] = form.amount_text ? Json(*form.amount_text) : Json(nullptr);
  return expense;
}

web::Response new_expense(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto categories = without_fee(app::settings::get_expense_categories(db));
  const std::string back = nav::resolve_back(list_url());
  if (request.method != "POST") {
    const Json blank{
        {"date", support::format_local_now("%Y-%m-%d")}, {"category", ""}, {"description", ""}, {"amount", ""}};
    return render_form("new", categories, blank, std::nullopt, back);
  }
  const FormData form = read_form(request);
  const auto errors = validate(form, categories);
  if (!errors.empty()) {
    for (const std::string& message : errors) web::flash(message, "error");
    return render_form("new", categories, with_form(Json::object(), form), std::nullopt, back);
  }
  try {
    db.execute("INSERT INTO expenses (date, category, description, amount) VALUES (?, ?, ?, ?)",
               {form.date, form.category, form.description, *form.amount});
    const std::int64_t id = db.last_insert_rowid();
    PendingReceipt receipt;
    receipt.stage(receipt_folder(), id, request.file("receipt"));
    if (receipt.name()) db.execute("UPDATE expenses SET receipt_path = ? WHERE id = ?", {*receipt.name(), id});
    db.commit();
    receipt.place();
  } catch (...) {
    db.rollback();
    throw;
  }
  web::flash("Ausgabe wurde erfasst.", "success");
  return web::redirect(back);
}

std::optional<sql::Row> load(sql::Connection& db, std::int64_t id) {
  return db.query_one("SELECT * FROM expenses WHERE id = ?", {id});
}

web::Response edit_expense(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t id = request.view_arg_int("expense_id");
  const auto row = load(db, id);
  if (!row) {
    web::flash("Ausgabe wurde nicht gefunden.", "error");
    return web::redirect(list_url());
  }
  auto categories = app::settings::get_expense_categories(db);
  const std::string stored_category = (*row)["category"].is_null() ? "" : (*row)["category"].as_text();
  if (stored_category != app::settings::STRIPE_FEE_CATEGORY) categories = without_fee(std::move(categories));
  const std::string back = nav::resolve_back(list_url());
  Json expense = row_json(*row);
  if (request.method != "POST") {
    // Fees booked for older payments carry the whole payment time; the form
    // edits their date part.
    if (expense["date"].is_string()) expense["date"] = expense["date"].get<std::string>().substr(0, 10);
    return render_form("edit", categories, expense, id, back);
  }
  const FormData form = read_form(request);
  const auto errors = validate(form, categories);
  if (!errors.empty()) {
    for (const std::string& message : errors) web::flash(message, "error");
    return render_form("edit", categories, with_form(expense, form), id, back);
  }
  try {
    PendingReceipt receipt;
    receipt.stage(receipt_folder(), id, request.file("receipt"));
    const sql::Value stored = (*row)["receipt_path"];
    const sql::Value receipt_path = receipt.name() ? sql::Value(*receipt.name()) : stored;
    db.execute("UPDATE expenses SET date=?, category=?, description=?, amount=?, receipt_path=? WHERE id=?",
               {form.date, form.category, form.description, *form.amount, receipt_path, id});
    db.commit();
    receipt.place();
  } catch (...) {
    db.rollback();
    throw;
  }
  web::flash("Ausgabe wurde aktualisiert.", "success");
  return web::redirect(back);
}

web::Response delete_expense(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t id = request.view_arg_int("expense_id");
  _delete_receipt_files(receipt_folder(), id);
  db.execute("DELETE FROM expenses WHERE id = ?", {id});
  db.commit();
  web::flash("Ausgabe wurde gelöscht.", "success");
  return web::redirect(nav::resolve_back(list_url()));
}

bool has_text(const sql::Value& value) {
  return !value.is_null() && !value.as_text().empty();
}

web::Response delete_receipt(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t id = request.view_arg_int("expense_id");
  const auto row = load(db, id);
  if (!row) web::abort(404);
  if (has_text((*row)["receipt_path"])) {
    _delete_receipt_files(receipt_folder(), id);
    db.execute("UPDATE expenses SET receipt_path = NULL WHERE id = ?", {id});
    db.commit();
  }
  return web::Response("", 204);
}

web::Response download_receipt(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t id = request.view_arg_int("expense_id");
  const auto row = load(db, id);
  if (!row || !has_text((*row)["receipt_path"])) web::abort(404);
  const std::string name = (*row)["receipt_path"].as_text();
  const std::string ext = receipt_extension(name);
  const fs::path path = receipt_folder() / _receipt_disk_name(id, ext);
  std::error_code ec;
  if (ext.empty() || !fs::is_regular_file(path, ec)) web::abort(404);
  web::SendFileOptions options;
  options.download_name = name;
  options.mimetype = ext == "pdf" ? "application/pdf" : ext == "png" ? "image/png" : "image/jpeg";
  web::Response response = web::send_file(path, options);
  web_security::user_file(response);
  if (ext == "pdf") response.headers.set("Content-Security-Policy", "sandbox");
  return response;
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("expenses", "/ausgaben");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/neu", "new", new_expense, {"GET", "POST"});
    blueprint.route("/<int:expense_id>/bearbeiten", "edit", edit_expense, {"GET", "POST"});
    blueprint.route("/<int:expense_id>/loeschen", "delete", delete_expense, {"POST"});
    blueprint.route("/<int:expense_id>/beleg-loeschen", "delete_receipt", delete_receipt, {"POST"});
    blueprint.route("/<int:expense_id>/beleg", "download_receipt", download_receipt);
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::expenses

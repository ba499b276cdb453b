/*
 * Keeps the expense book: builds the filtered list with its sums, fills and checks the create and
 * edit forms, and writes rows together with their receipt files. A posted form runs through read()
 * and validate(), which gather every fault before anything is written. An upload is staged under a
 * temporary name inside the database transaction and moved to its final name after it, so the
 * order stage, commit, place has to be kept. The row holds a display name for the receipt; the
 * file on disk is found by the expense id plus the extension of that name. Sums are built in Cents
 * and turned into real numbers for the JSON.
 */
#include "app/accounting/expenses.h"

#include <algorithm>
#include <map>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/customers/records.h"
#include "app/db/rows.h"
#include "app/invoices/issue_dates.h"
#include "app/db/settings.h"
#include "app/upload_kinds.h"
#include "sql/connection.h"
#include "support/errors.h"
#include "support/iso_date.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::accounting {

namespace fs = std::filesystem;

namespace {

using Json = support::json::Value;

constexpr const char* NOT_FOUND = "Ausgabe wurde nicht gefunden.";

// The files of the folder whose name begins with "<id>.", except `keep`.
std::vector<fs::path> receipt_files(const fs::path& folder, std::int64_t expense_id, const std::string& keep = "") {
  // The dot belongs to the prefix: for expense 1 it is "1.", which "1.pdf" begins with and
  // "12.pdf" does not.
  const std::string prefix = support::int_str(expense_id) + ".";
  // Collected into a list first, so that callers delete after the directory walk has ended;
  // whether a running iterator still sees removed entries is unspecified.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name != keep) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

// "Scan.PDF" gives "pdf", "a.b.png" gives "png", and both "scan" and "scan." give "". The result
// compares directly with the lower-case entries of RECEIPT_ALLOWED_EXTENSIONS.
std::string receipt_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return support::text::lower(name.substr(dot + 1));
}

support::Outcome<> check_receipt(const web::FileStorage* file) {
  // A receipt is optional, so a form sent without one passes here, and stage() skips the same two
  // cases.
  if (!file || file->filename().empty()) return support::Outcome<>::ok({});
  const std::string takes =
      "Belege k\u00f6nnen " +
      upload_kinds::kinds_text({RECEIPT_ALLOWED_EXTENSIONS.begin(), RECEIPT_ALLOWED_EXTENSIONS.end()}) + " sein.";
  const std::string ext = receipt_extension(file->filename());
  if (std::find(RECEIPT_ALLOWED_EXTENSIONS.begin(), RECEIPT_ALLOWED_EXTENSIONS.end(), ext) ==
      RECEIPT_ALLOWED_EXTENSIONS.end())
    return support::Outcome<>::refused("\u201e" + upload_kinds::display_name(file->filename()) +
                                       "\u201c wird nicht als Beleg genommen. " + takes);
  // Reached with a listed extension, so the content is compared with a type that receipts may
  // have.
  return upload_kinds::check_content(*file, ext, takes);
}

// receipt_file() takes the extension back out of this name to find the file, so the name must end
// in the extension the file is stored with. A safe name that came out as plain "pdf" has no dot
// and becomes "Beleg.pdf".
std::string stored_receipt_name(std::string_view upload_name, std::string_view ext) {
  std::string safe = files::safe_file_name(upload_name);
  // Readers find the file by the text after the last dot of the stored name.
  if (safe.find('.') == std::string::npos || receipt_extension(safe) != ext) return "Beleg." + std::string(ext);
  return safe;
}

void delete_receipt_files(const fs::path& folder, std::int64_t expense_id) {
  std::error_code ec;
  // A folder that does not exist yet means there is nothing to delete; without this test the
  // directory iterator in receipt_files() would throw.
  if (!fs::is_directory(folder, ec)) return;
  for (const fs::path& path : receipt_files(folder, expense_id)) fs::remove(path);
}

PendingReceipt::~PendingReceipt() {
  if (temp_.empty()) return;
  // The overload with an error code does not throw when the removal fails. The destructor may run
  // while another exception is on its way, and a second one would end the program.
  std::error_code ec;
  fs::remove(temp_, ec);
}

// Leaves the object untouched when there is nothing to store: name() stays empty and place() does
// nothing, so callers need no case of their own for a missing upload.
void PendingReceipt::stage(const files::DocumentRoots& roots, std::int64_t expense_id, const web::FileStorage* file) {
  if (!file || file->filename().empty()) return;
  const std::string ext = receipt_extension(file->filename());
  if (std::find(RECEIPT_ALLOWED_EXTENSIONS.begin(), RECEIPT_ALLOWED_EXTENSIONS.end(), ext) ==
      RECEIPT_ALLOWED_EXTENSIONS.end())
    return;
  const fs::path folder = files::expense_folder(roots);
  files::ensure_folder(folder);
  // A hidden name that the "<id>.*" pattern of any expense never matches.
  std::random_device random;
  // The random number keeps two uploads for the same expense from writing to one temporary file.
  const fs::path temp = folder / (".neu-" + support::int_str(expense_id) + "-" + std::to_string(random()) + "." + ext);
  files::save_upload(*file, temp);
  temp_ = temp;
  // Kept for place(), which takes no arguments and builds the final path from the roots, the id
  // and the extension.
  roots_ = roots;
  ext_ = ext;
  expense_id_ = expense_id;
  name_ = stored_receipt_name(file->filename(), ext);
}

void PendingReceipt::place() {
  if (temp_.empty()) return;
  // Moved in first (replacing a receipt of the same type at once), the others
  // removed after: a failed move leaves the previous receipt in place.
  const fs::path target = files::expense_receipt_path(roots_, expense_id_, ext_);
  fs::rename(temp_, target);
  // From here on the destructor has nothing to remove, and a second call of place() returns at
  // once.
  temp_.clear();
  // If expense 7 had "7.jpg" and a PDF was uploaded, "7.pdf" is in place by now and passed as the
  // name to keep, so "7.jpg" is what goes.
  for (const fs::path& path : receipt_files(target.parent_path(), expense_id_, target.filename().string()))
    fs::remove(path);
}

namespace {

// NULL and any type other than integer, real and text become JSON null.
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

// Keys are the column names of the query, so with SELECT * a new column of the table shows up in
// the list and the edit form by itself.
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

// The year of the query parameter; nullopt when it is no whole number.
std::optional<std::int64_t> year_param(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return support::parse_int(support::text::strip(*text));
}

// A year text of a row as a number; nullopt for text that is none.
std::optional<std::int64_t> year_of(const sql::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.as_int();
  const std::string& text = value.as_text();
  // The digits are tested one by one because four characters alone prove little: "-202" or "1.5."
  // would pass the length test.
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return support::parse_int(text);
}

std::optional<sql::Row> load(sql::Connection& db, std::int64_t id) {
  return db.query_one("SELECT * FROM expenses WHERE id = ?", {id});
}

bool has_text(const sql::Value& value) {
  return !value.is_null() && !value.as_text().empty();
}

// The categories the form of an expense with `stored_category` offers: the
// fee category only to an expense that already has it, and a category since
// removed from the list to the expense that keeps it, so that saving the
// expense unchanged keeps its category.
std::vector<std::string> form_categories(sql::Connection& db, const std::string& stored_category) {
  // The fee category is taken out first and the stored one added last. With A and B in the
  // settings and C stored the result is A, B, C; a stored fee category missing from the settings
  // is added back the same way.
  std::vector<std::string> categories = app::settings::get_expense_categories(db);
  if (stored_category != app::settings::STRIPE_FEE_CATEGORY) categories = without_fee(std::move(categories));
  if (!stored_category.empty() && !contains(categories, stored_category)) categories.push_back(stored_category);
  return categories;
}

// NULL turns into "", which form_categories() treats as no stored category and does not add to the
// choices.
std::string stored_category_of(const sql::Row& row) {
  return row["category"].is_null() ? "" : row["category"].as_text();
}

// The posted form as it is checked and stored: date and description trimmed.
struct Fields {
  std::string date, category, description;
  // The text as typed is kept beside the parsed amount, so that refill() can show the user an
  // entry that could not be read.
  std::optional<std::string> amount_text;
  std::optional<Cents> amount;
  // Why the typed amount is refused; empty when it is taken.
  std::string amount_refusal;
};

constexpr const char* BAD_AMOUNT = "Bitte einen gültigen Betrag angeben.";

Fields read(const ExpenseInput& input) {
  Fields fields;
  fields.date = std::string(support::text::strip(input.date));
  fields.category = input.category;
  fields.description = std::string(support::text::strip(input.description));
  fields.amount_text = input.amount;
  const auto amount = app::numbers::read_money(
      input.amount ? std::optional<std::string_view>(*input.amount) : std::nullopt, {BAD_AMOUNT, true});
  if (amount)
    fields.amount = amount.value();
  else
    fields.amount_refusal = amount.error();
  // Zero and below get the one message of an invalid amount.
  if (fields.amount_refusal.empty() && !(fields.amount && *fields.amount > Cents())) fields.amount_refusal = BAD_AMOUNT;
  // An empty amount_refusal now guarantees that amount holds a value above zero. create_expense()
  // and update_expense() dereference amount on the strength of this.
  return fields;
}

// `stored_date` is the date an edited expense already carries: it stays
// acceptable however old, so that an unchanged save changes nothing.
std::vector<std::string> validate(const Fields& fields, const std::vector<std::string>& categories,
                                  const std::string& stored_date = "") {
  // Faults are added in the order of the form's fields, all in one pass. A stored "2021-03-04
  // 10:15:00" is cut to "2021-03-04" before it is compared, so posting that day again skips the
  // check of the booking years. For a new expense the stored date is empty and equals no valid
  // day.
  std::vector<std::string> errors;
  // Every reader takes the year from the first four characters: only a real
  // calendar date is stored, and only one within the years the shop books.
  if (fields.date.empty() || !support::is_iso_day(fields.date))
    errors.emplace_back("Bitte ein Datum angeben.");
  else if (fields.date != stored_date.substr(0, 10))
    if (const auto checked = app::invoices::booking_date_error(fields.date, support::format_local_now("%Y-%m-%d"),
                                                               "Das Datum der Ausgabe");
        !checked)
      errors.push_back(checked.error());
  if (!contains(categories, fields.category)) errors.emplace_back("Bitte eine gültige Kategorie wählen.");
  if (fields.description.empty()) errors.emplace_back("Beschreibung ist ein Pflichtfeld.");
  if (!fields.amount_refusal.empty()) errors.push_back(fields.amount_refusal);
  return errors;
}

}  // namespace

Json expense_list(sql::Connection& db, const std::optional<std::string>& year_text,
                  const std::optional<std::string>& category_param) {
  const std::vector<std::string> categories = app::settings::get_expense_categories(db);
  const std::optional<std::int64_t> year = year_param(year_text);
  std::optional<std::string> category = category_param;
  // An empty category parameter counts as none, here and in the `filters` handed back.
  if (category && category->empty()) category.reset();

  Json years = Json::array();
  // The years come from the whole table whatever the filters are, so the choice of years does not
  // shrink once one is picked. Dates that yield no year are left out.
  for (const sql::Row& row : db.query("SELECT DISTINCT substr(date, 1, 4) AS year FROM expenses ORDER BY year DESC"))
    if (const auto y = year_of(row["year"])) years.push_back(*y);

  // The condition that is true for every row lets each filter below append itself with AND,
  // whether or not another came before it.
  std::string query = "SELECT * FROM expenses WHERE 1=1 ";
  std::vector<sql::Value> params;
  if (year && *year != 0) {
    // Compared as text, since substr() returns text; the year is therefore bound as a string and
    // not as a number.
    query += "AND substr(date, 1, 4) = ? ";
    params.emplace_back(support::int_str(*year));
  }
  if (category && contains(categories, *category)) {
    query += "AND category = ? ";
    params.emplace_back(*category);
  }
  query += "ORDER BY date DESC, id DESC";

  Json rows = Json::array();
  Cents total;
  Json by_category = Json::object();
  // Listed categories start at zero so that those without a matching expense still appear. A
  // category found only in the rows gets its entry in the loop below.
  for (const std::string& name : categories) by_category[name] = 0.0;
  std::map<std::string, Cents> category_totals;
  for (const sql::Row& row : db.query(query, sql::Params(params))) {
    const Cents amount = db::stored_cents(row, "amount");
    total += amount;
    const std::string name = row["category"].is_null() ? "" : row["category"].as_text();
    if (!by_category.contains(name)) by_category[name] = 0.0;
    // Added up in Cents and converted once after the loop; adding real numbers row by row would
    // let rounding errors grow.
    category_totals[name] += amount;
    Json shown = row_json(row);
    // The amount to the cent, as the sums count it.
    if (row["amount"].is_number()) shown["amount"] = amount.to_real();
    rows.push_back(std::move(shown));
  }
  for (const auto& [name, sum] : category_totals) by_category[name] = sum.to_real();

  // Follows the year filter but not the category filter. With 2024 and one category chosen,
  // `by_category` has a sum for that category alone, while this one still shows all sums of 2024.
  Json by_category_year = Json::object();
  for (const std::string& name : categories) by_category_year[name] = 0.0;
  std::string sums = "SELECT category, SUM(" + db::cents_sql("amount") + ") AS total FROM expenses ";
  std::vector<sql::Value> sum_params;
  if (year && *year != 0) {
    sums += "WHERE substr(date, 1, 4) = ? ";
    sum_params.emplace_back(support::int_str(*year));
  }
  sums += "GROUP BY category";
  for (const sql::Row& row : db.query(sums, sql::Params(sum_params))) {
    const std::string name = row["category"].is_null() ? "" : row["category"].as_text();
    by_category_year[name] = db::summed_cents(row, "total").to_real();
  }

  Json context = Json::object();
  context["expenses"] = std::move(rows);
  context["categories"] = categories;
  context["years"] = std::move(years);
  // The filters go back as they were read, including a year 0 or an unknown category that did not
  // narrow the query.
  context["filters"] =
      Json{{"year", year ? Json(*year) : Json(nullptr)}, {"category", category ? Json(*category) : Json(nullptr)}};
  context["total"] = total.to_real();
  context["by_category"] = std::move(by_category);
  context["by_category_year"] = std::move(by_category_year);
  return context;
}

ExpenseForm new_expense_form(sql::Connection& db) {
  // Uses the column names of the expenses table as keys, so refill() works on this form and on the
  // edit form alike.
  return {without_fee(app::settings::get_expense_categories(db)),
          Json{{"date", support::format_local_now("%Y-%m-%d")}, {"category", ""}, {"description", ""}, {"amount", ""}}};
}

support::Outcome<ExpenseForm> edit_expense_form(sql::Connection& db, std::int64_t id) {
  const auto row = load(db, id);
  if (!row) return support::Outcome<ExpenseForm>::refused(NOT_FOUND);
  ExpenseForm form{form_categories(db, stored_category_of(*row)), row_json(*row)};
  // Fees booked for older payments carry the whole payment time; the form
  // edits their date part.
  if (form.expense["date"].is_string()) form.expense["date"] = form.expense["date"].get<std::string>().substr(0, 10);
  return support::Outcome<ExpenseForm>::ok(std::move(form));
}

// Overwrites the four posted fields and leaves the rest, so an edit form keeps its other columns
// such as the id and the receipt name.
ExpenseForm refill(ExpenseForm form, const ExpenseInput& input) {
  const Fields fields = read(input);
  form.expense["date"] = fields.date;
  form.expense["category"] = fields.category;
  form.expense["description"] = fields.description;
  form.expense["amount"] = fields.amount_text ? Json(*fields.amount_text) : Json(nullptr);
  return form;
}

support::Outcome<std::int64_t> create_expense(sql::Connection& db, const ExpenseInput& input,
                                              const web::FileStorage* receipt) {
  // The same list the create form offers; validate() thereby refuses a posted fee category even
  // though the settings contain it.
  const std::vector<std::string> categories = without_fee(app::settings::get_expense_categories(db));
  const Fields fields = read(input);
  std::vector<std::string> errors = validate(fields, categories);
  if (const auto taken = check_receipt(receipt); !taken) errors.push_back(taken.error());
  if (!errors.empty()) return support::Outcome<std::int64_t>::refused(std::move(errors));
  // Declared outside the transaction so that it outlives the commit. If an exception leaves the
  // function before place(), its destructor removes the temporary file.
  PendingReceipt pending;
  std::int64_t id = 0;
  db.transaction([&] {
    db.execute("INSERT INTO expenses (date, category, description, amount) VALUES (?, ?, ?, ?)",
               {fields.date, fields.category, fields.description, fields.amount->to_real()});
    // The row has to be inserted first because the receipt's file names are built from its id; the
    // receipt name follows as an update in the same transaction.
    id = db.last_insert_rowid();
    pending.stage(app::customers::document_roots(), id, receipt);
    if (pending.name()) db.execute("UPDATE expenses SET receipt_path = ? WHERE id = ?", {*pending.name(), id});
  });
  // Placed after the transaction, so no file stands under its final name for a row that was not
  // committed.
  pending.place();
  return support::Outcome<std::int64_t>::ok(id);
}

support::Outcome<> update_expense(sql::Connection& db, std::int64_t id, const ExpenseInput& input,
                                  const web::FileStorage* receipt) {
  const auto row = load(db, id);
  if (!row) return support::Outcome<>::refused(NOT_FOUND);
  const Fields fields = read(input);
  // Checked against what this expense already carries: its own category and date remain valid even
  // if a new expense could not use them.
  std::vector<std::string> errors = validate(fields, form_categories(db, stored_category_of(*row)),
                                             (*row)["date"].is_text() ? (*row)["date"].as_text() : std::string());
  if (const auto taken = check_receipt(receipt); !taken) errors.push_back(taken.error());
  if (!errors.empty()) return support::Outcome<>::refused(std::move(errors));
  PendingReceipt pending;
  db.transaction([&] {
    pending.stage(app::customers::document_roots(), id, receipt);
    const sql::Value stored = (*row)["receipt_path"];
    // Without a new upload the stored value is written back as it was, NULL included.
    const sql::Value receipt_path = pending.name() ? sql::Value(*pending.name()) : stored;
    db.execute("UPDATE expenses SET date=?, category=?, description=?, amount=?, receipt_path=? WHERE id=?",
               {fields.date, fields.category, fields.description, fields.amount->to_real(), receipt_path, id});
  });
  // The previous receipt is replaced here, after the commit; a failed update leaves it on disk.
  pending.place();
  return support::Outcome<>::ok(std::monostate{});
}

void delete_expense(sql::Connection& db, std::int64_t id) {
  // Files go first: if one cannot be removed, the exception keeps the row, and the deletion can be
  // repeated. Files already gone are no obstacle to that.
  delete_receipt_files(files::expense_folder(app::customers::document_roots()), id);
  db.transaction([&] { db.execute("DELETE FROM expenses WHERE id = ?", {id}); });
}

bool remove_receipt(sql::Connection& db, std::int64_t id) {
  const auto row = load(db, id);
  if (!row) return false;
  // An expense without a receipt skips the work and still returns true, as the result tells
  // whether the expense exists.
  if (has_text((*row)["receipt_path"])) {
    delete_receipt_files(files::expense_folder(app::customers::document_roots()), id);
    db.transaction([&] { db.execute("UPDATE expenses SET receipt_path = NULL WHERE id = ?", {id}); });
  }
  return true;
}

std::optional<ReceiptFile> receipt_file(sql::Connection& db, std::int64_t id) {
  const auto row = load(db, id);
  if (!row || !has_text((*row)["receipt_path"])) return std::nullopt;
  ReceiptFile file;
  file.name = (*row)["receipt_path"].as_text();
  // The stored name supplies the extension and the download name, not the location: for expense 7
  // with "Markt.pdf" the file looked up is "7.pdf".
  file.ext = receipt_extension(file.name);
  try {
    file.path = files::expense_receipt_path(app::customers::document_roots(), id, file.ext);
  } catch (const support::UserError&) {
    // No extension, or one no receipt is ever stored with.
    return std::nullopt;
  }
  std::error_code ec;
  // The row may name a receipt whose file is missing; that counts as no receipt, and the error
  // code keeps a failed lookup from throwing.
  if (!fs::is_regular_file(file.path, ec)) return std::nullopt;
  return file;
}

}  // namespace app::accounting

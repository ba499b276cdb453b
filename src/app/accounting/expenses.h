#pragma once
// The shop's expense book: the expense records, their receipt files (the
// receipt of an expense lies in the expense folder as "<id>.<ext>"), the list
// with its filters and sums, and what the create and edit forms show and save.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files.h"
#include "support/json.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class FileStorage;
}

namespace app::accounting {

// ---- receipt files ----

// Accepted receipt file extensions, lower case, without the dot.
inline constexpr std::array<std::string_view, 4> RECEIPT_ALLOWED_EXTENSIONS = {"jpg", "jpeg", "png", "pdf"};

// The lower-cased text after the last "." of a name, or "".
std::string receipt_extension(std::string_view name);

// Whether an uploaded receipt is taken; refused naming the file and the
// kinds that are: a type outside RECEIPT_ALLOWED_EXTENSIONS, or content that
// is not of the type its name says. No file (none, or an empty file name:
// the form was sent without one) passes.
support::Outcome<> check_receipt(const web::FileStorage* file);

// The name stored in `receipt_path` for an uploaded file name with the given
// (lower-case) extension: the safe file name, or "Beleg.<ext>" when the safe
// name would not end in "." and that extension.
std::string stored_receipt_name(std::string_view upload_name, std::string_view ext);

// An upload kept under a temporary name in the receipt folder until the row
// that names it is committed.
class PendingReceipt {
 public:
  PendingReceipt() = default;
  PendingReceipt(const PendingReceipt&) = delete;
  PendingReceipt& operator=(const PendingReceipt&) = delete;
  // Removes the temporary file unless place() moved it.
  ~PendingReceipt();

  // The safe name for `receipt_path`, or nullopt when nothing was stored.
  const std::optional<std::string>& name() const { return name_; }
  // After the commit: moves the upload in place as "<id>.<ext>" and removes
  // the expense's other receipt files.
  void place();

  // Stores the upload under a temporary name in the expense folder of
  // `roots` (nothing for a missing file, an empty name or a type outside
  // RECEIPT_ALLOWED_EXTENSIONS).
  void stage(const files::DocumentRoots& roots, std::int64_t expense_id, const web::FileStorage* file);

 private:
  std::optional<std::string> name_;
  files::DocumentRoots roots_;
  std::filesystem::path temp_;
  std::string ext_;
  std::int64_t expense_id_ = 0;
};

// Removes every "<id>.*" file of the receipt folder (not "<id>a.pdf" or
// "<id>2.pdf").
void delete_receipt_files(const std::filesystem::path& folder, std::int64_t expense_id);

// ---- the expense list ----

// The list page's context: `expenses` (newest first), `categories`, `years`
// (every year with expenses, newest first), `filters`, `total`, `by_category`
// (the listed ones) and `by_category_year` (the whole year, or all years).
// `year` and `category` are the query parameters as sent; a year that is no
// whole number, 0, an empty or unknown category do not filter.
support::json::Value expense_list(sql::Connection& db, const std::optional<std::string>& year,
                                  const std::optional<std::string>& category);

// ---- the create and edit forms ----

// What was posted in the create or edit form, as typed.
struct ExpenseInput {
  std::string date;
  std::string category;
  std::string description;
  std::optional<std::string> amount;  // none when the field is missing
};

// What a create or edit form shows: the categories offered and the values of
// its fields (for an expense being edited, all its columns).
struct ExpenseForm {
  std::vector<std::string> categories;
  support::json::Value expense;
};

// The create form: today's date, nothing else filled in. The provider fee
// category is booked by the program only and not offered.
ExpenseForm new_expense_form(sql::Connection& db);
// The edit form of an expense (a date with a time shows its day); the fee
// category is offered only to an expense that has it. Refused when there is
// no such expense.
support::Outcome<ExpenseForm> edit_expense_form(sql::Connection& db, std::int64_t id);
// `form` showing what was posted, after a refusal.
ExpenseForm refill(ExpenseForm form, const ExpenseInput& input);

// Stores a new expense, with the uploaded receipt when there is one; the
// new id. Refused with every fault of the form, in the order of its fields,
// the receipt's (receipt_refusal) last.
support::Outcome<std::int64_t> create_expense(sql::Connection& db, const ExpenseInput& input,
                                              const web::FileStorage* receipt);
// Saves the edit form of an expense; an uploaded receipt replaces the
// stored one, else the stored one stays. Refused like create_expense, or
// when there is no such expense.
support::Outcome<> update_expense(sql::Connection& db, std::int64_t id, const ExpenseInput& input,
                                  const web::FileStorage* receipt);

// Deletes the expense and its receipt files (also when the row is gone).
void delete_expense(sql::Connection& db, std::int64_t id);
// Deletes the receipt of an expense (its files and stored name); false when
// there is no such expense.
bool remove_receipt(sql::Connection& db, std::int64_t id);

// The stored receipt of an expense, to send.
struct ReceiptFile {
  std::filesystem::path path;
  std::string name;  // the stored name, offered as the download name
  std::string ext;   // lower case
};
// None when there is no such expense, no stored receipt name, or no file.
std::optional<ReceiptFile> receipt_file(sql::Connection& db, std::int64_t id);

}  // namespace app::accounting

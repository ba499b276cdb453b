#pragma once
// The EÜR export of one year as a ZIP archive: a summary PDF, a CSV list of
// every income and expense entry, and the documents behind the entries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/accounting/euer.h"

namespace sql {
class Connection;
}

namespace app::accounting {

inline constexpr std::array<const char*, 12> MONTHS = {"Januar",    "Februar", "März",     "April",
                                                       "Mai",       "Juni",    "Juli",     "August",
                                                       "September", "Oktober", "November", "Dezember"};
inline constexpr std::array<const char*, 7> CSV_HEADER = {
    "Art", "Datum", "Belegnummer", "Kunde / Beschreibung", "Kategorie", "Betrag (EUR)", "Beleg im ZIP"};

struct IncomeEntry {
  IncomeItem item;
  std::string kind_label;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> arcname;
};

struct ExpenseEntry {
  std::int64_t id = 0;
  std::string date;
  std::string category;
  std::string description;
  Cents amount;
  bool has_receipt = false;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> arcname;
};

struct MonthRow {
  std::string label;
  Cents income;
  Cents expenses;
  Cents result;
};

// A written archive: the name to download it by.
struct Archive {
  std::string file_name;
};

// Part of a file name: runs of characters other than ASCII letters, digits,
// umlauts, ß, ".", "_" and "-" become one "-"; "-" and "." trimmed at both
// ends, cut to `limit` characters; "Beleg" when nothing is left.
std::string safe_name(std::string_view text, std::size_t limit = 60);
// `name`, or name-2.ext, name-3.ext ... so that its lower-cased form is not in
// `used`; records that form.
std::string _unique(const std::string& name, std::set<std::string>& used);
std::string _income_kind(const IncomeItem& item);

// Income and expense entries in archive order (oldest first), each with its
// document and unique entry name. `expense_folder` holds the receipts.
std::pair<std::vector<IncomeEntry>, std::vector<ExpenseEntry>> collect(sql::Connection& db, const EuerData& ctx,
                                                                       const std::filesystem::path& expense_folder);
std::vector<MonthRow> months(const std::vector<IncomeEntry>& income, const std::vector<ExpenseEntry>& expenses);
std::string csv_bytes(const std::vector<IncomeEntry>& income, const std::vector<ExpenseEntry>& expenses);
std::map<std::string, std::string> _company(sql::Connection& db);

// Writes the archive of the year into the file `target` (replaced); throws
// on any failure (a PDF that cannot be printed, a document that cannot be
// read).
Archive build_zip(sql::Connection& db, const EuerData& ctx, const std::filesystem::path& target);
Archive build_zip(sql::Connection& db, const EuerData& ctx, const std::filesystem::path& target,
                  const std::filesystem::path& expense_folder);

}  // namespace app::accounting

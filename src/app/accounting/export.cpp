/*
 * Turns one year's figures into a ZIP archive. collect sorts the income and expense lists, finds
 * the document behind each entry and gives it a name inside the archive. The summary PDF and the
 * CSV are then built from those same entries, so the names they show are the names the files are
 * stored under. build_zip runs these steps in order and creates the writer for the target once the
 * PDF is printed. An entry without an arcname stays in the lists but adds no file.
 */
#include "app/accounting/export.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/accounting/expenses.h"
#include "app/core/formatting.h"
#include "app/core/money.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/pdf_file.h"
#include "app/payments/receipt_pdf.h"
#include "app/zip_writer.h"
#include "jinja/value.h"
#include "platform/pdf_printer.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/csv.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::accounting {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Accepts umlauts and ß only as single code points. Other letters beyond ASCII, such as é, are
// rejected, and safe_name turns them into a hyphen.
bool safe_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '.' || cp == '_' ||
           cp == '-';
  switch (cp) {
    case U'Ä':
    case U'Ö':
    case U'Ü':
    case U'ä':
    case U'ö':
    case U'ü':
    case U'ß':
      return true;
    default:
      return false;
  }
}

// Decodes UTF-8 up front, so that safe_name counts its limit in characters and can't cut a
// multi-byte letter in half. The loop relies on next_code_point moving pos forward.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(support::encoding::next_code_point(text, pos));
  return out;
}

bool is_trim(char32_t cp) {
  return cp == U'-' || cp == U'.';
}

}  // namespace

// Works in passes: replace, trim, cut, trim again. For example "Büro & Co." first becomes
// "Büro-Co.", because the space, the ampersand and the next space form one run, and trimming then
// gives "Büro-Co".
std::string safe_name(std::string_view text, std::size_t limit) {
  std::vector<char32_t> cps;
  bool in_run = false;
  for (char32_t cp : code_points(support::text::strip(text))) {
    if (cp != support::encoding::invalid_code_point && safe_char(cp)) {
      cps.push_back(cp);
      // A hyphen from the text itself also ends the run, so "a - b" gives "a---b": only replaced
      // characters are merged, not hyphens that were there already.
      in_run = false;
    } else if (!in_run) {
      cps.push_back(U'-');
      in_run = true;
    }
  }
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_trim(cps[begin])) ++begin;
  while (end > begin && is_trim(cps[end - 1])) --end;
  // The cut can leave a hyphen or dot at the new end, hence the second trim below: "abc-def" with
  // limit 4 is cut to "abc-" and ends as "abc".
  end = std::min(end, begin + limit);
  while (end > begin && is_trim(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) support::encoding::append_utf8(out, cps[i]);
  return out.empty() ? "Beleg" : out;
}

// Splits at the last dot and counts up from 2 until the lower-cased candidate is free. With
// "a.pdf" recorded, "A.pdf" becomes "A-2.pdf", so that unpacking on a file system that ignores
// case overwrites nothing. The caller must pass the same set for all names that have to differ.
std::string _unique(const std::string& name, std::set<std::string>& used) {
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::string candidate = name;
  for (int n = 2; used.count(support::text::lower(candidate)); ++n)
    candidate = stem + "-" + std::to_string(n) + (ext.empty() ? "" : "." + ext);
  used.insert(support::text::lower(candidate));
  return candidate;
}

// The credit flag matters for invoices only. A kind that is neither "invoice" nor "direct_sale"
// falls through to the last label.
std::string _income_kind(const IncomeItem& item) {
  if (item.kind == "invoice") return item.credit ? "Korrekturrechnung" : "Rechnung";
  if (item.kind == "direct_sale") return "Direktverkauf";
  return "Zahlung ohne Rechnung";
}

// Not a pure read: fetching the income documents may print and store PDFs through db. Entries come
// back even when their document is absent, because the totals and lists need them all.
std::pair<std::vector<IncomeEntry>, std::vector<ExpenseEntry>> collect(sql::Connection& db, const EuerData& ctx,
                                                                       const fs::path& expense_folder) {
  // Shared by income and expenses. The folder prefixes are added after _unique, so a file name is
  // unique across both folders, not just within its own.
  std::set<std::string> used;
  // A copy, since ctx is const while the items are sorted here and moved into the entries below.
  std::vector<IncomeItem> items = ctx.einnahmen_liste;
  // Dates are compared as text, which is chronological for year-first dates. Items with equal date
  // and number keep their order from the list.
  std::stable_sort(items.begin(), items.end(), [](const IncomeItem& a, const IncomeItem& b) {
    return std::tie(a.date, a.number) < std::tie(b.date, b.number);
  });
  std::vector<IncomeEntry> income;
  for (IncomeItem& item : items) {
    IncomeEntry entry;
    entry.kind_label = _income_kind(item);
    // The owners print a missing invoice, correction-invoice or receipt PDF
    // here and keep it stored, so one export completes the year's documents.
    if (item.kind == "invoice") {
      entry.path = invoices::ensure_invoice_pdf_file(db, item.id);
    } else if (item.kind == "direct_sale") {
      entry.path = payments::ensure_receipt_pdf_file(db, item.id);
    }
    // With the error code, a path that can't be examined counts as no file instead of throwing.
    // The entry then has no arcname.
    std::error_code error;
    if (entry.path && fs::is_regular_file(*entry.path, error))
      entry.arcname = "Einnahmen/" + _unique(entry.path->filename().string(), used);
    // Must come after the last use of item: the move leaves its strings unspecified, and the label
    // and document above are chosen from its kind and id.
    entry.item = std::move(item);
    income.push_back(std::move(entry));
  }

  // Pointers avoid copying the rows for the sort. They point into ctx, which outlives this call.
  std::vector<const sql::Row*> rows;
  for (const sql::Row& row : ctx.ausgaben_liste) rows.push_back(&row);
  // Reads a column that holds no text, such as NULL, as an empty string, so the sort and the
  // entries need no null checks.
  auto text = [](const sql::Row& row, const char* column) {
    const sql::Value& v = row[column];
    return v.type() == sql::Value::Type::Text ? v.as_text() : std::string();
  };
  // Sorts by date, then id, so that expenses of the same day have a fixed order. Rows without a
  // date come first.
  std::stable_sort(rows.begin(), rows.end(), [&](const sql::Row* a, const sql::Row* b) {
    return std::make_pair(text(*a, "date"), (*a)["id"].as_int()) <
           std::make_pair(text(*b, "date"), (*b)["id"].as_int());
  });
  std::vector<ExpenseEntry> expenses;
  for (const sql::Row* row : rows) {
    ExpenseEntry entry;
    entry.id = (*row)["id"].as_int();
    entry.date = text(*row, "date");
    entry.category = text(*row, "category");
    entry.description = text(*row, "description");
    entry.amount = db::stored_cents(*row, "amount");
    const std::string receipt = text(*row, "receipt_path");
    // Records that a receipt is noted on the row, whether or not its file is found. csv_bytes uses
    // the difference to write "Beleg fehlt".
    entry.has_receipt = !receipt.empty();
    if (entry.has_receipt) {
      const std::string ext = receipt_extension(receipt);
      const bool dotted = receipt.find('.') != std::string::npos;
      // The stored path supplies only the extension; the file itself is looked up by expense id.
      // Id 42 with extension "pdf" means 42.pdf in expense_folder.
      const fs::path file = expense_folder / (support::int_str(entry.id) + (dotted ? "." + ext : ""));
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) {
        entry.path = file;
        // Gives names such as "2024-03-05_Porto_Briefmarken.pdf". The leading date makes the
        // unpacked files sort by day.
        const std::string stem = entry.date + "_" + safe_name(entry.category, 30) + "_" + safe_name(entry.description);
        entry.arcname = "Ausgaben/" + _unique(dotted ? stem + "." + ext : stem, used);
      }
    }
    expenses.push_back(std::move(entry));
  }
  return {std::move(income), std::move(expenses)};
}

// Returns twelve rows, January first, with zero amounts for months without entries. The year is
// not checked, so both lists must already be limited to one year.
std::vector<MonthRow> months(const std::vector<IncomeEntry>& income, const std::vector<ExpenseEntry>& expenses) {
  std::vector<MonthRow> out;
  // Takes the two month digits of a year-first date: "2024-03-15" gives "03". A shorter date gives
  // an empty string, which equals no key, so its amount is in no month.
  auto month_of = [](const std::string& date) { return date.size() >= 7 ? date.substr(5, 2) : std::string(); };
  for (int m = 1; m <= 12; ++m) {
    const std::string key = (m < 10 ? "0" : "") + std::to_string(m);
    Cents income_cents, expense_cents;
    for (const IncomeEntry& e : income)
      if (month_of(e.item.date) == key) income_cents += e.item.amount;
    for (const ExpenseEntry& e : expenses)
      if (month_of(e.date) == key) expense_cents += e.amount;
    out.push_back({MONTHS[m - 1], income_cents, expense_cents, income_cents - expense_cents});
  }
  return out;
}

// Writes the header, then income, then expenses. Each row must fill its cells in the order of
// CSV_HEADER. The semicolon leaves the comma free for German decimal amounts.
std::string csv_bytes(const std::vector<IncomeEntry>& income, const std::vector<ExpenseEntry>& expenses) {
  support::csv::Dialect dialect;
  dialect.delimiter = ';';
  dialect.lineterminator = "\r\n";
  std::vector<support::csv::Row> rows;
  rows.emplace_back(CSV_HEADER.begin(), CSV_HEADER.end());
  // Takes the row by value so it can change the cells and hand the row back. The header row
  // bypasses it, as it consists of constants.
  auto safe = [](support::csv::Row row) {
    for (std::string& cell : row) cell = formatting::csv_safe(std::string_view(cell));
    return row;
  };
  for (const IncomeEntry& e : income)
    rows.push_back(safe({"Einnahme", formatting::german_date(e.item.date), e.item.number, e.item.label, e.kind_label,
                         formatting::format_money_field(e.item.amount), e.arcname.value_or("")}));
  // Expenses leave the document number empty. The last cell has three states: the name in the
  // archive, "Beleg fehlt" for a noted receipt whose file was not found, or empty when none was
  // noted.
  for (const ExpenseEntry& e : expenses)
    rows.push_back(safe({"Ausgabe", formatting::german_date(e.date), "", e.description, e.category,
                         formatting::format_money_field(e.amount),
                         e.arcname ? *e.arcname : (e.has_receipt ? "Beleg fehlt" : "")}));
  // The byte order mark lets spreadsheet programs recognise UTF-8; without it umlauts may show up
  // garbled.
  return std::string(support::encoding::utf8_bom) + support::csv::write_rows(rows, dialect);
}

// A setting that is not stored becomes an empty string, so all the keys are present for the
// template.
std::map<std::string, std::string> _company(sql::Connection& db) {
  std::map<std::string, std::string> out;
  for (const char* key : {"company_name", "company_owner_name", "company_street", "company_zip_code", "company_city",
                          "company_email", "company_tax_number"})
    out[key] = std::string(support::text::strip(db::get_setting(db, key).value_or("")));
  return out;
}

namespace {

std::string summary_pdf(sql::Connection& db, const EuerData& ctx, const std::vector<IncomeEntry>& income,
                        const std::vector<ExpenseEntry>& expenses) {
  // Categories whose total is zero are left out of the summary.
  std::vector<std::pair<std::string, Cents>> categories;
  for (const auto& pair : ctx.ausgaben_by_category)
    if (pair.second != Cents()) categories.push_back(pair);
  // Comparing the negated totals puts the largest first; equal totals keep the order they have in
  // ctx.
  std::stable_sort(categories.begin(), categories.end(),
                   [](const auto& a, const auto& b) { return -a.second < -b.second; });

  Json company = Json::object();
  for (const auto& [key, value] : _company(db)) company[key] = value;
  Json cats = Json::array();
  for (const auto& [name, total] : categories) cats.push_back(Json::array({name, total.to_real()}));
  Json month_rows = Json::array();
  for (const MonthRow& m : months(income, expenses))
    month_rows.push_back({{"label", m.label},
                          {"income", m.income.to_real()},
                          {"expenses", m.expenses.to_real()},
                          {"result", m.result.to_real()}});
  Json income_rows = Json::array();
  for (const IncomeEntry& e : income)
    income_rows.push_back({{"kind", e.item.kind},
                           {"number", e.item.number},
                           {"label", e.item.label},
                           {"amount", e.item.amount.to_real()},
                           {"date", e.item.date},
                           {"url", e.item.url},
                           {"id", e.item.id},
                           {"credit", e.item.credit},
                           {"kind_label", e.kind_label},
                           {"arcname", e.arcname ? Json(*e.arcname) : Json(nullptr)}});
  Json expense_rows = Json::array();
  for (const ExpenseEntry& e : expenses)
    expense_rows.push_back({{"id", e.id},
                            {"date", e.date},
                            {"category", e.category},
                            {"description", e.description},
                            {"amount", e.amount.to_real()},
                            {"has_receipt", e.has_receipt},
                            {"arcname", e.arcname ? Json(*e.arcname) : Json(nullptr)}});

  // The keys set here are the names the template can read, so renaming one means changing the
  // template as well.
  jinja::Dict context;
  context.set("year", jinja::Value(static_cast<long long>(ctx.selected_year)));
  context.set("company", jinja::Value(company));
  context.set("einnahmen", jinja::Value(ctx.einnahmen.to_real()));
  context.set("ausgaben", jinja::Value(ctx.ausgaben.to_real()));
  context.set("gewinn", jinja::Value(ctx.gewinn.to_real()));
  context.set("categories", jinja::Value(cats));
  context.set("months", jinja::Value(month_rows));
  context.set("income", jinja::Value(income_rows));
  context.set("expenses", jinja::Value(expense_rows));
  context.set("created", jinja::Value(formatting::local_date(std::chrono::system_clock::now())));
  context.set("app_name", jinja::Value(version::APP_NAME));
  const std::string html = render_template("euer/export_pdf.html", context);

  platform::PdfOptions options;
  options.margin_top_mm = 15;
  options.margin_bottom_mm = 17;
  options.margin_left_mm = 15;
  options.margin_right_mm = 15;
  options.print_background = true;
  // A year's list runs to thousands of rows: untagged it prints in about
  // half the time and is a tenth of the size.
  options.tagged = false;
  options.display_header_footer = true;
  // An empty element keeps the top of the pages blank while the footer is switched on.
  options.header_template = "<span></span>";
  // The two empty spans are placeholders: the printer fills them in by their class names, so
  // pageNumber and totalPages must stay as they are.
  options.footer_template =
      "<div style=\"width:100%;font-family:Helvetica,Arial,sans-serif;font-size:7.5pt;color:#888;padding:0 1.5cm;"
      "display:flex;justify-content:space-between;\"><span>Einnahmen und Ausgaben " +
      std::to_string(ctx.selected_year) + " &middot; erstellt mit " + version::APP_NAME +
      "</span><span>Seite <span class=\"pageNumber\"></span> von <span class=\"totalPages\"></span></span></div>";
  return platform::PdfPrinter::shared().print(html, options);
}

}  // namespace

// The path is where the archive is written; the returned name is only for the download and doesn't
// depend on it.
Archive build_zip(sql::Connection& db, const EuerData& ctx, const fs::path& target, const fs::path& expense_folder) {
  const std::string year = std::to_string(ctx.selected_year);
  auto [income, expenses] = collect(db, ctx, expense_folder);
  // Printed before the writer exists, so a failure in collecting or printing is thrown before work
  // on the target begins.
  std::string pdf = summary_pdf(db, ctx, income, expenses);
  const std::time_t now = std::time(nullptr);
  ZipWriter zip(target);
  zip.add_bytes("Uebersicht-" + year + ".pdf", std::move(pdf), now);
  zip.add_bytes("Einnahmen-und-Ausgaben-" + year + ".csv", csv_bytes(income, expenses), now);
  for (const IncomeEntry& e : income)
    if (e.arcname && e.path) zip.add_file(*e.arcname, *e.path);
  for (const ExpenseEntry& e : expenses)
    if (e.arcname && e.path) zip.add_file(*e.arcname, *e.path);
  // A ZIP file ends with the directory of its entries, so closing has to follow the last add.
  zip.close();
  return {safe_name(version::APP_NAME) + "-EUER-" + year + ".zip"};
}

// Takes the receipt folder from the configured document roots; the other overload lets the caller
// choose it.
Archive build_zip(sql::Connection& db, const EuerData& ctx, const fs::path& target) {
  return build_zip(db, ctx, target, files::expense_folder(customers::document_roots()));
}

}  // namespace app::accounting

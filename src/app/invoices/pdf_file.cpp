#include "app/invoices/pdf_file.h"

#include <mutex>
#include <system_error>

#include "app/customers/records.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/document.h"
#include "app/invoices/templates.h"
#include "app/invoices/vocabulary.h"
#include "app/pdf/designs.h"
#include "sql/connection.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"

namespace app::invoices {
using detail::_credit_note_kind;

namespace fs = std::filesystem;

namespace {

using db::id_set;

std::optional<sql::Row> read_invoice(sql::Connection& db, std::int64_t invoice_id) {
  return db.query_one("SELECT * FROM invoices WHERE id = ?", {invoice_id});
}

// The row read after the print still names the invoice that was printed: a
// deleted invoice whose id or number went to a new one does not count.
bool same_invoice(sql::Connection& db, const sql::Row& printed, const fs::path& path, std::int64_t invoice_id) {
  const std::optional<sql::Row> now = read_invoice(db, invoice_id);
  if (!now) return false;
  for (const char* column : {"invoice_number", "issue_date", "customer_id", "created_at"})
    if (!((*now)[column] == printed[column])) return false;
  return invoice_file_path(db, *now) == path;
}

// First prints of stored files one at a time: two requests that find the
// same file missing would otherwise both write it through the same temporary
// name, and one of them would move the other's half-written file into place.
// Never destroyed, so that no thread waits on a destroyed mutex at exit.
std::mutex& first_print_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// A file that is not there is fine; one that cannot be removed is an error.
void remove_file(const fs::path& path) {
  fs::remove(path);
}

}  // namespace

platform::PdfOptions invoice_print_options(const std::string& footer_html) {
  platform::PdfOptions options;  // A4 by default
  options.margin_top_mm = platform::length_to_mm("1.5cm");
  options.margin_bottom_mm = platform::length_to_mm("1.8cm");
  options.margin_left_mm = platform::length_to_mm("1.4cm");
  options.margin_right_mm = platform::length_to_mm("1.4cm");
  options.print_background = true;
  options.display_header_footer = true;
  options.header_template = "<span></span>";
  options.footer_template = footer_html;
  return options;
}

namespace detail {
std::optional<std::string> _credit_note_kind(sql::Connection& db, const sql::Row& invoice) {
  if (!id_set(invoice, "credit_for_invoice_id") || !id_set(invoice, "order_id")) return std::nullopt;
  const std::optional<sql::Row> order =
      db.query_one("SELECT order_type FROM orders WHERE id = ?", {invoice["order_id"]});
  if (order && (*order)["order_type"].is_text() && (*order)["order_type"].as_text() == "standard") return "withdrawal";
  return "cancellation";
}
}  // namespace detail

fs::path invoice_file_path(sql::Connection& db, const sql::Row& invoice) {
  const std::optional<std::string> kind = _credit_note_kind(db, invoice);
  return files::invoice_pdf_path(app::customers::document_roots(), invoice,
                                 kind ? std::optional<std::string_view>(*kind) : std::nullopt);
}

std::optional<std::string> render_invoice_pdf_bytes(sql::Connection& db, std::int64_t invoice_id,
                                                    const std::optional<sql::Row>& invoice, bool preview,
                                                    const std::optional<jinja::Value>& items,
                                                    platform::PdfPrinter* browser) {
  const std::optional<jinja::Dict> ctx = pdf_context(db, invoice_id, invoice, preview, items);
  if (!ctx) return std::nullopt;
  const std::string html = app::pdf::designs::render(db, "invoice", *ctx);
  const std::string footer = app::pdf::designs::footer(db, company_settings(db), INVOICE_FOOTER_TEMPLATE);
  platform::PdfPrinter& printer = browser ? *browser : platform::PdfPrinter::shared();
  return printer.print(html, invoice_print_options(footer));
}

std::optional<fs::path> invoice_pdf_file(sql::Connection& db, std::int64_t invoice_id, platform::PdfPrinter* browser) {
  const std::optional<sql::Row> invoice = read_invoice(db, invoice_id);
  if (!invoice) return std::nullopt;
  const fs::path path = invoice_file_path(db, *invoice);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  std::lock_guard lock(first_print_mutex());
  if (fs::is_regular_file(path, ec)) return path;

  const std::optional<std::string> bytes =
      render_invoice_pdf_bytes(db, invoice_id, std::nullopt, false, std::nullopt, browser);
  // A deletion may commit while the browser prints. Its number is free again
  // then, so a file written for it would be handed out for the next invoice
  // with that number: drop the bytes, and take back a file written just
  // before the deletion's commit.
  if (!bytes || !same_invoice(db, *invoice, path, invoice_id)) return std::nullopt;
  files::ensure_folder(path.parent_path());
  support::files::write_atomic(path, *bytes);
  if (!same_invoice(db, *invoice, path, invoice_id)) {
    remove_file(path);
    return std::nullopt;
  }
  return path;
}

fs::path ensure_invoice_pdf_file(sql::Connection& db, std::int64_t invoice_id, platform::PdfPrinter* browser) {
  std::optional<fs::path> path = invoice_pdf_file(db, invoice_id, browser);
  if (!path) throw support::UserError("Die Rechnung wurde inzwischen gelöscht; ihre PDF-Datei gibt es nicht mehr.");
  return std::move(*path);
}

std::optional<support::Outcome<>> print_new_invoice_file(sql::Connection& db, std::int64_t invoice_id,
                                                         platform::PdfPrinter* browser) {
  try {
    if (!invoice_pdf_file(db, invoice_id, browser)) return std::nullopt;
    return support::Outcome<>::ok({});
  } catch (const support::UserError& e) {
    return support::Outcome<>::refused(std::string(e.what()));
  } catch (const std::exception& e) {
    support::log::get_logger("app.invoices")
        .error("PDF der Rechnung " + std::to_string(invoice_id) + " nicht erstellt: " + e.what());
    return support::Outcome<>::refused(std::string("Die Datei konnte nicht geschrieben werden."));
  }
}

void remove_invoice_file(sql::Connection& db, const sql::Row& invoice) {
  fs::path path;
  try {
    path = invoice_file_path(db, invoice);
  } catch (const support::UserError&) {
    return;  // a date or number that names no file inside the folder: no file
  }
  remove_file(path);
}

namespace detail {
void _invalidate_invoice_pdf(sql::Connection& db, std::int64_t invoice_id) {
  if (const std::optional<sql::Row> invoice = read_invoice(db, invoice_id)) remove_invoice_file(db, *invoice);
}
}  // namespace detail

}  // namespace app::invoices

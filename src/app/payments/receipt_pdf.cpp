/*
 * Prints the receipt of a payment that has neither order nor invoice and keeps the file, so later
 * requests get the same one. ensure_receipt_pdf_file works out the path and returns an existing
 * file; otherwise it fills the template through _receipt_pdf_context, prints it, writes the file
 * and records the path on the payment. One mutex for the whole process guards the printing part.
 * Code that stores payments reaches this through the maker that install_receipt_maker registers,
 * so that has to run first.
 */
#include "app/payments/receipt_pdf.h"

#include <mutex>
#include <system_error>

#include "app/core/templating.h"
#include "app/customers/records.h"
#include "app/files.h"
#include "app/network.h"
#include "app/payment_records.h"
#include "app/payments/ledger.h"
#include "app/payments/receipts.h"
#include "app/payments/texts.h"
#include "app/pdf/images.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/files.h"

namespace app::payments {

namespace fs = std::filesystem;

namespace {

std::optional<sql::Row> read_payment(sql::Connection& db, std::int64_t payment_id) {
  return db.query_one("SELECT * FROM payments WHERE id = ?", {payment_id});
}

// Receipts print one at a time in the process: two requests that find the
// same file missing would otherwise write it through the same temporary name.
// Never destroyed, so no thread waits on a destroyed mutex at exit.
std::mutex& first_print_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

platform::PdfOptions receipt_print_options() {
  platform::PdfOptions options;  // A4
  // The options are in millimetres: "1.6cm" becomes 16 and "3cm" becomes 30.
  options.margin_top_mm = platform::length_to_mm("1.6cm");
  options.margin_bottom_mm = platform::length_to_mm("1.6cm");
  options.margin_left_mm = platform::length_to_mm("3cm");
  options.margin_right_mm = platform::length_to_mm("3cm");
  options.print_background = true;
  return options;
}

std::string _payment_method_label(sql::Connection& db, const sql::Row& payment) {
  return _payment_method_display(db, payment).label;
}

std::optional<jinja::Dict> _receipt_pdf_context(sql::Connection& db, std::int64_t payment_id) {
  const std::optional<sql::Row> payment = read_payment(db, payment_id);
  if (!payment) return std::nullopt;
  // Throws when the items of a paid link cannot be read, so such a payment gets no receipt instead
  // of one with a wrong text.
  const std::optional<std::string> description = payment_description(db, *payment);
  jinja::Dict company;
  // A setting without a value becomes the template's none, which a template can tell from empty
  // text.
  for (const auto& [key, value] : settings::company_settings(db))
    company.set(key, value ? jinja::Value(*value) : jinja::Value::none());
  const std::optional<std::string> logo = app::pdf::images::document_logo(settings::get_logo_path());
  const sql::Value& paid_at = (*payment)["paid_at"];

  jinja::Dict ctx;
  ctx.set("payment", template_row(*payment));
  ctx.set("description", description ? jinja::Value(*description) : jinja::Value::none());
  ctx.set("company", jinja::Value(std::move(company)));
  ctx.set("logo_data_uri", logo ? jinja::Value(*logo) : jinja::Value::none());
  // A paid_at that is not text is passed as nullopt and prints as "–"; text that does not split
  // into three date parts throws.
  ctx.set("paid_at_display",
          jinja::Value(
              format_paid_at(paid_at.is_text() ? std::optional<std::string_view>(paid_at.as_text()) : std::nullopt)));
  ctx.set("method_label", jinja::Value(_payment_method_label(db, *payment)));
  // The receipt is the only paper of a direct sale: it carries the VAT note too.
  ctx.set("small_trader_note", jinja::Value(settings::get_small_trader_note(db)));
  return ctx;
}

std::optional<std::string> _render_receipt_pdf_bytes(sql::Connection& db, std::int64_t payment_id,
                                                     platform::PdfPrinter* browser) {
  const std::optional<jinja::Dict> context = _receipt_pdf_context(db, payment_id);
  if (!context) return std::nullopt;
  const std::string html = render_template("payments/receipt_pdf.html", *context);
  // The shared printer is fetched only when the caller brings none.
  platform::PdfPrinter& printer = browser ? *browser : platform::PdfPrinter::shared();
  return printer.print(html, receipt_print_options());
}

std::optional<fs::path> ensure_receipt_pdf_file(sql::Connection& db, std::int64_t payment_id,
                                                platform::PdfPrinter* browser) {
  const std::optional<sql::Row> payment = read_payment(db, payment_id);
  // Decided before a path is built: unknown payments and those of an order or invoice get no file.
  if (!payment || !(*payment)["order_id"].is_null() || !(*payment)["invoice_id"].is_null()) return std::nullopt;
  const fs::path path = files::payment_receipt_pdf_path(customers::document_roots(), *payment);
  std::error_code ec;
  // A first look without the lock, so requests for a finished receipt do not wait behind someone
  // else's print. With the error_code form a failed lookup counts as "no file" instead of
  // throwing.
  if (fs::is_regular_file(path, ec)) return path;
  std::lock_guard lock(first_print_mutex());
  // Looked up again under the lock: a request that waited here finds the file the one before it
  // wrote and does not print again.
  if (fs::is_regular_file(path, ec)) return path;

  files::ensure_folder(path.parent_path());
  const std::optional<std::string> bytes = _render_receipt_pdf_bytes(db, payment_id, browser);
  if (!bytes) return std::nullopt;
  // Recorded only after the file is in place, so a failed print or write leaves no path on the
  // payment that leads nowhere.
  support::files::write_atomic(path, *bytes);
  db.transaction([&] { payment_records::store_receipt_file(db, payment_id, path.string()); });
  return path;
}

support::Outcome<> open_receipt_folder(const network::Asker& asker) {
  return network::open_folder_on_server(files::ensure_folder(customers::document_roots().payment_receipt), asker);
}

void install_receipt_maker() {
  // Passes no printer, so receipts made through the hook use the shared one.
  set_receipt_maker(
      [](sql::Connection& db, std::int64_t payment_id) { return ensure_receipt_pdf_file(db, payment_id); });
}

}  // namespace app::payments

#pragma once
// The printed invoice: the HTML of its document context in the stored design,
// printed to A4 by the headless browser with the invoice page footer, and
// kept as one file per invoice in the year folder of the invoice folder.
// The file is printed at the first demand and handed out unchanged from then
// on; only the deletion of its invoice removes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "jinja/value.h"
#include "platform/pdf_printer.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::invoices {

// A4, margins 1.5 cm top, 1.8 cm bottom, 1.4 cm left and right, printed
// backgrounds, an empty header and `footer_html` as the page footer.
platform::PdfOptions invoice_print_options(const std::string& footer_html);

namespace detail {
// The correction-invoice kind that names the file: none for an invoice or a
// correction invoice without order; "withdrawal" for one of a standard
// order; "cancellation" for any other order type or a vanished order.
std::optional<std::string> _credit_note_kind(sql::Connection& db, const sql::Row& invoice);
}  // namespace detail

// The stored file's path of `invoice` (rechnungen/<YYYY>/Rechnung-<nr>
// [-Storno|-Widerruf].pdf). A date or number that would leave the invoice
// folder throws support::UserError.
std::filesystem::path invoice_file_path(sql::Connection& db, const sql::Row& invoice);

// The PDF bytes of the invoice `invoice_id` or of the record `invoice`
// (`preview`, `items` as for pdf_context), printed with `browser` (none:
// the shared printer); nullopt for an unknown id without a record. Writes
// nothing; throws platform::PdfError.
std::optional<std::string> render_invoice_pdf_bytes(sql::Connection& db, std::int64_t invoice_id,
                                                    const std::optional<sql::Row>& invoice = std::nullopt,
                                                    bool preview = false,
                                                    const std::optional<jinja::Value>& items = std::nullopt,
                                                    platform::PdfPrinter* browser = nullptr);

// The path of the stored file of the invoice `invoice_id`, printed and
// written first when it is missing; nullopt for an unknown id. First prints
// run one at a time in the process; the bytes are written under a temporary
// name and moved into place, and only while the invoice still exists: an
// invoice deleted during the print leaves no file behind (nullopt then).
std::optional<std::filesystem::path> invoice_pdf_file(sql::Connection& db, std::int64_t invoice_id,
                                                      platform::PdfPrinter* browser = nullptr);

// invoice_pdf_file for the steps that hold an invoice they just read or
// made; an invoice deleted meanwhile is a support::UserError that says so.
std::filesystem::path ensure_invoice_pdf_file(sql::Connection& db, std::int64_t invoice_id,
                                              platform::PdfPrinter* browser = nullptr);

// The stored file of an invoice just made, printed now: ok when it is in
// place; otherwise refused with why it is missing, as a German sentence for
// the page that tells the invoice was made (its next request prints it
// again). nullopt for an invoice deleted meanwhile.
std::optional<support::Outcome<>> print_new_invoice_file(sql::Connection& db, std::int64_t invoice_id,
                                                         platform::PdfPrinter* browser = nullptr);

namespace detail {
// Deletes the stored file of the invoice `invoice_id` when there is one;
// an unknown id does nothing.
void _invalidate_invoice_pdf(sql::Connection& db, std::int64_t invoice_id);
}  // namespace detail
// The same for an invoice row already read (also one that is deleted by now).
void remove_invoice_file(sql::Connection& db, const sql::Row& invoice);

}  // namespace app::invoices

#pragma once
// The receipt ("Zahlungsbeleg") of a direct sale, a payment with neither
// order nor invoice: rendered once from payments/receipt_pdf.html, printed to
// A4 by the headless browser and kept as zahlungsbelege/<year>/
// Zahlungsbeleg-<number>.pdf. A stored file is handed out unchanged; a
// deleted one is printed again on the next demand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "jinja/value.h"
#include "platform/pdf_printer.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace app::network {
struct Asker;
}

namespace sql {
class Connection;
}

namespace app::payments {

// A4, margins 1.6 cm top and bottom, 3 cm left and right, backgrounds printed.
platform::PdfOptions receipt_print_options();

// The method text printed on the receipt: the label of its method display.
std::string _payment_method_label(sql::Connection& db, const sql::Row& payment);

// The template's seven values: `payment`, `description`, `company`,
// `logo_data_uri`, `paid_at_display`, `method_label`, `small_trader_note`;
// nullopt for an unknown id.
std::optional<jinja::Dict> _receipt_pdf_context(sql::Connection& db, std::int64_t payment_id);

// The receipt's PDF bytes, printed with `browser` (none: the shared printer);
// nullopt for an unknown id. Writes nothing; throws platform::PdfError.
std::optional<std::string> _render_receipt_pdf_bytes(sql::Connection& db, std::int64_t payment_id,
                                                     platform::PdfPrinter* browser = nullptr);

// The receipt file's path, printed, written and recorded on the payment
// (`receipt_pdf_path`, `receipt_pdf_generated_at`, committed) when missing;
// none for an unknown payment and for one of an order or an invoice. Print
// errors reach the caller, and then no file is written and nothing recorded.
std::optional<std::filesystem::path> ensure_receipt_pdf_file(sql::Connection& db, std::int64_t payment_id,
                                                             platform::PdfPrinter* browser = nullptr);

// Opens the receipts' folder (made when missing) on the server PC; whether
// the asker may open it network::open_folder_on_server decides.
support::Outcome<> open_receipt_folder(const network::Asker& asker);

// Installs ensure_receipt_pdf_file as the receipt step of every writer of
// direct-sale payments (payments::set_receipt_maker).
void install_receipt_maker();

}  // namespace app::payments

#pragma once
// The offer document: everything the offer shows gathered into one context,
// rendered in the shop's document design, printed to A4 by the headless
// browser with the offer page footer, and stored as "Angebot-<number>.pdf"
// in the order's folder. The stored file is printed anew at every write; the
// offer number and date stay those of the first write. A preview is never
// stored and never takes a number.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/payment_info.h"
#include "jinja/value.h"
#include "platform/pdf_printer.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::offers {

// Shown in previews instead of a real card payment link.
inline constexpr std::string_view PREVIEW_PAYMENT_LINK = "https://buy.stripe.com/vorschau";

// The page footer of printed offers: a template of the page template engine
// with the values of app::pdf::designs::footer (owner, email, tax_number,
// terms_url, withdrawal_url, privacy_url, separate).
extern const std::string& OFFER_FOOTER_TEMPLATE;

// The QR code of payment links as a PNG data address.
using payment_info::qr_code_data_uri;

// The offer text shown in a preview for an order without number.
inline constexpr std::string_view PREVIEW_OFFER_NUMBER = "wird beim Senden vergeben";

// A4, margins 1.5 cm top, 1.8 cm bottom, 1.4 cm left and right, printed
// backgrounds, an empty header and `footer_html` as the page footer.
platform::PdfOptions offer_print_options(const std::string& footer_html);

namespace detail {
// The document context of the order's offer (keys: order, customer,
// company, logo_data_uri, items, amount, today, payment_link,
// payment_link_qr, payment_blocks, offer_validity_days, offer_valid_until,
// delivery, preview, sie, wir, w). Reads only.
jinja::Dict _offer_pdf_context(sql::Connection& db, const sql::Row& order, bool preview = false);
}  // namespace detail

// The offer PDF of `order`, printed with `browser` (none: the shared
// printer). Writes nothing; throws platform::PdfError.
std::string render_offer_pdf_bytes(sql::Connection& db, const sql::Row& order, bool preview = false,
                                   platform::PdfPrinter* browser = nullptr);

// The order as a copy with its `offer_number` and `offer_created_at`
// replaced.
sql::Row with_offer_number(const sql::Row& order, const std::string& number, const std::string& date);

// Numbers the order when it has no offer number yet (committed before
// anything is printed), prints the offer and writes it over the stored file
// through a temporary file; returns the file's path. A failed print leaves
// the number assigned and the stored file as it was.
std::filesystem::path write_offer_pdf_file(sql::Connection& db, const sql::Row& order,
                                           const std::optional<sql::Row>& customer,
                                           platform::PdfPrinter* browser = nullptr);

}  // namespace app::offers

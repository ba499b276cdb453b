#pragma once
// The offer document: everything the offer shows gathered into one context,
// rendered in the shop's document design, printed to A4 by the headless
// browser with the offer page footer, and stored as "Angebot-<number>.pdf"
// in the order's folder. The stored file is printed anew at every write; the
// offer number and date stay those of the first write. A preview is never
// stored and never takes a number.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/payment_info.h"
#include "jinja/value.h"
#include "platform/pdf_printer.h"
#include "sql/row.h"
#include "support/json.h"
#include "support/outcome.h"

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

// What the order and its customer put on the offer, as a digest: the
// address, the lines with their quantities and prices, shipping, the total,
// the delivery time, the notice on withdrawal, the payment way and the card
// payment link. The shop's letterhead, design and terms are not part of it,
// nor the offer's number and dates: an unchanged order gives the same digest
// on any later day.
std::string offer_fingerprint(sql::Connection& db, const sql::Row& order);

// Whether an offer may be made of the order: every part has a price (0,00 €
// is one) or a final price prices them all; refused naming the parts.
support::Outcome<> check_offer_priced(sql::Connection& db, const sql::Row& order);

// Where the order's offer stands against the offer that went out last (the
// newest `offer_sent` event, which records its number and digest).
struct OfferStanding {
  bool sent = false;        // the offer under its current number went out
  bool outdated = false;    // it went out, and what it prints has changed since
  std::string sent_number;  // the number that went out last; empty when none did
  bool operator==(const OfferStanding&) const = default;
};
OfferStanding offer_standing(sql::Connection& db, const sql::Row& order);

// What the newest `offer_sent` event of the order records as sent; empty
// members for a sending recorded without them; none without a sending.
struct SentOffer {
  std::string number;
  std::string fingerprint;
};
std::optional<SentOffer> last_sent_offer(sql::Connection& db, std::int64_t order_id);

// The metadata of an `offer_sent` event: what went out (number and digest),
// `manual` for a sending marked by hand.
support::json::Value sent_metadata(const std::string& number, const std::string& fingerprint, bool manual);

struct StoredOffer {
  std::filesystem::path path;
  std::string number;
  std::string fingerprint;
};
// The offer as it goes out: refused while a part has no price, before any
// number is drawn. An offer that went out and no longer prints what it
// printed then gets a new number and today's date (the earlier PDF stays in
// the order's folder under its own number); an offer that went out unchanged
// keeps its number, as does one that never went out. Then written as
// write_offer_pdf_file writes it.
support::Outcome<StoredOffer> store_offer(sql::Connection& db, const sql::Row& order,
                                          const std::optional<sql::Row>& customer,
                                          platform::PdfPrinter* browser = nullptr);

}  // namespace app::offers

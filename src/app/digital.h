#pragma once
// Digital goods: delivering the files of a paid digital order by mail.
//
// Before files go out the customer must have agreed that the shop starts
// providing the content before the withdrawal period ends (ticked on the
// provider's payment page, or recorded by hand on the order page). This
// module holds the ways a consent is given, the list of files a delivery
// carries, the checks before a delivery (in a fixed order, the first failing
// one speaks), the delivery mail itself and the record of a delivery (by
// mail or by hand). The consent text and the checkout notice are the
// shop's settings (db/digital_texts); whether an order counts as paid and
// the consent its checkout records are the order's state
// (orders/digital_state).
//
// Nothing here needs a page request: the payment poller delivers from its
// own thread inside an application context.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/errors.h"
#include "support/outcome.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::digital {

// ---------------------------------------------------------------- vocabulary

// The most bytes one delivery mail may carry; a total equal to it still fits.
inline constexpr std::int64_t MAX_ATTACHMENT_BYTES = 18LL * 1024 * 1024;

// The ways a consent can be given: key stored on the order, label shown.
struct ConsentSource {
  std::string_view key;
  std::string_view label;
};
inline constexpr ConsentSource CONSENT_SOURCES[] = {
    {"stripe", "Häkchen auf der Stripe-Zahlungsseite"},
    {"email", "per E-Mail"},
    {"nachricht", "per Nachricht (z. B. Instagram)"},
    {"schriftlich", "schriftlich"},
};
// The label of a source key; empty for an unknown key.
std::string_view consent_source_label(std::string_view key);

// Raised with a finished German sentence when a delivery is refused or fails.
class DeliveryError : public support::UserError {
 public:
  using support::UserError::UserError;
};

// ---------------------------------------------------------------- files

// One file a delivery carries: a file of the order's delivery folder (no
// path, article id or download address), or a chosen file of a digital
// article on the order (all three set).
struct DeliveryFile {
  std::string name;
  std::int64_t size = 0;
  std::string size_label;
  bool is_image = false;
  bool is_3d_preview = false;
  std::optional<std::filesystem::path> path;
  std::optional<std::int64_t> article_id;
  std::optional<std::string> download_url;
};

// The order's delivery folder files (by name), then the chosen files of the
// digital articles on its parts. Reads only; uses the connection of the
// current application context. Needs no request: download addresses are
// built from the route table (empty outside an application context).
std::vector<DeliveryFile> delivery_files(const sql::Row& customer, const sql::Row& order);
// The sum of the sizes as listed.
std::int64_t files_size(const std::vector<DeliveryFile>& files);
// A record as JSON (the keys above; the optional ones only when set).
nlohmann::ordered_json to_json(const DeliveryFile& file);

// ---------------------------------------------------------------- consent

namespace detail {
// The stored consent moment as (date "DD.MM.YYYY", time "%H:%M" in local
// time, empty for a date alone); unreadable values come back as they are,
// an absent or empty one as "–".
std::pair<std::string, std::string> _consent_moment(std::optional<std::string_view> value);
}  // namespace detail

// ---------------------------------------------------------------- delivery

// Whether the delivery by mail can run now, refused with the first reason why
// not. Reads only.
support::Outcome<> delivery_problem(sql::Connection& db, const sql::Row& order, const sql::Row& customer);

// The delivery mail's subject and HTML body.
struct DeliveryMail {
  std::string subject;
  std::string html;
};
namespace detail {
// Renders the mail for the order: `files` the delivery file names in order,
// `invoice_number` the attached invoice's number, `legal` whether legal PDFs
// go with it. Needs an application context (the template engine).
DeliveryMail _delivery_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                            const std::vector<std::string>& files, const std::optional<std::string>& invoice_number,
                            bool legal);
}  // namespace detail

// Delivers a paid digital order by mail (its files, the invoice and the
// legal texts), marks it delivered and answers the address the mail went to
// and whether an invoice went with it (none is made while invoices are
// written outside the program). Deliveries of one order run one at a time,
// so two callers cannot both send.
struct Delivered {
  std::string recipient;
  bool with_invoice = false;
};
Delivered deliver_by_mail(sql::Connection& db, std::int64_t order_id);
// The same, answering the address only.
std::string deliver(sql::Connection& db, std::int64_t order_id);

// Records a delivery made by other means after its own checks; raises
// DeliveryError and writes nothing when refused.
void mark_delivered_manually(sql::Connection& db, const sql::Row& order, const sql::Row& customer);

// The plain-text message with the payment link for a digital order.
std::string payment_message(sql::Connection& db, const sql::Row& order, const sql::Row& customer, double amount,
                            const std::string& title);

}  // namespace app::digital

#pragma once
// What the invoice pages do besides showing: the invoice list with its two
// filters, the invoice page, the rule that tells whether an invoice may be
// deleted, the deletion itself with the counter set back, the paid marking
// with its payment and order event, the sent marking and the mail of one
// invoice, the unsaved invoice of the form preview, whether mail can be sent
// at all, and opening the invoice folder. The routes of the blueprint `invoices`
// call these with the request's connection; tests call them directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace app::network {
struct Asker;
}

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::invoices {

// One entry of the shop's payment method list.
struct PaymentMethod {
  std::string key;
  std::string label;
  bool active = true;
  bool custom = false;
  bool pickup = false;
  std::string note;
};

// What the invoice pages take from the payment method list and the mail
// client. A function left empty takes the program's own (app/payment_methods.h,
// the mail_password of app/mail/settings.h); tests put their own in place.
struct PageNeighbours {
  std::function<std::vector<PaymentMethod>(sql::Connection&)> active_methods;
  std::function<bool(sql::Connection&, std::string_view key)> known;
  std::function<std::optional<std::string>(sql::Connection&)> mail_password;
};
void set_page_neighbours(PageNeighbours neighbours);

// The switched-on methods of the list, in its order.
std::vector<PaymentMethod> active_methods(sql::Connection& db);
// Whether any method of the list, on or off, has this key.
bool known(sql::Connection& db, std::string_view key);
// Methods as template values (key, label, active, custom, pickup, note).
jinja::Value methods_value(const std::vector<PaymentMethod>& methods);

// Whether mail can go out: a sender address and a usable app password.
bool mail_ready(sql::Connection& db);

namespace detail {
// The invoices with the columns the list shows (id, invoice_number,
// credit_for_invoice_id, invoice_sent_at, issue_date, due_date, status,
// amount) and their customer's name (`customer_name`), newest issue date
// first, then by number, highest first. `status` "offen_faellig" keeps
// open and overdue invoices, a state value that state, anything else
// everything; `customer` keeps names LIKE %text%. An invoice whose customer
// row is gone is not listed.
std::vector<sql::Row> _invoice_list(sql::Connection& db, const std::optional<std::string>& status,
                                    const std::optional<std::string>& customer);
}  // namespace detail

// The two reasons why an invoice may not be deleted.
inline constexpr std::string_view DELETE_BLOCK_ISSUED =
    "Ausgestellte Rechnungen werden nicht gelöscht, sondern per Korrekturrechnung aufgehoben "
    "(im Auftrag „Auftrag abbrechen“ bzw. „stornieren“).";
inline constexpr std::string_view DELETE_BLOCK_SET_ASIDE =
    "Ausgestellte Rechnungen werden nicht gelöscht, sondern per Korrekturrechnung aufgehoben "
    "(unten „Rechnung aufheben“).";
inline constexpr std::string_view DELETE_BLOCK_NOT_NEWEST =
    "Nur die zuletzt erstellte Rechnung lässt sich löschen – sonst entsteht eine Lücke im Nummernkreis. "
    "Ausgestellte Rechnungen werden per Korrekturrechnung aufgehoben.";

// Whether `invoice` may be deleted, refused with why not: a correction
// invoice, a sent or paid invoice, one with a payment or a correction invoice
// are issued; else
// only the newest of its year's number range (counter = number + 1, both
// decimal digits) may go. Only reads.
support::Outcome<> invoice_delete_block(sql::Connection& db, const sql::Row& invoice);

// Deletes the invoice `invoice_id` with its lines and stored file and sets
// its year's counter back, when the rule allows it. The rule is asked again
// under the write lock, so a number handed out meanwhile refuses the
// deletion instead of leaving the counter below an existing number.
// The number of the deleted invoice, or the reason it may not go; none when
// there is no such invoice.
std::optional<support::Outcome<std::string>> delete_invoice(sql::Connection& db, std::int64_t invoice_id);

struct PaidMark {
  std::string invoice_number;
  std::optional<std::string> payment_number;  // when a payment was booked
};

inline constexpr std::string_view BAD_PAID_DATE_MESSAGE = "Bitte ein gültiges Zahlungsdatum angeben.";

// Marks the invoice `invoice_id` paid on `paid_date` (empty: `today`; else a
// real YYYY-MM-DD date) with the method `method` (empty or unknown:
// "other"). An unpaid invoice that is no correction invoice and has no
// payment gets one with a number of the paid date's year; an unpaid invoice
// of an order logs "payment_received". All under the write lock, one commit.
// Refused with why the date is refused (BAD_PAID_DATE_MESSAGE for text that
// is no date); none when there is no such invoice.
std::optional<support::Outcome<PaidMark>> mark_invoice_paid(sql::Connection& db, std::int64_t invoice_id,
                                                            const std::string& paid_date, const std::string& method,
                                                            const std::string& today);

// The unsaved invoice of the form preview, from the form's fields (`args`);
// none when no existing customer is named or implied by the order. `items`
// is none for an invoice of an order (the document takes the order's lines).
struct PreviewRecord {
  sql::Row invoice;
  std::optional<jinja::Value> items;
};
inline constexpr std::string_view PREVIEW_NUMBER = "wird beim Erstellen vergeben";
std::optional<PreviewRecord> form_preview_record(sql::Connection& db, const web::MultiDict& args,
                                                 const std::string& today);

// Everything invoices/list.html shows: the invoices of `_invoice_list`
// after the overdue marking, the statuses with their labels (as pairs and
// by status) and dots, and the two filters. Each invoice's page leads back
// to `back_url`.
jinja::Dict invoice_list_page(sql::Connection& db, const std::optional<std::string>& status,
                              const std::optional<std::string>& customer, const std::string& back_url);

// Everything invoices/show.html shows of the invoice `invoice_id`, after the
// overdue marking; none when there is no such invoice. `set_aside` tells
// whether the page offers the set-aside correction invoice of an invoice
// made without an order (set_aside_free_invoice); the deletion's refusal
// then points to it. The stored PDF is
// printed when it is missing. `today` is the date the paid form offers,
// `back_url` the page the back link leads to.
std::optional<jinja::Dict> invoice_page(sql::Connection& db, std::int64_t invoice_id, const std::string& today,
                                        const std::string& back_url);

// Mails the invoice or correction invoice `invoice_id` (the mail records the
// sending itself): none when there is no such invoice; else the recipient,
// or refused with the reason it could not be sent.
std::optional<support::Outcome<std::string>> mail_invoice(sql::Connection& db, std::int64_t invoice_id);

// The sent marking of an invoice that went out without the program's mail.
struct SentMark {
  bool marked = false;         // false: it was marked before, nothing changed
  std::string invoice_number;  // when marked
};
// Records once that the invoice `invoice_id` was sent, with the event
// "invoice_sent" (manual) of its order, in one transaction; none when there
// is no such invoice.
std::optional<SentMark> mark_invoice_sent(sql::Connection& db, std::int64_t invoice_id);

// Records that the invoice `invoice_id` was handed out as a downloaded file
// (the first time only; an unknown id changes nothing). The deletion rule
// treats it like a sent invoice; its sent state stays as it is.
void mark_invoice_handed_out(sql::Connection& db, std::int64_t invoice_id);

// Creates the invoice folder when missing and opens it on this PC
// (network::open_folder_on_server: refused for another device or a GET).
support::Outcome<> open_invoice_folder(const app::network::Asker& asker);

// `iso_date` (YYYY-MM-DD) plus `days`, as ISO text.
std::string add_days(const std::string& iso_date, int days);

}  // namespace app::invoices

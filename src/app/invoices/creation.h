#pragma once
// Making a new invoice, for an order or as a free invoice: what the form
// starts with and offers, what a posted form must satisfy, and the one
// transaction that writes the number, the invoice, its lines, the payments it
// takes over or books, the end of the order's payment link and the order
// events. The route `invoices.new` calls these with the request's connection.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/invoices/lines.h"
#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::invoices {

// ---- form page ----

// Everything the template invoices/form.html is rendered with; `state` is
// the form state, handed through whole. `action_url` is the address the
// form posts to. Only reads.
jinja::Dict invoice_form_context(sql::Connection& db, const std::optional<sql::Row>& order, const std::string& back_url,
                                 const jinja::Dict& state, const std::string& action_url);

// ---- order checks ----

// The order a new invoice is asked for, and the invoice it already has (one
// that is no correction invoice): with one, no second invoice is made and
// the user goes to that one, told ALREADY_INVOICED_MESSAGE.
struct InvoiceOrder {
  sql::Row order;
  std::optional<std::int64_t> invoice_id;
};

inline constexpr const char* ALREADY_INVOICED_MESSAGE = "Für diesen Auftrag existiert bereits eine Rechnung.";
inline constexpr const char* ORDER_NOT_FOUND_MESSAGE = "Auftrag wurde nicht gefunden.";

// The order `order_id` as a new invoice starts from it, checked in this
// order: none when there is no such order; its invoice when it has one;
// refused with why when it is in a terminal state.
std::optional<support::Outcome<InvoiceOrder>> order_for_invoice(sql::Connection& db, std::int64_t order_id);

// ---- creation ----

// The form state of a fresh form (`today` as YYYY-MM-DD).
jinja::Dict fresh_form_state(sql::Connection& db, const std::optional<sql::Row>& order, const std::string& today);

struct CreationForm {
  std::optional<std::int64_t> customer_id;  // none: missing, no whole number or 0
  std::string issue_date, due_date, paid_date;
  // The due date the form offered (`due_date_auto`): a due date posted as
  // offered was not changed by hand and follows the issue date.
  std::optional<std::string> offered_due_date;
  bool already_paid = false;
  std::vector<FormLine> lines;
  std::string payment_method;
  std::string payment_way;
  bool send_mail = false;
};
CreationForm read_creation_form(const web::MultiDict& form);

inline constexpr const char* BAD_ISSUE_DATE_MESSAGE = "Bitte ein gültiges Rechnungsdatum angeben.";
inline constexpr const char* BAD_DUE_DATE_MESSAGE = "Bitte ein gültiges Fälligkeitsdatum angeben.";
inline constexpr const char* UNPRICED_LINE_MESSAGE = "Bitte einen Preis angeben (auch 0,00 € ist ein Preis).";
inline constexpr const char* INVOICE_TOO_LARGE_MESSAGE = "Der Rechnungsbetrag darf höchstens 10.000.000,00 € betragen.";

struct CreatedInvoice {
  enum Kind { AlreadyInvoiced, Created } kind = Created;
  std::int64_t invoice_id = 0;  // Created; AlreadyInvoiced: the existing invoice
  std::string invoice_number;   // Created
};

// Checks the posted form and, when it passes, writes the invoice in one
// transaction under the write lock (the "already an invoice" check is made
// again inside it), committed here; inside a transaction the caller has
// open, the writes join that one and the caller commits or rolls back. The
// order's payment link is switched off at the provider before the
// transaction; its columns are cleared only when the provider confirmed that
// and the order payment check ran. Nothing is written and no number is used
// when the form is refused; the refusal's messages come in order, and
// refused_form_state gives the form to show again.
support::Outcome<CreatedInvoice> create_invoice(sql::Connection& db, const std::optional<sql::Row>& order,
                                                const CreationForm& form, const std::string& today);

// The form state shown again with a refusal of create_invoice.
jinja::Dict refused_form_state(const std::optional<sql::Row>& order, const CreationForm& form,
                               const std::string& today);

// Books a payment that came in through the order's payment link just before
// it was switched off, as a payment of the order without invoice (and
// commits it). The order payments module sets it; while none is set, a link
// switched off at the provider stays on the order so that the poller still
// looks at it.
using OrderPaymentCheck = std::function<void(sql::Connection&, const sql::Row& order)>;
void set_order_payment_check(OrderPaymentCheck check);

}  // namespace app::invoices

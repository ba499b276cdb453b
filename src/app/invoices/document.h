#pragma once
// The document context: everything an invoice or correction invoice shows,
// gathered into one mapping from which the document designs render it, and
// the payment way an invoice names.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/money.h"
#include "jinja/value.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::invoices {

// What the invoice document takes from the payment details and the mail
// style. A function left empty takes the program's own: the payment details
// of app/payment_info.h and the mail style of app/mail/style.h. Tests put
// their own in place.
struct DocumentNeighbours {
  // The order's payment choice with the provider's way switched off.
  std::function<std::string(sql::Connection&, const sql::Row& order)> order_choice;
  // The method keys a choice names for an order (none: no order).
  std::function<std::vector<std::string>(sql::Connection&, std::string_view choice, const std::optional<sql::Row>&)>
      methods_for;
  // The payment blocks of these methods with a reference and amount.
  std::function<jinja::Value(sql::Connection&, const std::vector<std::string>&, const std::string& reference,
                             Cents amount)>
      blocks;
  // The shop's form of address, voice and word table (`sie`, `wir`, `w`).
  std::function<jinja::Dict(sql::Connection&)> mail_context;
};
void set_document_neighbours(DocumentNeighbours neighbours);

// The customer as `invoice` addresses them: the customer record with the
// name and address stored on the invoice in place of the current ones (a
// record without them, the form's preview, keeps the current ones); none
// without a customer.
jinja::Value invoiced_customer(const sql::Row& invoice, const std::optional<sql::Row>& customer);

// The payment way of `invoice`: its stored `payment_way` when not empty;
// without an order "all"; else the order's payment choice.
std::string _invoice_payment_way(sql::Connection& db, const std::optional<sql::Row>& invoice,
                                 const std::optional<sql::Row>& order);

// The date of supply or service an invoice states. `date`: when it
// happened, as a local date (year-month-day): the first shipping or
// completion of its order that was recorded when the invoice was made (for a
// record not yet stored: by now). `expected`: otherwise, for an order that
// is yet to be delivered, the day its delivery estimate in working days
// reaches, counted from the issue date; for digital goods not delivered
// yet `date` is the issue date. `same_as_issue`: an invoice made by
// hand without an order bills what was done by its issue date. A correction
// invoice states the date its original's supply happened, the original's
// issue date where that one was the date of supply, and never an expected
// one. All empty: nothing is known, and nothing is claimed.
struct SupplyDate {
  std::optional<std::string> date;
  std::optional<std::string> expected;
  bool same_as_issue = false;
  bool operator==(const SupplyDate&) const = default;
};
SupplyDate service_date(sql::Connection& db, const sql::Row& invoice, const std::optional<sql::Row>& order,
                        const std::optional<sql::Row>& original_invoice);

// `iso_date` (year-month-day) moved on by `days` working days (Monday to
// Friday); none for a date that cannot be read.
std::optional<std::string> add_working_days(const std::string& iso_date, std::int64_t days);

// The document context of the invoice `invoice_id` (nullopt for an unknown
// id), or of the record `invoice` a caller put together. With
// `items` none the lines are the invoice's display lines. Besides the
// invoice's own records it holds `service_date`, `service_date_expected`
// and `service_date_same` (see service_date) and `small_trader_note`, the
// VAT note every invoice carries. Writes nothing.
std::optional<jinja::Dict> pdf_context(sql::Connection& db, std::int64_t invoice_id,
                                       const std::optional<sql::Row>& invoice = std::nullopt, bool preview = false,
                                       const std::optional<jinja::Value>& items = std::nullopt);

// A row as a template value; NULL is none.
jinja::Value row_value(const std::optional<sql::Row>& row);

}  // namespace app::invoices

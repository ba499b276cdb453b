#pragma once
// The writers of the `invoices` table: every invoice and correction invoice
// made, its paid, sent and handed-out marks, the overdue marking and the
// deletion go through these. A new invoice keeps the postal address its
// customer has at that moment, so that a later change of the customer never
// changes an issued invoice. None of them commits: their caller ends the
// transaction once after all of its writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/money.h"

namespace sql {
class Connection;
}

namespace app::invoices::records {

// An invoice made on the invoice form: open with a due date, or paid on
// `paid_date`; `payment_way` is the way of paying it offers, if any.
struct NewInvoice {
  std::string number;
  std::optional<std::int64_t> order_id;
  std::int64_t customer_id = 0;
  std::string issue_date;
  std::string due_date;  // "" for a paid invoice
  bool paid = false;
  Cents amount;
  std::optional<std::string> paid_date;
  std::optional<std::string> payment_way;
};
std::int64_t record_invoice(sql::Connection& db, const NewInvoice& invoice);

// The invoice of an order paid before it was invoiced: paid on `paid_date`,
// with no due date, carrying `note`.
struct PaidInvoice {
  std::string number;
  std::int64_t order_id = 0;
  std::optional<std::int64_t> customer_id;
  std::string issue_date;
  Cents amount;
  std::string paid_date;
  std::string note;
};
std::int64_t record_paid_invoice(sql::Connection& db, const PaidInvoice& invoice);

// A correction invoice of `credit_for_invoice_id`: settled on its issue day,
// with no due date, the negative `amount` and what the shop keeps.
struct CreditNote {
  std::string number;
  std::optional<std::int64_t> order_id;
  std::optional<std::int64_t> customer_id;
  std::string issue_date;
  Cents amount;
  Cents retained_amount;
  std::optional<std::string> note;
  std::optional<std::int64_t> credit_for_invoice_id;
};
std::int64_t record_credit_note(sql::Connection& db, const CreditNote& credit_note);

// Marks the invoice paid on `paid_date`.
void mark_paid(sql::Connection& db, std::int64_t invoice_id, std::string_view paid_date);

// Closes an unpaid invoice that a correction cancelled: paid today, with
// `note` saying why.
void settle_unpaid(sql::Connection& db, std::int64_t invoice_id, std::string_view note);

// Marks every open invoice whose due date lies before `day` (YYYY-MM-DD) overdue.
void mark_overdue_before(sql::Connection& db, std::string_view day);

// Stamps the invoice sent now, also when it was sent before.
void mark_sent(sql::Connection& db, std::int64_t invoice_id);

// Stamps the invoice sent now unless it carries a sent time already.
void mark_sent_once(sql::Connection& db, std::int64_t invoice_id);

// Stamps the invoice handed out now unless it carries that time already.
void mark_handed_out(sql::Connection& db, std::int64_t invoice_id);

// Deletes the invoice with its lines.
void delete_invoice(sql::Connection& db, std::int64_t invoice_id);

}  // namespace app::invoices::records

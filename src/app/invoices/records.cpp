/*
 * Writes invoice rows with plain SQL on the caller's connection. The three inserts, for a form
 * invoice, an already paid order and a correction, each pass the new row id to one shared step
 * that copies the customer's address into the row and returns the id. The other functions change
 * or delete by invoice id, except the overdue marking, which selects by status and date. Rows
 * start as 'offen' or 'bezahlt', and only 'offen' ones can turn 'ueberfaellig'.
 */
#include "app/invoices/records.h"

#include "sql/connection.h"

namespace app::invoices::records {

namespace {

// The customer's postal address as it stands now, kept on the invoice.
std::int64_t keep_recipient(sql::Connection& db, std::int64_t invoice_id) {
  // Has to run after the insert, because the subquery finds the customer through the row's own
  // customer_id. If that is NULL or matches no customer, the subquery yields no row and all four
  // columns become NULL.
  db.execute(
      "UPDATE invoices SET (recipient_name, recipient_street, recipient_zip_code, recipient_city) = "
      "(SELECT name, street, zip_code, city FROM customers WHERE customers.id = invoices.customer_id) WHERE id = ?",
      {invoice_id});
  return invoice_id;
}

}  // namespace

std::int64_t record_invoice(sql::Connection& db, const NewInvoice& invoice) {
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "paid_date, payment_way) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {invoice.number, invoice.order_id, invoice.customer_id, invoice.issue_date, invoice.due_date,
       invoice.paid ? "bezahlt" : "offen", invoice.amount.to_real(), invoice.paid_date, invoice.payment_way});
  // The id names the latest insert on this connection, so it is read before anything else is
  // inserted.
  return keep_recipient(db, db.last_insert_rowid());
}

std::int64_t record_paid_invoice(sql::Connection& db, const PaidInvoice& invoice) {
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "paid_date, note) VALUES (?, ?, ?, ?, '', 'bezahlt', ?, ?, ?)",
      {invoice.number, invoice.order_id, invoice.customer_id, invoice.issue_date, invoice.amount.to_real(),
       invoice.paid_date, invoice.note});
  return keep_recipient(db, db.last_insert_rowid());
}

std::int64_t record_credit_note(sql::Connection& db, const CreditNote& credit_note) {
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, paid_date, "
      "note, credit_for_invoice_id, retained_amount) VALUES (?, ?, ?, ?, '', 'bezahlt', ?, ?, ?, ?, ?)",
      {credit_note.number, credit_note.order_id, credit_note.customer_id, credit_note.issue_date,
       credit_note.amount.to_real(), credit_note.issue_date, credit_note.note, credit_note.credit_for_invoice_id,
       credit_note.retained_amount.to_real()});
  return keep_recipient(db, db.last_insert_rowid());
}

void mark_paid(sql::Connection& db, std::int64_t invoice_id, std::string_view paid_date) {
  db.execute("UPDATE invoices SET status = 'bezahlt', paid_date = ? WHERE id = ?", {paid_date, invoice_id});
}

void settle_unpaid(sql::Connection& db, std::int64_t invoice_id, std::string_view note) {
  db.execute("UPDATE invoices SET status = 'bezahlt', paid_date = date('now'), note = ? WHERE id = ?",
             {note, invoice_id});
}

void mark_overdue_before(sql::Connection& db, std::string_view day) {
  // ISO dates sort as text: for day 2026-03-10 a due date of 2026-03-09 matches, 2026-03-10 itself
  // does not. The empty due date would sort before every day, hence its own test.
  db.execute("UPDATE invoices SET status = 'ueberfaellig' WHERE status = 'offen' AND due_date != '' AND due_date < ?",
             {day});
}

void mark_sent(sql::Connection& db, std::int64_t invoice_id) {
  db.execute("UPDATE invoices SET invoice_sent_at = datetime('now') WHERE id = ?", {invoice_id});
}

void mark_sent_once(sql::Connection& db, std::int64_t invoice_id) {
  db.execute("UPDATE invoices SET invoice_sent_at = COALESCE(invoice_sent_at, datetime('now')) WHERE id = ?",
             {invoice_id});
}

void mark_handed_out(sql::Connection& db, std::int64_t invoice_id) {
  db.execute("UPDATE invoices SET handed_out_at = COALESCE(handed_out_at, datetime('now')) WHERE id = ?", {invoice_id});
}

void delete_invoice(sql::Connection& db, std::int64_t invoice_id) {
  // The lines go first, so that none is left pointing at a deleted invoice.
  db.execute("DELETE FROM invoice_items WHERE invoice_id = ?", {invoice_id});
  db.execute("DELETE FROM invoices WHERE id = ?", {invoice_id});
}

}  // namespace app::invoices::records

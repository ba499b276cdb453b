#pragma once
// Correction invoices: a second, negative invoice of an order with its own
// yearly number ("RK-2026-0001"), born paid, that sets aside an unpaid
// invoice, refunds a cancelled order less its fee, or refunds a withdrawal
// less a deduction for loss of value.
//
// Transactions: each creating function takes the database's write lock
// first and writes number, row and lines together. Called with no
// transaction open it commits at its end (or rolls back on an error).
// Called inside the caller's transaction it joins it and leaves the commit,
// and on an error the rollback, to the caller: the workflow's one commit
// then stores the order's own changes and the correction invoice together,
// or nothing when any step fails.

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/money.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::invoices {

// "A-0042": the label of an order in the correction texts.
std::string correction_order_label(const sql::Row& order);

// Writes the correction-invoice row (today's local date, the next
// correction number of this year, status "bezahlt", amount −refund) and
// returns its id. Takes no lock and does not commit.
std::int64_t _insert_credit_note(sql::Connection& db, const sql::Row& order, const sql::Row& original_invoice,
                                 Cents refund_amount, Cents retained_amount, const std::optional<std::string>& note);

// A cancellation that keeps `retained_amount` (already rounded to cents):
// one refund line "Erstattung Auftrag A-…" of the invoice amount less the fee.
std::int64_t create_cancellation_credit_note(sql::Connection& db, const sql::Row& order,
                                             const sql::Row& original_invoice, Cents retained_amount,
                                             const std::string& note);

// An order aborted before its invoice was paid: the whole invoice set aside
// (one line "Aufhebung Rechnung Nr. … (nicht bezahlt)"), the invoice itself
// settled.
std::int64_t cancel_unpaid_invoice(sql::Connection& db, const sql::Row& order, const sql::Row& original_invoice);

// Marks the corrected invoice settled by its correction invoice (status
// "bezahlt", paid today by the database's UTC date, note naming the
// correction number); false and nothing written when the invoice as passed
// is already "bezahlt". Never commits.
bool settle_unpaid_original(sql::Connection& db, const sql::Row& original_invoice, std::int64_t credit_note_id);

// Settles the corrected invoice `original_id` as settle_unpaid_original does
// once its correction invoices together cancel its whole amount (so nothing
// of it is owed any more, whatever was paid and refunded); true when it was
// settled now. A correction that leaves a fee or a deduction owed settles
// nothing. Never commits. The cancellation and withdrawal corrections call it
// for the invoice they correct.
bool settle_cancelled_original(sql::Connection& db, std::int64_t original_id, std::int64_t credit_note_id);

// An invoice made by hand without an order that was issued wrongly: mailed
// or handed out, so it may not be deleted, and with no order whose
// cancellation could correct it. Its set-aside correction invoice has its
// own "RK-" number, no order, the invoice's customer and one line
// "Aufhebung Rechnung Nr. …" of minus its whole amount; the reason is its
// note. An unpaid invoice is then settled by it (settle_unpaid_original); a
// paid one keeps its payment, which gets a refund mark of the invoice's
// amount (reason "storno", newest payment first, each at most its own
// amount), so that the books, the payments and the EÜR net to zero. Nothing
// is asked of the payment provider and nothing is mailed here.
struct SetAside {
  std::int64_t credit_note_id = 0;
  std::string credit_note_number;
  std::string invoice_number;
  Cents refunded;  // what the payments' refund marks carry
};
inline constexpr std::size_t SET_ASIDE_REASON_MAX = 500;
inline constexpr const char* SET_ASIDE_REFUND_REASON = "storno";
inline constexpr const char* SET_ASIDE_NO_REASON_MESSAGE = "Bitte gib an, warum die Rechnung aufgehoben wird.";

// Whether the invoice row may be set aside so: refused with why not (a
// correction invoice, an invoice of an order, one already set aside, or one
// that may still be deleted, which frees its number). Only reads.
support::Outcome<> set_aside_block(sql::Connection& db, const sql::Row& invoice);

// Sets the invoice `invoice_id` aside as above, in one transaction (joined
// when the caller has one open); refused with the reason when the invoice
// may not be set aside or `reason` is empty or too long, and then nothing is
// written. An unknown id is refused as not found.
support::Outcome<SetAside> set_aside_free_invoice(sql::Connection& db, std::int64_t invoice_id,
                                                  const std::string& reason);

// A withdrawal: goods (one line per part when the parts add up to the goods
// amount, else one goods line), shipping, and a positive line
// "Wertverlustabzug" for a deduction; the reason is the note.
std::int64_t create_withdrawal_credit_note(sql::Connection& db, const sql::Row& order, const sql::Row& original_invoice,
                                           std::optional<Cents> wertverlust_abzug,
                                           const std::optional<std::string>& wertverlust_grund);

}  // namespace app::invoices

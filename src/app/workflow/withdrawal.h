#pragma once
// A customer's withdrawal from a purchase of standard goods. Registration:
// goods not yet on their way end the order at once ("widerrufen") with the
// refund recorded and, for an invoiced order, a withdrawal correction
// invoice; shipped goods wait for their return ("widerruf_offen") and the
// customer gets the return address. Completion, once the goods or a proof of
// dispatch came back: an optional deduction for loss of value, the refund,
// the correction invoice, "widerrufen".
//
// Each flow is one transaction (BEGIN IMMEDIATE) after its checks, with the
// status checked again inside, so that a repeated post never registers or
// completes twice; the correction invoice, the settling of an unpaid invoice
// and the refund marks join it. The payment provider is asked before the
// transaction, PDFs are printed and mails sent after its commit.
//
// No refund exceeds what was paid: it is the invoice amount at most the sum
// of the order's payments, without an invoice that sum.

#include <optional>
#include <string>

#include <vector>

#include "app/workflow/payment_link.h"
#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// The customer mails: the names of their templates (core/templating
// render_mail); each text begins and ends with a line break.
extern const std::string WITHDRAWAL_RECEIVED_EMAIL_TEMPLATE;
extern const std::string WITHDRAWAL_NO_INVOICE_EMAIL_TEMPLATE;
extern const std::string WITHDRAWAL_FINALIZED_EMAIL_TEMPLATE;

namespace detail {
// Where returned goods go, as HTML with one line per address line: the
// return address of the settings as stored, else the company name, the
// owner's name (unless it is the company name), street and "zip city".
// Every character from the settings is escaped; the only markup is <br>.
std::string _return_address_html(sql::Connection& db);
}  // namespace detail

inline constexpr const char* WITHDRAWAL_NO_RETURN_MESSAGE = "Für diesen Auftrag ist keine Rücksendung offen.";

// Whether the withdrawal pages take `order`, refused with why: the
// registration an order in an end state, the completion an order without an
// open return.
support::Outcome<> withdrawal_refusal(const sql::Row& order);
support::Outcome<> finalize_refusal(const sql::Row& order);

// The contexts of orders/withdrawal.html and orders/withdrawal_finalize.html;
// `back_url` is where the pages' back link goes.
jinja::Dict withdrawal_form_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                                    const std::string& back_url);
jinja::Dict finalize_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer,
                             const std::string& back_url);

// What a stored withdrawal shows, in order: the errors of what followed the
// commit (PDF, mails), then the closing message, if there is one.
struct WithdrawalDone {
  std::vector<std::string> errors;
  std::optional<std::string> message;
};

// The registration, with the order read again under the write lock;
// refused when it is in an end state by now.
support::Outcome<WithdrawalDone> register_withdrawal(sql::Connection& db, std::int64_t order_id,
                                                     const std::optional<sql::Row>& customer,
                                                     const LinkSwitchOff& link);

// What the completion form posts, as typed.
struct WithdrawalReturn {
  std::string deduction;   // `wertverlust_abzug`
  std::string reason;      // `wertverlust_grund`
  bool goods_back = true;  // `ruecksendung_art` is "ware_erhalten" (not a proof of dispatch)
};

// The completion, with the order read again under the write lock; refused
// with WITHDRAWAL_NO_RETURN_MESSAGE when no return is open by now, else
// with why the deduction cannot be taken.
support::Outcome<WithdrawalDone> finalize_withdrawal(sql::Connection& db, std::int64_t order_id,
                                                     const std::optional<sql::Row>& customer,
                                                     const WithdrawalReturn& form);

}  // namespace app::workflow

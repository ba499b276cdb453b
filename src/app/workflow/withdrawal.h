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

#include "sql/row.h"
#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// The customer mails: the names of their templates (core/templating
// render_mail); each text begins and ends with a line break.
extern const std::string WITHDRAWAL_RECEIVED_EMAIL_TEMPLATE;
extern const std::string WITHDRAWAL_NO_INVOICE_EMAIL_TEMPLATE;
extern const std::string WITHDRAWAL_FINALIZED_EMAIL_TEMPLATE;

// Where returned goods go, as HTML with one line per address line: the
// return address of the settings as stored, else the shop's owner (or
// company name), street and "zip city". Every character from the settings
// is escaped; the only markup is <br>.
std::string _return_address_html(sql::Connection& db);

// What a withdrawal refunds: 0 without payment; the invoice amount at most
// the sum of the order's payments; without invoice that sum; in cents.
double _withdrawal_refund_base(sql::Connection& db, std::int64_t order_id, const std::optional<sql::Row>& invoice);

// The confirmation mails. Skipped without a word while sender address,
// password or the customer's address is missing; a failed sending is
// flashed as an error. The address the mail went to, else none.
std::optional<std::string> _send_withdrawal_received_notice(sql::Connection& db, const sql::Row& order,
                                                            const sql::Row& customer);
void _send_withdrawal_no_invoice_notice(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                                        double refund_amount = 0.0);
std::optional<std::string> _send_withdrawal_finalized_notice(sql::Connection& db, const sql::Row& order,
                                                             const sql::Row& customer, double refund, double deduction,
                                                             const std::string& reason);

// GET and POST /auftraege/<order_id>/widerrufen.
web::Response withdrawal_form(web::Request& request);
web::Response withdrawal_submit(web::Request& request);
// GET and POST /auftraege/<order_id>/widerruf/abschliessen.
web::Response withdrawal_finalize_form(web::Request& request);
web::Response withdrawal_finalize_submit(web::Request& request);

}  // namespace app::workflow

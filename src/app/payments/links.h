#pragma once
// Standalone payment links (/zahlungslinks): a card payment for something
// that is not an order. A link is paid once; the payment is recorded with a
// payment number, its receipt and the provider fee as an expense. The list
// page's contents and the actions of its buttons (create, check, switch off).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/stripe_client.h"
#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::payments {

enum class LinkCheckResult {
  Recorded,        // this call recorded the payment
  NotPaid,         // the provider has no paid checkout for the link
  AlreadyInactive  // the link was off before, or was recorded meanwhile by another check
};

// Asks the provider for the link's paid checkout and records it: one
// BEGIN IMMEDIATE transaction that first switches the row off (only while it
// is active), then draws the payment number and inserts the payment; after
// the commit the link is switched off at the provider (errors ignored), the
// receipt is made (a failure is logged) and the fee is booked. No provider
// request runs while the transaction is open. Provider errors reach the caller.
LinkCheckResult check_standalone_link(sql::Connection& db, const sql::Row& link);

// True only when this call recorded the payment (for the payment poller).
bool check_standalone_link_payment(sql::Connection& db, const sql::Row& link);

// The item rows of a creation form, as the lists of its description and
// amount fields: description trimmed and not empty, amount read as money
// (numbers::read_money; zero and negative kept, an empty amount drops the
// row); amounts beyond the last description are ignored. Refused when a
// described row's amount cannot be read or is refused as money (more than
// two decimals, beyond the bounds), so that every item is charged in the
// whole cents the link stores; the refusal names the row by its
// description: "Position „Kleinteil“: …".
support::Outcome<std::vector<stripe_client::LineItem>> read_link_items(const std::vector<std::string>& descriptions,
                                                                       const std::vector<std::string>& amounts);

// The creation form as it was posted: every row's description and amount
// (also the rows that are dropped), the payer's name and e-mail.
struct LinkForm {
  std::vector<std::string> descriptions;
  std::vector<std::string> amounts;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_email;
};

// What a refused creation keeps for the next showing of the list page, which
// shows the form again as it was typed.
nlohmann::json link_form_draft(const LinkForm& form);

// The list page: open links (with the QR code of their address) and done
// ones, newest first, each with its recorded payment; the customers to pick
// from; whether the provider is set up; and `form`, the creation form's
// rows, name and e-mail: those of `draft` (as link_form_draft made it) after
// a refused creation, else one empty row.
jinja::Dict standalone_links_context(sql::Connection& db, const nlohmann::json& draft = nullptr);

// Makes a link at the provider for the form's items and stores it with the
// payer's name and e-mail (trimmed; empty ones not stored). Refused without a
// provider, without an item, or with the provider's error.
support::Outcome<> create_standalone_link(sql::Connection& db, const LinkForm& form);

// The check button: check_standalone_link of the stored link. Refused for an
// unknown link, without a provider key or with the provider's error.
support::Outcome<LinkCheckResult> check_standalone_link_now(sql::Connection& db, std::int64_t link_id);

enum class LinkSwitchOff {
  WasInactive,       // the link was off already; nothing was asked or changed
  SwitchedOff,       // off at the provider and here, nobody had paid
  PaymentRecorded,   // a payment made before the switch-off was found and recorded
  RecordedMeanwhile  // a payment was found, but another check had recorded it
};

// The switch-off by hand. The row is switched off only once the provider
// confirmed that nobody can pay any more; a payment made before is then found
// and recorded. Refused for an unknown link, without a provider key or with
// the provider's error (the link then stays open).
support::Outcome<LinkSwitchOff> switch_off_standalone_link(sql::Connection& db, std::int64_t link_id);

}  // namespace app::payments

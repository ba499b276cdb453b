#pragma once
// The payment methods section of the settings tab "zahlungen": the method
// list, the methods offered to customers, the payment details, the default
// choice, the card-payment key and its offer switch. A refused post hands
// back what was typed and the section shows it once more.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/settings/drafts.h"
#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::settings {

// What the payment methods section shows (`pm`): method rows, payment
// details, the default choice; `draft`, the fields a refused post left (null
// for none), stands in for the stored values. The provider key's field and its removal
// are offered only `from_this_pc` (`pm.stripe.editable`); another device
// gets the server PC's name for its note (`pm.stripe.server_pc`).
jinja::Value payment_methods_view(sql::Connection& db, bool from_this_pc, const nlohmann::json& draft);

// Stores the posted section in one transaction: the method rows (added rows
// with a label get fresh keys in form order), the card-payment key and offer
// switch when the form has the card row, the payment details and default.
// Refused, nothing kept, with the messages of the first part that refuses;
// the typed values (never the secret key) then go into `drafts`. A key
// typed on another device than this PC refuses the post with
// network::local_only_message().
support::Outcome<> save_payment_methods(sql::Connection& db, const web::MultiDict& form, bool from_this_pc,
                                        Drafts& drafts);

// Checks and stores a new secret key of the payment provider and makes sure
// the provider's fee category exists; a blank key stores nothing. Refused
// for a text that is no secret key, and with network::local_only_message()
// for anyone but this PC: the key decides where card payments go.
support::Outcome<> save_stripe_key(sql::Connection& db, const std::optional<std::string>& key, bool from_this_pc);

// Forgets the payment provider's secret key; refused like save_stripe_key
// for anyone but this PC.
support::Outcome<> remove_stripe_key(sql::Connection& db, bool from_this_pc);

// Refuses a trimmed secret key that is neither empty nor a test or live key
// of the payment provider.
support::Outcome<> stripe_key_refusal(std::string_view key);

}  // namespace app::settings

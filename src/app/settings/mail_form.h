#pragma once
// The mail section of the settings tab "firma": the shop's sender account
// and server, the signature, the form of address and voice of mail texts,
// the removal of the stored app password and a test mail to the shop's own
// address. The app password is never handed to a page.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What the mail section shows (never the app password); the server fields
// of `draft`, a refused post's (null for none), stand in for the stored ones.
jinja::Dict email_context(sql::Connection& db, const nlohmann::json& draft);

// Stores the posted mail section: sender, server (only for an own server; a
// preset keeps the own server's values for switching back), the app
// password (a blank field keeps it), the signatures, address form and voice.
// A port that is not blank or a whole number from 1 to 65535 is refused,
// nothing saved. A change of server, port, encryption or login user (of
// SMTP and of the copy into the sent folder, see
// mail_password_destinations) forgets a stored password unless a new one is
// typed in the same post; from another device (`from_this_pc` false) such a
// change is refused while a password is stored, and nothing is saved.
// The value: the warnings to show before the success message (images of a
// pasted signature that live only on this PC were dropped; the HTML
// signature was chosen but none is stored; the password was forgotten).
// A refused port leaves the server fields as typed in `drafts`.
support::Outcome<std::vector<std::string>> save_mail_settings(sql::Connection& db, const web::MultiDict& form,
                                                              bool from_this_pc, Drafts& drafts);

// Where the stored app password would go with the stored mail settings: for
// every server the host with the login, and the service, host, port,
// encryption and login of the SMTP server and of the copy into the sent
// folder (while no copy is made, the IMAP service of the SMTP host on its
// default port). A save or import that adds a destination has moved the
// password elsewhere.
std::set<std::string> mail_password_destinations(sql::Connection& db);

// Refuses a typed port (`label` names the field, e.g. "SMTP-Port"); passes a
// blank field (the encryption's default port) or a whole number from 1 to
// 65535.
support::Outcome<> mail_port_refusal(std::string_view label, std::string_view text);

// Stores the form of address ("sie" when posted so, else "du").
void save_address_form(sql::Connection& db, const std::optional<std::string>& posted);

// Forgets the stored app password, which stops every mail of the shop: only
// `from_this_pc`, else refused with network::local_only_message() and
// nothing changed.
support::Outcome<> remove_mail_password(sql::Connection& db, bool from_this_pc);

// Sends a test mail from the shop's sender address to itself (the view
// refuses it to other devices: its error texts tell about the server). The value:
// the success message (it tells where the copy of the sent mail went).
// Refused without sender and password, and with the sender's error.
support::Outcome<std::string> send_test_mail(sql::Connection& db);

}  // namespace app::settings

#pragma once
// Digital goods: the texts a customer sees before paying for digital
// content (the consent to start before the withdrawal period ends, and the
// checkout notice with its legal links). Only the stored texts and their
// defaults so far.

#include <string>
#include <string_view>

namespace sql {
class Connection;
}

namespace app::digital {

// The shop's own consent text; empty or absent means the default.
inline constexpr std::string_view CONSENT_TEXT_KEY = "digital_consent_text";
// The shop's own checkout notice; empty or absent means the default of the
// current legal-documents mode.
inline constexpr std::string_view NOTICE_KEY = "digital_checkout_notice";

// The default consent text; "{Firmenname}" stands for the shop's name.
inline constexpr std::string_view DEFAULT_CONSENT_TEMPLATE =
    "Ich stimme ausdrücklich zu, dass {Firmenname} vor Ablauf der Widerrufsfrist mit der Bereitstellung der "
    "digitalen Inhalte beginnt. Mir ist bekannt, dass ich mit Beginn der Bereitstellung mein Widerrufsrecht "
    "verliere.";

// The default checkout notice of the current legal-documents mode; the
// bracketed parts are link markers ("(agb)", "(widerruf)") for the legal links.
std::string default_notice(sql::Connection& db);

}  // namespace app::digital

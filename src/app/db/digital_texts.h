#pragma once
// The two texts of digital goods the shop keeps in its settings: the consent
// the customer ticks before paying (the shop starts providing the content
// before the withdrawal period ends) and the checkout notice beside the pay
// button, each with its default. The payment link, the offer mail and the
// order page read them; the settings page saves them.

#include <optional>
#include <string>
#include <string_view>

namespace sql {
class Connection;
}

namespace app::db::digital_texts {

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

// The closing sentence of both default notices (begins with a blank).
inline constexpr std::string_view NOTICE_END =
    " Die digitalen Inhalte werden unmittelbar nach Zahlungseingang per E-Mail an die oben angegebene "
    "E-Mail-Adresse bereitgestellt.";
// The default checkout notices of the modes "combined" and "separate"; the
// bracketed labels are link markers "(agb)" / "(widerruf)".
std::string default_notice_for(std::string_view legal_documents_mode);

// None of these commits.

// company_name, else company_owner_name (both trimmed), else "der Verkäufer".
std::string company_display_name(sql::Connection& db);
// The shop's consent text or the default, placeholder not yet replaced.
std::string get_consent_template(sql::Connection& db);
// The default consent text with the shop's name filled in.
std::string default_consent_text(sql::Connection& db);
// The consent text in force, the shop's name filled in.
std::string get_consent_text(sql::Connection& db);
// Stores the trimmed text; the default (with or without the name filled in)
// is stored as the empty text, so it keeps following the shop's name.
void save_consent_text(sql::Connection& db, std::optional<std::string_view> text);

// The default checkout notice of the current legal-documents mode.
std::string default_notice(sql::Connection& db);
// The shop's checkout notice, or the default.
std::string get_notice_text(sql::Connection& db);
// Stores the trimmed text; either default notice is stored as the empty text.
void save_notice_text(sql::Connection& db, std::optional<std::string_view> text);
// The checkout notice with every link marker turned into "[label](address)",
// or into the bare label when the document has no address.
std::string checkout_notice(sql::Connection& db);

}  // namespace app::db::digital_texts

#pragma once
// How the shop's texts address a customer: informally ("du") or formally
// ("Sie"), as one person ("ich") or as the shop ("wir"). Templates take the
// variable words from one word table keyed by the informal singular form and
// decide longer phrases on the two switches.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app::mail::style {

inline constexpr std::string_view ADDRESS_KEY = "mail_address_form";  // "du" or "sie"
inline constexpr std::string_view VOICE_KEY = "mail_voice";           // "ich" or "wir"

struct MailStyle {
  bool sie = false;  // formal address
  bool wir = false;  // the shop speaks as "wir"
  bool operator==(const MailStyle&) const = default;
};

// The two switches: exactly the stored texts "sie" and "wir" set them.
MailStyle get_mail_style(sql::Connection& db);

// The word table for the two switches: always the same seventeen keys.
std::map<std::string, std::string> words(bool sie = false, bool wir = false);

// What mail templates receive: `sie`, `wir` and the word table as `w`.
jinja::Dict mail_context(sql::Connection& db);

}  // namespace app::mail::style

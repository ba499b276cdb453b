/*
 * Chooses between the shop's own text and a built-in default for the consent and the checkout
 * notice, and fills in the shop's name and the document links on reading. Both save functions
 * store a text equal to a default as empty, and the getters turn empty back into the default, so
 * later changes of name or document mode still show. checkout_notice takes the notice in force and
 * resolves its markers with the footer links.
 */
#include "app/db/digital_texts.h"

#include "app/db/connection.h"
#include "app/db/settings.h"
#include "support/regex.h"
#include "support/text.h"

namespace app::db::digital_texts {

namespace {

constexpr std::string_view PLACEHOLDER = "{Firmenname}";

std::string stored_trimmed(sql::Connection& db, std::string_view key) {
  return std::string(support::text::strip(db::get_setting(db, key).value_or("")));
}

}  // namespace

std::string default_notice_for(std::string_view legal_documents_mode) {
  const std::string first =
      legal_documents_mode == "separate"
          ? "Es gelten die [AGB](agb) und die [Widerrufsbelehrung einschließlich Muster-Widerrufsformular](widerruf)."
          : "Es gelten die [AGB und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular](agb).";
  return first + std::string(NOTICE_END);
}

std::string company_display_name(sql::Connection& db) {
  for (const std::string_view key : {"company_name", "company_owner_name"}) {
    std::string value = stored_trimmed(db, key);
    if (!value.empty()) return value;
  }
  return "der Verkäufer";
}

std::string get_consent_template(sql::Connection& db) {
  std::string text = stored_trimmed(db, CONSENT_TEXT_KEY);
  return text.empty() ? std::string(DEFAULT_CONSENT_TEMPLATE) : text;
}

std::string default_consent_text(sql::Connection& db) {
  return support::text::replace_all(std::string(DEFAULT_CONSENT_TEMPLATE), PLACEHOLDER, company_display_name(db));
}

std::string get_consent_text(sql::Connection& db) {
  return support::text::replace_all(get_consent_template(db), PLACEHOLDER, company_display_name(db));
}

void save_consent_text(sql::Connection& db, std::optional<std::string_view> text) {
  std::string value(support::text::strip(text.value_or("")));
  // The form may send back either version of the default, so both are compared; the second uses
  // the name stored at this moment.
  if (value == DEFAULT_CONSENT_TEMPLATE || value == default_consent_text(db)) value.clear();
  db::set_setting(db, CONSENT_TEXT_KEY, value);
}

std::string default_notice(sql::Connection& db) {
  return default_notice_for(settings::get_legal_documents_mode(db));
}

std::string get_notice_text(sql::Connection& db) {
  std::string text = stored_trimmed(db, NOTICE_KEY);
  return text.empty() ? default_notice(db) : text;
}

void save_notice_text(sql::Connection& db, std::optional<std::string_view> text) {
  std::string value(support::text::strip(text.value_or("")));
  // Both modes are compared, so a default saved under one mode does not stay fixed after a switch
  // to the other.
  if (value == default_notice_for("combined") || value == default_notice_for("separate")) value.clear();
  db::set_setting(db, NOTICE_KEY, value);
}

std::string checkout_notice(sql::Connection& db) {
  // Matches "[label]", "[label](agb)" and "[label](widerruf)" in any letter case. The final
  // lookahead leaves a label followed by any other address, such as a full link, untouched.
  static const support::Regex placeholder(R"((?i)\[([^\]]+)\](?:\((agb|widerruf)\))?(?!\())");
  const settings::FooterLinks links = settings::get_legal_footer_links(db);
  const std::string notice = get_notice_text(db);
  return placeholder.replace(notice, [&](const support::Regex::Match& m) {
    const std::string label(m.group(1));
    const std::string keyword = m.group(2).empty() ? "agb" : support::text::lower(m.group(2));
    std::string address = keyword == "widerruf" ? links.withdrawal_url : links.terms_url;
    // In combined mode the footer links carry no withdrawal address, because the terms document
    // covers both.
    if (keyword == "widerruf" && address.empty() && !links.separate) address = links.terms_url;
    return address.empty() ? label : "[" + label + "](" + address + ")";
  });
}

}  // namespace app::db::digital_texts

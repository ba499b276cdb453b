/*
 * Decides whether one imported setting may be taken and brings its value into the form to be
 * stored. A static table pairs each key with a label and, where needed, a check that receives the
 * text by reference, may rewrite it and answers with ok or a short reason. check_imported_setting
 * turns the JSON value into text, limits its length, picks the check from the table or from the
 * legal documents and returns the text as the check left it. setting_label uses the same two
 * lookups to name a key. Nothing is written to the database here, so cleaning takes effect only
 * through the returned text.
 */
#include "app/system_settings/imported_settings.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/costing/cost_rates.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/pdf/designs.h"
#include "app/settings/company.h"
#include "app/settings/documents.h"
#include "app/settings/legal_tab.h"
#include "app/settings/mail_form.h"
#include "app/db/mail_signature.h"
#include "app/settings/payment_form.h"
#include "app/db/settings.h"
#include "app/storno.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::system_settings {

namespace {

namespace ec = app::mail::client;

constexpr const char* INVALID = "ungültiger Wert";
constexpr const char* TOO_LONG = "zu lang";

// A check: ok, or refused with the reason in a few words; it may clean
// `value` as the form would before storing it.
using Check = std::function<support::Outcome<>(std::string& value)>;

support::Outcome<> taken() {
  return support::Outcome<>::ok({});
}
support::Outcome<> refused(const char* reason) {
  return support::Outcome<>::refused(reason);
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. "Öl" is the
// three bytes C3 96 6C; 96 is skipped, which leaves 2. The limits below are thus in characters,
// not bytes.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The comparison is exact: "Gmail" or "gmail " does not match "gmail". The choices are views, so
// the text behind them must live as long as the check, which for the table is the rest of the
// process.
Check one_of(std::vector<std::string_view> choices) {
  return [choices = std::move(choices)](std::string& value) -> support::Outcome<> {
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) return taken();
    return refused(INVALID);
  };
}

// The forms store their switches as "0" or "1".
Check a_switch() {
  // The JSON number 1 passes as well, since it has become the text "1" by then; the JSON value
  // true is refused before any check runs.
  return one_of({"0", "1"});
}

// The numbers the settings forms check before they store them: the lowest
// value, whether it must lie above it, whether it is a whole number and
// whether the field may stay empty.
Check a_number(double lowest, bool above, bool whole, bool may_be_empty) {
  // Captures by value, since the check outlives this call. With lowest 1 and above false, "1"
  // passes and "0" does not; with lowest 0 and above true, "0" is refused because 0 is not greater
  // than 0.
  return [=](std::string& value) -> support::Outcome<> {
    if (value.empty()) return may_be_empty ? taken() : refused("leer");
    // Digits only, tested on the text before it is read as a number, so "2.5", "+3" and "-1" are
    // refused for whole-number fields.
    if (whole && !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refused(INVALID);
    const std::optional<double> number = numbers::read_form_number(value);
    // Written as a negated comparison so that a NaN, for which both comparisons are false, would
    // be refused too.
    if (!number || !(above ? *number > lowest : *number >= lowest)) return refused(INVALID);
    return taken();
  };
}

// The limit itself is still allowed: at_most(254) takes 254 characters and refuses 255. Empty text
// passes and the value stays as it is.
Check at_most(std::size_t max_characters) {
  return [=](std::string& value) -> support::Outcome<> {
    if (characters(value) > max_characters) return refused(TOO_LONG);
    return taken();
  };
}

// Trims before checking, so a company name of blanks alone is refused as empty. The field name is
// captured as a view and must refer to lasting text, as the names in COMPANY_FIELDS do.
Check company_field(std::string_view field) {
  return [field](std::string& value) -> support::Outcome<> {
    value = std::string(support::text::strip(value));
    if (field == "company_name" && value.empty()) return refused("leer");
    // The result is false when there is a refusal, hence the negation despite the function's name;
    // mail_port_refusal and stripe_key_refusal are read the same way.
    if (!settings::company_field_refusal(field, value)) return refused(TOO_LONG);
    return taken();
  };
}

// Applies the mail form's own port rule to the trimmed text. The label is merely passed on to that
// rule; the reason given here is a fixed short text.
Check mail_port(std::string_view label) {
  return [label](std::string& value) -> support::Outcome<> {
    value = std::string(support::text::strip(value));
    if (!settings::mail_port_refusal(label, value)) return refused("keine Portnummer von 1 bis 65535");
    return taken();
  };
}

// The modes are read from the table of default ports, so a mode added there is accepted here
// without a further change.
Check mail_security() {
  std::vector<std::string_view> modes;
  for (const auto& [mode, port] : ec::SECURITY_DEFAULT_PORT) modes.push_back(mode);
  return one_of(std::move(modes));
}

Check web_link() {
  return [](std::string& value) -> support::Outcome<> {
    value = std::string(support::text::strip(value));
    if (!settings::is_web_link(value)) return refused("kein Link mit http:// oder https://");
    return taken();
  };
}

// Key and label are views, not copies. The table lasts until the process ends, so both must refer
// to constants or other text that lives as long.
struct Rule {
  std::string_view key;
  std::string_view label;
  Check check;  // empty: only the checks every value passes
};

// Built on the first call and constant afterwards; initialising a function-local static is
// thread-safe, and pointers to its entries stay valid.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = [] {
    std::vector<Rule> out;
    // Company fields get an empty label here; setting_label takes that as the sign to ask the
    // company settings for the name.
    for (const auto& [field, key] : settings::COMPANY_FIELDS) out.push_back({key, "", company_field(field)});
    const auto add = [&](std::string_view key, std::string_view label, Check check = {}) {
      out.push_back({key, label, std::move(check)});
    };
    add(settings::LOGO_UPLOAD_FILENAME_KEY, "Dateiname des Logos", at_most(255));
    add(settings::CONFIRMATION_SENDER_EMAIL_KEY, "Absenderadresse", at_most(254));
    add(settings::CONFIRMATION_SENDER_APP_PASSWORD_KEY, "Mail-Passwort", at_most(1000));
    add(settings::EMAIL_SIGNATURE_PLAIN_KEY, "Signatur");
    add(app::db::signature::HTML_KEY, "HTML-Signatur", [](std::string& value) -> support::Outcome<> {
      // Never refuses: the cleaned HTML, the first part of the result, replaces the import. The
      // general length limit has already been applied to the uncleaned text.
      value = app::db::signature::clean(value).first;
      return taken();
    });
    add(app::db::signature::MODE_KEY, "Art der Signatur", one_of({"text", "html"}));
    add(app::mail::style::ADDRESS_KEY, "Anrede in Mails", one_of({"du", "sie"}));
    add(app::mail::style::VOICE_KEY, "„Ich“ oder „wir“ in Mails", one_of({"ich", "wir"}));
    add(ec::PROVIDER_KEY, "Mail-Anbieter", one_of({"gmail", "custom"}));
    add(ec::SMTP_HOST_KEY, "SMTP-Server", at_most(253));
    add(ec::SMTP_PORT_KEY, "SMTP-Port", mail_port("SMTP-Port"));
    add(ec::SMTP_SECURITY_KEY, "SMTP-Verschlüsselung", mail_security());
    add(ec::SMTP_USER_KEY, "SMTP-Benutzer", at_most(254));
    add(ec::IMAP_SAVE_SENT_KEY, "Kopie in „Gesendet“", a_switch());
    add(ec::IMAP_HOST_KEY, "IMAP-Server", at_most(253));
    add(ec::IMAP_PORT_KEY, "IMAP-Port", mail_port("IMAP-Port"));
    add(ec::IMAP_SECURITY_KEY, "IMAP-Verschlüsselung", mail_security());

    add(packages::OFFER_MODE_KEY, "Angebotsmodus", [](std::string& value) -> support::Outcome<> {
      if (!packages::is_document_mode(value)) return refused(INVALID);
      return taken();
    });
    add(packages::INVOICE_MODE_KEY, "Rechnungsmodus", [](std::string& value) -> support::Outcome<> {
      if (!packages::is_document_mode(value)) return refused(INVALID);
      return taken();
    });
    add(settings::SMALL_TRADER_NOTE_KEY, "Hinweis zur Umsatzsteuer", [](std::string& value) -> support::Outcome<> {
      // Trimmed before counting, so blanks around the note do not use up its permitted length.
      value = std::string(support::text::strip(value));
      if (characters(value) > settings::SMALL_TRADER_NOTE_MAX_LENGTH) return refused(TOO_LONG);
      return taken();
    });
    add(app::pdf::designs::DESIGN_KEY, "PDF-Design", [](std::string& value) -> support::Outcome<> {
      if (!app::pdf::designs::LABELS(value)) return refused(INVALID);
      return taken();
    });
    add(app::pdf::designs::ACCENT_KEY, "Akzentfarbe", [](std::string& value) -> support::Outcome<> {
      value = std::string(support::text::strip(value));
      if (!app::pdf::designs::is_hex_accent(value)) return refused(INVALID);
      return taken();
    });
    add(settings::EXPENSE_CATEGORIES_KEY, "Ausgabenkategorien");
    add(settings::SHIPPING_OPTIONS_KEY, "Versandarten", [](std::string& value) -> support::Outcome<> {
      // The shipping form's own reading: names trimmed, empty entries
      // dropped, prices read as money.
      web::MultiDict form;
      // The value is placed in the field the shipping form would send, so form and import share
      // one parser.
      form.add("shipping_providers_json", value);
      std::vector<std::string> refusals;
      const auto providers = settings::shipping_providers_from_form(form, &refusals);
      // Tested before the missing list, so a wrong price is named as such instead of being
      // reported as empty.
      if (!refusals.empty()) return refused("ungültiger Preis");
      if (!providers) return refused("leer");
      // Written anew from the parsed list, so the trimmed names and dropped entries reach the
      // stored text.
      value = support::json::dumps(*providers, support::json::DumpOptions::unicode());
      return taken();
    });
    // The arguments read: at least 1, the limit included, whole, not empty. "14" passes; "0",
    // "2.5" and empty text are refused.
    add(settings::OFFER_VALIDITY_DAYS_KEY, "Angebotsgültigkeit in Tagen", a_number(1, false, true, false));
    add(settings::SHIPPING_DAYS_KEY, "Versanddauer in Tagen", a_number(0, false, true, false));
    // Must lie strictly above 0 but may have decimals, so "7.5" is within the rule's range and "0"
    // is not.
    add(settings::WORKDAY_HOURS_KEY, "Arbeitstag in Stunden", a_number(0, true, false, false));
    add(settings::MIN_PRODUCTION_DAYS_KEY, "Mindest-Fertigungstage", a_number(0, false, true, false));
    add(settings::STANDARD_DELIVERY_DAYS_MIN_KEY, "Lieferfrist Standardware von", a_number(0, false, true, false));
    add(settings::STANDARD_DELIVERY_DAYS_MAX_KEY, "Lieferfrist Standardware bis", a_number(0, false, true, false));
    add(settings::ELECTRICITY_PRICE_KEY, "Strompreis", a_number(0, true, false, false));
    add(settings::PRINTER_POWER_KEY, "Druckerleistung in Watt", a_number(0, true, false, false));
    add(settings::PRICING_MODE_KEY, "Rechenart des Preises", one_of({"aufschlag", "marge"}));
    add(settings::PRICING_PERCENT_KEY, "Aufschlag oder Marge in Prozent", a_number(0, false, false, false));
    // Unlike the numbers before them, these costing values may stay empty; 0 is accepted as well.
    add(costing::MACHINE_RATE_KEY, "Maschinenstundensatz", a_number(0, false, false, true));
    add(costing::FAILURE_BUFFER_KEY, "Fehldruck-Puffer", a_number(0, false, false, true));
    add(costing::LABOR_RATE_KEY, "Arbeitsstundensatz", a_number(0, false, false, true));
    add(costing::PACKAGING_KEY, "Verpackung je Auftrag", a_number(0, false, false, true));

    // Taken from the list in storno, so the models accepted here follow that list.
    std::vector<std::string_view> models(storno::MODELS.begin(), storno::MODELS.end());
    add(storno::MODEL_KEY, "Stornomodell", one_of(std::move(models)));
    add(storno::TIERS_KEY, "Storno-Staffel");
    add(storno::FLAT_AMOUNT_KEY, "Bearbeitungspauschale");
    add(storno::FLAT_FROM_KEY, "Pauschale ab");
    add(storno::COSTS_EXTRA_KEY, "Zuschlag zu den Druckkosten");
    add(storno::CUSTOM_RULES_KEY, "Eigene Stornoregeln");
    add(storno::MAIL_TEXT_KEY, "Text der Storno-Mail");
    add(settings::CANCEL_GOODWILL_ALLOWED_KEY, "Kulanz erlaubt", a_switch());
    add(settings::CANCEL_GOODWILL_REQUIRES_REASON_KEY, "Kulanz nur mit Begründung", a_switch());
    add(settings::CANCEL_FEE_INCREASE_ALLOWED_KEY, "Gebühr erhöhen erlaubt", a_switch());
    add(settings::CANCEL_LEGAL_REFERENCE_KEY, "Rechtlicher Hinweis zur Stornierung");
    add(settings::RETURN_ADDRESS_KEY, "Rücksendeadresse");

    add(settings::LEGAL_DOCUMENTS_MODE_KEY, "Art der Rechtstexte", one_of({"combined", "separate"}));
    add(settings::LEGAL_DOCUMENTS_VERSION_LABEL_KEY, "Stand der Rechtstexte");
    add(settings::LEGAL_TERMS_LINK_KEY, "Link zu den AGB", web_link());
    add(settings::LEGAL_WITHDRAWAL_LINK_KEY, "Link zur Widerrufsbelehrung", web_link());
    add(settings::LEGAL_PRIVACY_LINK_KEY, "Link zur Datenschutzerklärung", web_link());

    add(settings::LAN_ACCESS_KEY, "Zugriff aus dem Heimnetz", a_switch());
    add(settings::STRIPE_SECRET_KEY_KEY, "Stripe Secret Key", [](std::string& value) -> support::Outcome<> {
      // Trimmed before the check, so blanks picked up while copying do not spoil the key. The
      // refusal is a fixed text and does not repeat the secret.
      value = std::string(support::text::strip(value));
      if (!settings::stripe_key_refusal(value)) return refused(INVALID);
      return taken();
    });
    add("stripe_offered", "Kartenzahlung anbieten", a_switch());
    add(settings::BAMBU_ACCESS_TOKEN_KEY, "Bambu-Zugangstoken");
    add("bambu_user_id", "Bambu-User-ID");
    add("payment_methods", "Zahlungsarten");
    add("payment_info_methods", "Zahlungsarten im Angebot");
    add("payment_info_default", "Vorgewählte Zahlungsart");
    add("payment_info_default_explicit", "Vorgewählte Zahlungsart festgelegt", a_switch());
    add("bank_account_holder", "Kontoinhaber");
    add("bank_iban", "IBAN");
    add("bank_bic", "BIC");
    add("bank_name", "Bank");
    add("paypal_address", "PayPal-Adresse");
    add("wero_contact", "Wero-Kontakt");
    add("digital_consent_text", "Zustimmungstext digitaler Produkte");
    add("digital_checkout_notice", "Hinweis beim Kauf digitaler Produkte");
    add("update_auto", "Automatische Update-Prüfung", a_switch());
    // Only the end of the setup wizard marks the setup as done.
    add("setup_completed", "Einrichtung abgeschlossen", one_of({"1"}));
    return out;
  }();
  return table;
}

// Scans in table order and returns the first match, so a second rule for the same key would have
// no effect. An unknown key gives nullptr.
const Rule* rule_of(std::string_view key) {
  for (const Rule& rule : rules())
    if (rule.key == key) return &rule;
  return nullptr;
}

// The legal document of a key "legal_<doc>_…", or nullptr.
const settings::LegalDoc* legal_doc_of(std::string_view key, std::string_view& rest) {
  if (!key.starts_with("legal_")) return nullptr;
  for (const settings::LegalDoc& doc : settings::LEGAL_DOCS) {
    // The closing underscore keeps a document key "x" from matching "legal_xy_source_url". For
    // "legal_x_source_url" the rest is "source_url".
    const std::string prefix = "legal_" + std::string(doc.key) + "_";
    if (key.starts_with(prefix)) {
      // A view into the caller's key, valid only as long as that text; it is left untouched when
      // no document matches.
      rest = key.substr(prefix.size());
      return &doc;
    }
  }
  return nullptr;
}

}  // namespace

std::string setting_label(std::string_view key) {
  // The table is asked first, so a key with its own rule keeps its own label even if it also
  // starts like a legal document's key.
  if (const Rule* rule = rule_of(key)) {
    if (!rule->label.empty()) return std::string(rule->label);
    return settings::company_field_label(key);
  }
  std::string_view rest;
  if (const settings::LegalDoc* doc = legal_doc_of(key, rest)) {
    if (rest == "source_url") return std::string(doc->label) + ": Link";
    if (rest == "source_type") return std::string(doc->label) + ": Herkunft";
    return std::string(doc->label) + ": Stand";
  }
  return "Einstellung „" + std::string(key) + "“";
}

// Accepts strings, numbers and null; booleans, arrays and objects are refused. Null becomes empty
// text and still goes through the check, so it passes where a field may be empty and is refused as
// "leer" for a required number.
support::Outcome<std::string> check_imported_setting(std::string_view key, const support::json::Value& value) {
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number())
    text = value.dump();
  else if (!value.is_null())
    return support::Outcome<std::string>::refused(INVALID);
  // Comes before the specific check, so that HTML cleaning and JSON parsing only see text of
  // limited length.
  if (characters(text) > IMPORT_MAX_VALUE_CHARACTERS) return support::Outcome<std::string>::refused(TOO_LONG);
  Check check;
  if (const Rule* rule = rule_of(key)) {
    check = rule->check;
  } else {
    std::string_view rest;
    // Other keys of a legal document, such as its version, get no check of their own; the type and
    // length tests already made are enough for them.
    if (legal_doc_of(key, rest)) {
      if (rest == "source_url") check = web_link();
      if (rest == "source_type") check = one_of({"upload", "url"});
    }
  }
  // An empty std::function throws when called, so a key without a check has to skip the call.
  if (check)
    if (const auto checked = check(text); !checked) return support::Outcome<std::string>::refused_as(checked);
  // Returns the text as the check left it, for example trimmed or rewritten, which can differ from
  // the imported value.
  return support::Outcome<std::string>::ok(std::move(text));
}

}  // namespace app::system_settings

/*
 * Bounds the length of posted form fields and the size of request bodies. A table sorted at
 * compile time gives a field name its limit and German label; too_long turns one value into a
 * refusal text, and too_long_fields gathers these texts for a form. check_request applies this to
 * the current request and returns either nothing or a finished error page with status 400.
 * Independently of that, install_upload_limits hands the application a body size for each listed
 * endpoint.
 */
#include "app/form_limits.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "app/errors.h"
#include "web/context.h"

namespace app::form_limits {

namespace {

// Also bounds the BIC, which has at most 11 characters.
constexpr std::size_t ZIP_CHARACTERS = 20;
// Also bounds the IBAN: its 34 characters at most, written in groups of four, take 34 + 8 = 42
// with the blanks.
constexpr std::size_t PHONE_CHARACTERS = 50;
constexpr std::size_t CITY_CHARACTERS = 100;
// The longest address the mail standard allows.
constexpr std::size_t EMAIL_CHARACTERS = 254;
// Used for mail servers and their user name, payment references and tracking numbers.
constexpr std::size_t LINE_CHARACTERS = 500;
// Markup counts like text, so the tags of a signature use up part of this.
constexpr std::size_t HTML_CHARACTERS = 100000;
// Lists the page's scripts write into one hidden field (parts, shipping
// services); the limit of the whole form bounds them.
constexpr std::size_t LIST_CHARACTERS = 1000000;

// Both the field name and the label refer to string literals, which live as long as the program,
// so the table can be a compile-time constant.
struct Entry {
  std::string_view field;
  FieldLimit limit;
};

// By field name, sorted for the lookup.
constexpr auto TABLE = [] {
  // The size must equal the number of entries. One too many does not compile, while one too few
  // would leave a blank entry with an empty field name. An empty label makes too_long fall back to
  // a general wording.
  std::array<Entry, 60> entries{{
      {"acc_name", {NAME_CHARACTERS, "Zubehör"}},
      {"bambu_access_token", {NOTE_CHARACTERS, "Zugangstoken"}},
      {"bambu_printer_name", {NAME_CHARACTERS, "Druckername"}},
      {"bank_account_holder", {NAME_CHARACTERS, "Kontoinhaber"}},
      {"bank_bic", {ZIP_CHARACTERS, "BIC"}},
      {"bank_iban", {PHONE_CHARACTERS, "IBAN"}},
      {"bank_name", {NAME_CHARACTERS, "Bank"}},
      {"cancel_custom_rules", {NOTE_CHARACTERS, "Eigene Stornoregeln"}},
      {"cancel_mail_text", {NOTE_CHARACTERS, "Text der Storno-Mail"}},
      {"category", {NAME_CHARACTERS, "Kategorie"}},
      {"city", {CITY_CHARACTERS, "Ort"}},
      {"color", {NAME_CHARACTERS, "Farbe"}},
      {"company_city", {CITY_CHARACTERS, "Ort"}},
      {"company_email", {EMAIL_CHARACTERS, "E-Mail"}},
      {"company_name", {NAME_CHARACTERS, "Firmenname"}},
      {"company_owner_name", {NAME_CHARACTERS, "Inhaber"}},
      {"company_phone", {PHONE_CHARACTERS, "Telefon"}},
      {"company_street", {NAME_CHARACTERS, "Straße"}},
      {"company_zip_code", {ZIP_CHARACTERS, "PLZ"}},
      {"confirmation_sender_email", {EMAIL_CHARACTERS, "Absender-Adresse"}},
      {"customer_email", {EMAIL_CHARACTERS, "E-Mail"}},
      {"customer_name", {NAME_CHARACTERS, "Name"}},
      {"delivery_note", {NOTE_CHARACTERS, "Lieferhinweis"}},
      {"description", {NOTE_CHARACTERS, "Beschreibung"}},
      {"digital_checkout_notice", {NOTE_CHARACTERS, "Hinweis beim Bezahlen"}},
      {"digital_consent_text", {NOTE_CHARACTERS, "Zustimmungstext"}},
      {"email", {EMAIL_CHARACTERS, "E-Mail"}},
      {"email_signature_html", {HTML_CHARACTERS, "Signatur"}},
      {"email_signature_plain", {NOTE_CHARACTERS, "Signatur"}},
      {"filename", {NAME_CHARACTERS, "Dateiname"}},
      {"item_description", {NOTE_CHARACTERS, "Beschreibung"}},
      {"kulanz_grund", {NOTE_CHARACTERS, "Grund"}},
      {"lan_name", {NAME_CHARACTERS, "Name"}},
      {"mail_imap_host", {LINE_CHARACTERS, "IMAP-Server"}},
      {"mail_smtp_host", {LINE_CHARACTERS, "SMTP-Server"}},
      {"mail_smtp_user", {LINE_CHARACTERS, "Benutzername"}},
      {"manufacturer", {NAME_CHARACTERS, "Hersteller"}},
      {"material", {NAME_CHARACTERS, "Material"}},
      {"method_label", {NAME_CHARACTERS, "Bezeichnung"}},
      {"method_note", {NOTE_CHARACTERS, "Hinweis"}},
      {"name", {NAME_CHARACTERS, "Name"}},
      {"net_name", {NAME_CHARACTERS, "Name"}},
      {"note", {NOTE_CHARACTERS, "Notiz"}},
      {"notes", {NOTE_CHARACTERS, "Notizen"}},
      {"parts", {LIST_CHARACTERS, ""}},
      {"payment_info_default", {NOTE_CHARACTERS, "Zahlungshinweis"}},
      {"paypal_address", {EMAIL_CHARACTERS, "PayPal-Adresse"}},
      {"phone", {PHONE_CHARACTERS, "Telefon"}},
      {"reference", {LINE_CHARACTERS, "Referenz"}},
      {"refund_note", {NOTE_CHARACTERS, "Notiz"}},
      {"refund_reason", {NOTE_CHARACTERS, "Grund"}},
      {"return_address", {NOTE_CHARACTERS, "Rücksendeadresse"}},
      {"shipping_providers_json", {LIST_CHARACTERS, ""}},
      {"sku", {NAME_CHARACTERS, "SKU"}},
      {"small_trader_note", {NOTE_CHARACTERS, "Hinweis zur Kleinunternehmerregelung"}},
      {"storno_grund", {NOTE_CHARACTERS, "Grund"}},
      {"street", {NAME_CHARACTERS, "Straße"}},
      {"title", {NAME_CHARACTERS, "Titel"}},
      {"tracking_number", {LINE_CHARACTERS, "Sendungsnummer"}},
      {"zip_code", {ZIP_CHARACTERS, "PLZ"}},
  }};
  // lower_bound in limit_of relies on this order. Because the sorting happens here, a new entry
  // may stand anywhere in the list.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.field < b.field; });
  return entries;
}();

// Views that show a too long field as a message of their own form.
const std::set<std::string, std::less<>> SELF_CHECKED = {"customers.new", "customers.edit", "customers.quick_create"};

// 10000 → "10.000".
std::string grouped(std::size_t number) {
  // Dots are inserted from the right, so the positions still to come stay valid: "1000000" becomes
  // "1000.000" and then "1.000.000". The position is signed because a short number makes it
  // negative, as 2 - 3 = -1 for "20", and the loop then does not run.
  std::string digits = std::to_string(number);
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ".");
  return digits;
}

}  // namespace

FieldLimit limit_of(std::string_view field) {
  const auto it = std::lower_bound(TABLE.begin(), TABLE.end(), field,
                                   [](const Entry& e, std::string_view f) { return e.field < f; });
  // lower_bound returns the first entry that is not smaller, which may be a different field, so
  // the name is compared again. Unlisted fields get the default values of FieldLimit.
  if (it != TABLE.end() && it->field == field) return it->limit;
  return {};
}

// Counts the bytes that begin a UTF-8 character and leaves out continuation bytes (10xxxxxx):
// "Straße" has 7 bytes but 6 characters. Accented text is thus not penalised for its encoding.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A value of exactly the limit passes. A zip_code of 21 characters is refused with "„PLZ“ ist zu
// lang: höchstens 20 Zeichen.", followed by the request to shorten it.
support::Outcome<> too_long(std::string_view field, std::string_view value) {
  const FieldLimit limit = limit_of(field);
  // A byte is at most one character: most values need no count.
  if (value.size() <= limit.characters || characters(value) <= limit.characters) return support::Outcome<>::ok({});
  const std::string what = limit.label.empty() ? "Ein Eingabefeld" : "„" + std::string(limit.label) + "“";
  return support::Outcome<>::refused(what + " ist zu lang: höchstens " + grouped(limit.characters) +
                                     " Zeichen. Bitte kürzen und noch einmal senden.");
}

std::vector<std::string> too_long_fields(const web::MultiDict& form) {
  std::vector<std::string> messages;
  std::set<std::string_view> named;
  for (const auto& [field, value] : form) {
    const support::Outcome<> fits = too_long(field, value);
    // insert runs only for a refused value, so a repeated field is still reported when its first
    // value fits and a later one does not. Further refusals of the same field add no second
    // message.
    if (!fits && named.insert(field).second) messages.push_back(fits.error());
  }
  return messages;
}

std::optional<web::Response> check_request() {
  const web::Request& request = web::request();
  // These methods are meant for reading and store no form, so there is nothing to check.
  if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return std::nullopt;
  // A request without an endpoint is not exempt; it goes on to the check like any other.
  if (request.endpoint && SELF_CHECKED.count(*request.endpoint)) return std::nullopt;
  const std::vector<std::string> messages = too_long_fields(request.form);
  if (messages.empty()) return std::nullopt;
  std::optional<std::string> back_url;
  // The header is optional and may be empty; in both cases the error page gets no address to lead
  // back to.
  if (const auto referer = request.headers.get("Referer"); referer && !referer->empty()) back_url = *referer;
  std::string text;
  for (const std::string& m : messages) text += (text.empty() ? "" : " ") + m;
  // The page states that nothing was saved, so this check has to run before the view handles the
  // form.
  return render_error_page(400, "Eingabe zu lang", text + " Es wurde nichts gespeichert.", back_url);
}

// Endpoints are plain text that the compiler does not compare with the views. Whoever renames a
// view must change its entry here, and a new upload view needs an entry of its own.
const std::vector<UploadLimit> UPLOAD_LIMITS = {
    // Print projects, models and the files of an order or article.
    {"orders.new", PROJECT_UPLOAD_BYTES},
    {"orders.edit", PROJECT_UPLOAD_BYTES},
    {"orders.read_print_data", PROJECT_UPLOAD_BYTES},
    {"orders.upload_file", PROJECT_UPLOAD_BYTES},
    {"orders.upload_item_file", PROJECT_UPLOAD_BYTES},
    {"orders.upload_digital_file", PROJECT_UPLOAD_BYTES},
    {"articles.new", PROJECT_UPLOAD_BYTES},
    {"articles.edit", PROJECT_UPLOAD_BYTES},
    {"articles.read_upload", PROJECT_UPLOAD_BYTES},
    {"articles.upload_files", PROJECT_UPLOAD_BYTES},
    // Images, receipts, legal texts, CSV lists and settings archives.
    {"articles.upload_images", DOCUMENT_UPLOAD_BYTES},
    {"settings.upload_logo", DOCUMENT_UPLOAD_BYTES},
    {"expenses.new", DOCUMENT_UPLOAD_BYTES},
    {"expenses.edit", DOCUMENT_UPLOAD_BYTES},
    {"settings.upload_rechtstext", DOCUMENT_UPLOAD_BYTES},
    {"customers.import_preview", DOCUMENT_UPLOAD_BYTES},
    {"articles.import_preview", DOCUMENT_UPLOAD_BYTES},
    {"materials.import_file", DOCUMENT_UPLOAD_BYTES},
    {"setup.import_filaments", DOCUMENT_UPLOAD_BYTES},
    {"settings.import_settings", DOCUMENT_UPLOAD_BYTES},
};

// Only registers the sizes, so it has to be called on an application before uploads arrive there.
// Endpoints outside the list are not touched and keep what the application applies to them
// otherwise.
void install_upload_limits(web::Application& app) {
  for (const auto& limit : UPLOAD_LIMITS) app.set_body_limit(std::string(limit.endpoint), limit.bytes);
}

}  // namespace app::form_limits

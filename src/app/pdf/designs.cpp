/*
 * Renders invoices and offers in a chosen design and fills the matching page footer. For the
 * default design render hands the caller's context straight to the standard template; for another
 * one it adds the accent colours and a uniform "doc" record from invoice_doc or offer_doc, so one
 * template per design serves both kinds. get_design and get_accent replace unusable stored values
 * with defaults, while save rejects such values with InvalidValue. Document fields read through
 * need throw when they are missing.
 */
#include "app/pdf/designs.h"

#include <cctype>
#include <cstdio>
#include <regex>

#include "app/core/templating.h"
#include "app/db/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/context.h"

namespace app::pdf::designs {
using detail::_accent_soft;
using detail::_doc;

namespace {

std::string lower(std::string text) {
  // tolower is defined only for unsigned char values and EOF, so the cast is needed for bytes
  // above 127, as UTF-8 umlauts have them.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An unknown key gives empty text, which footer treats like every style other than "columns".
std::string_view footer_style(std::string_view key) {
  for (const Design& d : DESIGNS)
    if (d.key == key) return d.footer_style;
  return {};
}

// Throws instead of returning a default, so a document is not printed with a field silently
// missing. The reference points into the dict and must not outlive it.
const jinja::Value& need(const jinja::Dict& d, std::string_view key) {
  const jinja::Value* v = d.find(key);
  if (!v) throw std::out_of_range("Dokumentdaten ohne Eintrag: " + std::string(key));
  return *v;
}

// For a field inside a record such as the invoice or the order; the dict test comes first, so a
// wrong type is reported with the key that was asked for.
const jinja::Value& need(const jinja::Value& record, std::string_view key) {
  if (!record.is_dict()) throw std::out_of_range("Dokumentdaten ohne Datensatz für: " + std::string(key));
  return need(record.dict(), key);
}

// A field read as the engine would print it; none and a missing field are empty.
std::string text_of(const jinja::Value& v) {
  if (v.is_none() || v.is_undefined()) return "";
  if (v.is_string()) return v.str();
  return v.to_string();
}

// Set: not none, not zero, not empty.
bool is_set(const jinja::Value& v) {
  if (v.is_none() || v.is_undefined()) return false;
  // A shipping cost of 0 therefore counts as not set, and the offer gets no shipping line.
  if (v.is_number()) return v.to_double() != 0;
  if (v.is_string()) return !v.str().empty();
  return true;
}

// Returns a copy, so offer_doc can append its shipping line without changing the caller's context.
// None gives an empty list, while a value of another type throws.
jinja::List list_of(const jinja::Value& items) {
  if (items.is_list()) return items.list();
  if (items.is_none() || items.is_undefined()) return {};
  throw std::out_of_range("Dokumentdaten: items ist keine Liste");
}

// A document whose lines carry no prices under a fixed price names its
// total so.
bool flat_price(const jinja::Dict& ctx) {
  // Uses find and not need, because a context may leave this entry out; absent means that there is
  // no fixed price.
  const jinja::Value* flat = ctx.find(std::string_view("flat_price"));
  return flat && !flat->is_undefined() && is_set(*flat);
}

jinja::Value invoice_doc(const jinja::Dict& ctx) {
  const jinja::Value& invoice = need(ctx, "invoice");
  // A reference to another invoice makes this one a correction: title, subject and total label
  // change, and it is neither open nor paid below.
  const bool credit = is_set(need(invoice, "credit_for_invoice_id"));
  jinja::List positions = list_of(need(ctx, "items"));
  const std::string due = text_of(need(invoice, "due_date"));
  const std::string status = text_of(need(invoice, "status"));
  // Open and paid exclude each other, but both can be false, for a correction or for an unpaid
  // invoice without a due date. due_date and paid_date are filled only in their own state and are
  // none otherwise.
  const bool is_open = !due.empty() && status != "bezahlt" && !credit;
  const bool paid = status == "bezahlt" && !credit;

  jinja::Dict d;
  d.set("kind", "invoice");
  d.set("title", credit ? "Korrekturrechnung" : "Rechnung");
  d.set("credit", credit);
  d.set("number", need(invoice, "invoice_number"));
  d.set("subject", subject(credit ? "Korrekturrechnung" : "Rechnung", text_of(need(invoice, "invoice_number"))));
  d.set("date", need(invoice, "issue_date"));
  d.set("due_date", is_open ? need(invoice, "due_date") : jinja::Value::none());
  d.set("is_open", is_open);
  d.set("paid_date", paid ? need(invoice, "paid_date") : jinja::Value::none());
  d.set("amount", need(invoice, "amount"));
  d.set("positions", jinja::Value(std::move(positions)));
  d.set("number_label", "Rechnungsnummer");
  d.set("due_label", "Zahlbar bis");
  // A correction takes precedence over a fixed price when the label is chosen.
  d.set("total_label", credit ? "Korrekturbetrag" : (flat_price(ctx) ? "Pauschalpreis" : "Rechnungsbetrag"));
  d.set("preview_text", "Vorschau – noch nicht erstellt");
  return jinja::Value(std::move(d));
}

jinja::Value offer_doc(const jinja::Dict& ctx, const std::optional<std::string>& today) {
  const jinja::Value& order = need(ctx, "order");
  jinja::List positions = list_of(need(ctx, "items"));
  const jinja::Value& cost = need(order, "shipping_cost");
  // Shipping becomes one more line at the end, without quantity or unit price because it is a
  // single sum. The method "Abholung" gives "Versand (Abholung)", an empty one plain "Versand".
  if (is_set(cost)) {
    const std::string method = text_of(need(order, "shipping_method"));
    jinja::Dict line;
    line.set("description", method.empty() ? std::string("Versand") : "Versand (" + method + ")");
    line.set("quantity", jinja::Value::none());
    line.set("unit_price", jinja::Value::none());
    // Under a fixed price the line stays but shows no amount, like the other lines.
    line.set("price", flat_price(ctx) ? jinja::Value::none() : cost);
    positions.push_back(jinja::Value(std::move(line)));
  }
  // The first date that is not empty wins: the offer's creation time, the context's "today", the
  // argument, then the local date.
  std::string date = text_of(need(order, "offer_created_at"));
  if (date.empty()) {
    const jinja::Value* t = ctx.find(std::string_view("today"));
    date = t ? text_of(*t) : "";
  }
  if (date.empty()) date = today ? *today : support::format_local_now("%Y-%m-%d");
  const jinja::Value* valid_until = ctx.find(std::string_view("offer_valid_until"));

  jinja::Dict d;
  d.set("kind", "offer");
  d.set("title", "Angebot");
  d.set("credit", false);
  d.set("number", need(order, "offer_number"));
  d.set("subject", subject("Angebot", text_of(need(order, "offer_number"))));
  // Cuts a timestamp to its day; shorter text is kept whole, since substr stops at the end.
  d.set("date", date.substr(0, 10));
  d.set("due_date", valid_until && !valid_until->is_undefined() ? *valid_until : jinja::Value::none());
  d.set("is_open", true);
  d.set("paid_date", jinja::Value::none());
  // Taken from the context and not added up from the positions, so the shipping line appended
  // above does not change it.
  d.set("amount", need(ctx, "amount"));
  d.set("positions", jinja::Value(std::move(positions)));
  d.set("number_label", "Angebotsnummer");
  d.set("due_label", "Gültig bis");
  d.set("total_label", flat_price(ctx) ? "Pauschalpreis" : "Angebotssumme");
  d.set("preview_text", "Vorschau – noch nicht versendet");
  return jinja::Value(std::move(d));
}

// Tells two cases apart: a key that is there without a value gives empty text, while an absent key
// throws if it is required.
std::string company_text(const app::settings::CompanySettings& company, std::string_view key, bool required) {
  for (const auto& [k, v] : company)
    if (k == key) return v.value_or("");
  if (required) throw std::out_of_range("Firmendaten ohne Eintrag: " + std::string(key));
  return "";
}

// nullopt stands for an absent key as well as for one without a value.
std::optional<std::string> company_value(const app::settings::CompanySettings& company, std::string_view key) {
  for (const auto& [k, v] : company)
    if (k == key) return v;
  return std::nullopt;
}

std::string render_text(const std::string& source, const jinja::Dict& values) {
  web::Application& app = web::current_app();
  // Needs a current web application, whose template environment is used; it has to know the tax_id
  // filter that COLUMNS_FOOTER calls.
  return app::jinja_env(app).from_string(source, "", true).render(values);
}

}  // namespace

// Also the test for a valid design key: get_design, save and render ask it only whether the key
// exists.
std::optional<std::string_view> LABELS(std::string_view key) {
  for (const Design& d : DESIGNS)
    if (d.key == key) return d.label;
  return std::nullopt;
}

std::string get_design(sql::Connection& db) {
  const std::string stored = db::get_setting(db, DESIGN_KEY).value_or("");
  const std::string value(support::text::strip(stored));
  // An unknown stored key falls back instead of failing, so documents can still be made after a
  // design was taken out of DESIGNS.
  return LABELS(value) ? value : std::string(DEFAULT_DESIGN);
}

// Strict because _accent_soft reads digits at fixed positions: "#1a2B3c" passes, "#abc" and
// "1a2b3c" do not.
bool is_hex_accent(std::string_view text) {
  static const std::regex pattern("^#[0-9a-fA-F]{6}$");
  return std::regex_match(text.begin(), text.end(), pattern);
}

std::string get_accent(sql::Connection& db) {
  const std::string stored = db::get_setting(db, ACCENT_KEY).value_or("");
  const std::string value(support::text::strip(stored));
  // The stored text is tested again, since _accent_soft relies on the full seven-character form.
  return is_hex_accent(value) ? lower(value) : std::string(DEFAULT_ACCENT);
}

void save(sql::Connection& db, const std::string& design, const std::optional<std::string>& accent) {
  // Compared exactly as given; unlike the stored value in get_design, the argument is not stripped
  // of blanks.
  if (!LABELS(design)) throw InvalidValue(design);
  db::set_setting(db, DESIGN_KEY, design);
  // nullopt leaves the stored accent as it is.
  if (!accent) return;
  if (!is_hex_accent(*accent)) throw InvalidValue(*accent);
  db::set_setting(db, ACCENT_KEY, lower(*accent));
}

std::vector<Option> options(sql::Connection& db) {
  const std::string chosen = get_design(db);
  std::vector<Option> list;
  // Compared with the result of get_design, so without a valid stored choice the default is the
  // one marked as chosen.
  for (const Design& d : DESIGNS) list.push_back({d.key, d.label, d.description, d.key == chosen});
  return list;
}

namespace detail {
// Moves each colour channel towards white by the share mix: 0 keeps the colour, 1 gives white.
// Channel "20" is 32, and with 0.7 it becomes 32 + 223 * 0.7 = 188.1, rounded to 188, "bc". The
// accent must be "#" and six hex digits.
std::string _accent_soft(std::string_view accent, double mix) {
  std::string out = "#";
  for (int i = 0; i < 3; ++i) {
    // Offsets 1, 3 and 5 pick red, green and blue behind the "#".
    const int c = std::stoi(std::string(accent.substr(1 + 2 * i, 2)), nullptr, 16);
    const double mixed = c + (255 - c) * mix;
    char hex[4];
    // Padded to two digits, so a channel of 5 stays "05" and the result keeps its seven
    // characters.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<int>(support::round_half_even(mixed)));
    out += hex;
  }
  return out;
}
}  // namespace detail

std::string subject(std::string_view title, std::string_view number) {
  if (number.empty()) return std::string(title);
  // Recognises the preview's placeholder by its first word: "wird beim Senden vergeben" gives
  // "Rechnung (Nummer wird beim Senden vergeben)", while a drawn number simply follows the title.
  if (number.substr(0, 5) == "wird ") return std::string(title) + " (Nummer " + std::string(number) + ")";
  return std::string(title) + " " + std::string(number);
}

namespace detail {
jinja::Value _doc(std::string_view kind, const jinja::Dict& ctx, std::optional<std::string> today) {
  // Every kind other than "invoice" is built as an offer. today matters only there, because an
  // invoice brings its issue date along.
  return kind == "invoice" ? invoice_doc(ctx) : offer_doc(ctx, today);
}
}  // namespace detail

std::string render(sql::Connection& db, std::string_view kind, const jinja::Dict& ctx,
                   std::optional<std::string> design) {
  // An unknown design is ignored and the stored one used, so key names an entry of DESIGNS or is
  // the default.
  const std::string key = design && LABELS(*design) ? *design : get_design(db);
  if (key == DEFAULT_DESIGN)
    return app::render_template(kind == "invoice" ? "invoices/pdf.html" : "orders/pdf_offer.html", ctx);
  const std::string accent = get_accent(db);
  jinja::Dict vars;
  // Presets names that a context may lack, such as those of an offer. This has to come before the
  // copy loop, because the other way round it would wipe out the caller's values.
  for (const char* name : {"invoice", "credit_note_kind", "original_invoice", "storno_notice"})
    vars.set(name, jinja::Value::none());
  for (const auto& [name, value] : ctx.entries()) vars.set(name, value);
  // Set after the caller's entries, so this and the following names win over entries of the same
  // name in the context.
  vars.set("doc", _doc(kind, ctx));
  vars.set("accent", accent);
  // Both numbers are shares of white: with 0.92 a black accent becomes "#ebebeb", and 0.7 gives a
  // stronger tone.
  vars.set("accent_soft", _accent_soft(accent, 0.92));
  vars.set("accent_line", _accent_soft(accent, 0.7));
  vars.set("design", key);
  // The file name is built from the key, so a new design other than the default needs a template
  // of that name.
  return app::render_template("pdf/design_" + key + ".html", vars);
}

std::string footer(sql::Connection& db, const app::settings::CompanySettings& company,
                   const std::string& standard_template, std::optional<std::string> design) {
  // Only an empty or missing design leads to the stored one. An unknown key is kept, finds no
  // footer style and so gets standard_template.
  const std::string key = design && !design->empty() ? *design : get_design(db);
  const std::string owner_name = company_text(company, "company_owner_name", true);
  const std::string company_name = company_text(company, "company_name", true);
  const std::string email = company_text(company, "company_email", true);
  const std::string tax_number = company_text(company, "company_tax_number", true);
  const std::optional<std::string> street = company_value(company, "company_street");
  const std::string zip = company_text(company, "company_zip_code", false);
  const std::string city_name = company_text(company, "company_city", false);
  // The blank is added only between two parts that are both there, so a city without a zip code
  // does not start with one.
  std::string city = zip;
  if (!city_name.empty()) city += (city.empty() ? "" : " ") + city_name;
  const app::settings::FooterLinks links = app::settings::get_legal_footer_links(db);

  jinja::Dict values;
  // Without an owner name the company's name takes its place.
  values.set("owner", !owner_name.empty() ? owner_name : company_name);
  values.set("email", email);
  values.set("tax_number", tax_number);
  values.set("street", street ? jinja::Value(*street) : jinja::Value::none());
  values.set("city", city);
  values.set("terms_url", links.terms_url);
  values.set("withdrawal_url", links.withdrawal_url);
  values.set("privacy_url", links.privacy_url);
  values.set("separate", links.separate);
  // Both templates get the same values, so standard_template may use the names set above.
  return render_text(footer_style(key) == "columns" ? COLUMNS_FOOTER : standard_template, values);
}

// The headless browser fills the elements with the classes pageNumber and totalPages while it
// prints, so these names must stay. Styles are written inline because a print footer is laid out
// apart from the page and does not see its style sheets. Separators and line breaks hang on the
// same conditions as the parts they divide, so an empty setting leaves no stray dot, and separate
// decides whether the first link is labelled for the terms alone or for the withdrawal notice too.
const std::string COLUMNS_FOOTER =
    "<div style=\"width:100%;height:100%;display:flex;flex-direction:column;justify-content:flex-end;"
    "font-family:Helvetica,Arial,sans-serif;font-size:6.8pt;padding:0 14mm 4mm 14mm;box-sizing:border-box;"
    "line-height:1.45;color:#666;-webkit-print-color-adjust:exact;print-color-adjust:exact;\">"
    "<div style=\"width:100%;border-top:0.5pt solid #bbb;padding-top:2mm;display:flex;"
    "justify-content:space-between;gap:6mm;\">"
    "<div style=\"flex:none;white-space:nowrap;\">{{ owner }}{% if street or city %}<br>{% if street %}{{ street }}{% "
    "endif %}"
    "{% if street and city %} · {% endif %}{% if city %}{{ city }}{% endif %}{% endif %}</div>"
    "<div style=\"flex:none;white-space:nowrap;\">{% if email %}E-Mail: {{ email }}{% endif %}"
    "{% if tax_number %}<br>{{ tax_number|tax_id }}{% endif %}</div>"
    "<div style=\"flex:1 1 auto;min-width:0;text-align:right;overflow-wrap:anywhere;\">"
    "{% if terms_url %}<span style=\"display:inline-block;max-width:100%;\">"
    "{% if separate %}AGB{% else %}AGB und Widerrufsbelehrung{% endif %}: "
    "<a href=\"{{ terms_url }}\" style=\"color:#666;\">{{ terms_url }}</a></span>{% endif %}"
    "{% if withdrawal_url %}{% if terms_url %} · {% endif %}<span style=\"display:inline-block;max-width:100%;\">"
    "Widerrufsbelehrung: <a href=\"{{ withdrawal_url }}\" style=\"color:#666;\">{{ withdrawal_url }}</a></span>"
    "{% endif %}"
    "{% if privacy_url %}{% if terms_url or withdrawal_url %} · {% endif %}"
    "<span style=\"display:inline-block;max-width:100%;\">"
    "Datenschutz: <a href=\"{{ privacy_url }}\" style=\"color:#666;\">{{ privacy_url }}</a></span>{% endif %}"
    "<br>Seite <span class=\"pageNumber\"></span> von <span class=\"totalPages\"></span></div>"
    "</div></div>";

}  // namespace app::pdf::designs

#pragma once
// The settings module: the one place that names the setting keys the
// settings page writes and the whole program reads, the values that stand
// in for a missing key, the fixed tables shared by the settings page and
// other modules, and the typed read-only accessors over the `settings`
// table.
//
// Every accessor takes the caller's connection, reads through get_setting /
// get_setting_float, caches nothing, never writes and never commits, so a
// saved setting applies to the very next call (requests and background
// workers alike). Database errors reach the caller.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/numbers.h"

namespace sql {
class Connection;
}

namespace app::settings {

// ---------------------------------------------------------------------------
// Setting keys
// ---------------------------------------------------------------------------

inline constexpr std::string_view ELECTRICITY_PRICE_KEY = "electricity_price_per_kwh";
inline constexpr std::string_view PRINTER_POWER_KEY = "printer_power_watts";
inline constexpr std::string_view PRICING_MODE_KEY = "pricing_mode";
inline constexpr std::string_view PRICING_PERCENT_KEY = "pricing_percent";
inline constexpr std::string_view EXPENSE_CATEGORIES_KEY = "expense_categories";
inline constexpr std::string_view SHIPPING_OPTIONS_KEY = "shipping_options";
inline constexpr std::string_view OFFER_VALIDITY_DAYS_KEY = "offer_validity_days";
inline constexpr std::string_view SHIPPING_DAYS_KEY = "shipping_days";
inline constexpr std::string_view WORKDAY_HOURS_KEY = "workday_hours";
inline constexpr std::string_view MIN_PRODUCTION_DAYS_KEY = "min_production_days";
inline constexpr std::string_view STANDARD_DELIVERY_DAYS_MIN_KEY = "standard_delivery_days_min";
inline constexpr std::string_view STANDARD_DELIVERY_DAYS_MAX_KEY = "standard_delivery_days_max";
inline constexpr std::string_view CONFIRMATION_SENDER_EMAIL_KEY = "confirmation_sender_email";
inline constexpr std::string_view CONFIRMATION_SENDER_APP_PASSWORD_KEY = "confirmation_sender_app_password";
inline constexpr std::string_view EMAIL_SIGNATURE_PLAIN_KEY = "email_signature_plain";
inline constexpr std::string_view CANCEL_GOODWILL_ALLOWED_KEY = "cancel_goodwill_allowed";
inline constexpr std::string_view CANCEL_GOODWILL_REQUIRES_REASON_KEY = "cancel_goodwill_requires_reason";
inline constexpr std::string_view CANCEL_FEE_INCREASE_ALLOWED_KEY = "cancel_fee_increase_allowed";
inline constexpr std::string_view CANCEL_LEGAL_REFERENCE_KEY = "cancel_legal_reference";
inline constexpr std::string_view RETURN_ADDRESS_KEY = "return_address";
inline constexpr std::string_view LEGAL_DOCUMENTS_MODE_KEY = "legal_documents_mode";
inline constexpr std::string_view LEGAL_DOCUMENTS_VERSION_LABEL_KEY = "legal_documents_version_label";
inline constexpr std::string_view LEGAL_TERMS_LINK_KEY = "legal_terms_link_url";
inline constexpr std::string_view LEGAL_WITHDRAWAL_LINK_KEY = "legal_withdrawal_link_url";
inline constexpr std::string_view LEGAL_PRIVACY_LINK_KEY = "legal_privacy_link_url";
inline constexpr std::string_view LOGO_UPLOAD_FILENAME_KEY = "logo_upload_filename";
// The LAN-sharing switch (written by the system settings).
inline constexpr std::string_view LAN_ACCESS_KEY = "lan_access_enabled";
// The payment provider's secret key and the printer cloud token.
inline constexpr std::string_view STRIPE_SECRET_KEY_KEY = "stripe_secret_key";
inline constexpr std::string_view BAMBU_ACCESS_TOKEN_KEY = "bambu_access_token";
// The note on invoices and correction invoices that no VAT is charged.
inline constexpr std::string_view SMALL_TRADER_NOTE_KEY = "small_trader_note";

// ---------------------------------------------------------------------------
// Defaults and fixed values
// ---------------------------------------------------------------------------

inline constexpr std::string_view DEFAULT_PRICING_MODE = "marge";
inline constexpr double DEFAULT_MARGIN_PERCENT = 40.0;
inline constexpr std::string_view DEFAULT_EXPENSE_CATEGORIES = "Material\nStrom\nWerkzeug\nSoftware/Sonstiges";
inline constexpr std::string_view STRIPE_FEE_CATEGORY = "Stripe-Gebühren";
inline constexpr std::string_view RESET_CONFIRM_WORD = "RESET";
inline constexpr int SETTINGS_EXPORT_FORMAT = 1;

// The shop charges no VAT: a small trader's invoices say so.
inline constexpr std::string_view DEFAULT_SMALL_TRADER_NOTE = "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.";
// The longest note the document settings take.
inline constexpr std::size_t SMALL_TRADER_NOTE_MAX_LENGTH = 300;

inline constexpr std::int64_t DEFAULT_OFFER_VALIDITY_DAYS = 14;
inline constexpr std::int64_t DEFAULT_SHIPPING_DAYS = 3;
inline constexpr double DEFAULT_WORKDAY_HOURS = 8.0;
inline constexpr std::int64_t DEFAULT_MIN_PRODUCTION_DAYS = 2;
inline constexpr std::int64_t DEFAULT_STANDARD_DELIVERY_DAYS_MIN = 3;
inline constexpr std::int64_t DEFAULT_STANDARD_DELIVERY_DAYS_MAX = 5;

// One of the shop's legal documents.
struct LegalDoc {
  std::string_view key;
  std::string_view label;
  // File name in the folder `rechtstexte` of the data folder.
  std::string_view filename;
  // Accepted extensions of an upload.
  std::array<std::string_view, 1> allowed_ext;
};

inline constexpr std::array<LegalDoc, 3> LEGAL_DOCS{{
    {"agb", "AGB", "agb.pdf", {"pdf"}},
    {"withdrawal", "Widerrufsbelehrung", "widerrufsbelehrung.pdf", {"pdf"}},
    {"combined", "Kombinierte AGB- und Widerrufsbelehrung", "agb-und-widerrufsbelehrung.pdf", {"pdf"}},
}};
// The folder of the legal PDFs in the data folder.
inline constexpr std::string_view LEGAL_DOCS_FOLDER = "rechtstexte";

// The slot of `key`, or nullptr when LEGAL_DOCS has none.
const LegalDoc* find_legal_doc(std::string_view key);

// Company fields: form field name and setting key (the same word each).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> COMPANY_FIELDS{{
    {"company_name", "company_name"},
    {"company_owner_name", "company_owner_name"},
    {"company_street", "company_street"},
    {"company_zip_code", "company_zip_code"},
    {"company_city", "company_city"},
    {"company_email", "company_email"},
    {"company_phone", "company_phone"},
    {"company_tax_number", "company_tax_number"},
}};

inline constexpr std::array<std::string_view, 3> LOGO_ALLOWED_EXTENSIONS{"png", "jpg", "jpeg"};

// The tabs of the settings page in display order; the first is the fallback.
inline constexpr std::array<std::string_view, 6> SETTINGS_TABS{"firma",     "kalkulation", "versand",
                                                               "zahlungen", "rechtliches", "system"};

// Keys whose values are access data: never shown in full, never logged.
inline constexpr std::array<std::string_view, 3> SECRET_SETTING_KEYS{
    STRIPE_SECRET_KEY_KEY, CONFIRMATION_SENDER_APP_PASSWORD_KEY, BAMBU_ACCESS_TOKEN_KEY};

// Which block of payment details a payment method needs.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PM_KINDS{{
    {"bank_transfer", "bank"},
    {"paypal", "paypal"},
    {"wero", "wero"},
    {"cash", "pickup"},
    {"card_present", "pickup"},
    {"other", "internal"},
}};

// The tables the data reset empties, in this order.
inline constexpr std::array<std::string_view, 11> RESET_BUSINESS_TABLES{
    "order_items", "order_status_history",     "invoice_items", "payments",      "expenses",      "invoices",
    "orders",      "standalone_payment_links", "customers",     "notifications", "printer_blocks"};

// The record counts of the about section: table and German label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ABOUT_RECORD_TABLES{{
    {"customers", "Kunden"},
    {"orders", "Aufträge"},
    {"invoices", "Rechnungen"},
    {"expenses", "Ausgaben"},
    {"payments", "Zahlungen"},
    {"standalone_payment_links", "Zahlungslinks"},
}};

// Printer kinds polled over HTTP, kind and short label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> HTTP_PRINTER_KINDS{{
    {"moonraker", "Klipper"},
    {"prusalink", "PrusaLink"},
    {"octoprint", "OctoPrint"},
}};
bool is_http_printer_kind(std::string_view kind);

// The pattern of a link written into the plain-text signature:
// a link text in square brackets directly followed by a web address in
// round brackets. Group 1 is the text, group 2 the address.
inline constexpr std::string_view SIGNATURE_LINK_RE = R"(\[([^\]]+)\]\((https?://[^\s)]+)\))";

struct SignatureLink {
  std::size_t begin = 0;  // byte offset of "["
  std::size_t end = 0;    // byte offset after ")"
  std::string_view text;
  std::string_view url;
};
// The first match of the link pattern in `line` at or after `from`, or
// nullopt. White space is Unicode white space (support::text::is_space).
std::optional<SignatureLink> find_signature_link(std::string_view line, std::size_t from = 0);

// ---------------------------------------------------------------------------
// Lists, categories, shipping, days, pricing
// ---------------------------------------------------------------------------

// The text of `key` (`default_text` for a missing row) split into lines at
// every line boundary, each line trimmed, empty lines dropped, stored order,
// duplicates kept.
std::vector<std::string> list_setting(sql::Connection& db, std::string_view key, std::string_view default_text);

// The expense categories; "Stripe-Gebühren", when present, comes first once.
std::vector<std::string> get_expense_categories(sql::Connection& db);

struct ShippingMethod {
  std::string name;
  // The stored price unchanged; null when the method has none.
  nlohmann::json price;
  bool operator==(const ShippingMethod&) const = default;
};
struct ShippingProvider {
  std::string name;
  std::vector<ShippingMethod> methods;
  bool operator==(const ShippingProvider&) const = default;
};
// The shipping providers of `shipping_options`; damaged content is skipped,
// never raised. A name stored as a number or true is turned into its text.
std::vector<ShippingProvider> get_shipping_providers(sql::Connection& db);

// Whole days, truncated toward zero; a stored infinity, not-a-number or a
// value beyond the range of whole numbers gives the default.
std::int64_t get_offer_validity_days(sql::Connection& db);
std::int64_t get_shipping_days(sql::Connection& db);
std::int64_t get_min_production_days(sql::Connection& db);
std::int64_t get_standard_delivery_days_min(sql::Connection& db);
std::int64_t get_standard_delivery_days_max(sql::Connection& db);
// Hours with their fraction.
double get_workday_hours(sql::Connection& db);

// Margin (percent of the price) to markup (percent of the cost) and back;
// nullopt in gives nullopt; a margin of 100 or more has no markup; a markup
// of exactly -100 has no margin.
std::optional<double> margin_to_markup(std::optional<double> margin);
std::optional<double> markup_to_margin(std::optional<double> markup);

struct Pricing {
  std::string mode;  // "aufschlag" or "marge"
  double percent = 0.0;
  std::optional<double> markup;
  bool operator==(const Pricing&) const = default;
};
Pricing get_pricing(sql::Connection& db);

// A switch: true exactly when the stored text is "1"; `default_value` only
// for a missing row.
bool _get_bool_setting(sql::Connection& db, std::string_view key, bool default_value);

// ---------------------------------------------------------------------------
// E-mail signature
// ---------------------------------------------------------------------------

// "Viele Grüße", then the owner's and the company's name (trimmed, each only
// when set and not already listed), joined by line feeds.
std::string default_email_signature(sql::Connection& db);
// The saved plain signature unchanged, or the default when none or empty.
std::string get_email_signature_plain(sql::Connection& db);
// The signature as HTML that templates insert unescaped.
std::string get_email_signature_html(sql::Connection& db);

// The mail module's HTML signature: the sanitised stored HTML when the user
// chose the HTML signature and one is stored, otherwise nullopt. Until the
// mail module installs its source the plain signature is always used:
// stored HTML is never passed on unsanitised.
using HtmlSignatureSource = std::function<std::optional<std::string>(sql::Connection& db)>;
void set_html_signature_source(HtmlSignatureSource source);

// ---------------------------------------------------------------------------
// Cancellation rules and legal documents
// ---------------------------------------------------------------------------

bool get_cancel_goodwill_allowed(sql::Connection& db);
bool get_cancel_goodwill_requires_reason(sql::Connection& db);
bool get_cancel_fee_increase_allowed(sql::Connection& db);
std::string get_cancel_legal_reference(sql::Connection& db);
std::string get_return_address(sql::Connection& db);

// The VAT note printed on invoices and correction invoices: the stored text,
// trimmed, or DEFAULT_SMALL_TRADER_NOTE when none or blank is stored.
std::string get_small_trader_note(sql::Connection& db);

// "combined" or "separate".
std::string get_legal_documents_mode(sql::Connection& db);
// "upload" or "url".
std::string get_legal_doc_source_type(sql::Connection& db, std::string_view doc_key);
std::string get_legal_doc_source_url(sql::Connection& db, std::string_view doc_key);
std::string get_legal_documents_version_label(sql::Connection& db);

struct FooterLinks {
  std::string terms_url;
  std::string withdrawal_url;  // always empty in "combined" mode
  std::string privacy_url;
  bool separate = false;
  bool operator==(const FooterLinks&) const = default;
};
FooterLinks get_legal_footer_links(sql::Connection& db);

// The slots in use in a mode: "combined" → combined; "separate" → agb, withdrawal.
std::vector<const LegalDoc*> legal_docs_in_use(std::string_view mode);

// The path of the slot's file when something exists there, else nullopt.
// `doc_key` must be a slot key: another key throws std::out_of_range.
// The first form reads the data folder of the current application.
std::optional<std::filesystem::path> get_legal_doc_path(sql::Connection& db, std::string_view doc_key);
std::optional<std::filesystem::path> get_legal_doc_path(const std::filesystem::path& data_dir,
                                                        std::string_view doc_key);

struct LegalAttachments {
  std::vector<std::filesystem::path> paths;
  // The label of the first missing document; then `paths` is empty.
  std::optional<std::string> missing_label;
  bool operator==(const LegalAttachments&) const = default;
};
LegalAttachments resolve_legal_attachments(sql::Connection& db, std::string_view order_type,
                                           std::string_view email_purpose);
LegalAttachments resolve_legal_attachments(sql::Connection& db, const std::filesystem::path& data_dir,
                                           std::string_view order_type, std::string_view email_purpose);

// The shop's stored legal PDFs that go with an offer, as (label, path): none
// unless the order type is "standard" or "digital"; in the "combined" mode
// the one combined document, else the terms and the withdrawal instructions.
// A document whose file does not exist is left out. The `data_dir` form is
// for callers without an application.
std::vector<std::pair<std::string, std::filesystem::path>> offer_legal_docs(sql::Connection& db,
                                                                            std::string_view order_type);
std::vector<std::pair<std::string, std::filesystem::path>> offer_legal_docs(sql::Connection& db,
                                                                            const std::filesystem::path& data_dir,
                                                                            std::string_view order_type);

// ---------------------------------------------------------------------------
// Logo, company fields and settings-page utilities
// ---------------------------------------------------------------------------

// The data folder of the current application (DATA_DIR); throws
// std::logic_error outside an application context.
std::filesystem::path current_data_dir();

// The logo file ("logo." + png, jpg or jpeg in the data folder), or nullopt.
std::optional<std::filesystem::path> get_logo_path();
std::optional<std::filesystem::path> get_logo_path(const std::filesystem::path& data_dir);

struct LogoContext {
  bool has_logo = false;
  std::optional<std::string> logo_filename;
  std::optional<std::string> logo_size_label;  // "24 KB"
  bool operator==(const LogoContext&) const = default;
};
LogoContext logo_context(sql::Connection& db);
LogoContext logo_context(sql::Connection& db, const std::filesystem::path& data_dir);

// The company fields in the order of COMPANY_FIELDS, each the stored text or nullopt.
using CompanySettings = std::vector<std::pair<std::string, std::optional<std::string>>>;
CompanySettings company_settings(sql::Connection& db);

// The address of the settings page with the tab and, when given and not
// empty, the fragment "section-" + section.
std::string settings_url(std::optional<std::string_view> tab, std::optional<std::string_view> section = std::nullopt);

// The tab named by the settings page's query parameter `tab` (as the view
// read it) when it is one of SETTINGS_TABS, else "firma".
std::string active_tab_for(std::optional<std::string_view> requested);

// A stored secret for display: nullopt when empty, "••••" up to 12
// characters, else its first 8 characters, "…" and its last 4.
std::optional<std::string> mask_secret(std::optional<std::string_view> key);

struct StripeContext {
  bool stripe_configured = false;
  bool stripe_test_mode = false;
  bool operator==(const StripeContext&) const = default;
};
StripeContext stripe_context(sql::Connection& db);

// The payment provider link's answers for the settings page. Until that
// module installs its own, the stored secret key decides: configured when
// not empty, test mode when it begins with the provider's test-key prefix.
struct StripeState {
  std::function<bool(sql::Connection& db)> is_configured;
  std::function<bool(sql::Connection& db)> is_test_mode;
};
void set_stripe_state(StripeState state);

}  // namespace app::settings

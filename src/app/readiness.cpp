/*
 * Judges from the stored settings and a few tables how far the setup has come, and refuses
 * invoices that lack needed data. checklist builds one entry per setup step, and missing_required
 * filters that list. Two gates stand before invoicing: invoice_address_error looks at the customer
 * and the amount, invoice_company_error at the shop's own data. Both hand back an outcome whose
 * refusal carries the German message for the user.
 */
#include "app/readiness.h"

#include <string>

#include "app/packages.h"
#include "app/db/connection.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/text.h"

namespace app::readiness {

namespace {

bool blank(const std::optional<std::string>& value) {
  return !value || support::text::strip(*value).empty();
}

bool setting_filled(sql::Connection& db, std::string_view key) {
  return !blank(db::get_setting(db, key));
}

// The queries passed in end in LIMIT 1, so a single row answers the question however large the
// table is.
bool table_has_rows(sql::Connection& db, const char* sql) {
  return db.query_one(sql).has_value();
}

}  // namespace

// Unset settings become empty text, which missing_company_fields treats like a missing key.
std::map<std::string, std::string, std::less<>> company_values(sql::Connection& db) {
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& [field, value] : settings::company_settings(db)) values[field] = value.value_or("");
  return values;
}

std::vector<ReadinessCheck> checklist(sql::Connection& db) {
  std::vector<ReadinessCheck> checks;
  // `tag` is copied, not moved, because the same expression needs it again for the address:
  // "firma" leads to "/einrichtung/firma".
  auto add = [&](std::string tag, std::string label, std::string short_label, bool ok, bool required,
                 std::string hint) {
    checks.push_back(
        {std::move(label), std::move(short_label), ok, required, tag, std::move(hint), "/einrichtung/" + tag});
  };
  // Asked with for_invoice set, so a missing tax number alone already leaves this step open.
  const auto company_missing = missing_company_fields(company_values(db), true);
  // The only check passed as required, and the only one whose hint is emptied when met. The other
  // hints are fixed texts, so read them together with `ok`.
  add("firma", "Firmendaten", "Firma", company_missing.empty(), true,
      company_missing.empty() ? "" : "Es fehlt noch: " + support::text::join(company_missing, ", "));
  add("email", "E-Mail-Versand", "E-Mail",
      setting_filled(db, "mail_smtp_host") || setting_filled(db, settings::CONFIRMATION_SENDER_EMAIL_KEY), false,
      "Kein Postausgang eingerichtet.");
  add("belege", "Belege", "Belege",
      setting_filled(db, packages::INVOICE_MODE_KEY) || setting_filled(db, packages::OFFER_MODE_KEY), false,
      "Wie Angebote und Rechnungen entstehen, ist noch nicht gewählt.");
  add("zahlungswege", "Zahlungswege", "Zahlung",
      setting_filled(db, "payment_methods") || setting_filled(db, "payment_info_methods"), false,
      "Noch keine Zahlungsarten gewählt.");
  add("kalkulation", "Kalkulation", "Kalkulation", setting_filled(db, settings::ELECTRICITY_PRICE_KEY), false,
      "Strompreis und Kostensätze fehlen noch.");
  add("filamente", "Filamente", "Filamente", table_has_rows(db, "SELECT 1 FROM filaments LIMIT 1"), false,
      "Noch kein Filament angelegt.");
  add("drucker", "Drucker", "Drucker", table_has_rows(db, "SELECT 1 FROM printers LIMIT 1"), false,
      "Noch kein Drucker verbunden.");
  add("versand", "Versand", "Versand", setting_filled(db, settings::SHIPPING_OPTIONS_KEY), false,
      "Noch keine Versandarten hinterlegt.");
  bool legal = false;
  // One stored document is enough. Once `legal` is true the `||` skips the remaining lookups, and
  // the link setting is asked only when no document was found.
  for (const auto& doc : settings::LEGAL_DOCS) legal = legal || settings::get_legal_doc_path(db, doc.key).has_value();
  legal = legal || setting_filled(db, settings::LEGAL_TERMS_LINK_KEY);
  add("rechtstexte", "Rechtstexte", "Recht", legal, false, "Noch keine AGB oder Widerrufsbelehrung hinterlegt.");
  return checks;
}

std::vector<ReadinessCheck> missing_required(sql::Connection& db) {
  std::vector<ReadinessCheck> missing;
  // Moving is fine here because the list is a temporary that lives until the loop ends, and both
  // flags are read before the move.
  for (auto& check : checklist(db))
    if (check.required && !check.ok) missing.push_back(std::move(check));
  return missing;
}

bool customer_has_address(sql::Connection& db, std::int64_t customer_id) {
  const auto row = db.query_one("SELECT street, zip_code, city FROM customers WHERE id = ?", {customer_id});
  if (!row) return false;
  for (const char* column : {"street", "zip_code", "city"}) {
    const sql::Value& value = (*row)[column];
    if (value.is_null()) return false;
    // A postcode stored as a number is no text; its repr is not blank, so it counts as filled.
    const std::string text = value.is_text() ? value.as_text() : value.repr();
    if (support::text::strip(text).empty()) return false;
  }
  return true;
}

std::vector<std::string> missing_company_fields(const std::map<std::string, std::string, std::less<>>& values,
                                                bool for_invoice) {
  std::vector<std::string> missing;
  for (const auto& [field, label] : REQUIRED_COMPANY_FIELDS) {
    if (!for_invoice) {
      bool later = false;
      for (std::string_view f : LATER_COMPANY_FIELDS) later = later || f == field;
      if (later) continue;
    }
    // The map's std::less<> lets `find` take the string_view directly, without building a
    // std::string for each field.
    const auto it = values.find(field);
    if (it == values.end() || support::text::strip(it->second).empty()) missing.emplace_back(label);
  }
  return missing;
}

support::Outcome<> invoice_address_error(sql::Connection& db, std::optional<std::int64_t> customer_id,
                                         std::optional<double> amount) {
  if (!customer_id || *customer_id == 0 || !amount || *amount == 0) return support::Outcome<>::ok({});
  // The limit itself still passes: 250.00 needs no address, 250.01 does. The customer is looked up
  // only after this, so small invoices cost no query.
  if (*amount <= KLEINBETRAG_LIMIT) return support::Outcome<>::ok({});
  if (customer_has_address(db, *customer_id)) return support::Outcome<>::ok({});
  return support::Outcome<>::refused(
      "Für Rechnungen über " + std::to_string(static_cast<long long>(KLEINBETRAG_LIMIT)) +
      " € braucht der Kunde eine vollständige Adresse (Straße, PLZ, Ort) – bitte zuerst beim Kunden ergänzen.");
}

std::vector<std::string> missing_invoice_company_fields(sql::Connection& db) {
  // The gate for invoice_company_error as well: an empty list means nothing to refuse, so invoices
  // made elsewhere are not held up by missing company data.
  if (!packages::own_invoices(db)) return {};
  std::vector<std::string> missing;
  for (const auto& [key, label] : REQUIRED_COMPANY_FIELDS)
    if (db::get_setting(db, key).value_or("").empty()) missing.emplace_back(label);
  return missing;
}

support::Outcome<> invoice_company_error(sql::Connection& db) {
  const std::vector<std::string> missing = missing_invoice_company_fields(db);
  if (missing.empty()) return support::Outcome<>::ok({});
  return support::Outcome<>::refused(
      "Für Rechnungen fehlt in den Firmendaten noch: " + support::text::join(missing, ", ") +
      " – bitte zuerst eintragen (Einstellungen → Firma).");
}

}  // namespace app::readiness

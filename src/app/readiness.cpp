#include "app/readiness.h"

#include <string>

#include "app/core/packages.h"
#include "app/db/connection.h"
#include "sql/connection.h"
#include "support/text.h"

namespace app::readiness {

bool customer_has_address(sql::Connection& db, std::int64_t customer_id) {
  const auto row = db.query_one("SELECT street, zip_code, city FROM customers WHERE id = ?", {customer_id});
  if (!row) return false;
  for (const char* column : {"street", "zip_code", "city"}) {
    const sql::Value& value = (*row)[column];
    if (value.is_null()) return false;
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
    const auto it = values.find(field);
    if (it == values.end() || support::text::strip(it->second).empty()) missing.emplace_back(label);
  }
  return missing;
}

std::optional<std::string> invoice_address_error(sql::Connection& db, std::optional<std::int64_t> customer_id,
                                                 std::optional<double> amount) {
  if (!customer_id || *customer_id == 0 || !amount || *amount == 0) return std::nullopt;
  if (*amount <= KLEINBETRAG_LIMIT) return std::nullopt;
  if (customer_has_address(db, *customer_id)) return std::nullopt;
  return "Für Rechnungen über " + std::to_string(static_cast<long long>(KLEINBETRAG_LIMIT)) +
         " € braucht der Kunde eine vollständige Adresse (Straße, PLZ, Ort) – bitte zuerst beim Kunden ergänzen.";
}

std::vector<std::string> missing_invoice_company_fields(sql::Connection& db) {
  if (!packages::own_invoices(db)) return {};
  std::vector<std::string> missing;
  for (const auto& [key, label] : REQUIRED_COMPANY_FIELDS)
    if (db::get_setting(db, key).value_or("").empty()) missing.emplace_back(label);
  return missing;
}

std::optional<std::string> invoice_company_error(sql::Connection& db) {
  const std::vector<std::string> missing = missing_invoice_company_fields(db);
  if (missing.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& label : missing) joined += (joined.empty() ? "" : ", ") + label;
  return "Für Rechnungen fehlt in den Firmendaten noch: " + joined +
         " – bitte zuerst eintragen (Einstellungen → Firma).";
}

}  // namespace app::readiness

#include "app/readiness.h"

#include <string>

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

}  // namespace app::readiness

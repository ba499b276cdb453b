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

}  // namespace app::readiness

/*
 * Turns a posted form into checked customer data, looks up other customers and says where a
 * customer's files lie. A form goes through read_form, which trims it, then validate, which
 * returns all messages at once; email_owner and duplicate_message add the check against stored
 * addresses, which validate does not make. customer_label supplies the text for messages and form
 * entries as well as the folder name, so its format also decides where files are looked for. The
 * database functions only read, except next_customer_number, which advances a counter.
 */
#include "app/db/rows.h"
#include "app/core/templating.h"
#include "app/customers/records.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/db/connection.h"
#include "app/form_limits.h"
#include "app/core/nav.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"
#include "web/form_data.h"
#include "support/json_depth.h"

namespace app::customers {

namespace fs = std::filesystem;
namespace text = support::text;

namespace {

// Pads to at least four digits and cuts nothing off: 7 gives "0007", 12345 stays as it is. 32
// bytes hold the longest 64-bit number with its sign.
std::string padded4(std::int64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(number));
  return digits;
}

// Takes a customer number stored as integer, real or text. A real loses its fraction (7.9 gives
// 7); NULL and other types give none, which customer_label shows as K-0000.
std::optional<std::int64_t> int_of(const sql::Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
  if (v.is_text()) return support::parse_int(v.as_text());
  return std::nullopt;
}

using db::shown_text;

// The pointer form of any_cast returns null for a different type, so string and path can be tried
// in turn. A missing or otherwise typed setting throws and names its key.
fs::path config_path(const char* key) {
  const auto& values = web::current_app().config().values;
  const auto it = values.find(key);
  if (it == values.end()) throw std::logic_error(std::string("Die Anwendung kennt ") + key + " nicht.");
  if (const auto* t = std::any_cast<std::string>(&it->second)) return fs::path(*t);
  if (const auto* p = std::any_cast<fs::path>(&it->second)) return *p;
  throw std::logic_error(std::string(key) + " hat einen unerwarteten Typ.");
}

}  // namespace

std::string customer_label(std::optional<std::int64_t> number) {
  return "K-" + padded4(number.value_or(0));
}

bool email_valid(std::string_view email) {
  std::size_t at = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < email.size()) {
    const std::size_t start = pos;
    // Read by code point, so that white space of several bytes is found as well. The "@" is one
    // byte in UTF-8 and occurs in no longer sequence, so looking at the first byte is enough.
    const char32_t cp = support::encoding::next_code_point(email, pos);
    if (cp != support::encoding::invalid_code_point && text::is_space(cp)) return false;
    if (email[start] == '@') {
      if (at != std::string_view::npos) return false;
      at = start;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  // The shortest domain is like "a.b". Without its first and last byte "b.de" leaves ".d", which
  // has its dot, while ".de" leaves "d" and "de." leaves "e", so both are refused.
  if (domain.size() < 3) return false;
  // A dot with at least one character on each side.
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool german_postcode_valid(std::string_view postcode) {
  return postcode.size() == 5 &&
         std::all_of(postcode.begin(), postcode.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CustomerFormData read_form(const web::MultiDict& form) {
  auto field = [&](const char* key) { return std::string(text::strip(form.get(key, ""))); };
  CustomerFormData data;
  data.name = field("name");
  data.street = field("street");
  data.zip_code = field("zip_code");
  data.city = field("city");
  data.email = field("email");
  data.phone = field("phone");
  return data;
}

// Expects the trimmed data of read_form: a name made of blanks counts as missing because it is
// empty by then. The postcode is checked for length alone.
std::vector<std::string> validate(const CustomerFormData& data) {
  std::vector<std::string> errors;
  if (data.name.empty()) errors.emplace_back("Bitte einen Namen angeben.");
  const std::pair<const char*, const std::string*> fields[] = {{"name", &data.name},         {"street", &data.street},
                                                               {"zip_code", &data.zip_code}, {"city", &data.city},
                                                               {"email", &data.email},       {"phone", &data.phone}};
  // Despite its name, too_long gives a true result when the value fits and carries the message
  // when it does not.
  for (const auto& [field, value] : fields)
    if (const auto fits = form_limits::too_long(field, *value); !fits) errors.push_back(fits.error());
  if (!data.email.empty() && !email_valid(data.email))
    errors.emplace_back("Die E-Mail-Adresse sieht nicht gültig aus.");
  return errors;
}

std::optional<DuplicateCustomer> email_owner(sql::Connection& db, std::optional<std::string_view> email,
                                             std::optional<std::int64_t> exclude_id) {
  const std::string address(text::strip(email.value_or("")));
  if (address.empty()) return std::nullopt;
  // Id 0 stands for nobody to leave out, which relies on no customer having that id;
  // form_customers does the same.
  auto row = db.query_one(
      "SELECT id, name, email, customer_number FROM customers "
      "WHERE LOWER(TRIM(email)) = LOWER(?) AND id != ? AND internal = 0 ORDER BY id LIMIT 1",
      {address, exclude_id.value_or(0)});
  if (!row) return std::nullopt;
  DuplicateCustomer other;
  other.id = (*row)["id"].as_int();
  other.name = shown_text((*row)["name"]);
  other.email = shown_text((*row)["email"]);
  other.customer_number = int_of((*row)["customer_number"]);
  return other;
}

std::string duplicate_message(const DuplicateCustomer& other) {
  return "Die E-Mail-Adresse gehört schon zu Kunde " + customer_label(other.customer_number) + " „" + other.name + "“.";
}

std::vector<OtherCustomerEntry> form_customers(sql::Connection& db, std::optional<std::int64_t> exclude_id) {
  std::vector<OtherCustomerEntry> out;
  for (const sql::Row& row : db.query("SELECT id, name, email, customer_number FROM customers "
                                      "WHERE internal = 0 AND id != ?",
                                      {exclude_id.value_or(0)})) {
    out.push_back({row["id"].as_int(), shown_text(row["name"]), shown_text(row["email"]),
                   customer_label(int_of(row["customer_number"]))});
  }
  return out;
}

std::int64_t next_customer_number(sql::Connection& db) {
  return db::draw_counter(db, "next_customer_number",
                          [](const sql::Value& v) { return "Kundennummern-Zähler ist keine ganze Zahl: " + v.repr(); });
}

web::Response internal_customer_redirect() {
  return web::redirect(nav::url_or("orders.index", {{"art", "eigene"}}, "/auftraege/?art=eigene"));
}

// Needs all four settings: one that is missing throws, even for a caller that wants the customer
// root only.
files::DocumentRoots document_roots() {
  files::DocumentRoots roots;
  roots.customer = config_path("CUSTOMER_FILES_DIR");
  roots.expense = config_path("EXPENSE_FILES_DIR");
  roots.invoice = config_path("INVOICE_FILES_DIR");
  roots.payment_receipt = config_path("PAYMENT_RECEIPT_FILES_DIR");
  return roots;
}

fs::path folder_for_number(const files::DocumentRoots& roots, std::optional<std::int64_t> number) {
  return roots.customer / customer_label(number);
}

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

std::vector<sql::Row> list_customers(sql::Connection& db, const CustomerListFilters& filters) {
  // COUNT(o.id) skips the NULL that the LEFT JOIN gives a customer without orders, so the count is
  // 0; COUNT(*) would say 1.
  std::string query =
      "SELECT c.*, COUNT(o.id) AS order_count FROM customers c "
      "LEFT JOIN orders o ON o.customer_id = c.id WHERE c.internal = 0";
  sql::Params params;
  if (filters.q && !filters.q->empty()) {
    // The text goes into the pattern as typed: "%" and "_" act as wildcards.
    // Compared case-folded, so that "JÄGER" finds "Jäger" as "jäger" does.
    const std::string like = support::text::casefold("%" + *filters.q + "%");
    query +=
        " AND (casefold(c.name) LIKE ? OR casefold(c.city) LIKE ? OR casefold(c.email) LIKE ? "
        "OR casefold(c.phone) LIKE ?)";
    for (int i = 0; i < 4; ++i) params.add(like);
  }
  query += " GROUP BY c.id";
  // HAVING, since the count exists only after grouping. Any other value, or none, leaves the list
  // unfiltered.
  if (filters.has_orders == "mit")
    query += " HAVING COUNT(o.id) > 0";
  else if (filters.has_orders == "ohne")
    query += " HAVING COUNT(o.id) = 0";
  query += " ORDER BY c.name COLLATE NOCASE";
  return db.query(query, params);
}

}  // namespace app::customers

#pragma once
// Customer records: the form every page that creates or changes a customer
// reads and checks, the guard against a second customer with the same e-mail
// address, the customer numbers, the customer list and the customer page with
// its key figures and latest activity.
//
// The internal customer (internal = 1, the owner of the shop's own orders) is
// left out of every list, lookup, duplicate check and count here.
//
// Nothing here commits; the views commit once after their writes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "web/response.h"

namespace web {
class MultiDict;
}

namespace app::customers {

// How many events the activity list of the customer page shows.
inline constexpr int ACTIVITY_LIMIT = 12;

// The six form fields, trimmed; never absent.
struct CustomerFormData {
  std::string name, street, zip_code, city, email, phone;
  bool operator==(const CustomerFormData&) const = default;
};

// The customer that already holds an e-mail address.
struct DuplicateCustomer {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::optional<std::int64_t> customer_number;
};

struct OtherCustomerEntry {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::string label;
};

// "K-0007"; "K-12345"; "K-0000" for a customer without number.
std::string customer_label(std::optional<std::int64_t> number);

// Whether the whole address has the form local@domain.tld: one at sign, no
// white space, a dot in the domain with text on both sides.
bool email_valid(std::string_view email);

// Whether the text is a German postcode: exactly five digits.
bool german_postcode_valid(std::string_view postcode);

// The customer fields of a posted form.
CustomerFormData read_form(const web::MultiDict& form);
// German messages, empty when the data is acceptable.
std::vector<std::string> validate(const CustomerFormData& data);
// The regular customer with the lowest id whose stored address equals
// `email` (trimmed; letters A to Z without regard to case), leaving out
// `exclude_id`; none for an empty address.
std::optional<DuplicateCustomer> email_owner(sql::Connection& db, std::optional<std::string_view> email,
                                             std::optional<std::int64_t> exclude_id = std::nullopt);
std::string duplicate_message(const DuplicateCustomer& other);
std::vector<OtherCustomerEntry> form_customers(sql::Connection& db,
                                               std::optional<std::int64_t> exclude_id = std::nullopt);

// Hands out the next customer number and advances the counter
// `next_customer_number` (missing: 1). The read and the write happen in one
// db.transaction(); inside the caller's, which inserts the customer, both
// are committed together under the write lock taken at its start, so two
// creations at the same moment never get the same number. A stored counter that is not a whole number throws
// std::runtime_error and leaves the counter as it was.
std::int64_t next_customer_number(sql::Connection& db);

// Redirect to the list of the shop's own orders.
web::Response internal_customer_redirect();

// The document roots of the current application.
files::DocumentRoots document_roots();
// The folder of a customer known only by its number.
std::filesystem::path folder_for_number(const files::DocumentRoots& roots, std::optional<std::int64_t> number);

// ---- list ----

struct CustomerListFilters {
  std::optional<std::string> q;
  std::optional<std::string> has_orders;
};
// Regular customers with `order_count`, searched and filtered, by name.
std::vector<sql::Row> list_customers(sql::Connection& db, const CustomerListFilters& filters);

}  // namespace app::customers

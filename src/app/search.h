#pragma once
// The global search: one text looked up in customers and orders at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::search {

struct SearchResults {
  std::string query;  // trimmed
  // id, customer_number, name, city, email, phone
  std::vector<sql::Row> customers;
  // id, order_number, reference, created_at, customer_name
  std::vector<sql::Row> orders;
  std::map<std::int64_t, std::string> order_titles;
};

// The customers (never the internal one) and orders whose searched fields
// contain `query` (trimmed) as SQLite's LIKE sees it, with the case of every
// letter folded on both sides ("MÜLLER" finds "Müller", "STRASSE" finds
// "Straße"): "%" and "_" act as wildcards. The display
// numbers "K-0012" and "A-0012" are searched as texts. An empty query asks
// the database nothing. Once the number of hits (customers and orders) is
// known and before their columns are read, `before_reading` is told it.
using BeforeReading = std::function<void(std::size_t hits)>;
SearchResults find(sql::Connection& db, std::string_view query, const BeforeReading& before_reading = {});
// The same on the current request's connection, which a blank query does not
// even open.
SearchResults find(std::string_view query, const BeforeReading& before_reading = {});

}  // namespace app::search

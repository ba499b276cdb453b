#pragma once
// The global search: one text looked up in customers and orders at once.

#include <cstdint>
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
  std::string query;                // trimmed
  std::vector<sql::Row> customers;  // every column
  std::vector<sql::Row> orders;     // every column and customer_name
  std::map<std::int64_t, std::string> order_titles;
};

// The customers (never the internal one) and orders whose searched fields
// contain `query` (trimmed) as SQLite's LIKE sees it, with the case of every
// letter folded on both sides ("MÜLLER" finds "Müller", "STRASSE" finds
// "Straße"): "%" and "_" act as wildcards. The display
// numbers "K-0012" and "A-0012" are searched as texts. An empty query asks
// the database nothing.
SearchResults find(sql::Connection& db, std::string_view query);
// The same on the current request's connection, which a blank query does not
// even open.
SearchResults find(std::string_view query);

}  // namespace app::search

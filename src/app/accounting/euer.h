#pragma once
// The income-surplus statement (EÜR) of one calendar year: its figures and
// lists, shown at /euer/ and packed into the export archive.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/money.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::accounting {

// One income entry: a paid invoice (also a correction invoice) or a payment
// without invoice.
struct IncomeItem {
  std::string kind;  // "invoice", "order_payment" or "direct_sale"
  std::string number;
  std::string label;
  Cents amount;      // an invoice's amount; a payment's less what was refunded of it
  std::string date;  // ISO year-month-day
  std::string url;
  std::int64_t id = 0;
  bool credit = false;
};

struct EuerData {
  std::vector<int> available_years;  // descending, current year included
  int selected_year = 0;
  Cents einnahmen;
  Cents ausgaben;
  Cents gewinn;
  std::vector<std::pair<std::string, Cents>> ausgaben_by_category;
  std::vector<IncomeItem> einnahmen_liste;  // newest first
  std::vector<sql::Row> ausgaben_liste;     // newest first
};

// The statement of the year asked for (`year` as sent; none, no number or a
// year without data: the current year). `here` is the address detail links
// lead back to.
EuerData euer_context(sql::Connection& db, const std::optional<std::string>& year, const std::string& here);

}  // namespace app::accounting

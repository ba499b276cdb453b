#pragma once
// The import analysis (every product of a file compared with the products
// above it and with the stored catalogue, giving a verdict each), the counts
// per verdict, and the writing of the ticked entries. The analysis only
// reads; the writing does not commit (the caller commits once).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/article_import/proposal.h"
#include "app/article_import/reading.h"
#include "sql/connection.h"
#include "sql/row.h"

namespace app::article_import {

// The stored articles (every column, ascending id) and four lookups into them.
struct ExistingIndex {
  std::vector<sql::Row> rows;
  std::map<std::int64_t, std::size_t> by_number;        // the later id wins
  std::unordered_map<std::string, std::size_t> by_sku;  // lower-cased token; the first id wins
  std::map<std::pair<std::optional<std::string>, std::string>, std::size_t> by_ref;  // (source, ref); first wins
  std::unordered_map<std::string, std::size_t> by_name;                              // trimmed, lower-cased; first wins
};

struct ImportEntry {
  int line = 0;
  int rows = 0;
  ArticleData data;
  std::vector<std::string> notes;
  std::string status;
  std::optional<sql::Row> existing;
  std::vector<std::string> fill;  // of "sku", "price", "description", "shop_ref"
};

std::vector<ImportEntry> analyze(sql::Connection& db, const std::vector<std::string>& header,
                                 const std::vector<Row>& body, const ColumnMapping& mapping, const std::string& fmt);

// Verdict -> count, all five in the order of import_columns::STATUSES().
std::vector<std::pair<std::string, int>> summary(const std::vector<ImportEntry>& entries);

struct ImportResult {
  int added = 0;
  int updated = 0;
  // (new article id, its image addresses), in entry order.
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> new_ids;
};

using NumberSource = std::function<std::int64_t(sql::Connection&)>;

// Creates the ticked NEW entries (numbered by `next_number`, called just
// before each insert; the kind from `kinds` when chosen) and fills the empty
// fields of the stored articles of the ticked UPDATE entries. Other ticks are
// ignored. Does not commit.
ImportResult import_rows(sql::Connection& db, const std::vector<ImportEntry>& entries,
                         const std::set<std::size_t>& picks, const std::map<std::size_t, std::string>& kinds,
                         const NumberSource& next_number);

}  // namespace app::article_import

#pragma once
// The article catalogue as one semicolon-separated CSV file, which is also
// the import's own format: read back, it is recognised by its headings and
// matched to the stored articles by their numbers.

#include <string>
#include <vector>

#include "sql/connection.h"

namespace app::article_import {

// The nine headings of the export.
const std::vector<std::string>& EXPORT_HEADER();

// Byte-order mark, the heading row, then one record per article ordered by
// article number (articles without one first); ";" between fields, CR LF
// after each record. Only reads.
std::string export_csv(sql::Connection& db);

}  // namespace app::article_import

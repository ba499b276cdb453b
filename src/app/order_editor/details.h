#pragma once
// What the order page shows of each part beyond its own row: the filament
// rows for the whole quantity, the article behind an article position, and
// the planned print slot. Each is a map from the part's id; reads only.

#include <cstdint>
#include <map>
#include <vector>

#include "sql/row.h"
#include "support/json.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

// Part id -> its filament rows with the grams for all pieces; parts without
// rows (or with unreadable ones) are left out.
std::map<std::int64_t, support::json::Value> part_filaments(const std::vector<sql::Row>& items);

// Part id -> the details of its article (url, number, kind, thumb_url,
// colors, files, reserved, delivery); parts without an existing article are
// left out. Links to article pages the program does not serve are null.
std::map<std::int64_t, support::json::Value> article_info(sql::Connection& db, const std::vector<sql::Row>& items);

// Part id -> the planned print slot (text, date, past, printer) or null, for
// every part.
std::map<std::int64_t, support::json::Value> planned_labels(sql::Connection& db, const std::vector<sql::Row>& items);

}  // namespace app::order_editor

#pragma once
// Article numbers ("ART-" and at least four digits) and shop SKUs (the
// product codes under which online shops sell an article; any number of
// them per article, stored as distinct tokens joined by ", ").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/row.h"

namespace app::articles {

// The highest article_number of all articles plus 1 (1 when none has a
// number). Only reads; nothing is reserved.
std::int64_t next_number(sql::Connection& db);

// next_number read in a db.transaction(): inside the caller's transaction,
// which inserts the article with this number, the write lock is held from
// its start, so no other connection can store an article between this read
// and the insert.
std::int64_t draw_number(sql::Connection& db);

// "ART-0007", "ART-12345"; the empty text for no number and for 0.
std::string number_label(std::optional<std::int64_t> number);

// The number of a label: the whole text is blanks, "ART" (any letter case),
// at most one hyphen or blank, zeros, digits, blanks. nullopt for anything
// else (and for a number too large to hold).
std::optional<std::int64_t> parse_number(std::optional<std::string_view> text);

// The SKU tokens of a field: split at every comma, semicolon and line feed,
// each piece stripped, empty pieces dropped; order, case and repeats kept.
std::vector<std::string> sku_tokens(std::optional<std::string_view> text);

// The distinct tokens (exact comparison, first occurrence kept) joined by
// ", "; nullopt when there is none.
std::optional<std::string> clean_skus(std::optional<std::string_view> text);

// The first other article (ascending id) that already uses one of the tokens
// of `text`, compared without regard to letter case: the token as that
// article writes it and the article's record. nullopt when there is none; a
// text without tokens reads nothing.
std::optional<std::pair<std::string, sql::Row>> sku_conflict(sql::Connection& db, std::optional<std::string_view> text,
                                                             std::optional<std::int64_t> exclude_id = std::nullopt);

}  // namespace app::articles

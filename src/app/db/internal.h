#pragma once
// Small helpers shared by the database modules; not for other callers.

#include <string>
#include <string_view>

#include "sql/value.h"

namespace app::db::internal {

// The value as text: text unchanged, whole numbers in digits, reals in their
// shortest text ("2.5", "120.0"),
// blob bytes as they are, NULL as the empty text.
std::string value_text(const sql::Value& v);

// NULL or the empty text.
bool is_empty(const sql::Value& v);

// The first `count` characters (code points) of UTF-8 text, like text[:count].
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace app::db::internal

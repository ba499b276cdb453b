#pragma once
// The order page: one order whole, with its customer, parts and their costs,
// files and print data, documents, payment state, delivery summary, event
// timeline and progress stepper, and the facts from which it chooses the
// actions it offers. Building the context only reads.

#include <optional>

#include "jinja/value.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::order_pages {

// The page context (51 keys and those of the digital-delivery panel).
jinja::Dict show_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer);

}  // namespace app::order_pages

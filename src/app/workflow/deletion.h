#pragma once
// Deleting an order that never led to money or a document: the order row
// goes, its parts and events with it (foreign keys); payments stay with an
// empty order; an invoice that still names the order stops the deletion.
// Files on disk are left where they are.

#include <cstdint>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// Deletes the order row once its block reason and payment link are dealt
// with; refused while an invoice or correction invoice still names it.
support::Outcome<> delete_order(sql::Connection& db, std::int64_t order_id);

}  // namespace app::workflow

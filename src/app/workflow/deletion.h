#pragma once
// Deleting an order that never led to money or a document: the order row
// goes, its parts and events with it (foreign keys); payments stay with an
// empty order; an invoice that still names the order stops the deletion.
// Files on disk are left where they are.

#include "web/request.h"
#include "web/response.h"

namespace app::workflow {

// POST /auftraege/<order_id>/loeschen.
web::Response delete_order(web::Request& request);

}  // namespace app::workflow

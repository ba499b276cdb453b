#pragma once
// Two facts of an order kept by hand: the manual delivery deadline in working
// days (in place of the calculated delivery time, logged as delivery_changed)
// and the parcel's tracking number (stored only; no mail, no event).

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace app::workflow {

// A whole number of working days of at least 1 from the field's text (white
// space around it allowed, leading zeros too); none for anything else, also
// for a number too large to store.
std::optional<std::int64_t> parse_working_days(std::string_view text);

// POST /auftraege/<order_id>/lieferfrist and /auftraege/<order_id>/sendungsnummer.
web::Response update_delivery(web::Request& request);
web::Response save_tracking(web::Request& request);

}  // namespace app::workflow

#pragma once
// Moving an order forward through its progress states by hand, and the short
// undo of the newest such change. The change remembers itself in the user's
// session (`status_undo`); the undo takes it back only while it is at most
// STATUS_UNDO_WINDOW_SECONDS old and nothing else has happened to the order
// since (its newest event is still the one the change wrote).

#include <cstdint>
#include <functional>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace app::workflow {

inline constexpr double STATUS_UNDO_WINDOW_SECONDS = 30;

// The clock of the undo window: seconds since the Unix epoch. Tests put in
// their own clock (an empty function restores the wall clock); set it only
// while no request runs.
double status_undo_now();
void set_status_undo_clock(std::function<double()> clock);

// Writes the session's undo record for a committed change that wrote the
// event `event_id`, replacing any earlier record. Needs a request context.
void remember_status_change(std::int64_t order_id, std::int64_t event_id, const std::string& old_status,
                            const std::string& new_status);

// POST /auftraege/<order_id>/status and POST /auftraege/status/rueckgaengig.
web::Response update_status(web::Request& request);
web::Response undo_status(web::Request& request);

}  // namespace app::workflow

#pragma once
// Moving an order forward through its progress states by hand, and the short
// undo of the newest such change. The views keep the change's undo record in
// the user's session (STATUS_UNDO_KEY); the undo takes it back only while it
// is at most STATUS_UNDO_WINDOW_SECONDS old and nothing else has happened to
// the order since (its newest event is still the one the change wrote).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

inline constexpr double STATUS_UNDO_WINDOW_SECONDS = 30;

// The clock of the undo window: seconds since the Unix epoch. Tests put in
// their own clock (an empty function restores the wall clock); set it only
// while no request runs.
double status_undo_now();
void set_status_undo_clock(std::function<double()> clock);

// The session key of the undo record; a new record replaces any earlier one.
inline constexpr const char* STATUS_UNDO_KEY = "status_undo";

// The undo record of a committed change that wrote the event `event_id`,
// stamped with the undo window's clock.
nlohmann::json status_undo_record(std::int64_t order_id, std::int64_t event_id, const std::string& old_status,
                                  const std::string& new_status);

// A change of the progress state made by hand: the event it wrote, the
// state before, and the message that says what was set.
struct StatusChange {
  std::int64_t event_id = 0;
  std::string old_status;
  std::string message;
};

// Sets the order's progress state to `new_status` and logs the step; none
// when the order is in that state already. Refused with why: a state that
// does not exist, an unknown order, a step the order's state does not allow.
support::Outcome<std::optional<StatusChange>> change_status(sql::Connection& db, std::int64_t order_id,
                                                            const std::string& new_status);

// Takes the change of the session's undo record back (the event goes, the
// old state returns) while the order is still in the new state and that
// event is its newest; answers the message that says so. Refused when the
// order changed meanwhile.
support::Outcome<std::string> undo_status_change(sql::Connection& db, std::optional<std::int64_t> order_id,
                                                 std::optional<std::int64_t> event_id, const std::string& old_status,
                                                 const std::string& new_status);

}  // namespace app::workflow

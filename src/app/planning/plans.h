#pragma once
// The planning board's writes: a part's planned slot (start and printer) and
// the blocked times of printers. Each write is one transaction of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/outcome.h"
#include "web/form_data.h"

namespace sql {
class Connection;
}

namespace app::planning {

// The planned slot of a part as stored; both empty when the plan was cleared.
struct PartPlan {
  std::optional<std::string> start;  // PLANNED_FORMAT
  std::optional<std::int64_t> printer;
};

// Plans the part `item_id` from `start` (stripped; empty clears the plan) on
// `printer` (kept only with a start and when it names an existing printer).
// nullopt when there is no such part or it is a part of a standard order
// without print time; refused with the German message when the start is no
// valid planned time.
std::optional<support::Outcome<PartPlan>> plan_part(sql::Connection& db, std::int64_t item_id, std::string_view start,
                                                    std::string_view printer);

// The checked fields of a blocked time.
struct BlockFields {
  std::string title;
  std::optional<std::string> note;
  std::string start;  // PLANNED_FORMAT
  double hours = 0;
  std::optional<std::int64_t> printer_id;
};

// Reads a blocked time from a posted form; the fields, or refused with the
// German message of the first failing check (title, start, duration).
support::Outcome<BlockFields> _block_from_form(sql::Connection& db, const web::MultiDict& form);

// Adds the blocked time of a posted form; its row id, or the message of the
// first failing check.
support::Outcome<std::int64_t> create_block(sql::Connection& db, const web::MultiDict& form);
// Replaces the blocked time `block_id` by the posted form; nullopt when there
// is no such blocked time, refused with the message of the first failing check.
std::optional<support::Outcome<>> save_block(sql::Connection& db, std::int64_t block_id, const web::MultiDict& form);
// Deletes the blocked time `block_id`; an unknown id changes nothing.
void delete_block(sql::Connection& db, std::int64_t block_id);

}  // namespace app::planning

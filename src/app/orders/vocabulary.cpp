/*
 * Looks up an event type's table entry; the fallback borrows the caller's text.
 */
#include "app/orders/vocabulary.h"

namespace app::orders {

EventMeta event_meta(std::string_view event_type) {
  for (const EventMeta& meta : EVENT_TYPE_META)
    if (meta.type == event_type) return meta;
  return {event_type, event_type, "done"};
}

}  // namespace app::orders

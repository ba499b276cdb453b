#include "app/instance_lock.h"

namespace app::instance_lock {

web::Blueprint& bp() {
  // The lock guard and the take-over and release actions are added with the
  // lock itself.
  static web::Blueprint blueprint("instance_lock", "/instanz");
  return blueprint;
}

}  // namespace app::instance_lock

#pragma once
// Multi-device operation: the lock on the data folder that one PC holds.
// Its blueprint `instance_lock` under /instanz is registered last of all.

#include "web/request.h"
#include "web/response.h"
#include "web/blueprint.h"

namespace app::instance_lock {

web::Blueprint& bp();

}  // namespace app::instance_lock

#pragma once
// The views' side of the actions only this PC may ask for (network.h): who
// asks, read from the request, and the refusal of such an action flashed.

#include <string>

#include "app/network.h"
#include "support/outcome.h"

namespace app::routes::this_pc {

// Whether the current request comes from this PC: its peer address is one of
// network::LOCAL_ADDRESSES (no forwarding header counts). Needs a request.
bool is_local_request();

// Who asks in the current request: from this PC, and whether by POST.
network::Asker asker();

// Flashes the refusal of a machine action as an error; an action done says nothing.
void flash_refusal(const support::Outcome<>& outcome);

}  // namespace app::routes::this_pc

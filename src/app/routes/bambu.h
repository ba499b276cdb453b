#pragma once
// The printer views are built in app/printers/views.h; these names stay for
// the pages beside the printers page that show them (the dashboard).

#include "app/printers/views.h"

namespace app::routes::bambu {

using app::printer_views::printers_context;
using app::printer_views::PrintersContext;

}  // namespace app::routes::bambu

#pragma once
// Printers polled over HTTP (Klipper through Moonraker, PrusaLink,
// OctoPrint). So far only what the printer views ask: whether any such
// printer is configured, and its status, which reads "verbindet" without data
// until the poller keeps polling entries.

#include <cstdint>
#include <string_view>

#include "app/printers/status.h"
#include "app/settings/store.h"
#include "sql/connection.h"

namespace app::printer_http {

// The HTTP kinds in their fixed order, with their short labels.
inline constexpr const auto& KINDS = settings::HTTP_PRINTER_KINDS;

// The short label of a kind, or empty when it is no HTTP kind.
std::string_view kind_label(std::string_view kind);

// Whether at least one printer of an HTTP kind has an address.
bool is_configured(sql::Connection& db);

// The status of the printer with this id.
printers::HttpPrinterStatus get_status(std::int64_t printer_id);

}  // namespace app::printer_http

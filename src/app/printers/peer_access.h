#pragma once
// The test seam of the printer connections and the printer maker's services.
//
// While the environment variable NORVELKA_PRINTER_TEST_CA names a PEM file,
// printer connections and the maker's services may reach loopback addresses
// (test peers on this machine), and the maker's services trust that file's
// CAs in addition to the system's. It is logged once when first seen. It is
// never a setting.

#include <optional>
#include <string>

namespace app::printers {

inline constexpr const char* TEST_CA_ENV = "NORVELKA_PRINTER_TEST_CA";

// The PEM file of the seam, or nullopt when it is not set.
std::optional<std::string> test_ca_file();

// Whether loopback addresses may be reached (the seam is set).
inline bool loopback_allowed() {
  return test_ca_file().has_value();
}

}  // namespace app::printers

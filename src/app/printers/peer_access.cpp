/*
 * Reads the path from the environment afresh on each call, with an empty value taken as unset.
 */
#include "app/printers/peer_access.h"

#include <atomic>
#include <cstdlib>

#include "support/log.h"

namespace app::printers {

std::optional<std::string> test_ca_file() {
  const char* value = std::getenv(TEST_CA_ENV);
  if (!value || !*value) return std::nullopt;
  static std::atomic<bool> logged{false};
  // exchange() returns the old value, so of several threads only the first one logs.
  if (!logged.exchange(true)) {
    support::log::get_logger("app.printers")
        .warning(std::string("Testzugang fuer Drucker aktiv (") + TEST_CA_ENV + "=" + value +
                 "): Loopback erlaubt, zusaetzliche CA");
  }
  return std::string(value);
}

}  // namespace app::printers

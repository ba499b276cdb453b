/*
 * Converts a time point to local calendar fields and text; output too long for the buffer gives an
 * empty string.
 */
#include "support/local_time.h"

#include <ctime>

namespace support {

std::string format_local(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace support

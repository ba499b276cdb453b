#pragma once
// Local wall-clock time as text, through the system's time zone rules.

#include <chrono>
#include <string>

namespace support {

// `when` in local time, formatted by strftime's `format` (up to 127 characters of output).
std::string format_local(std::chrono::system_clock::time_point when, const char* format);

// The current local time, formatted likewise.
inline std::string format_local_now(const char* format) {
  return format_local(std::chrono::system_clock::now(), format);
}

}  // namespace support

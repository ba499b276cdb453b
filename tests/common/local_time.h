#pragma once
// Time points of a given local wall-clock time (the TZ of the test run).

#include <chrono>
#include <ctime>

namespace test_common {

inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace test_common

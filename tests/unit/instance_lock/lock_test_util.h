#pragma once
// Helpers of the lock tests: temporary folders, whole files, a settable clock
// and a log catcher.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "common/log_catcher.h"
#include "common/temp_dir.h"

namespace lock_test {

namespace fs = std::filesystem;

using test_common::make_temp_dir;
using test_common::read_file;
using test_common::source_dir;
using test_common::write_file;

// A clock the test sets; safe to read from other threads.
class FakeClock {
 public:
  explicit FakeClock(double start) : now_(start) {}
  double operator()() const { return now_.load(); }
  void set(double t) { now_.store(t); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  std::function<double()> fn() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<double> now_;
};

using test_common::LogCatcher;

}  // namespace lock_test

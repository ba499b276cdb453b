#pragma once
// Collects the log records written while it lives; safe against records
// written from other threads.

#include <mutex>
#include <string>
#include <vector>

#include "support/log.h"

namespace test_common {

class LogCatcher {
 public:
  LogCatcher() {
    id_ = support::log::add_sink([this](const std::string& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~LogCatcher() { support::log::remove_sink(id_); }
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;

  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // How many records contain `needle`.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& r : records())
      if (r.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace test_common

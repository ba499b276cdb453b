#pragma once
// Helpers of the lock, LAN and firewall tests: temporary folders, whole files,
// a settable clock and a log catcher.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"

namespace lock_test {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  const char* dir = std::getenv("NORVELKA_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

inline fs::path make_temp_dir(const std::string& prefix) {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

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

// Collects the log records written while it lives.
class LogCatcher {
 public:
  LogCatcher() {
    id_ = support::log::add_sink([this](const std::string& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~LogCatcher() { support::log::remove_sink(id_); }
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& r : records())
      if (r.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace lock_test

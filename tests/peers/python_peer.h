#pragma once
// A loopback peer written in Python (tests/peers/*.py): its own temporary
// folder, one listener on a free loopback port per mode, and the JSON-lines
// event log the script writes there. The mail peers are built on it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/temp_dir.h"
#include "support/json.h"
#include "support/process.h"
#include "support/text.h"

namespace peers {

class PythonPeer {
 public:
  explicit PythonPeer(const std::string& dir_prefix) : dir_(test_common::make_temp_dir(dir_prefix)) {}
  ~PythonPeer() {
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    test_common::remove_tree(dir_);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // Runs tests/peers/<script> with `args`, "--log" to the event log and one
  // "--listen mode:port" per mode, and waits until every port answers.
  void start(const char* script, std::vector<std::string> args, const std::vector<std::string>& modes,
             const char* what) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (test_common::source_dir() / "tests" / "peers" / script).string(), "--log",
                                     file("events.jsonl")};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& mode : modes) {
      ports_[mode] = test_common::free_port();
      argv.push_back("--listen");
      argv.push_back(mode + ":" + std::to_string(ports_[mode]));
    }
    pid_ = support::process::start_detached(argv);
    const bool ready = test_common::eventually(
        [this] {
          for (const auto& [mode, port] : ports_)
            if (!test_common::port_open(port)) return false;
          return true;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ready) << what << " startet nicht";
  }

  int port(const std::string& mode) const { return ports_.at(mode); }

  // Every event so far, optionally only of one kind.
  std::vector<support::json::Value> events(const std::string& kind = "") const {
    std::vector<support::json::Value> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "events.jsonl", ec)) return out;
    const std::string text = test_common::read_file(dir_ / "events.jsonl");
    for (const std::string_view line : support::text::splitlines(text)) {
      if (line.empty()) continue;
      support::json::Value event = support::json::parse(line);
      if (kind.empty() || event["event"] == kind) out.push_back(std::move(event));
    }
    return out;
  }
  void clear() const { std::filesystem::remove(dir_ / "events.jsonl"); }

 private:
  std::filesystem::path dir_;
  std::map<std::string, int> ports_;
  pid_t pid_ = -1;
};

}  // namespace peers

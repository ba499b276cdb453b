#pragma once
// A loopback peer written in Python (tests/peers/*.py): its own temporary
// folder, one listener per mode on a loopback port the system picks, and the JSON-lines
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

  // Runs tests/peers/<script> with `args`, "--log" to the event log, one
  // "--listen mode:0" per mode and "--ports" to the file in which the script
  // names the port the system gave each listener, and waits until that file
  // names every mode and every port answers. A port chosen here and bound
  // there could be taken by a test running beside in between.
  void start(const char* script, std::vector<std::string> args, const std::vector<std::string>& modes,
             const char* what) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (test_common::source_dir() / "tests" / "peers" / script).string(),
                                     "--log",
                                     file("events.jsonl"),
                                     "--ports",
                                     file("ports.txt")};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& mode : modes) {
      argv.push_back("--listen");
      argv.push_back(mode + ":0");
    }
    pid_ = support::process::start_detached(argv);
    const bool ready = test_common::eventually(
        [this, &modes] {
          std::error_code ec;
          if (!std::filesystem::exists(dir_ / "ports.txt", ec)) return false;
          ports_.clear();
          const std::string listed = test_common::read_file(dir_ / "ports.txt");
          for (const std::string_view line : support::text::splitlines(listed)) {
            const std::size_t blank = line.find(' ');
            if (blank == std::string_view::npos) continue;
            ports_[std::string(line.substr(0, blank))] = std::stoi(std::string(line.substr(blank + 1)));
          }
          for (const std::string& mode : modes)
            if (!ports_.count(mode) || !test_common::port_open(ports_.at(mode))) return false;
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

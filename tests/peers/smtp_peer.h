#pragma once
// The loopback SMTP peer (tests/peers/smtp_peer.py on python3-aiosmtpd) for
// mail tests: a test CA and a "localhost" certificate made with OpenSSL, one
// listener per mode, and the peer's event log read back as JSON. Set
// NORVELKA_MAIL_TEST_CA to ca_file() so that the program trusts the peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

class SmtpPeer {
 public:
  static constexpr const char* USER = "shop@example.org";
  static constexpr const char* PASSWORD = "geheim mit  Leerzeichen";

  // Starts the peer with the listeners `modes` ("starttls", "ssl", "plain", "refuse",
  // "noauth", "slow").
  explicit SmtpPeer(const std::vector<std::string>& modes) {
    dir_ = test_common::make_temp_dir("norvelka-smtp-peer");
    const auto d = [this](const char* name) { return (dir_ / name).string(); };
    test_common::make_test_certificates(dir_, "server", "Norvelka Mail Test CA");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (test_common::source_dir() / "tests" / "peers" / "smtp_peer.py").string(),
                                     "--cert", d("server.pem"), "--key", d("server.key"), "--log", d("events.jsonl"),
                                     "--user", USER, "--password", PASSWORD};
    for (const std::string& mode : modes) {
      ports_[mode] = test_common::free_port();
      argv.push_back("--listen");
      argv.push_back(mode + ":" + std::to_string(ports_[mode]));
    }
    pid_ = support::process::start_detached(argv);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
      ready = true;
      for (const auto& [mode, port] : ports_) ready = ready && test_common::port_open(port);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ready) << "SMTP-Testserver startet nicht";
  }
  ~SmtpPeer() {
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    test_common::remove_tree(dir_);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port(const std::string& mode) const { return ports_.at(mode); }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Every event so far, optionally only of one kind ("auth", "message").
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
  std::vector<support::json::Value> messages() const { return events("message"); }
  void clear() { std::filesystem::remove(dir_ / "events.jsonl"); }

 private:

  std::filesystem::path dir_;
  std::map<std::string, int> ports_;
  pid_t pid_ = -1;
};

}  // namespace peers

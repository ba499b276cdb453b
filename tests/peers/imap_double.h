#pragma once
// The scripted IMAP double (tests/peers/imap_double.py) for mail tests: one
// listener per mode ("ssl", "starttls", "nostarttls"), a script of answers
// that may change between mails, and the double's event log read back as
// JSON. The certificate comes from a folder holding ca.pem, server.pem and
// server.key (an SmtpPeer's, so that one test CA serves both), or is made
// here. Set NORVELKA_MAIL_TEST_CA to ca_file() so that the program trusts it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/temp_dir.h"
#include "support/json.h"
#include "support/process.h"
#include "support/text.h"

namespace peers {

// A test CA (ca.pem) and a "localhost" / 127.0.0.1 certificate signed by it
// (server.pem, server.key) in `dir`.
inline void make_test_certificates(const std::filesystem::path& dir) {
  test_common::make_test_certificates(dir, "server", "Norvelka IMAP Test CA");
}

class ImapDouble {
 public:
  static constexpr const char* USER = "shop@example.org";
  static constexpr const char* PASSWORD = "geheim mit  Leerzeichen";

  explicit ImapDouble(const std::vector<std::string>& modes,
                      const std::optional<std::filesystem::path>& cert_dir = std::nullopt) {
    dir_ = test_common::make_temp_dir("norvelka-imap-double");
    const auto d = [this](const char* name) { return (dir_ / name).string(); };
    cert_dir_ = cert_dir.value_or(dir_);
    if (!cert_dir) make_test_certificates(dir_);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (test_common::source_dir() / "tests" / "peers" / "imap_double.py").string(),
                                     "--cert", (cert_dir_ / "server.pem").string(),
                                     "--key", (cert_dir_ / "server.key").string(),
                                     "--log", d("events.jsonl"), "--script", d("script.json"),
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
    EXPECT_TRUE(ready) << "IMAP-Testdouble startet nicht";
  }
  ~ImapDouble() {
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    test_common::remove_tree(dir_);
  }
  ImapDouble(const ImapDouble&) = delete;
  ImapDouble& operator=(const ImapDouble&) = delete;

  int port(const std::string& mode) const { return ports_.at(mode); }
  std::string ca_file() const { return (cert_dir_ / "ca.pem").string(); }

  // The answers from now on (see imap_double.py), as JSON text.
  void script(const std::string& json) { test_common::write_file(dir_ / "script.json", json); }

  // Every event so far, optionally only of one kind ("command", "login", "append").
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
  void clear() { std::filesystem::remove(dir_ / "events.jsonl"); }


 private:

  std::filesystem::path dir_, cert_dir_;
  std::map<std::string, int> ports_;
  pid_t pid_ = -1;
};

}  // namespace peers

#pragma once
// The scripted IMAP double (tests/peers/imap_double.py) for mail tests: one
// listener per mode ("ssl", "starttls", "nostarttls"), a script of answers
// that may change between mails, and the double's event log read back as
// JSON. The certificate comes from a folder holding ca.pem, server.pem and
// server.key (an SmtpPeer's, so that one test CA serves both), or is made
// here. Set NORVELKA_MAIL_TEST_CA to ca_file() so that the program trusts it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/loopback.h"
#include "common/temp_dir.h"
#include "support/json.h"
#include "peers/python_peer.h"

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
                      const std::optional<std::filesystem::path>& cert_dir = std::nullopt)
      : process_("norvelka-imap-double") {
    cert_dir_ = cert_dir.value_or(process_.dir());
    if (!cert_dir) make_test_certificates(process_.dir());
    process_.start("imap_double.py",
                   {"--cert", (cert_dir_ / "server.pem").string(), "--key", (cert_dir_ / "server.key").string(),
                    "--script", process_.file("script.json"), "--user", USER, "--password", PASSWORD},
                   modes, "IMAP-Testdouble");
  }

  int port(const std::string& mode) const { return process_.port(mode); }
  std::string ca_file() const { return (cert_dir_ / "ca.pem").string(); }

  // The answers from now on (see imap_double.py), as JSON text.
  void script(const std::string& json) { test_common::write_file(process_.dir() / "script.json", json); }

  // Every event so far, optionally only of one kind ("command", "login", "append").
  std::vector<support::json::Value> events(const std::string& kind = "") const { return process_.events(kind); }
  void clear() { process_.clear(); }

 private:
  PythonPeer process_;
  std::filesystem::path cert_dir_;
};

}  // namespace peers

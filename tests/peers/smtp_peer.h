#pragma once
// The loopback SMTP peer (tests/peers/smtp_peer.py on python3-aiosmtpd) for
// mail tests: a test CA and a "localhost" certificate made with OpenSSL, one
// listener per mode, and the peer's event log read back as JSON. Set
// NORVELKA_MAIL_TEST_CA to ca_file() so that the program trusts the peer.

#include <string>
#include <utility>
#include <vector>

#include "common/loopback.h"
#include "support/json.h"
#include "peers/python_peer.h"

namespace peers {

class SmtpPeer {
 public:
  static constexpr const char* USER = "shop@example.org";
  static constexpr const char* PASSWORD = "geheim mit  Leerzeichen";

  // Starts the peer with the listeners `modes` ("starttls", "ssl", "plain", "refuse",
  // "noauth", "slow").
  explicit SmtpPeer(const std::vector<std::string>& modes) : process_("norvelka-smtp-peer") {
    test_common::make_test_certificates(process_.dir(), "server", "Norvelka Mail Test CA");
    process_.start("smtp_peer.py",
                   {"--cert", process_.file("server.pem"), "--key", process_.file("server.key"), "--user", USER,
                    "--password", PASSWORD},
                   modes, "SMTP-Testserver");
  }

  int port(const std::string& mode) const { return process_.port(mode); }
  std::string ca_file() const { return process_.file("ca.pem"); }

  // The shop's mail settings that send through the listener `mode` with
  // STARTTLS as the peer's user.
  std::vector<std::pair<std::string, std::string>> mail_settings(const std::string& mode = "starttls") const {
    return {{"mail_provider", "custom"},         {"mail_smtp_host", "localhost"},
            {"mail_smtp_security", "starttls"},  {"mail_smtp_port", std::to_string(port(mode))},
            {"confirmation_sender_email", USER}, {"confirmation_sender_app_password", PASSWORD}};
  }

  // Every event so far, optionally only of one kind ("auth", "message").
  std::vector<support::json::Value> events(const std::string& kind = "") const { return process_.events(kind); }
  std::vector<support::json::Value> messages() const { return events("message"); }
  void clear() { process_.clear(); }

 private:
  PythonPeer process_;
};

}  // namespace peers

#pragma once
// Debian's Dovecot as a real IMAP server for mail tests, run by the test
// with a throwaway configuration: one passwd-file user, maildir under a
// temporary folder, a folder "Gesendete Elemente" with \Sent beside a plain
// "Sent", a certificate from a test CA of its own (ca_file()), and listeners on loopback for implicit TLS ("ssl") and
// STARTTLS ("starttls"). Mail is kept under the test's own user id, or
// under Dovecot's own user when the test runs as root.

#include <gtest/gtest.h>
#include <pwd.h>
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
#include "peers/imap_double.h"
#include "support/process.h"

namespace peers {

class DovecotPeer {
 public:
  static constexpr const char* USER = "shop@example.org";
  static constexpr const char* PASSWORD = "geheim mit  Leerzeichen";
  static constexpr const char* BINARY = "/usr/sbin/dovecot";

  static bool available() { return ::access(BINARY, X_OK) == 0; }

  DovecotPeer() {
    dir_ = test_common::make_temp_dir("norvelka-dovecot");
    make_test_certificates(dir_);
    // The login processes, under their own user, must reach the sockets inside.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    const std::filesystem::path& cert_dir = dir_;
    ports_["starttls"] = test_common::free_port();
    ports_["ssl"] = test_common::free_port();
    const std::string d = dir_.string();
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "home");
    test_common::write_file(dir_ / "passwd", std::string(USER) + ":{PLAIN}" + PASSWORD + "\n");
    // Dovecot keeps no mail as root: as root the mail belongs to its own user.
    uid_t mail_uid = ::getuid();
    gid_t mail_gid = ::getgid();
    if (mail_uid == 0) {
      if (const passwd* pw = ::getpwnam("dovecot")) {
        mail_uid = pw->pw_uid;
        mail_gid = pw->pw_gid;
      }
      ::chown((dir_ / "home").c_str(), mail_uid, mail_gid);
    }
    const std::string uid = std::to_string(mail_uid), gid = std::to_string(mail_gid);
    test_common::write_file(
        dir_ / "dovecot.conf",
        "protocols = imap\n"
        "listen = 127.0.0.1\n"
        "base_dir = " +
            d +
            "/run\n"
            "state_dir = " +
            d +
            "/state\n"
            "log_path = " +
            d +
            "/dovecot.log\n"
            "ssl = yes\n"
            "ssl_cert = <" +
            (cert_dir / "server.pem").string() +
            "\n"
            "ssl_key = <" +
            (cert_dir / "server.key").string() +
            "\n"
            "disable_plaintext_auth = yes\n"
            "auth_mechanisms = plain login\n"
            "auth_failure_delay = 0\n"
            "first_valid_uid = 0\n"
            "first_valid_gid = 0\n" +
            service_users() + "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d +
            "/passwd\n}\n"
            "userdb {\n  driver = static\n  args = uid=" +
            uid + " gid=" + gid + " home=" + d +
            "/home/%u\n}\n"
            "mail_location = maildir:~/Maildir\n"
            "mail_save_crlf = yes\n"
            "namespace inbox {\n  inbox = yes\n  separator = /\n"
            "  mailbox Sent {\n    auto = create\n  }\n"
            "  mailbox \"Gesendete Elemente\" {\n    auto = create\n    special_use = \\Sent\n  }\n}\n"
            "service imap-login {\n"
            "  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
            std::to_string(ports_["starttls"]) +
            "\n  }\n"
            "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " +
            std::to_string(ports_["ssl"]) +
            "\n    ssl = yes\n  }\n"
            "  chroot =\n"
            "}\n"
            "service anvil {\n  chroot =\n}\n");
    pid_ = support::process::start_detached({BINARY, "-F", "-c", d + "/dovecot.conf"});
    test_common::eventually(
        [this] { return test_common::port_open(port("ssl")) && test_common::port_open(port("starttls")); },
        std::chrono::seconds(20));
    EXPECT_TRUE(test_common::port_open(port("ssl"))) << "Dovecot startet nicht: " << log();
  }
  ~DovecotPeer() {
    // The server runs in a session of its own (its pid is the group's id):
    // the whole group goes at once, since nothing it holds is kept.
    if (pid_ > 0 && ::kill(-pid_, SIGKILL) == 0) {
      for (int i = 0; i < 250 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    test_common::remove_tree(dir_);
  }
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  int port(const std::string& mode) const { return ports_.at(mode); }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // The maildir folder of a mailbox ("" for INBOX).
  std::filesystem::path maildir(const std::string& mailbox) const {
    const std::filesystem::path root = dir_ / "home" / USER / "Maildir";
    return mailbox.empty() ? root : root / ("." + mailbox);
  }
  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / "dovecot.log", ec) ? test_common::read_file(dir_ / "dovecot.log") : "";
  }

 private:
  // Dovecot's login processes refuse to run as root: as root they take the
  // package's own users; otherwise everything runs as the test's user.
  static std::string service_users() {
    if (::getuid() == 0) return "default_internal_user = dovecot\ndefault_login_user = dovenull\n";
    const auto name = [](const char* flag) {
      return std::string(support::text::strip(support::process::run({"id", flag}).out));
    };
    return "default_internal_user = " + name("-un") + "\ndefault_login_user = " + name("-un") +
           "\ndefault_internal_group = " + name("-gn") + "\n";
  }

  std::filesystem::path dir_;
  std::map<std::string, int> ports_;
  pid_t pid_ = -1;
};

}  // namespace peers

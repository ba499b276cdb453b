/*
 * Gives each test its own HTTPS server on a free loopback port, with scripted answers per path and
 * a record of what was asked. The certificates come from one shared set built on first use, while
 * the signing key is new for each site. A test sets answers through on(), json() or status(),
 * installs the result of seam() with a SeamGuard, runs the updater and then reads requests().
 * Answers and records are shared between the test's thread and the server's threads, so one mutex
 * guards them.
 */
#pragma once
// A loopback HTTPS update site for the tests: a test CA and a server
// certificate for 127.0.0.1 made with the openssl tool at start, an Ed25519
// key pair made at start, and a cpp-httplib server whose answers each test
// sets. The updater reaches it only through its test seam.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "app/updater/ed25519.h"
#include "app/updater/updater.h"
#include "common/temp_dir.h"
#include "support/process.h"

namespace updater_test {

namespace fs = std::filesystem;
using app::updater::Json;

inline app::updater::ed25519::Bytes bytes_of(std::string_view text) {
  return app::updater::ed25519::Bytes(text.begin(), text.end());
}

// The 32 bytes are the length of an Ed25519 private key. Each draw from the device fills one byte,
// as the cast keeps the low eight bits.
inline app::updater::ed25519::Bytes random_secret() {
  std::random_device rd;
  app::updater::ed25519::Bytes secret(32);
  for (auto& b : secret) b = static_cast<std::uint8_t>(rd());
  return secret;
}

// The test CA and the server's certificate, made once per test program.
struct Pki {
  fs::path dir;
  fs::path ca_cert, server_cert, server_key;
  fs::path other_ca;  // a CA that did not sign the server's certificate
  // A function-local static is built once even when several threads arrive together. If an openssl
  // call throws, it stays unbuilt and the next call tries again.
  static const Pki& get() {
    static const Pki pki = [] {
      Pki p;
      p.dir = test_common::make_temp_dir("updater-pki");
      p.ca_cert = p.dir / "ca.pem";
      p.server_cert = p.dir / "server.pem";
      p.server_key = p.dir / "server.key";
      const auto ca_key = p.dir / "ca.key";
      const auto csr = p.dir / "server.csr";
      const auto ext = p.dir / "ext.cnf";
      // Clients that connect to an IP address look for it among the subject alternative names, so
      // the CN alone would not pass verification.
      test_common::write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
      auto run = [](std::vector<std::string> argv) {
        const auto result = support::process::run(argv);
        if (!result.ok()) throw std::runtime_error("openssl: " + result.err);
      };
      // -nodes leaves the key unencrypted; otherwise openssl would ask for a passphrase and the
      // run would not finish unattended.
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key.string(), "-out",
           p.ca_cert.string(), "-days", "2", "-subj", "/CN=Norvelka Test CA"});
      run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p.server_key.string(), "-out", csr.string(),
           "-subj", "/CN=127.0.0.1"});
      run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", p.ca_cert.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-out", p.server_cert.string(), "-days", "2", "-extfile", ext.string()});
      p.other_ca = p.dir / "other-ca.pem";
      // Same subject name as the first CA but a different key, so a client that trusts this one
      // must refuse the server because of the signature, not because of an unknown issuer name.
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (p.dir / "other-ca.key").string(),
           "-out", p.other_ca.string(), "-days", "2", "-subj", "/CN=Norvelka Test CA"});
      return p;
    }();
    return pki;
  }
};

class UpdateSite {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  UpdateSite() : server_(Pki::get().server_cert.c_str(), Pki::get().server_key.c_str()), secret_(random_secret()) {
    // One catch-all route sends every GET to dispatch(), so tests can add or replace paths while
    // the server is already running.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread. The port is already known from
    // the bind before it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server accepts requests, at most 5000 rounds of 2 ms, so about ten seconds.
    for (int i = 0; !server_.is_running(); ++i) {
      if (i == 5000) throw std::runtime_error("update site did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~UpdateSite() {
    // stop() makes the listening call return; joining before that would wait forever. Both must
    // happen before the members used by dispatch() are destroyed.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "https://" + host(); }
  const app::updater::ed25519::Bytes& secret() const { return secret_; }
  std::string public_key_hex() const {
    return app::updater::ed25519::to_hex(app::updater::ed25519::public_key(secret_));
  }

  // The updater talks to this site with its CA and key.
  app::updater::SiteOverride seam(int timeout_seconds = 2) const {
    return {host(), Pki::get().ca_cert.string(), public_key_hex(), timeout_seconds};
  }

  // The answer of one path (GET and HEAD).
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void json(const std::string& path, const std::string& body, int status = 200) {
    on(path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  void status(const std::string& path, int status, std::string location = "") {
    // Captured by value, since the handler runs long after this call has returned.
    on(path, [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
    });
  }

  // A signature of version and digest under this site's key, as hex.
  std::string sign(const std::string& version, const std::string& sha256) const {
    const std::string message = app::updater::signed_message(version, sha256);
    return app::updater::ed25519::to_hex(app::updater::ed25519::sign(secret_, bytes_of(message)));
  }

  std::vector<std::string> requests() {
    // Returns a copy taken under the lock, as the server may append while the test reads.
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string last_cache_control() {
    std::lock_guard lock(mutex_);
    return cache_control_;
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // The handler is copied under the lock but called after its release, so a handler may itself
    // call on() or requests() without a deadlock, and a slow one does not hold up other requests.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(req.method + " " + req.path);
      // Overwritten by each request; a request without the header leaves an empty string.
      cache_control_ = req.get_header_value("Cache-Control");
      const auto it = handlers_.find(req.path);
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  }

  httplib::SSLServer server_;
  app::updater::ed25519::Bytes secret_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> seen_;
  std::string cache_control_;
};

// Installs the site's seam for the lifetime of the object.
struct SeamGuard {
  explicit SeamGuard(const app::updater::SiteOverride& site) { app::updater::detail::_set_site_for_tests(site); }
  ~SeamGuard() { app::updater::detail::_set_site_for_tests(std::nullopt); }
};

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // The buffer has room for the largest digest; length cuts it to the 32 bytes that SHA-256
  // writes.
  return app::updater::ed25519::to_hex(std::span(digest, length));
}

}  // namespace updater_test

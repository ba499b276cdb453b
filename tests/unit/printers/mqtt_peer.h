#pragma once
// Peers of a Bambu Lab printer in LAN mode on loopback, shared by the tests
// of the connection keeper and of the printer settings: a mosquitto broker
// with a TLS listener (certificate from a test CA made here) and a password
// file for "bblp", and a fake printer (a libmosquitto client) that answers
// the full-report request with a report of our own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/loopback.h"
#include "support/process.h"

namespace mqtt_peer {

using namespace std::chrono_literals;

// The access code the broker accepts for "bblp".
inline constexpr const char* RIGHT_CODE = "a1b2c3d4";

using test_common::eventually;
using test_common::free_port;
using test_common::port_open;
using test_common::run_ok;

// A mosquitto broker on 127.0.0.1: a TLS listener and a plain one (for the
// fake printer), both behind the password file. Files go into `dir`; the
// test CA is `dir`/ca.pem, the broker's key pair `dir`/broker.pem and .key.
struct Broker {
  pid_t pid = 0;
  int tls_port = 0;
  int plain_port = 0;

  void start(const std::filesystem::path& dir) {
    const auto d = [&](const char* name) { return (dir / name).string(); };
    test_common::make_test_certificates(dir, "broker");
    run_ok({"mosquitto_passwd", "-b", "-c", d("passwd"), "bblp", RIGHT_CODE});
    tls_port = free_port();
    plain_port = free_port();
    test_common::write_file(dir / "mosquitto.conf",
                            "user root\n"
                            "per_listener_settings false\n"
                            "allow_anonymous false\n"
                            "password_file " +
                                d("passwd") +
                                "\n"
                                "listener " +
                                std::to_string(tls_port) +
                                " 127.0.0.1\n"
                                "cafile " +
                                d("ca.pem") +
                                "\n"
                                "certfile " +
                                d("broker.pem") +
                                "\n"
                                "keyfile " +
                                d("broker.key") +
                                "\n"
                                "listener " +
                                std::to_string(plain_port) + " 127.0.0.1\n");
    pid = support::process::start_detached({"mosquitto", "-c", d("mosquitto.conf")});
    const int tls = tls_port, plain = plain_port;
    ASSERT_TRUE(eventually([=] { return port_open(tls) && port_open(plain); }));
  }
  void stop() {
    const pid_t broker = pid;
    if (broker > 0 && ::kill(broker, SIGTERM) == 0) eventually([=] { return ::kill(broker, 0) != 0; }, 5s);
    pid = 0;
  }
};

// A printer as the broker sees it: answers every full-report request on its
// request topic with the report file, and keeps what it was sent.
class FakePrinter {
 public:
  FakePrinter(int port, std::string serial, std::string report)
      : serial_(std::move(serial)), report_(std::move(report)) {
    mosquitto_lib_init();
    client_ = mosquitto_new("fake-printer", true, this);
    mosquitto_username_pw_set(client_, "bblp", RIGHT_CODE);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
      auto* me = static_cast<FakePrinter*>(self);
      if (rc == 0) mosquitto_subscribe(m, nullptr, ("device/" + me->serial_ + "/request").c_str(), 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<FakePrinter*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto* m, void* self, const mosquitto_message* msg) {
      auto* me = static_cast<FakePrinter*>(self);
      const std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
      {
        std::lock_guard<std::mutex> guard(me->lock_);
        me->requests_.push_back(std::string(msg->topic) + " " + payload);
      }
      const std::string topic = "device/" + me->serial_ + "/report";
      mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(me->report_.size()), me->report_.data(), 1, false);
    });
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    eventually([this] { return subscribed_.load(); });
  }
  ~FakePrinter() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  // A report of the printer's own accord, as when its state changes.
  void publish(const std::string& report) {
    const std::string topic = "device/" + serial_ + "/report";
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(report.size()), report.data(), 1, false);
  }

 private:
  mosquitto* client_ = nullptr;
  std::string serial_;
  std::string report_;
  std::atomic<bool> subscribed_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace mqtt_peer

#pragma once
// Another device of the home network, as the program sees it: a relay on a
// free loopback port that passes every connection on to the program from
// the address 127.0.0.2. A browser that opens the relay's address is not on
// the server PC, since only 127.0.0.1 and ::1 count as this PC.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class OtherDevice {
 public:
  // Relays to the program on the loopback port `program_port`.
  explicit OtherDevice(int program_port) : program_port_(program_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("Relay nicht gestartet");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~OtherDevice() {
    stopping_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& relay : relays_) relay.join();
    ::close(listener_);
  }
  OtherDevice(const OtherDevice&) = delete;
  OtherDevice& operator=(const OtherDevice&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static sockaddr_in loopback(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }

  void accept_all() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int browser = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (browser < 0) continue;
      const int program = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in from = loopback("127.0.0.2", 0);
      const sockaddr_in to = loopback("127.0.0.1", program_port_);
      if (program < 0 || ::bind(program, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(program, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (program >= 0) ::close(program);
        ::close(browser);
        continue;
      }
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, browser, program] { relay(browser, program); });
    }
  }

  // Copies both ways until either side closes or the relay stops.
  void relay(int browser, int program) {
    pollfd ends[2] = {{browser, POLLIN, 0}, {program, POLLIN, 0}};
    char buffer[65536];
    bool open = true;
    while (open && !stopping_) {
      if (::poll(ends, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        open = n > 0 && send_all(ends[1 - i].fd, buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(browser);
    ::close(program);
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  int program_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
};

}  // namespace e2e

#pragma once
// Headless Chromium driven over its DevTools pipe, for the end-to-end tests
// that fill and submit the program's forms.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/spawn.h"

namespace e2e {

inline const char* const CHROMIUM = "/usr/bin/chromium";

// One headless Chromium on a DevTools pipe with one page.
class Browser {
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;
  using path = std::filesystem::path;

 public:
  explicit Browser(const path& profile) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    platform::SpawnOptions options;
    options.fds = {{pair[1], 3}, {pair[1], 4}};
    options.new_process_group = true;
    options.quiet = true;
    pid_ = platform::spawn({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--remote-debugging-pipe", "--user-data-dir=" + profile.string(), "about:blank"},
                           options);
    ::close(pair[1]);
    fd_ = pair[0];
    const json target = call("Target.createTarget", {{"url", "about:blank"}});
    session_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
    call("Page.enable", json::object(), session_);
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      platform::wait_child(pid_);
    }
  }

  void open(const std::string& url) {
    call("Page.navigate", {{"url", url}}, session_);
    wait_event("Page.loadEventFired");
  }
  // Runs a script in the page and answers its value.
  json evaluate(const std::string& script) {
    const json r = call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}, session_);
    if (r.contains("exceptionDetails")) throw std::runtime_error(r["exceptionDetails"].dump());
    return r["result"].value("value", json());
  }
  // Puts files into the file input that `selector` finds, as a user's choice does.
  void set_files(const std::string& selector, const std::vector<std::string>& paths) {
    const json r =
        call("Runtime.evaluate", {{"expression", "document.querySelector(" + json(selector).dump() + ")"}}, session_);
    call("DOM.setFileInputFiles", {{"files", paths}, {"objectId", r["result"]["objectId"]}}, session_);
  }
  // Runs a script that submits a form and waits for the next page.
  void submit(const std::string& script) {
    events_.clear();
    evaluate(script);
    wait_event("Page.loadEventFired");
  }

 private:
  json call(const std::string& method, json params, const std::string& session = "") {
    const int id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string data = message.dump();
    data.push_back('\0');
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("send");
    for (;;) {
      json reply = receive();
      if (reply.contains("id") && reply["id"] == id) {
        if (reply.contains("error")) throw std::runtime_error(reply["error"].dump());
        return reply.value("result", json::object());
      }
      if (!reply.contains("id")) events_.push_back(std::move(reply));
    }
  }
  void wait_event(const std::string& method) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->value("method", "") == method) {
          events_.erase(it);
          return;
        }
      json message = receive();
      if (!message.contains("id")) events_.push_back(std::move(message));
    }
  }
  json receive() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const size_t nul = inbox_.find('\0');
      if (nul != std::string::npos) {
        json message = json::parse(inbox_.substr(0, nul), nullptr, false);
        inbox_.erase(0, nul + 1);
        return message;
      }
      if (Clock::now() > deadline) throw std::runtime_error("Zeitüberschreitung");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("Browser beendet");
      inbox_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string inbox_;
  std::deque<json> events_;
};

}  // namespace e2e

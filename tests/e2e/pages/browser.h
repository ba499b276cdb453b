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
#include <thread>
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
    // Every page counts its own requests in flight, so that a test can wait
    // until the page's scripts have their answers (settle()).
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", PENDING_COUNTER}}, session_);
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      platform::wait_child(pid_);
    }
  }

  // Gives the page the size of a screen of `width` × `height` CSS pixels.
  void set_viewport(int width, int height) {
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_);
  }
  void open(const std::string& url) {
    events_.clear();  // a load event of an earlier page must not end the wait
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
  // Runs a script that may submit a form (a click, as a person makes it):
  // answers whether it led to another page, waited for when it did. A
  // confirmation the page asks for is declined. Either way the page has
  // settled afterwards.
  bool act(const std::string& script) {
    events_.clear();
    evaluate(script);
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    bool navigated = false;
    while (!navigated && Clock::now() < until) {
      navigated = take_event("Page.frameRequestedNavigation") || take_event("Page.frameStartedLoading");
      if (!navigated) receive_for(std::chrono::milliseconds(50));
    }
    if (navigated) wait_event("Page.loadEventFired");
    settle();
    return navigated;
  }
  // From now on the console's messages are kept: console_errors() answers
  // the errors since the last page was opened (a failed load, a script
  // error, console.error). Call settle() before, so that they have arrived.
  void watch_console() {
    call("Log.enable", json::object(), session_);
    call("Runtime.enable", json::object(), session_);
  }
  std::vector<std::string> console_errors() {
    std::vector<std::string> errors;
    for (const json& event : events_) {
      const std::string method = event.value("method", "");
      const json params = event.value("params", json::object());
      if (method == "Log.entryAdded" && params["entry"].value("level", "") == "error")
        errors.push_back(params["entry"].value("text", "") + " " + params["entry"].value("url", ""));
      else if (method == "Runtime.exceptionThrown")
        errors.push_back(params["exceptionDetails"].dump());
      else if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error")
        errors.push_back(params["args"].dump());
    }
    return errors;
  }
  // Waits until the page's own requests (fetch and XMLHttpRequest) have
  // been answered for a moment.
  void settle() {
    int quiet = 0;
    for (int i = 0; i < 400 && quiet < 3; ++i) {
      const json pending = evaluate("document.readyState === 'complete' ? (window.__pendingRequests || 0) : 1");
      quiet = pending == 0 ? quiet + 1 : 0;
      if (quiet < 3) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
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
      if (!reply.contains("id")) note_event(std::move(reply));
    }
  }
  static constexpr const char* PENDING_COUNTER = R"JS(
    (function () {
      window.__pendingRequests = 0;
      var done = function () { window.__pendingRequests--; };
      var originalFetch = window.fetch;
      window.fetch = function () {
        window.__pendingRequests++;
        return originalFetch.apply(this, arguments).finally(done);
      };
      var originalSend = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function () {
        window.__pendingRequests++;
        this.addEventListener('loadend', done);
        return originalSend.apply(this, arguments);
      };
    })();
  )JS";

  // Takes a waiting event of `method` out of the queue.
  bool take_event(const std::string& method) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (it->value("method", "") == method) {
        events_.erase(it);
        return true;
      }
    return false;
  }
  // Reads what arrives within `wait` into the event queue.
  void receive_for(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (inbox_.find('\0') == std::string::npos && ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    json message = receive();
    if (!message.contains("id")) note_event(std::move(message));
  }
  // Keeps an event; a confirmation dialog is declined at once, since the
  // page waits for its answer.
  void note_event(json message) {
    if (message.value("method", "") == "Page.javascriptDialogOpening") {
      json answer = {{"id", next_id_++},
                     {"method", "Page.handleJavaScriptDialog"},
                     {"params", {{"accept", false}}},
                     {"sessionId", session_}};
      std::string data = answer.dump();
      data.push_back('\0');
      ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    events_.push_back(std::move(message));
  }

  void wait_event(const std::string& method) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->value("method", "") == method) {
          events_.erase(it);
          return;
        }
      json message = receive();
      if (!message.contains("id")) note_event(std::move(message));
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

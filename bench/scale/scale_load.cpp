// Concurrent use of the real program: a busy shop in a data folder of its
// own, the `norvelka` executable serving it without a window, and `wrk`
// asking for a mix of the main pages over many connections. Prints requests
// per second, latency, the answers that were not 2xx, socket errors and the
// resident memory of the server (idle, peak during each run, 1 s and 5 s
// after it and once it is idle again). Exits non-zero on any 5xx answer, on
// a page that does not answer 200 before the runs, when the peak passes
// MAX_PEAK_MB and when 5 s after a run the server is not back near its idle
// size (NEAR_IDLE).
//
// The program always listens on 127.0.0.1:5000. So that another program on
// this machine listening there is neither measured nor disturbed, the
// benchmark moves into a network namespace of its own (a user namespace
// makes that possible without privileges) where only its own loopback
// exists; where that is not allowed it uses the machine's loopback and
// refuses to run while the port is taken.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "setup_marks.h"
#include "shop_data.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PORT = 5000;
constexpr double MAX_PEAK_MB = 400;
// Five seconds after a run the server holds at most this much more than
// when it was idle before.
constexpr double NEAR_IDLE = 1.25;

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Moves this (still single-threaded) process into new user and network
// namespaces and brings their loopback up. False when the system does not
// allow it; nothing is changed then.
bool own_loopback() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    throw std::runtime_error("Namensraum ohne Benutzerzuordnung");
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  if (sock >= 0) ::close(sock);
  if (!up) throw std::runtime_error("Loopback im eigenen Netz-Namensraum nicht aktivierbar");
  return true;
}

bool port_taken(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return taken;
}

// The two fields of /proc/<pid>/status in MB; 0 when the process is gone.
struct Memory {
  double rss_mb = 0, hwm_mb = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(in, line)) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) memory.rss_mb = kb / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) memory.hwm_mb = kb / 1024.0;
  }
  return memory;
}

int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int threads = 0;
  while (std::getline(in, line)) std::sscanf(line.c_str(), "Threads: %d", &threads);
  return threads;
}

// Samples the resident memory of `pid` every 50 ms while it lives; the
// kernel's own peak (VmHWM, reset at start) catches what falls between.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid_(pid) {
    write_file("/proc/" + std::to_string(pid) + "/clear_refs", "5");
    thread_ = std::thread([this] {
      while (!stop_) {
        const Memory now = memory_of(pid_);
        peak_mb_ = std::max(peak_mb_.load(), std::max(now.rss_mb, now.hwm_mb));
        peak_threads_ = std::max(peak_threads_.load(), threads_of(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~MemoryWatch() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peak_mb_ = std::max(peak_mb_.load(), memory_of(pid_).hwm_mb);
  }
  double peak_mb() const { return peak_mb_; }
  int peak_threads() const { return peak_threads_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_mb_{0};
  std::atomic<int> peak_threads_{0};
  std::thread thread_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& output) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid > 0) return pid;
  // The program starts as from a desktop: with no signal blocked or ignored
  // (this process ignores SIGPIPE for its clients; a child would inherit it).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  for (const auto& [name, value] : env) {
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

bool wait_for(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto end = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      if (status) *status = st;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file change counter of an SQLite database (header bytes 24..27): it
// grows with every transaction that wrote.
std::uint32_t change_counter(const fs::path& database) {
  std::ifstream in(database, std::ios::binary);
  unsigned char bytes[4] = {};
  in.seekg(24);
  in.read(reinterpret_cast<char*>(bytes), 4);
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// Request rotation, status counts per wrk thread, a summary line at the end.
std::string wrk_script(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& p : paths) list += "  \"" + p + "\",\n";
  return "local paths = {\n" + list +
         "}\n"
         "local threads = {}\n"
         "local counter = 1\n"
         "function setup(thread)\n"
         "  thread:set('id', #threads)\n"
         "  table.insert(threads, thread)\n"
         "end\n"
         "function init(args)\n"
         "  counter = id * 3 + 1\n"
         "  ok = 0; redirects = 0; client = 0; server = 0\n"
         "end\n"
         "function request()\n"
         "  local path = paths[(counter % #paths) + 1]\n"
         "  counter = counter + 1\n"
         "  return wrk.format('GET', path)\n"
         "end\n"
         "function response(status, headers, body)\n"
         "  if status >= 500 then server = server + 1\n"
         "  elseif status >= 400 then client = client + 1\n"
         "  elseif status >= 300 then redirects = redirects + 1\n"
         "  else ok = ok + 1 end\n"
         "end\n"
         "function done(summary, latency, requests)\n"
         "  local t = {ok = 0, redirects = 0, client = 0, server = 0}\n"
         "  for _, thread in ipairs(threads) do\n"
         "    for k, _ in pairs(t) do t[k] = t[k] + thread:get(k) end\n"
         "  end\n"
         "  local e = summary.errors\n"
         "  io.write(string.format('RESULT %d %d %d %d %d %d %d %d %d %d %d %d %d %d\\n', summary.requests,\n"
         "    summary.duration, t.ok, t.redirects, t.client, t.server, e.connect, e.read, e.write, e.timeout,\n"
         "    latency:percentile(50), latency:percentile(99), latency.max, latency.mean))\n"
         "end\n";
}

struct Run {
  long requests = 0, duration_us = 0, ok = 0, redirects = 0, client = 0, server = 0;
  long connect = 0, read = 0, write = 0, timeout = 0;
  long p50_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
  bool parsed = false;
};

Run run_wrk(const fs::path& dir, const fs::path& script, int connections, int seconds) {
  const fs::path output = dir / ("wrk-" + std::to_string(connections) + ".txt");
  fs::remove(output);  // appended to: a run's result comes only from this run
  const int threads = std::min(connections, 4);
  const pid_t pid = spawn(
      {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d", std::to_string(seconds) + "s",
       "--timeout", "30s", "-s", script.string(), "http://127.0.0.1:" + std::to_string(PORT)},
      {}, output);
  int status = 0;
  if (!wait_for(pid, std::chrono::seconds(seconds + 120), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Run run;
  const std::string text = read_all(output);
  const size_t at = text.find("RESULT ");
  if (at != std::string::npos) {
    run.parsed =
        std::sscanf(text.c_str() + at, "RESULT %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &run.requests,
                    &run.duration_us, &run.ok, &run.redirects, &run.client, &run.server, &run.connect, &run.read,
                    &run.write, &run.timeout, &run.p50_us, &run.p99_us, &run.max_us, &run.mean_us) == 14;
  }
  if (!run.parsed) std::fprintf(stderr, "wrk ohne Ergebnis:\n%s\n", text.c_str());
  return run;
}

// ---- crowd: other devices' connections against this PC's pages

// Another device (127.0.0.2 on the loopback, which the program counts as
// one): `kept` connections kept alive that each ask for /api/status every
// `every`, and `slow` connections that send their request heads a byte a
// second; each connection the server closes is opened again when its client
// is next due. Runs on a thread of its own until stopped.
class Crowd {
 public:
  Crowd(int kept, int slow, std::chrono::milliseconds every) : every_(every) {
    for (int i = 0; i < kept; ++i) clients_.push_back(Client{true});
    for (int i = 0; i < slow; ++i) clients_.push_back(Client{false});
    // Spread over the interval, as independent clients would be.
    const auto now = Clock::now();
    for (size_t i = 0; i < clients_.size(); ++i)
      clients_[i].next = now + every_ * static_cast<long>(i) / static_cast<long>(std::max<size_t>(clients_.size(), 1));
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Client& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
    clients_.clear();
  }
  long answers() const { return answers_; }
  long reconnects() const { return reconnects_; }
  long failed_connects() const { return failed_connects_; }

 private:
  struct Client {
    bool kept;
    int fd = -1;
    Clock::time_point next{};
    size_t sent = 0;  // bytes of the slow head so far
  };

  bool open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(PORT));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      ++failed_connects_;
      return false;
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    c.sent = 0;
    return true;
  }

  void drop(Client& c) {
    ::close(c.fd);
    c.fd = -1;
    ++reconnects_;
  }

  // What the client sends when it is due.
  void act(Client& c, Clock::time_point now) {
    if (c.fd < 0 && !open(c)) {
      c.next = now + std::chrono::milliseconds(200);
      return;
    }
    std::string piece;
    if (c.kept) {
      piece = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n";
      c.next = now + every_;
    } else {
      static const std::string head =
          "GET /kunden/ HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nX-Langsam: " + std::string(4000, 'a');
      piece = head.substr(c.sent % head.size(), 1);
      ++c.sent;
      c.next = now + std::chrono::seconds(1);
    }
    if (::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
      drop(c);
      c.next = now;
    }
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<size_t> index;
    char buffer[16384];
    while (!stop_) {
      const auto now = Clock::now();
      auto wake = now + std::chrono::milliseconds(100);
      for (Client& c : clients_) {
        if (c.next <= now) act(c, now);
        wake = std::min(wake, c.next);
      }
      polled.clear();
      index.clear();
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd < 0) continue;
        polled.push_back({clients_[i].fd, POLLIN, 0});
        index.push_back(i);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(wait, 0, 100))) <= 0) continue;
      for (size_t k = 0; k < polled.size(); ++k) {
        if (!polled[k].revents) continue;
        Client& c = clients_[index[k]];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          if (std::string_view(buffer, static_cast<size_t>(n)).starts_with("HTTP/1.1")) ++answers_;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Closed by the server: the client connects again when it is next
        // due (a kept one at its next request, a slow one a second on).
        drop(c);
      }
    }
  }

  const std::chrono::milliseconds every_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answers_{0}, reconnects_{0}, failed_connects_{0};
  std::thread thread_;
};

// Asks for /kunden/ from this PC every `pause` over `duration`, each time on
// a new connection as a newly opened tab would; the slowest answer in ms,
// -1 when one failed.
double slowest_owner_page(std::chrono::seconds duration, std::chrono::milliseconds pause, int& pages) {
  double slowest = 0;
  const auto end = Clock::now() + duration;
  pages = 0;
  while (Clock::now() < end) {
    httplib::Client owner("127.0.0.1", PORT);
    owner.set_read_timeout(300, 0);
    owner.set_connection_timeout(300, 0);
    const auto begin = Clock::now();
    auto answer = owner.Get("/kunden/");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!answer || answer->status != 200) return -1;
    slowest = std::max(slowest, ms);
    ++pages;
    std::this_thread::sleep_for(pause);
  }
  return slowest;
}

// The crowd runs: kept-alive connections, slow heads, both at once. The
// owner's page must answer within MAX_OWNER_MS in each.
int run_crowds(pid_t server, const std::function<std::string()>& server_log) {
  constexpr double MAX_OWNER_MS = 2000;
  struct Run {
    const char* name;
    int kept, slow;
  };
  const Run runs[] = {{"450 gehaltene Verbindungen, je alle 4 s /api/status", 450, 0},
                      {"1.000 Verbindungen mit langsamem Kopf", 0, 1000},
                      {"beides zugleich", 450, 1000}};
  int failures = 0;
  std::printf("\nAnderes Gerät (127.0.0.2) gegen /kunden/ von diesem PC (Ziel: höchstens %.0f ms)\n", MAX_OWNER_MS);
  std::printf("%-52s %7s %10s %9s %10s %9s %8s\n", "Last", "Seiten", "max ms", "Antw.", "Neuverb.", "Threads",
              "Urteil");
  for (const Run& run : runs) {
    Crowd crowd(run.kept, run.slow, std::chrono::seconds(4));
    MemoryWatch watch(server);
    // The crowd first takes its places, then the owner asks.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    int pages = 0;
    const double slowest = slowest_owner_page(std::chrono::seconds(20), std::chrono::milliseconds(500), pages);
    watch.finish();
    const bool ok = slowest >= 0 && slowest <= MAX_OWNER_MS;
    std::printf("%-52s %7d %10.0f %9ld %10ld %9d %8s\n", run.name, pages, slowest, crowd.answers(), crowd.reconnects(),
                watch.peak_threads(), ok ? "ok" : "FEHLER");
    if (crowd.failed_connects()) std::printf("      %ld Verbindungen kamen nicht zustande\n", crowd.failed_connects());
    if (!ok) ++failures;
    crowd.stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const size_t warnings = count_of(server_log(), "Zu viele Verbindungen von 127.0.0.2");
  std::printf("Protokoll: %zu Warnung(en) zu 127.0.0.2\n", warnings);
  if (warnings == 0) {
    std::printf("FEHLER: das Abweisen wurde nicht protokolliert\n");
    ++failures;
  }
  return failures;
}

// ---- exports: downloads of the year's archive against the owner's pages

// Whether `body` is a whole ZIP archive: its end-of-central-directory record
// (signature, then 18 bytes and a comment of the length it names) ends it.
bool whole_zip(const std::string& body) {
  if (body.size() < 22 || body.compare(0, 2, "PK") != 0) return false;
  const size_t from = body.size() - 22;
  const size_t stop = from > 65535 ? from - 65535 : 0;
  for (size_t at = from + 1; at-- > stop;) {
    if (body.compare(at, 4, std::string("PK\x05\x06", 4)) != 0) continue;
    const size_t comment = static_cast<unsigned char>(body[at + 20]) | static_cast<unsigned char>(body[at + 21]) << 8;
    return at + 22 + comment == body.size();
  }
  return false;
}

// One answer read to its end on a connection of its own: the status, the
// body as its Content-Length gives it (short when the server ended early)
// and what went wrong on the way.
struct Download {
  int status = 0;
  std::string body, error;
};
Download download(const std::string& path) {
  Download out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(PORT));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{180, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    out.error = "connect";
    return out;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(PORT) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) out.error = std::strerror(errno);
    if (n <= 0) break;
    data.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || data.size() < 12) {
    if (out.error.empty()) out.error = "kein Kopf";
    return out;
  }
  out.status = std::atoi(data.c_str() + 9);
  out.body = data.substr(end + 4);
  const size_t length = data.find("Content-Length: ");
  if (length == std::string::npos || length > end || std::stoul(data.substr(length + 16)) != out.body.size())
    if (out.error.empty()) out.error = "Länge passt nicht";
  return out;
}

// `clients` connections of this PC each ask for the EÜR archive again and
// again, while the owner opens the order and the customer list in turn, each
// on a new connection as a newly opened tab would, for 20 s. Every archive
// that answers 200 must be whole; a refusal must be the German 503 that asks
// to try again; the owner's pages must answer within MAX_OWNER_MEDIAN_MS
// (median). Prints both and the server's peak memory.
int run_exports(pid_t server, int clients) {
  constexpr double MAX_OWNER_MEDIAN_MS = 300;
  std::atomic<bool> stop{false};
  std::atomic<long> whole{0}, refused{0}, broken{0};
  std::mutex noted;
  std::string first_broken;
  std::vector<std::thread> downloads;
  for (int i = 0; i < clients; ++i)
    downloads.emplace_back([&] {
      while (!stop) {
        const Download answer = download("/euer/export");
        if (answer.status == 200 && whole_zip(answer.body)) {
          ++whole;
        } else if (answer.status == 503 && answer.body.find("noch einmal versuchen") != std::string::npos) {
          ++refused;
          // As a person asked to try again would, a moment later.
          std::this_thread::sleep_for(std::chrono::seconds(1));
        } else {
          ++broken;
          {
            std::lock_guard lock(noted);
            if (first_broken.empty()) {
              const size_t title = answer.body.find("<h1");
              first_broken = "Status " + std::to_string(answer.status) + ", " + std::to_string(answer.body.size()) +
                             " Bytes" + (answer.error.empty() ? "" : " (" + answer.error + ")") +
                             (title == std::string::npos ? "" : ": " + answer.body.substr(title, 120));
            }
          }
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
    });
  MemoryWatch watch(server);
  // The downloads first take their places, then the owner asks.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::map<std::string, std::vector<double>> times;
  int failed_pages = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (int n = 0; Clock::now() < end; ++n) {
    const std::string path = n % 2 ? "/kunden/" : "/auftraege/";
    httplib::Client owner("127.0.0.1", PORT);
    owner.set_read_timeout(60, 0);
    const auto begin = Clock::now();
    auto answer = owner.Get(path);
    times[path].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!answer || answer->status != 200) ++failed_pages;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop = true;
  for (std::thread& t : downloads) t.join();
  watch.finish();
  int failures = 0;
  std::printf("\n%d Verbindungen laden /euer/export, dazu die Listen von diesem PC (Ziel: Median höchstens %.0f ms)\n",
              clients, MAX_OWNER_MEDIAN_MS);
  std::printf("%-14s %7s %10s %10s %8s\n", "Seite", "Anfr.", "Median ms", "max ms", "Urteil");
  for (auto& [path, ms] : times) {
    std::sort(ms.begin(), ms.end());
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    const bool ok = !ms.empty() && median <= MAX_OWNER_MEDIAN_MS;
    std::printf("%-14s %7zu %10.1f %10.1f %8s\n", path.c_str(), ms.size(), median, ms.empty() ? 0 : ms.back(),
                ok ? "ok" : "FEHLER");
    if (!ok) ++failures;
  }
  std::printf("Archive: %ld vollständig, %ld mit 503 abgewiesen, %ld fehlerhaft; Seiten ohne 200: %d\n", whole.load(),
              refused.load(), broken.load(), failed_pages);
  if (!first_broken.empty()) std::printf("erste fehlerhafte: %s\n", first_broken.c_str());
  std::printf("Spitze %.0f MB, Threads höchstens %d\n", watch.peak_mb(), watch.peak_threads());
  if (broken || failed_pages || whole == 0) ++failures;
  if (watch.peak_mb() > MAX_PEAK_MB) {
    std::printf("FEHLER: Spitze %.0f MB über %.0f MB\n", watch.peak_mb(), MAX_PEAK_MB);
    ++failures;
  }
  return failures;
}

// Room for the crowd's connections (the program inherits it).
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // "crowd": the runs of another device's connections instead of wrk's;
  // "exports [clients]": downloads of the EÜR archive against the lists.
  const bool crowd = argc > 1 && std::string(argv[1]) == "crowd";
  const bool exports = argc > 1 && std::string(argv[1]) == "exports";
  const int export_clients = exports && argc > 2 ? std::atoi(argv[2]) : 40;
  const bool special = crowd || exports;
  const int seconds = argc > 1 && !special ? std::atoi(argv[1]) : 30;
  std::vector<int> levels;
  for (int i = 2; i < argc && !special; ++i) levels.push_back(std::atoi(argv[i]));
  if (levels.empty() && !special) levels = {50, 200};
  raise_file_limit();

  const bool isolated = own_loopback();
  if (!isolated && port_taken(PORT)) {
    std::fprintf(stderr, "Port %d ist belegt: ein anderes Programm läuft dort.\n", PORT);
    return 2;
  }
  // Another build of the program (beside its `app` folder) to compare with.
  const char* other_server = std::getenv("NORVELKA_BENCH_SERVER");
  const fs::path server_exe = other_server && *other_server ? fs::path(other_server) : fs::path(NORVELKA_BENCH_SERVER);

  std::string pattern = (fs::temp_directory_path() / "norvelka-load-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  const fs::path dir = pattern;
  const fs::path data = dir / "data";
  const fs::path home = dir / "home";
  fs::create_directories(home);

  std::map<std::string, std::string> arguments;
  {
    // The program's own set-up makes the schema; the shop goes in by SQL.
    const auto config = app::config::make_config(bench_scale::source_dir(), data.string(),
                                                 std::string("bench-key-0123456789abcdef0123456789"));
    fs::create_directories(config.DATA_DIR);
    { auto application = app::create_app(config); }
    sql::Connection db(config.DATABASE);
    bench_scale::fill_shop(db, bench_scale::ShopSize{});
    arguments = bench_scale::sample_arguments(db);
    db.close();
    bench_scale::mark_setup_done(config.DATABASE, bench_scale::source_dir());
  }
  std::vector<std::string> paths = {"/",        "/auftraege/", "/zahlungen/",          "/rechnungen/",
                                    "/kunden/", "/planung/",   "/suche/?q=M%C3%BCller"};
  if (arguments.count("order_id")) paths.push_back("/auftraege/" + arguments["order_id"]);
  if (arguments.count("customer_id")) paths.push_back("/kunden/" + arguments["customer_id"]);
  // A search whose answer is as large as it gets: "-" is in every customer's
  // and every order's number (12,000 hits on the busy shop). The largest
  // level runs once more with it in the mix: no mix of pages may pass the
  // memory bound.
  const std::string broad_search = "/suche/?q=-";
  std::vector<std::string> broad_paths = paths;
  broad_paths.push_back(broad_search);

  const fs::path log = dir / "server.txt";
  const pid_t server = spawn(
      {server_exe.string()},
      {{"KESTRUN_DATA_DIR", data.string()}, {"HOME", home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, log);
  int failures = 0;
  auto stop_server = [&] {
    ::kill(server, SIGTERM);
    if (!wait_for(server, std::chrono::seconds(20))) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
  };

  httplib::Client client("127.0.0.1", PORT);
  client.set_read_timeout(60, 0);
  const auto start_deadline = Clock::now() + std::chrono::seconds(60);
  while (!port_taken(PORT) && Clock::now() < start_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("Netz: %s; Server pid %d, %s\n", isolated ? "eigener Namensraum" : "Loopback des Rechners",
              static_cast<int>(server), server_exe.c_str());
  // Each page twice: the first visit may do what is due once (invoices
  // falling overdue); a page that writes on the second visit writes on
  // every view, and every such write queues with the others.
  const fs::path database = data / "database.db";
  std::printf("%-28s %6s %10s %9s %9s %s\n", "Seite (einzeln)", "Status", "Bytes", "1. ms", "2. ms",
              "schreibt beim 2. Mal");
  for (const std::string& path : broad_paths) {
    auto begin = Clock::now();
    auto answer = client.Get(path);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const std::uint32_t before = change_counter(database);
    begin = Clock::now();
    auto again = client.Get(path);
    const double second_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const bool writes = change_counter(database) != before;
    const int status = answer ? answer->status : 0;
    const int second_status = again ? again->status : 0;
    std::printf("%-28s %6d %10zu %9.1f %9.1f %s\n", path.c_str(), status, answer ? answer->body.size() : 0, first_ms,
                second_ms, writes ? "ja" : "nein");
    if (status != 200 || second_status != 200) ++failures;
  }
  if (failures) {
    std::printf("FEHLER: nicht jede Seite antwortet 200\n%s\n", read_all(log).c_str());
    stop_server();
    if (!std::getenv("NORVELKA_BENCH_KEEP")) fs::remove_all(dir);
    return 1;
  }
  // What one request of a page costs the process beyond its idle size: the
  // kernel's peak (reset before) minus the resident memory before, each page
  // alone after the allocator has given back what the one before freed.
  std::printf("\n%-28s %9s %9s %11s\n", "Seite (allein)", "davor MB", "Spitze MB", "Zuwachs MB");
  for (const std::string& path : broad_paths) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double before_mb = memory_of(server).rss_mb;
    write_file("/proc/" + std::to_string(server) + "/clear_refs", "5");
    auto answer = client.Get(path);
    const double peak_mb = memory_of(server).hwm_mb;
    std::printf("%-28s %9.1f %9.1f %11.1f%s\n", path.c_str(), before_mb, peak_mb, peak_mb - before_mb,
                answer && answer->status == 200 ? "" : " (kein 200)");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_mb = memory_of(server).rss_mb;
  const int idle_threads = threads_of(server);
  std::printf("Speicher im Leerlauf: %.0f MB\n\n", idle_mb);

  if (crowd)
    failures += run_crowds(server, [&] { return read_all(home / ".norvelka" / "norvelka.log") + read_all(log); });
  if (exports) failures += run_exports(server, export_clients);

  // How a whole-table page scales with connections: requests per second of
  // one page alone at 1 and at 8 connections (several cores serve it at once).
  if (!special) std::printf("%-28s %12s %12s %8s\n", "Seite (skaliert)", "1 Verb./s", "8 Verb./s", "Faktor");
  for (const std::string path : {"/kunden/", "/auftraege/"}) {
    if (special) break;
    const fs::path single = dir / "single.lua";
    std::ofstream(single, std::ios::binary) << wrk_script({path});
    const int scale_seconds = std::max(3, seconds / 3);
    const Run one = run_wrk(dir, single, 1, scale_seconds);
    const Run eight = run_wrk(dir, single, 8, scale_seconds);
    const auto rate = [](const Run& run) { return run.duration_us > 0 ? run.requests / (run.duration_us / 1e6) : 0; };
    std::printf("%-28s %12.1f %12.1f %7.1fx\n", path.c_str(), rate(one), rate(eight),
                rate(one) > 0 ? rate(eight) / rate(one) : 0.0);
    if (one.server + eight.server > 0) {
      std::printf("FEHLER: %ld Antworten 5xx\n", one.server + eight.server);
      ++failures;
    }
  }
  std::printf("\n");

  const fs::path script = dir / "mix.lua";
  std::ofstream(script, std::ios::binary) << wrk_script(paths);
  const fs::path broad_script = dir / "mix-broad.lua";
  std::ofstream(broad_script, std::ios::binary) << wrk_script(broad_paths);
  struct Level {
    int connections;
    bool broad;
  };
  std::vector<Level> runs;
  for (int connections : levels) runs.push_back({connections, false});
  if (!levels.empty()) runs.push_back({*std::max_element(levels.begin(), levels.end()), true});
  if (!levels.empty())
    std::printf("%5s %8s %8s %8s %8s %8s %6s %6s %6s %8s %8s %8s %7s %7s %7s\n", "Verb.", "Anfr.", "Anfr./s", "p50 ms",
                "p99 ms", "max ms", "2xx", "3xx", "4xx", "5xx", "Socket", "Spitze MB", "1 s", "5 s", "danach");
  for (const auto& [connections, broad] : runs) {
    if (broad) std::printf("mit %s in der Mischung:\n", broad_search.c_str());
    MemoryWatch watch(server);
    const Run run = run_wrk(dir, broad ? broad_script : script, connections, seconds);
    watch.finish();
    // How soon the memory of the run is given back: 1 s and 5 s after
    // wrk's end, whatever the server is still doing then.
    const auto ended = Clock::now();
    std::this_thread::sleep_until(ended + std::chrono::seconds(1));
    const double one_second_mb = memory_of(server).rss_mb;
    std::this_thread::sleep_until(ended + std::chrono::seconds(5));
    const double five_seconds_mb = memory_of(server).rss_mb;
    // The server may still answer requests whose clients have gone; then
    // its connection threads end. Measured once it has been idle a while.
    const auto idle_deadline = Clock::now() + std::chrono::seconds(120);
    while (threads_of(server) > idle_threads + 2 && Clock::now() < idle_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after_mb = memory_of(server).rss_mb;
    const long socket_errors = run.connect + run.read + run.write + run.timeout;
    const double rate = run.duration_us > 0 ? run.requests / (run.duration_us / 1e6) : 0;
    std::printf("%5d %8ld %8.1f %8.1f %8.1f %8.1f %6ld %6ld %6ld %8ld %8ld %8.0f %7.0f %7.0f %7.0f\n", connections,
                run.requests, rate, run.p50_us / 1e3, run.p99_us / 1e3, run.max_us / 1e3, run.ok, run.redirects,
                run.client, run.server, socket_errors, watch.peak_mb(), one_second_mb, five_seconds_mb, after_mb);
    std::printf(
        "      Threads des Servers höchstens %d; Socket-Fehler: connect %ld, read %ld, write %ld, timeout %ld\n",
        watch.peak_threads(), run.connect, run.read, run.write, run.timeout);
    if (!run.parsed || run.requests == 0) {
      std::printf("FEHLER: wrk lieferte kein Ergebnis\n");
      ++failures;
    }
    if (run.server > 0) {
      std::printf("FEHLER: %ld Antworten 5xx\n", run.server);
      ++failures;
    }
    if (watch.peak_mb() > MAX_PEAK_MB) {
      std::printf("FEHLER: Spitze %.0f MB über %.0f MB\n", watch.peak_mb(), MAX_PEAK_MB);
      ++failures;
    }
    if (five_seconds_mb > idle_mb * NEAR_IDLE) {
      std::printf("FEHLER: 5 s danach %.0f MB, im Leerlauf %.0f MB\n", five_seconds_mb, idle_mb);
      ++failures;
    }
  }
  const std::string server_log = read_all(home / ".norvelka" / "norvelka.log") + read_all(log);
  const size_t busy = count_of(server_log, "SQLITE_BUSY");
  if (busy) std::printf("Server-Protokoll: %zu Mal SQLITE_BUSY\n", busy);
  stop_server();
  if (std::getenv("NORVELKA_BENCH_KEEP"))
    std::printf("kept %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  std::printf("%s\n", failures ? "FEHLER" : "ok");
  return failures ? 1 : 0;
}

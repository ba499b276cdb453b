/*
 * Formats log records and sends them to a file or standard error, and to registered sinks. The
 * settings live in one process-wide state, locked before it is touched. Loggers carry just a name,
 * so a change of file or threshold reaches them at once. A record is built and delivered under one
 * lock, which keeps lines from different threads whole and in order.
 */
#include "support/log.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

namespace support::log {
namespace {

struct State {
  std::mutex mutex;
  std::FILE* file = nullptr;
  Level threshold = Level::Info;
  int next_sink = 1;
  std::map<int, std::function<void(const std::string&)>> sinks;
};

State& state() {
  // Built on first use, so a logger called during another file's static initialisation finds it
  // ready.
  static State s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  // Reached by a number cast to Level that matches no enumerator.
  return "NOTSET";
}

std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view logger,
                          std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  // Cut toward zero: 1.5 s before the epoch gives -1 s and -500 ms, which the borrow below turns
  // into -2 s and 500 ms.
  const auto secs = duration_cast<seconds>(since_epoch);
  // The milliseconds are the fractional second cut off, not rounded.
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (millis < 0) {  // times before the epoch: borrow a second like floor division
    millis += 1000;
    t -= 1;
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
  std::string out;
  out.reserve(64 + logger.size() + message.size());
  out += stamp;
  out += ms;
  out += ' ';
  out += level_name(level);
  out += ' ';
  out += logger;
  out += ": ";
  out += message;
  return out;
}

void configure_file(const std::filesystem::path& path, Level threshold) {
  // Opened before the switch, so a failure throws with the earlier file and threshold still in
  // force.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) {
    throw std::runtime_error("Logdatei kann nicht geöffnet werden: " + path.string());
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = f;
  s.threshold = threshold;
}

int add_sink(std::function<void(const std::string&)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  int id = s.next_sink++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // An unknown id is ignored. log holds the same mutex while it calls sinks, so a removed sink is
  // no longer running once this returns.
  s.sinks.erase(id);
}

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.threshold = Level::Info;
}

void Logger::log(Level level, std::string_view message) const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (static_cast<int>(level) < static_cast<int>(s.threshold)) return;
  const std::string record = format_record(std::chrono::system_clock::now(), level, name_, message);
  if (s.file) {
    std::fwrite(record.data(), 1, record.size(), s.file);
    std::fputc('\n', s.file);
    std::fflush(s.file);
  } else if (static_cast<int>(level) >= static_cast<int>(Level::Warning)) {
    // Without a configured file only warnings reach the user, message only.
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
  }
  // Sinks run under the mutex, which is not recursive: a sink must not log, add or remove sinks.
  for (auto& [id, sink] : s.sinks) sink(record);
}

void Logger::exception(std::string_view m) const {
  std::string text(m);
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += "\n";
      text += e.what();
    } catch (...) {
      text += "\nunbekannter Fehler";
    }
  }
  log(Level::Error, text);
}

}  // namespace support::log

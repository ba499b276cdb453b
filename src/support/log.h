#pragma once
// The program's one log: one line per record, "2024-05-01 12:00:00,123 INFO
// name: message" (local time, milliseconds after a comma), one named logger per module.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace support::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);

// "2026-03-01 09:30:12,345 INFO root: message" in local time.
std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view logger,
                          std::string_view message);

// Appends UTF-8 records to `path` (created when missing); only records at or
// above `threshold` are written. Replaces an earlier file target.
void configure_file(const std::filesystem::path& path, Level threshold = Level::Info);

// Extra receiver of finished records (tests, the self-test); returns an id for remove_sink.
int add_sink(std::function<void(const std::string& record)> sink);
void remove_sink(int id);

// Closes the file target; later records go to standard error (warnings and above).
void reset();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void log(Level level, std::string_view message) const;
  void debug(std::string_view m) const { log(Level::Debug, m); }
  void info(std::string_view m) const { log(Level::Info, m); }
  void warning(std::string_view m) const { log(Level::Warning, m); }
  void error(std::string_view m) const { log(Level::Error, m); }
  void critical(std::string_view m) const { log(Level::Critical, m); }
  // ERROR record with the message, then the text of the exception being handled on the following lines.
  void exception(std::string_view m) const;

 private:
  std::string name_;
};

inline Logger get_logger(std::string name) {
  return Logger(std::move(name));
}

}  // namespace support::log

/*
 * Checks the layout of a log line and what reaches the log file. One test formats records
 * directly; the other logs through a Logger to a real file and reads the text back. That second
 * test depends on shared logging state, so it sets the file first, logs, resets and only then
 * reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/local_time.h"
#include "support/log.h"

using namespace support::log;

namespace {

// The calendar helper takes whole seconds, so the milliseconds are added afterwards; 9:30:12 with
// 345 appears as "09:30:12,345".
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
  return test_common::local_time(y, mo, d, h, mi, s) + std::chrono::milliseconds(ms);
}

}  // namespace

TEST(LogFormat, WritesTheOneLineLayout) {
  struct Case {
    Level level;
    const char* logger;
    const char* message;
    int ms;
    const char* expected;
  } cases[] = {
      {Level::Info, "root", "Server beendet.", 345, "2025-03-01 09:30:12,345 INFO root: Server beendet."},
      {Level::Warning, "app.backup", "x", 0, "2025-03-01 09:30:12,000 WARNING app.backup: x"},
      {Level::Error, "app", "a\nb", 7, "2025-03-01 09:30:12,007 ERROR app: a\nb"},
      {Level::Critical, "root", "", 999, "2025-03-01 09:30:12,999 CRITICAL root: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(local_time(2025, 3, 1, 9, 30, 12, c.ms), c.level, c.logger, c.message), c.expected);
  }
}

TEST(LogFile, AppendsUtf8AndFiltersBelowInfo) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("norvelka-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "norvelka.log";
  { std::ofstream(path) << "alte Zeile\n"; }
  configure_file(path);
  Logger log("app.test");
  log.debug("nicht sichtbar");
  log.info("Größe ändern");
  log.error("kaputt");
  reset();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // A search backwards from position 0 can match only at the very start, so 0 means the old line
  // is still first and the file was appended to, not emptied.
  EXPECT_EQ(text.rfind("alte Zeile\n", 0), 0u);
  EXPECT_EQ(text.find("nicht sichtbar"), std::string::npos);
  // The leading space and the newline pin the whole rest of the line; the time stamp before it
  // changes with each run and is not compared.
  EXPECT_NE(text.find(" INFO app.test: Größe ändern\n"), std::string::npos);
  EXPECT_NE(text.find(" ERROR app.test: kaputt\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

#pragma once
// Child processes from argument vectors (never a shell line), with captured
// output, standard input, a time-out that ends the whole process group, and a
// detached start for restarts and openers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace support::process {

struct Options {
  std::filesystem::path cwd;                             // empty: the current folder
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
  std::optional<std::string> stdin_data;                 // nullopt: standard input is /dev/null
  std::chrono::milliseconds timeout{0};                  // 0: no time-out
  std::chrono::milliseconds kill_grace{2000};            // SIGTERM, then SIGKILL after this
};

struct Result {
  int exit_code = -1;  // when the process exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;

  bool ok() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// The program could not be started (not found, not executable, ...).
class StartError : public std::runtime_error {
 public:
  StartError(const std::string& what, int error_number) : std::runtime_error(what), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Runs argv[0] (searched in PATH unless it holds a "/") in a process group of
// its own, feeds stdin_data, captures both output streams and waits. On
// time-out the group gets SIGTERM, then SIGKILL after kill_grace.
// Throws StartError; std::invalid_argument for an empty argv.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv in a new session with standard streams on /dev/null and does
// not wait for it (it is reaped in the background). Returns its process id.
// Throws StartError.
pid_t start_detached(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace support::process

// The program file and the restart after a data-folder change.
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <system_error>

#include "app/data_folder/choice.h"
#include "support/process.h"

namespace app::data_folder {
namespace fs = std::filesystem;

namespace {

// Waits while the process $1 lives (at most 90 seconds, in steps of a tenth),
// then replaces itself by the command in the remaining arguments. The values
// travel as arguments, never inside the script text.
constexpr const char* RESTART_SCRIPT =
    "pid=\"$1\"; shift; n=0; "
    "while [ \"$n\" -lt 900 ] && kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; n=$((n+1)); done; "
    "exec \"$@\"";

std::function<void()>& restart_override() {
  static std::function<void()> override_function;
  return override_function;
}

}  // namespace

namespace detail {
void _set_restart_for_tests(std::function<void()> restart) {
  restart_override() = std::move(restart);
}
}  // namespace detail

const std::string& PROGRAM_EXE() {
  static const std::string exe = [] {
    std::error_code ec;
    std::string path = fs::read_symlink("/proc/self/exe", ec).string();
    // After an update replaced the file, the link names the old one as deleted;
    // the restart wants the file now at that path.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    if (ec || path.empty()) path = (BASE_DIR() / "norvelka").string();
    return path;
  }();
  return exe;
}

std::string program_exe() {
  return PROGRAM_EXE();
}

std::vector<std::string> restart_command() {
  return {PROGRAM_EXE()};
}

pid_t launch_restart_after(pid_t pid, const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"/bin/sh", "-c", RESTART_SCRIPT, "norvelka-neustart", std::to_string(pid)};
  argv.insert(argv.end(), command.begin(), command.end());
  return support::process::start_detached(argv);
}

void launch_restart() {
  if (restart_override()) {
    restart_override()();
    return;
  }
  launch_restart_after(::getpid(), restart_command());
}

}  // namespace app::data_folder

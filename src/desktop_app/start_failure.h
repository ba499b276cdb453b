#pragma once
// A start that fails tells the user why: an ERROR record in the log, a German
// text on standard error and, where a display exists, a small error window;
// then the start ends with its exit code.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/desktop_app.h"

namespace desktop_app {

inline constexpr int START_FAILED_EXIT = 1;
inline constexpr int USAGE_EXIT = 2;
inline constexpr const char* START_FAILED_TITLE = "Norvelka – Start fehlgeschlagen";

// The first argument after the program's name that looks like an option
// (begins with "-") but is none of the program's own; nothing when all are known.
std::optional<std::string> _unknown_option(const std::vector<std::string>& args);

// The short German usage for an unknown option `option`.
std::string _usage(const std::string& option);

namespace detail {
// One German sentence on why the start failed, from the exception: a folder
// that cannot be made or used, a damaged, locked or unreadable database, a
// port that cannot be bound, else an unexpected error.
std::string _failure_reason(const std::exception& error);

// The whole German text for standard error and the error window: what failed,
// why, the data folder (when known), the technical cause and the log file.
std::string _failure_text(const std::exception& error, const std::optional<std::filesystem::path>& data_dir,
                          const std::filesystem::path& log_path);
}  // namespace detail

// Reports a failed start: the ERROR record in the log (set up first when
// `logging_ready` is false, if it can be),
// the text on standard error and, with a display, the error window (which
// waits until the user closes it). Answers the exit code of the start.
int _start_failed(const StartConstants& c, const std::exception& error, bool logging_ready);

}  // namespace desktop_app

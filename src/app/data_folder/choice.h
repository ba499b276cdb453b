#pragma once
// Changing the data folder: whether a change is allowed, the check of a folder
// the user typed in, the move itself (request file, run at the next start,
// result file), and the program file and restart that carry it across two
// starts. Nothing here uses the web application: plain paths in, plain records
// out; only the file system, SQLite, the host name and the clock are touched.
//
// Paths follow Linux rules: a full path begins with "/", letter case counts,
// "~" stands for the home folder.
//
// The pointer file and the move's request and result files lie together in
// one folder (files_dir): beside the program when a pointer file already lies
// there, else in the user's configuration folder (~/.config/norvelka), since
// an installed program's folder is not the user's to write and a build
// folder must not bind every start from it to one shop's data.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/json.h"
#include "support/outcome.h"

namespace app::data_folder {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// ---- constants ----

// The folder of the running program file, links resolved.
const std::filesystem::path& BASE_DIR();

inline constexpr const char* MARKER_NAME = "datenordner.txt";
inline constexpr const char* MARKER_TMP_NAME = "datenordner.tmp";
inline constexpr const char* REQUEST_NAME = "datenumzug.json";
inline constexpr const char* RESULT_NAME = "datenumzug-ergebnis.json";
inline constexpr const char* DB_NAME = "database.db";
inline constexpr const char* NOTICE_NAME = "NORVELKA-DATEN-VERSCHOBEN.txt";
// Names left out at the top level of a data folder: neither counted nor copied.
inline constexpr std::array<std::string_view, 2> SKIP_NAMES = {"server.lock", "tmp"};
inline constexpr int LOCK_STALE_SECONDS = 120;
inline constexpr const char* DATA_DIR_ENV = "KESTRUN_DATA_DIR";

// The user's configuration folder (config::known_user_config_dir); empty
// when no home folder is known.
std::filesystem::path user_config_dir();

// The folder of the pointer, request and result files: `program_dir` when a
// pointer file lies there (or no configuration folder is known), else `config_dir`.
std::filesystem::path files_dir(const std::filesystem::path& program_dir = BASE_DIR(),
                                const std::filesystem::path& config_dir = user_config_dir());

// The pointer, request and result files in that folder.
std::filesystem::path MARKER(const std::filesystem::path& dir = files_dir());
std::filesystem::path REQUEST(const std::filesystem::path& dir = files_dir());
std::filesystem::path RESULT(const std::filesystem::path& dir = files_dir());

// ---- checking a new folder ----

struct DatabaseSummary {
  std::int64_t orders = 0;
  std::int64_t customers = 0;  // customers with internal 0 or NULL
  std::string changed;         // file time, local, "DD.MM.YYYY HH:MM"
};

// The result of check_target: state "fehler" (message), "verwenden" (path,
// summary, note) or "kopieren" (path, files, size, note).
struct DataFolderCheck {
  std::string state;
  std::string message;
  std::string path;
  std::optional<DatabaseSummary> summary;
  std::string note;
  std::int64_t files = 0;
  std::string size;

  // The JSON object the settings page answers with; its fields depend on the state.
  support::json::Value to_json() const;
};

// Whether the data folder may be changed here: KESTRUN_DATA_DIR is unset or
// empty, and the folder of the pointer file can take a new one (an existing
// folder that can be written, or one that can be made).
bool changeable(const std::filesystem::path& program_dir = BASE_DIR(),
                const std::filesystem::path& config_dir = user_config_dir());

// This computer's host name, as the instance lock writes it.
std::string this_host();

// The host name of another computer whose lock in `folder` (server.lock) has a
// heartbeat younger than LOCK_STALE_SECONDS; nothing otherwise, also for an
// unreadable or damaged lock file.
std::optional<std::string> other_device_active(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct CheckOptions {
  std::filesystem::path base_dir = BASE_DIR();
  // Free bytes of the drive holding a folder; the real free space when empty.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space;
};

// The full check of the folder the user typed (`raw`, nullopt when missing)
// against the data folder in use. Expected refusals are "fehler" results;
// a folder that cannot be listed, a size or free space that cannot be read
// throw std::filesystem::filesystem_error.
DataFolderCheck check_target(const std::filesystem::path& current, std::optional<std::string_view> raw,
                             const CheckOptions& options = {});

// "512 Bytes", "1,5 KB", "1024,0 KB", "5120,0 GB".
std::string size_label(double num);

// The absolute, lexically normal form without trailing "/", for comparisons.
std::string _norm(const std::filesystem::path& path);
namespace detail {
// Whether `child` is `parent` or lies below it (by _norm).
bool _inside(const std::filesystem::path& child, const std::filesystem::path& parent);
}  // namespace detail
// The entries of a folder except desktop.ini and thumbs.db (any case); throws when it cannot be listed.
std::vector<std::filesystem::path> _visible_entries(const std::filesystem::path& folder);
// Every file below `folder` with its size, top-down; at the top level the
// SKIP_NAMES and the notice file are left out. Empty for a missing folder.
std::vector<std::pair<std::filesystem::path, std::uintmax_t>> _walk(const std::filesystem::path& folder);
// A typed path in its usual form: "~" expanded, repeated "/" and "." parts
// dropped, no trailing "/"; ".." and letter case stay.
std::string _platform_form(std::string_view text);

// ---- the move ----

struct MoveOptions {
  // The program folder and the user's configuration folder: together they
  // give the folder of the move's files and the data folder in use.
  std::filesystem::path base_dir = BASE_DIR();
  std::filesystem::path config_dir = user_config_dir();
  Clock clock = std::chrono::system_clock::now;
  // How long the move waits for the old data's database to become free.
  std::chrono::milliseconds db_lock_wait{10000};

  // files_dir(base_dir, config_dir).
  std::filesystem::path files() const;
};

// Thrown by run_pending when the request could not be taken away and so was
// not run (its result file is written): the start should then go on normally
// instead of restarting, or every start would run into the same request again.
class RequestNotTaken : public support::UserError {
 public:
  using support::UserError::UserError;
};

using Progress = std::function<void(std::size_t done, std::size_t total, const std::string& label)>;

// Writes the request file (one JSON line: from, to, mode, requested), replacing one.
void request_change(const std::filesystem::path& current, const std::filesystem::path& target, std::string_view mode,
                    const MoveOptions& options = {});

// Whether a request file exists in the folder of the move's files.
bool pending(const std::filesystem::path& dir = files_dir());

// Runs the pending request: takes the request file away first, runs the move,
// writes the result file. A request that cannot be read or is no JSON object is
// dropped without a result file. Gives the message of the finished move, or
// refuses with why it did not happen; a move that was not run throws
// RequestNotTaken.
support::Outcome<std::string> run_pending(const Progress& progress = {}, const MoveOptions& options = {});

// The result record of the last move (and the file deleted), or nothing.
std::optional<support::json::Value> consume_result(const std::filesystem::path& dir = files_dir());

// ---- program file and restart ----

// The running program file (from /proc/self/exe), fixed when first asked.
const std::string& PROGRAM_EXE();
std::string program_exe();
// The command that starts the program again: the program file alone.
std::vector<std::string> restart_command();
// Starts a detached helper that waits (at most 90 seconds) for this process to
// end and then starts restart_command(). Returns at once; throws when the
// helper cannot be started.
void launch_restart();
namespace detail {
// What launch_restart does instead (tests: no second test program); empty: the real restart.
void _set_restart_for_tests(std::function<void()> restart);
}  // namespace detail
// The same for any process id and command; returns the helper's process id.
pid_t launch_restart_after(pid_t pid, const std::vector<std::string>& command);

}  // namespace app::data_folder

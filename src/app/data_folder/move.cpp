// The data-folder move: request file, run at the next start, result file.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "app/data_folder/choice.h"
#include "app/core/config.h"
#include "app/core/formatting.h"
#include "sql/connection.h"
#include "support/files.h"
#include "support/text.h"
#include "support/local_time.h"

namespace app::data_folder {
namespace fs = std::filesystem;
using std::chrono::system_clock;
using support::json::Value;
namespace {
std::pair<bool, std::string> _run(const support::json::Value& request, const Progress& progress,
                                  const MoveOptions& options = {});
void _set_marker(const std::filesystem::path& target, const std::filesystem::path& dir = files_dir());
std::optional<std::string> _source_in_use(const std::filesystem::path& source, const MoveOptions& options = {});
void _write_result(bool ok, const support::json::Value& request, const std::string& message,
                   const MoveOptions& options = {});
}  // namespace

namespace {

constexpr const char* MSG_UNREADABLE = "Der Auftrag zum Umziehen war unlesbar und wurde verworfen.";
constexpr const char* MSG_UNKNOWN_MODE = "Unbekannte Art des Umzugs – nichts umgestellt.";
constexpr const char* MSG_CHANGED_ELSEWHERE =
    "Der Datenordner wurde inzwischen anderweitig geändert – nichts umgestellt.";

std::string local_text(system_clock::time_point when, const char* format) {
  return support::format_local(when, format);
}

std::string iso_now(const MoveOptions& options) {
  return local_text(options.clock(), "%Y-%m-%dT%H:%M:%S");
}

// One JSON line as the move files are written: ", " and ": ", non-ASCII as it is.
std::string one_line(const Value& v) {
  return support::json::dumps(v, support::json::DumpOptions::unicode());
}

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_errno("open", path, errno);
  std::size_t left = data.size();
  const char* p = data.data();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail_errno("write", path, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail_errno("close", path, errno);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The text of a request field as a path; a missing or non-text field is an error.
std::string path_field(const Value& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) throw std::runtime_error(std::string("'") + key + "'");
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' ist kein Text");
  return it->get<std::string>();
}

// Copies content, permission bits and access and modification times.
void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail_errno("stat", from, errno);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) fail_errno("chmod", to, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) fail_errno("utimensat", to, errno);
}

void check_copied_database(const fs::path& db_path) {
  std::string value;
  try {
    sql::OpenOptions o;
    o.mode = sql::OpenMode::ReadOnly;
    o.foreign_keys = false;
    sql::Connection db(db_path, o);
    const std::vector<std::string> result = db.integrity_check();
    value = result.empty() ? std::string() : result.front();
  } catch (const sql::Error& e) {
    throw std::runtime_error(e.sqlite_message());
  }
  if (value != "ok") throw std::runtime_error("Datenbank-Prüfung der Kopie: " + value);
}

std::string notice_text(system_clock::time_point when, const std::string& target) {
  return "Diese Norvelka-Daten wurden am " + formatting::local_date(when) + " um " + local_text(when, "%H:%M") +
         " nach\r\n" + target +
         "\r\nverschoben.\r\n\r\nNorvelka arbeitet jetzt mit dem neuen Ordner. Diesen alten Ordner kannst du "
         "löschen, sobald du alles geprüft hast. Nutzt du Norvelka auf weiteren Geräten, stelle dort den "
         "Datenordner ebenfalls um (Einstellungen → System → Datenordner).\r\n";
}

bool process_alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

Value field_or_null(const Value& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? Value(nullptr) : *it;
}

}  // namespace

fs::path MoveOptions::files() const {
  return files_dir(base_dir, config_dir);
}

void request_change(const fs::path& current, const fs::path& target, std::string_view mode,
                    const MoveOptions& options) {
  Value v = Value::object();
  v["from"] = current.string();
  v["to"] = target.string();
  v["mode"] = std::string(mode);
  v["requested"] = iso_now(options);
  const fs::path dir = options.files();
  // The user's configuration folder may not exist before the first move.
  fs::create_directories(dir);
  support::files::write_atomic(REQUEST(dir), one_line(v));
}

bool pending(const fs::path& dir) {
  std::error_code ec;
  return fs::symlink_status(REQUEST(dir), ec).type() != fs::file_type::not_found && !ec;
}

namespace {
// Points the pointer file in `dir` at `target` through datenordner.tmp and an atomic rename.
void _set_marker(const fs::path& target, const fs::path& dir) {
  const fs::path tmp = dir / MARKER_TMP_NAME;
  write_file(tmp, target.string());
  fs::rename(tmp, MARKER(dir));
}

// Undoes a failed copy: the whole folder when the move created it, else its content.
void _remove_copy(const fs::path& target, bool created) {
  std::error_code ec;
  if (created) {
    fs::remove_all(target, ec);
    return;
  }
  fs::directory_iterator it(target, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      std::error_code ignore;
      fs::remove_all(p, ignore);
    } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return;
    }
  }
}

// Writes the result file.
void _write_result(bool ok, const Value& request, const std::string& message, const MoveOptions& options) {
  Value v = Value::object();
  v["ok"] = ok;
  v["from"] = field_or_null(request, "from");
  v["to"] = field_or_null(request, "to");
  v["mode"] = field_or_null(request, "mode");
  v["message"] = message;
  v["done"] = iso_now(options);
  support::files::write_atomic(RESULT(options.files()), one_line(v));
}

// Who still works with the data in `source` (another computer by its lock, a
// running program of this computer, or an open write on its database), as a
// German phrase; nothing when the data are free.
std::optional<std::string> _source_in_use(const fs::path& source, const MoveOptions& options) {
  // The instance lock of the old data: another computer, or a program of
  // this computer that is still running (the restart waits for the old
  // process only so long).
  if (std::optional<std::string> host = other_device_active(source, options.clock())) {
    return "auf dem Gerät „" + *host + "“";
  }
  try {
    const Value lock = support::json::parse(support::files::read_file(source / "server.lock"));
    if (lock.is_object() && lock.value("host", Value(nullptr)) == Value(this_host())) {
      const Value pid = lock.value("pid", Value(nullptr));
      const Value hb = lock.value("heartbeat", Value(nullptr));
      const double now_s = std::chrono::duration<double>(options.clock().time_since_epoch()).count();
      if (pid.is_number_integer() && hb.is_number() && now_s - hb.get<double>() < LOCK_STALE_SECONDS) {
        const pid_t p = static_cast<pid_t>(pid.get<std::int64_t>());
        if (p != ::getpid() && process_alive(p)) {
          return "von einem noch laufenden Norvelka (Prozess " + std::to_string(p) + ")";
        }
      }
    }
  } catch (...) {
    // no lock file, or none that names a running program
  }
  // A writer on the database itself, whoever it is.
  try {
    sql::OpenOptions o;
    o.mode = sql::OpenMode::ReadWrite;
    o.foreign_keys = false;
    o.busy_timeout = options.db_lock_wait;
    sql::Connection db(source / DB_NAME, o);
    // Takes the write lock and gives it back at once.
    db.transaction([] { throw sql::Rollback{}; });
  } catch (const sql::BusyError&) {
    return std::string("von einem anderen Programm, das die Datenbank noch geöffnet hat");
  } catch (const sql::Error&) {
    // a damaged database is found by the check of the copy
  }
  return std::nullopt;
}

// The move for one request record; errors of the unexpected kind propagate.
std::pair<bool, std::string> _run(const Value& request, const Progress& progress, const MoveOptions& options) {
  if (!request.is_object()) throw std::runtime_error("Auftrag ist kein JSON-Objekt");
  const std::string source_text = _platform_form(path_field(request, "from"));
  const std::string target_text = _platform_form(path_field(request, "to"));
  const fs::path source = source_text;
  const fs::path target = target_text;
  const std::string mode =
      request.contains("mode") && request["mode"].is_string() ? request["mode"].get<std::string>() : std::string();

  // 1. The data folder the choice gives now (by the pointer file, or without
  //    one by the default folder) must still be the source.
  const fs::path move_files = options.files();
  const fs::path in_use = config::resolve_data_dir(options.base_dir, std::nullopt, options.config_dir);
  if (_norm(in_use) != _norm(source)) return {false, MSG_CHANGED_ELSEWHERE};

  // 2. Switch to data that lie in the target already.
  if (mode == "verwenden") {
    if (!is_file(target / DB_NAME)) {
      return {false, "In " + target_text + " liegen keine Norvelka-Daten (mehr) – nichts umgestellt."};
    }
    _set_marker(target, move_files);
    const fs::path notice = target / NOTICE_NAME;
    if (::unlink(notice.c_str()) != 0 && errno != ENOENT) fail_errno("unlink", notice, errno);
    return {true, "Norvelka arbeitet jetzt mit den Daten in " + target_text + "."};
  }
  if (mode != "kopieren") return {false, MSG_UNKNOWN_MODE};

  // 4. Checks that time may have invalidated.
  if (!is_file(source / DB_NAME)) {
    return {false, "Im bisherigen Ordner " + source_text + " fehlt die Datenbank – nichts umgestellt."};
  }
  {
    std::error_code ec;
    if (fs::exists(target, ec) && !_visible_entries(target).empty()) {
      return {false, "Der Ordner " + target_text + " ist inzwischen nicht mehr leer – nichts umgestellt."};
    }
  }
  // Data that someone still writes are not copied: the copy could be torn.
  if (std::optional<std::string> who = _source_in_use(source, options)) {
    return {false, "Die Daten in " + source_text + " werden noch " + *who +
                       " benutzt – nichts umgestellt. Bitte dort Norvelka beenden und den Umzug erneut "
                       "starten."};
  }

  // 5. Target folder and the list of files.
  std::error_code exists_ec;
  const bool created = !fs::exists(target, exists_ec);
  fs::create_directories(target);
  const auto files = _walk(source);
  const std::size_t total = files.size();

  // 6. Copy, verify, check the database.
  try {
    std::size_t i = 0;
    for (const auto& [path, size] : files) {
      ++i;
      const fs::path rel = path.lexically_relative(source);
      const fs::path dest = target / rel;
      fs::create_directories(dest.parent_path());
      copy_with_times(path, dest);
      if (progress && (i == 1 || i == total || i % 25 == 0)) progress(i, total, rel.string());
    }
    if (progress) progress(total, total, "Kopie wird geprüft …");
    for (const auto& [path, size] : files) {
      const fs::path rel = path.lexically_relative(source);
      const fs::path dest = target / rel;
      std::error_code ec;
      if (!fs::is_regular_file(dest, ec) || fs::file_size(dest, ec) != size || ec) {
        throw std::runtime_error("Kopie unvollständig: " + rel.string());
      }
    }
    check_copied_database(target / DB_NAME);
  } catch (const std::exception& e) {
    _remove_copy(target, created);
    return {false, std::string("Kopieren fehlgeschlagen (") + e.what() + "). Norvelka arbeitet weiter mit " +
                       source_text + "."};
  }

  // 8. Switch the pointer; 9. leave a notice in the old folder.
  _set_marker(target, move_files);
  try {
    write_file(source / NOTICE_NAME, notice_text(options.clock(), target_text));
  } catch (...) {
    // the move is done; the notice is only a courtesy
  }
  return {true, "Deine Daten liegen jetzt in " + target_text + ". Der bisherige Ordner " + source_text +
                    " ist unverändert und kann gelöscht werden."};
}
}  // namespace

support::Outcome<std::string> run_pending(const Progress& progress, const MoveOptions& options) {
  const fs::path request_path = REQUEST(options.files());
  std::optional<std::string> text;
  try {
    text = support::files::read_file(request_path);
  } catch (...) {
  }
  std::optional<Value> request;
  if (text) {
    try {
      Value parsed = support::json::parse(*text);
      if (parsed.is_object()) request = std::move(parsed);
    } catch (...) {
    }
  }

  // The request goes before it runs, so that whatever happens during the run
  // (or while writing its result) it is not run again at every start.
  std::error_code ec;
  fs::remove(request_path, ec);
  if (ec) {
    const std::string message = "Der Auftrag zum Umziehen (" + request_path.string() +
                                ") lässt sich nicht entfernen und wurde deshalb nicht ausgeführt: " + ec.message() +
                                ".";
    try {
      _write_result(false, request.value_or(Value(nullptr)), message, options);
    } catch (...) {
    }
    throw RequestNotTaken(message);
  }
  if (!request) return support::Outcome<std::string>::refused(MSG_UNREADABLE);

  std::pair<bool, std::string> result;
  try {
    result = _run(*request, progress, options);
  } catch (const std::exception& e) {
    result = {false, std::string("Unerwarteter Fehler: ") + e.what()};
  } catch (...) {
    result = {false, "Unerwarteter Fehler: unbekannt"};
  }
  _write_result(result.first, *request, result.second, options);
  if (!result.first) return support::Outcome<std::string>::refused(result.second);
  return support::Outcome<std::string>::ok(result.second);
}

std::optional<Value> consume_result(const fs::path& base_dir) {
  const fs::path path = RESULT(base_dir);
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  std::optional<Value> record;
  try {
    record = support::json::parse(support::files::read_file(path));
  } catch (...) {
    record.reset();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno("unlink", path, errno);
  return record;
}

}  // namespace app::data_folder

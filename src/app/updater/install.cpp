// The download and install job: stream the setup through SHA-256, compare
// with the signed digest, back the database up, start the setup after this
// process has ended, and end the program.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "app/backup.h"
#include "app/data_folder/choice.h"
#include "app/updater/ed25519.h"
#include "app/updater/http.h"
#include "app/updater/internal.h"
#include "app/updater/updater.h"
#include "support/log.h"
#include "web/app.h"

namespace app::updater {
using detail::_ensure_download_dir;
using detail::_install_worker;
using detail::_setup_file_name;

namespace fs = std::filesystem;

namespace {

const support::log::Logger logger("app.updater");

// Bytes written and hashed between two progress updates, at most.
constexpr std::size_t PIECE = 262144;

// Guards the two values below, which the test functions may change while an install thread reads
// them.
std::mutex seam_mutex;
std::chrono::milliseconds shutdown_delay{1500};
pid_t wait_pid = 0;  // 0: this process

// The pointer leads into `data` and is valid only as long as that object lives unchanged. A
// missing key or a value that is no object gives null, which text_of and whole_of accept.
const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string text_of(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Only JSON integers count; 12.0 or "12" gives 0.
std::int64_t whole_of(const Json* value) {
  if (!value) return 0;
  if (value->is_number_integer() || value->is_number_unsigned()) return value->get<std::int64_t>();
  return 0;
}

// Compiled once on first use, then shared by the naming and the clean-up of downloads.
const std::regex& setup_pattern() {
  static const std::regex pattern(SETUP_NAME, std::regex::icase | std::regex::ECMAScript);
  return pattern;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A whole number from a header text; a broken one is a generic failure.
std::int64_t header_number(const std::string& text) {
  const std::string trimmed = trim(text);
  // At most 18 digits are let through, so stoll below can't overflow: the largest 64-bit value has
  // 19.
  if (trimmed.empty() || trimmed.size() > 18) throw std::runtime_error("Content-Length ungültig: " + text);
  for (char c : trimmed)
    if (c < '0' || c > '9') throw std::runtime_error("Content-Length ungültig: " + text);
  return std::stoll(trimmed);
}

// Closes the file when an exception leaves the download. Code that closes it by hand must set `fd`
// to -1 afterwards.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The setting may be stored as text or as a path; a missing key or any other type throws.
fs::path config_path(web::Application& app, const char* key) {
  const std::any& value = app.config().values.at(key);
  if (const auto* text = std::any_cast<std::string>(&value)) return fs::path(*text);
  return std::any_cast<fs::path>(value);
}

}  // namespace

namespace detail {
void _set_waited_process_for_tests(pid_t pid) {
  std::lock_guard lock(seam_mutex);
  wait_pid = pid;
}

void _set_shutdown_delay_for_tests(std::chrono::milliseconds delay) {
  std::lock_guard lock(seam_mutex);
  shutdown_delay = delay;
}
}  // namespace detail

fs::path download_dir() {
  // A per-user folder, not the shared /tmp: nobody else may put a file where
  // the setup is about to be started from.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && fs::path(tmp).is_absolute())
    return fs::path(tmp) / DOWNLOAD_FOLDER_NAME;
  // Without HOME the path lies under a folder that normally doesn't exist, so creating it fails
  // instead of falling back to a shared place.
  const char* home = std::getenv("HOME");
  const fs::path base = home && *home ? fs::path(home) : fs::path("/nonexistent");
  return base / ".cache" / DOWNLOAD_FOLDER_NAME;
}

namespace detail {
// Creates the folder or accepts an existing one, but only if it is a real directory of this user
// that is closed to others. Any doubt throws before a byte is downloaded.
void _ensure_download_dir(const fs::path& dir) {
  fs::create_directories(dir.parent_path());
  // An existing folder is no error here; its type, owner and mode are tested next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Download-Ordner nicht anlegbar: " + std::string(std::strerror(errno)));
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link in the folder's place is refused as "kein
  // Ordner".
  if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error("Download-Ordner nicht lesbar");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Download-Ordner ist kein Ordner: " + dir.string());
  if (st.st_uid != ::geteuid())
    throw std::runtime_error("Download-Ordner gehört einem anderen Benutzer: " + dir.string());
  // 0077 covers the rights of group and others: a folder with 0755 leaves 0055 and is set to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("Download-Ordner lässt sich nicht schützen");
}

// Takes only the part of the address that matches the setup pattern, in lower case, so that upper
// and lower case lead to the same file. Without a match the name is built from the version.
std::string _setup_file_name(const Json& info) {
  const std::string url = text_of(member(info, "url"));
  std::smatch match;
  if (std::regex_search(url, match, setup_pattern())) return lower(match[0].str());
  return "norvelka-setup-" + text_of(member(info, "version")) + ".exe";
}
}  // namespace detail

namespace {
// Streams the setup into a ".part" file and hashes it on the way. The file gets its final name
// only after the digest has matched, so that name never stands for a half-finished download of
// this run.
fs::path _download(const Json& info) {
  const fs::path dir = download_dir();
  _ensure_download_dir(dir);
  const std::string name = _setup_file_name(info);
  const fs::path setup = dir / name;
  // Only the last extension changes: "norvelka-setup-1.2.exe" becomes "norvelka-setup-1.2.part".
  const fs::path part = fs::path(setup).replace_extension(".part");

  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 nicht verfügbar");
  std::int64_t done = 0;
  std::int64_t total = -1;
  FdCloser file;

  http::Request request;
  request.url = text_of(member(info, "url"));
  request.allow_http = !_override_url().empty();
  request.max_body_bytes = http::MAX_INSTALLER_BYTES;
  request.total_timeout = http::INSTALLER_TOTAL_TIMEOUT;
  request.on_body = [&](const http::Answer& head, std::string_view piece) {
    if (head.status != 200) return true;  // the status decides below; nothing is written
    // The file is opened with the first piece of a 200 answer, so an error page never creates or
    // empties it. The total comes from Content-Length, else from the manifest's "groesse", else it
    // is 0.
    if (file.fd < 0) {
      if (head.content_length && !head.content_length->empty())
        total = header_number(*head.content_length);
      else
        total = std::max<std::int64_t>(whole_of(member(info, "groesse")), 0);
      // O_TRUNC drops the rest of an earlier attempt, O_NOFOLLOW refuses a symbolic link at this
      // name, and O_CLOEXEC keeps the descriptor out of programs started later.
      file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (file.fd < 0) throw std::runtime_error("Datei nicht schreibbar: " + std::string(std::strerror(errno)));
    }
    if (piece.empty()) return true;
    // A large piece is split so that progress moves evenly: 600000 bytes are handled as 262144,
    // 262144 and 75712.
    for (std::size_t offset = 0; offset < piece.size();) {
      const std::size_t n = std::min(PIECE, piece.size() - offset);
      std::size_t written = 0;
      // write may take fewer bytes than asked or be interrupted by a signal, so it is repeated
      // until the block is complete.
      while (written < n) {
        const ssize_t w = ::write(file.fd, piece.data() + offset + written, n - written);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("Schreibfehler: " + std::string(std::strerror(errno)));
        }
        written += static_cast<std::size_t>(w);
      }
      // Hashes the same bytes in the same order as they were written, which saves reading the file
      // again.
      EVP_DigestUpdate(md.get(), piece.data() + offset, n);
      done += static_cast<std::int64_t>(n);
      offset += n;
      _set_job(Json{{"done", done}, {"total", total}});
    }
    return true;
  };
  http::Answer answer;
  try {
    answer = http::perform(request);
  } catch (const http::ClientError& error) {
    throw std::runtime_error(error.what());
  }
  // Tested after the transfer, since the sink lets the body of any other status pass unwritten.
  if (answer.status != 200) throw CheckError("Download fehlgeschlagen (Fehler " + std::to_string(answer.status) + ").");
  if (file.fd < 0) {  // an empty body: still a file, so that the digest decides
    file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) throw std::runtime_error("Datei nicht schreibbar: " + std::string(std::strerror(errno)));
  }
  if (::fsync(file.fd) != 0 || ::close(file.fd) != 0) {
    file.fd = -1;
    throw std::runtime_error("Schreibfehler beim Abschluss");
  }
  // Already closed; without this FdCloser would close the number a second time, and by then it may
  // belong to another file.
  file.fd = -1;
  _set_job(Json{{"state", "verify"}});

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  // The comparison is exact, so the manifest's digest must be in lower case. A missing one reads
  // as empty text and never matches the 64 computed digits.
  if (app::updater::ed25519::to_hex(std::span(digest, length)) != text_of(member(info, "sha256"))) {
    std::error_code ignored;
    // A failed removal is ignored so that the user still gets the message about the digest.
    fs::remove(part, ignored);
    throw CheckError(
        "Die heruntergeladene Datei stimmt nicht mit der Prüfsumme überein. Bitte später erneut versuchen.");
  }
  // Both names lie in the same folder, so the rename is a single step and replaces an older setup
  // of that name.
  fs::rename(part, setup);
  return setup;
}
}  // namespace

namespace {
// Starts the verified setup after this process ended.
void _launch_setup(const fs::path& setup_path) {
  pid_t waited = 0;
  {
    std::lock_guard lock(seam_mutex);
    waited = wait_pid;
  }
  // The setup must be executable to be started; it is started only after its
  // digest matched the signed manifest.
  fs::permissions(setup_path, fs::perms::owner_all, fs::perm_options::replace);
  // The detached helper waits (at most 90 s) for this process to end and then
  // starts the setup with the silent switches, each a separate argument.
  data_folder::launch_restart_after(waited ? waited : ::getpid(), {setup_path.string(), "/SILENT", "/SUPPRESSMSGBOXES",
                                                                   "/NORESTART", "/CLOSEAPPLICATIONS", "/NEUSTART=1"});
}
}  // namespace

namespace detail {
// Runs the whole job on its own thread: download and digest check, backup, launch, shutdown. Each
// step reports failure by throwing, which skips the later ones. All exceptions end here as job
// state "error", because one leaving the thread would end the program.
void _install_worker(web::Application& app, Json info, ShutdownFunction shutdown) {
  try {
    _set_job(Json{{"state", "download"},
                  {"done", 0},
                  {"total", std::max<std::int64_t>(whole_of(member(info, "groesse")), 0)},
                  {"version", text_of(member(info, "version"))},
                  {"error", ""}});
    const fs::path setup = _download(info);
    _set_job(Json{{"state", "backup"}});
    // Comes after the digest check and before the launch: if the backup fails, the setup is not
    // started and the program keeps running.
    backup::create_backup({config_path(app, "DATA_DIR"), config_path(app, "DATABASE")}, "vor-update");
    _set_job(Json{{"state", "start"}});
    logger.info("Update " + text_of(member(info, "version")) + ": Setup " + setup.string() +
                " wird gestartet, Norvelka beendet sich");
    // Must come before shutdown(): the helper has to be waiting while this process is still alive.
    _launch_setup(setup);
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(seam_mutex);
      // Copied under the lock so that the mutex isn't held during the sleep.
      delay = shutdown_delay;
    }
    std::this_thread::sleep_for(delay);
    shutdown();
  } catch (const CheckError& error) {
    // The text of a CheckError goes to the user as it is. Other exceptions are logged and wrapped
    // in a general sentence, so this handler must stand before the one for std::exception.
    _set_job(Json{{"state", "error"}, {"error", error.what()}});
  } catch (const std::exception& error) {
    logger.exception("Update fehlgeschlagen");
    _set_job(Json{{"state", "error"},
                  {"error", std::string("Das Update konnte nicht gestartet werden (") + error.what() + ")."}});
  } catch (...) {
    logger.exception("Update fehlgeschlagen");
    _set_job(Json{{"state", "error"}, {"error", "Das Update konnte nicht gestartet werden (unbekannter Fehler)."}});
  }
}
}  // namespace detail

// Returns at once; true only means that the job has started, and its progress and errors appear in
// the job state. A refusal comes with the message to show.
std::pair<bool, std::string> start_install(web::Application& app, sql::Connection& db, ShutdownFunction shutdown) {
  const Json record = status(db);
  if (!record["installable"].get<bool>()) return {false, NOT_INSTALLABLE};
  const Json info = record["info"];
  // Claims the job before the thread exists, so that of two requests in quick succession the
  // second is refused instead of writing to the same file.
  if (!_claim_job(text_of(member(info, "version")))) return {false, ALREADY_RUNNING};
  // `info` is copied and `shutdown` moved because the thread outlives this call; `app` is held by
  // reference and must outlive the thread.
  std::thread([&app, info, shutdown = std::move(shutdown)] {
    // Exactly 15 characters, the longest name Linux accepts; a longer one would not be set.
    pthread_setname_np(pthread_self(), "norvelka-update");
    _install_worker(app, info, shutdown);
  }).detach();
  return {true, ""};
}

// Deletes setups and ".part" files left by earlier runs. The caller must make sure that no job is
// busy, since a running download would match too.
void remove_old_downloads() {
  const fs::path dir = download_dir();
  struct stat st {};
  // A missing folder is normal before the first download. A symbolic link is not followed, so
  // nothing is deleted in another place.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code type_error;
    // is_regular_file looks at a link's target, so links need a test of their own. An entry that
    // can't be examined is skipped.
    if (!entry.is_regular_file(type_error) || entry.is_symlink(type_error)) continue;
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (std::regex_search(name, match, setup_pattern()) || entry.path().extension() == ".part") {
      std::error_code ignored;
      // A file that can't be deleted doesn't stop the loop; the next clean-up tries it again.
      fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace app::updater

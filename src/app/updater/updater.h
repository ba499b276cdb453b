#pragma once
// The updater: the signed update manifest of the update site, the update
// check and its stored state, the download and install job, the background
// check and the release notes that ship with the program.
//
// Trust: the manifest comes over HTTPS (certificate and host checked); its
// Ed25519 signature binds the version to the SHA-256 digest of the setup;
// the downloaded setup must match that digest before anything is started.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "support/errors.h"

namespace sql {
class Connection;
}
namespace web {
class Application;
}

namespace app::updater {

using Json = nlohmann::ordered_json;

// ---- constants ----

// Build settings (CMake): the update site's host name, the maker's public key
// and the prefix of the signed message. The maker's signing tool uses the same.
#ifndef NORVELKA_UPDATE_HOST
#define NORVELKA_UPDATE_HOST "www.norvelka.de"
#endif
#ifndef NORVELKA_UPDATE_PUBLIC_KEY
#define NORVELKA_UPDATE_PUBLIC_KEY "59cfa03fc3164286aafeeacf350e54ec3407beb80be5f15c2d5bafe5375669d5"
#endif
#ifndef NORVELKA_UPDATE_SIGN_PREFIX
#define NORVELKA_UPDATE_SIGN_PREFIX "norvelka-update-v1|"
#endif
inline constexpr const char* UPDATE_HOST = NORVELKA_UPDATE_HOST;
inline constexpr const char* UPDATE_PUBLIC_KEY = NORVELKA_UPDATE_PUBLIC_KEY;
inline constexpr std::string_view SIGN_PREFIX = NORVELKA_UPDATE_SIGN_PREFIX;
static_assert(SIGN_PREFIX.size() == 19 && SIGN_PREFIX.back() == '|',
              "the signature prefix has 19 characters and ends in |");

inline constexpr int TIMEOUT_SECONDS = 15;
// Case-insensitive, searched anywhere; group 1 is the version.
inline constexpr const char* SETUP_NAME = R"(norvelka[-_]setup[-_](\d+(?:\.\d+){1,3})\.exe$)";

inline constexpr const char* KEY_AUTO = "update_auto";
inline constexpr const char* KEY_CHECKED = "update_checked_at";
inline constexpr const char* KEY_INFO = "update_info";
inline constexpr const char* KEY_ERROR = "update_error";
inline constexpr const char* KEY_NOTIFIED = "update_notified_version";
inline constexpr const char* KEY_SEEN = "update_seen_version";

inline constexpr int START_DELAY_SECONDS = 45;
inline constexpr int LOOP_SECONDS = 3600;
inline constexpr std::chrono::hours CHECK_EVERY{24};

inline constexpr const char* DOWNLOAD_FOLDER_NAME = "norvelka-update";
inline constexpr const char* NOT_INSTALLABLE = "Für diese Version ist keine Installation aus dem Programm möglich.";
inline constexpr const char* ALREADY_RUNNING = "Das Update läuft bereits.";

inline const std::vector<std::string> CATEGORIES = {"Neue Funktionen", "Verbesserungen", "Fehler behoben", "Sicherheit",
                                                    "Rechtliches"};
inline constexpr const char* OTHER_CATEGORY = "Änderungen";

// The addresses on the update site ("https://" + host + path).
std::string VERSION_URL();
std::string FIXED_SETUP_URL();
std::string DOWNLOAD_PREFIX();
std::string DOWNLOAD_PAGE();

// The user-facing failure of a check or a download: its text is the finished German message.
class CheckError : public support::UserError {
 public:
  using support::UserError::UserError;
};

// ---- the update site seen by tests ----

// Replaces the update site's host (with port), the CA bundle of its
// certificate, the public key and the network time-out. Only the tests use it;
// the program always talks to the built-in site with the system's CAs.
struct SiteOverride {
  std::string host;        // "127.0.0.1:PORT"
  std::string ca_file;     // PEM file of the test CA
  std::string public_key;  // hex; empty keeps UPDATE_PUBLIC_KEY
  int timeout_seconds = TIMEOUT_SECONDS;
};
namespace detail {
void _set_site_for_tests(std::optional<SiteOverride> site);
}  // namespace detail
std::string update_host();

// ---- versions ----

using VersionNumber = std::array<std::uint64_t, 4>;
std::optional<VersionNumber> parse_version(std::string_view text);
std::optional<VersionNumber> parse_version_value(const Json& value);  // none for a non-text
bool is_newer(std::string_view candidate, std::string_view current);
bool is_newer(std::string_view candidate);  // against APP_VERSION

// ---- manifest ----

// Whether the development variant's environment overrides are read (never in the delivered program).
bool development_run();
// NORVELKA_UPDATE_URL (trimmed) in the development variant, else "".
std::string _override_url();
bool _allowed_url(std::string_view url, std::string_view prefix = {});
std::string signed_message(std::string_view version, std::string_view sha256);
bool _signature_ok(const Json& record);
// Normalises a parsed manifest into the update record; throws CheckError.
Json validate(const Json& data);
// The update record of the version now published; throws CheckError.
Json fetch_latest();

// ---- job record ----

Json job_state();
void _set_job(const Json& fields);
bool job_busy(const Json& job);

// ---- check and state ----

std::chrono::system_clock::time_point _utcnow();
namespace detail {
std::string _now();
}  // namespace detail
std::string format_utc(std::chrono::system_clock::time_point when);
bool auto_enabled(sql::Connection& db);
// Switches the automatic checks on or off and commits.
void set_auto_enabled(sql::Connection& db, bool enabled);
bool checks_allowed();
bool install_possible();
std::optional<Json> stored_info(sql::Connection& db);
Json status(sql::Connection& db);
// Checks the update site and stores the outcome; with `notify` announces a
// newly offered version once (needs an application context for push).
Json check(sql::Connection& db, bool notify = true);

// ---- download and install ----

// The per-user folder for downloads: $TMPDIR (when absolute), else ~/.cache,
// joined with "norvelka-update". Computes only.
std::filesystem::path download_dir();
namespace detail {
// Creates the download folder with mode 0700; refuses a link or a folder of
// another user (CheckError-free: throws std::runtime_error).
void _ensure_download_dir(const std::filesystem::path& dir);
std::string _setup_file_name(const Json& info);
}  // namespace detail
using ShutdownFunction = std::function<void()>;
namespace detail {
void _install_worker(web::Application& app, Json info, ShutdownFunction shutdown);
}  // namespace detail
std::pair<bool, std::string> start_install(web::Application& app, sql::Connection& db, ShutdownFunction shutdown);
void remove_old_downloads();

namespace detail {
// Test seams of the install job.
// The process the launcher waits for (default: this one).
void _set_waited_process_for_tests(pid_t pid);
// The pause between the launch and the shutdown (1.5 s).
void _set_shutdown_delay_for_tests(std::chrono::milliseconds delay);
}  // namespace detail

// ---- release notes ----

struct Section {
  std::string title;
  std::vector<std::string> items;
};
struct VersionEntry {
  std::string version;
  std::string date;
  std::vector<Section> sections;
};
std::filesystem::path NEWS_FILE();
std::vector<VersionEntry> changelog(const std::filesystem::path& file = NEWS_FILE());
std::vector<VersionEntry> parse_changelog(std::string_view text);
std::vector<VersionEntry> news_between(std::string_view since, std::string_view upto,
                                       const std::filesystem::path& file = NEWS_FILE());
std::vector<std::string> headlines(std::string_view since, std::string_view upto,
                                   const std::filesystem::path& file = NEWS_FILE());
std::vector<Section> group_news(const Json& lines);
std::vector<std::string> news_for(std::string_view version, const std::filesystem::path& file = NEWS_FILE());
// Records the running version as seen and, after an update to a newer one,
// pushes the notice of what changed. Needs an application context.
void note_started(sql::Connection& db, const std::filesystem::path& file = NEWS_FILE());
Json sections_json(const std::vector<Section>& sections);

// ---- background check ----

using UtcClock = std::function<std::chrono::system_clock::time_point()>;
namespace detail {
// Whether an automatic check is due at `now` (opens a context of its own).
bool _due(web::Application& app, const UtcClock& clock = _utcnow);
bool _due_at(sql::Connection& db, std::chrono::system_clock::time_point now);
// One pass of the loop; returns the new value of `first`.
bool _pass(web::Application& app, bool first, const std::function<bool()>& is_active);
}  // namespace detail
// Worker 4: notes the running version, then starts "norvelka-update-pruefung".
void start(web::Application& app, bool uses_reloader = false);

}  // namespace app::updater

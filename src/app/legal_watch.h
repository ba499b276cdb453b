#pragma once
// The shop's legal documents (AGB, Widerrufsbelehrung or one combined
// document) as PDF files in the folder "rechtstexte" of the data folder:
//
// - the download of a linked PDF (share links rewritten to the file itself,
//   https only, at most 30 MB, must be a PDF);
// - the store of a new version, which archives the version it replaces under
//   "archiv/<stem>-bis-<date>[-n].pdf" and records its digest;
// - the watcher, a background worker that fetches every linked document once
//   a day while this PC holds the data folder, and notifies changes and links
//   that keep failing.
//
// Two writers use the same files and settings: the watcher and the legal tab
// of the settings page. One lock per document serialises their file steps.
// The times written here are local wall-clock time "%Y-%m-%d %H:%M:%S".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/articles/image_download.h"
#include "support/outcome.h"
#include "support/errors.h"

namespace sql {
class Connection;
}
namespace web {
class Application;
}
namespace app::config {
struct Config;
}

namespace app::legal_watch {

// ---------------------------------------------------------------------------
// Download
// ---------------------------------------------------------------------------

// A link that gave no PDF; what() is the German message for the user.
class FetchError : public support::UserError {
 public:
  using support::UserError::UserError;
};

// The largest body accepted (30 MiB).
inline constexpr std::int64_t MAX_BYTES = 31457280;

// The hosts whose share links are rewritten to the file itself.
inline constexpr std::string_view GITHUB_HOST = "github.com";
inline constexpr std::string_view GITHUB_RAW_HOST = "raw.githubusercontent.com";
inline constexpr std::string_view DROPBOX_HOST = "dropbox.com";

// The address from which the file itself can be fetched: trimmed; a GitHub
// file page ("/<owner>/<repo>/blob|raw/<path>") becomes the raw-file address
// without its query; a Dropbox link with "dl=0" gets "dl=1"; anything else
// stays as typed. Never touches the network.
std::string direct_url(std::optional<std::string_view> address);

// Whether `content` begins with the PDF signature "%PDF-" after leading ASCII
// white space.
bool looks_like_pdf(std::string_view content);

// The guarded fetch's settings for legal PDFs: 15 s for connecting and each
// wait for data, MAX_BYTES, the image download's redirect limit.
articles::DownloadOptions fetch_options();

// The whole body of the PDF behind `address` (rewritten by direct_url).
// Redirects are followed by hand; every hop must be https and every
// connection reach a public address. Every ordinary failure of the link, the
// network or the content throws FetchError.
std::string download(std::string_view address);
// The same with explicit options (tests: loopback server, test CA).
std::string download(std::string_view address, const articles::DownloadOptions& options);

// ---------------------------------------------------------------------------
// Store and archive (need an application context: data folder)
// ---------------------------------------------------------------------------

inline constexpr std::string_view ARCHIVE_DIR = "archiv";

using Clock = std::function<std::chrono::system_clock::time_point()>;

std::filesystem::path legal_dir();
std::filesystem::path archive_dir();

// "legal_" + doc_key + "_" + name.
std::string key_for(std::string_view doc_key, std::string_view name);
namespace detail {
// Local time "%Y-%m-%d %H:%M:%S".
std::string _now(const Clock& clock = std::chrono::system_clock::now);
// SHA-256 of the file as 64 lower-case hex digits, nullopt when there is no file.
std::optional<std::string> _file_hash(const std::filesystem::path& path);
}  // namespace detail

// Moves the document's version in force into the archive; its archive name,
// or nullopt when the slot holds no file. A key outside LEGAL_DOCS throws
// std::out_of_range.
std::optional<std::string> archive_current(std::string_view doc_key,
                                           const Clock& clock = std::chrono::system_clock::now);

// Puts `content` in force for the document. True when an earlier, different
// version was replaced (and archived); false for the same content and for a
// first version. Writes `legal_<doc>_hash` always and `legal_<doc>_updated_at`
// when the file changed; does not commit.
bool store(sql::Connection& db, std::string_view doc_key, std::string_view content,
           const Clock& clock = std::chrono::system_clock::now);

namespace detail {
// Moves the version label to the current month ("%m/%Y") while it is empty or
// of that automatic form; a label in the user's own words stays. No commit.
void _bump_version_label(sql::Connection& db, const Clock& clock = std::chrono::system_clock::now);
}  // namespace detail

struct ArchivedVersion {
  std::string name;
  std::string size_label;  // "245 KB"
  bool operator==(const ArchivedVersion&) const = default;
};
// The archived PDFs, file names in descending order; empty without archive.
std::vector<ArchivedVersion> archived_versions();

// ---------------------------------------------------------------------------
// The legal tab of the settings page (need an application context)
// ---------------------------------------------------------------------------

// "Load now": makes the typed address (the stored one when blank), as
// direct_url rewrites it, the document's link and commits that with the
// check time before the download, so no write lock is held while it runs;
// then puts the downloaded file in force. Refused with "<label> konnte nicht
// geladen werden: <reason>" after the failure was recorded.
support::Outcome<> fetch_from_link(sql::Connection& db, std::string_view doc_key, std::string_view typed_address);

// Puts an uploaded PDF in force and remembers its file name. Refused with
// "Bitte eine PDF-Datei auswählen." for anything that is no PDF.
support::Outcome<> upload_document(sql::Connection& db, std::string_view doc_key, const std::string& filename,
                                   std::string_view content);

// Moves the document's version in force into the archive and forgets its
// digest.
void remove_document(sql::Connection& db, std::string_view doc_key);

// ---------------------------------------------------------------------------
// Watcher
// ---------------------------------------------------------------------------

inline constexpr int START_DELAY_SECONDS = 30;
inline constexpr int LOOP_SECONDS = 3600;
inline constexpr std::chrono::hours CHECK_EVERY{24};
inline constexpr std::chrono::hours FAIL_NOTIFY_AFTER{72};
inline constexpr std::string_view LAST_RUN_KEY = "legal_watch_last_run";
inline constexpr const char* NOTICE_LINK = "/einstellungen/?tab=rechtliches#section-rechtstexte";

struct WatchOptions {
  // Whether this process holds the data folder.
  std::function<bool()> is_active;
  // The download; tests put a stand-in here.
  std::function<std::string(const std::string& url)> fetch;
  Clock clock = std::chrono::system_clock::now;
};
// The program's options: instance lock, download, system clock.
WatchOptions default_options();

// The linked documents of the current mode with their stored addresses.
std::vector<std::pair<std::string, std::string>> watched_docs(sql::Connection& db);

// Checks one document: "changed", "same" or "error". Commits the check's
// start time before the download, so no write lock is held while it runs.
// Needs an application context (notices, data folder).
std::string check_doc(sql::Connection& db, std::string_view doc_key, const std::string& url,
                      const WatchOptions& options);

// One pass over the watched documents in an application context of `app`.
void check_all(web::Application& app, const WatchOptions& options);

namespace detail {
// Whether the last pass is at least CHECK_EVERY old (none or unreadable: due).
bool _due(web::Application& app, const WatchOptions& options);
}  // namespace detail

namespace detail {
// One wake of the loop: runs a pass when this process holds the data folder
// and the first pass is outstanding or a pass is due; clears `first_pending`
// after a pass. True when a pass ran. Never throws.
bool _wake(web::Application& app, bool& first_pending, const WatchOptions& options);

// The watcher's own application on `config`'s data folder and database.
std::unique_ptr<web::Application> _watch_app(const config::Config& config);
}  // namespace detail

// Starts the watcher thread once per process, on an application of its own
// for `config`'s data folder; with `uses_reloader` only in the serving child
// of a development reloader.
void start(const config::Config& config, bool uses_reloader = false);

}  // namespace app::legal_watch

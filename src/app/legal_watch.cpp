/*
 * Keeps the shop's legal PDFs current: it loads them from a link or an upload, stores them in the
 * data folder and moves each replaced file into an archive. The settings page and a background
 * thread share the same path, from address rewriting through a guarded download and PDF check to
 * the hash comparison that decides whether a file is replaced. Settings named after the document
 * hold its source, hash, times and failure state, while one mutex per document guards the file
 * steps. The thread wakes regularly, but checks links only while this instance is active and a
 * pass is due.
 */
#include "app/legal_watch.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "app/core/config.h"
#include "app/notifications.h"
#include "app/upload_kinds.h"
#include "app/db/connection.h"
#include "app/instance_lock.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/local_time.h"
#include "support/log.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"

namespace app::legal_watch {
using detail::_bump_version_label;
using detail::_due;
using detail::_file_hash;
using detail::_now;
using detail::_wake;
using detail::_watch_app;

namespace {
// Declared ahead because fetch_from_link uses both helpers before their definitions. The default
// clock stands here and must not be repeated at the definition.
void _note_failure(sql::Connection& db, std::string_view doc_key, const std::string& message,
                   const Clock& clock = std::chrono::system_clock::now);
void _note_success(sql::Connection& db, std::string_view doc_key);
}  // namespace

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

const support::log::Logger logger("app.legal_watch");

// Used both to write times into the settings and to parse them back, so a change would make times
// already stored unreadable.
constexpr const char* TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative char values, which UTF-8
    // bytes can be.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Escapes dots for use in a regular expression, where a bare dot would match any character. Other
// special characters pass through unescaped, so it suits plain host names only.
std::string escape_dots(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Turns an unknown key into std::out_of_range, so callers can use the reference without a null
// test.
const settings::LegalDoc& doc_of(std::string_view doc_key) {
  const settings::LegalDoc* doc = settings::find_legal_doc(doc_key);
  if (!doc) throw std::out_of_range("unbekanntes Rechtsdokument: " + std::string(doc_key));
  return *doc;
}

// One lock per document slot around its file steps.
std::mutex& doc_mutex(std::string_view doc_key) {
  // The array runs parallel to LEGAL_DOCS: the position of the key there is the position of its
  // mutex. Being static, the mutexes are shared by every thread of the process.
  static std::array<std::mutex, settings::LEGAL_DOCS.size()> mutexes;
  for (std::size_t i = 0; i < settings::LEGAL_DOCS.size(); ++i) {
    if (settings::LEGAL_DOCS[i].key == doc_key) return mutexes[i];
  }
  throw std::out_of_range("unbekanntes Rechtsdokument: " + std::string(doc_key));
}

std::string stem_of(const settings::LegalDoc& doc) {
  return fs::path(doc.filename).stem().string();
}

std::string local_text(const Clock& clock, const char* format) {
  return support::format_local(clock(), format);
}

// A stored time "%Y-%m-%d %H:%M:%S" as seconds of its wall-clock reading, so
// that two such times subtract as their readings do.
std::optional<std::int64_t> wall_seconds(const std::string& text) {
  std::tm tm{};
  // strptime returns the first unread position, so text with anything after the seconds is
  // rejected as well as text that does not parse. timegm then applies no time zone: 01:30:00 and
  // 03:30:00 of one day are 7200 seconds apart even if the clocks changed in between.
  const char* end = ::strptime(text.c_str(), TIME_FORMAT, &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::int64_t wall_seconds_or_throw(const std::string& text) {
  const auto seconds = wall_seconds(text);
  if (!seconds) throw std::runtime_error("Zeitangabe nicht lesbar: " + text);
  return *seconds;
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. With count 1, "Äb" is
    // cut at byte 2, where the second character begins, so a character is never split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// A missing setting reads as "", so callers treat never set and emptied alike.
std::string setting_text(sql::Connection& db, std::string_view key) {
  return db::get_setting(db, key).value_or("");
}

std::string transfer_message(const articles::GuardedResponse& r) {
  // An HTTP error status is reported ahead of the curl code, because it tells the reader more than
  // a general transfer failure.
  if (r.status >= 400) return "Der Server antwortete mit dem Fehler " + std::to_string(r.status) + ".";
  switch (r.curl_code) {
    case 6:  // CURLE_COULDNT_RESOLVE_HOST
      return "Der Server des Links wurde nicht gefunden (" + r.error_text + ").";
    case 7:  // CURLE_COULDNT_CONNECT
      return "Keine Verbindung zum Server des Links möglich (" + r.error_text + ").";
    case 28:  // CURLE_OPERATION_TIMEDOUT
      return "Der Server des Links hat nicht rechtzeitig geantwortet (" + r.error_text + ").";
    case 35:  // CURLE_SSL_CONNECT_ERROR
    case 60:  // CURLE_PEER_FAILED_VERIFICATION
    case 77:  // CURLE_SSL_CACERT_BADFILE
      return "Die sichere Verbindung zum Server des Links ist fehlgeschlagen (" + r.error_text + ").";
    default:
      return "Die Übertragung ist fehlgeschlagen (" + r.error_text + ").";
  }
}

const char* const NOT_HTTPS = "Der Link muss mit https:// beginnen.";
const char* const TO_HTTP = "Der Link leitet auf eine unverschlüsselte Adresse (http://) weiter.";
const char* const NOT_PUBLIC = "Der Link führt zu keiner öffentlichen Adresse.";
// The text names the limit in words, so it has to change together with MAX_BYTES.
const char* const TOO_LARGE = "Die Datei ist größer als 30 MB.";
const char* const TOO_MANY_HOPS = "Der Link leitet zu oft weiter.";
const char* const EMPTY = "Antwort war leer.";
const char* const NOT_PDF = "Unter dem Link liegt keine PDF-Datei (bitte den direkten Link zur PDF verwenden).";

}  // namespace

// ---------------------------------------------------------------------------
// Download
// ---------------------------------------------------------------------------

std::string direct_url(std::optional<std::string_view> address) {
  const std::string text(support::text::strip(address.value_or("")));
  // ICU's matcher keeps its backtracking off the call stack, so a very long
  // typed address cannot exhaust it.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  // ICU calls do nothing once their status holds a failure. The status is therefore tested after
  // each step here, and reset before the second pattern so that a failure in the first cannot
  // disable it.
  UErrorCode status = U_ZERO_ERROR;
  static const icu::UnicodeString github = icu::UnicodeString::fromUTF8(
      "https?://(?:www\\.)?" + escape_dots(GITHUB_HOST) + "/([^/]+)/([^/]+)/(?:blob|raw)/([^?]+)(?:\\?.*)?");
  // Matches the whole address and drops the page segment and the query: a path
  // /acme/docs/blob/main/agb.pdf?x=1 becomes /acme/docs/main/agb.pdf on GITHUB_RAW_HOST. An
  // address that does not fit falls through to the next pattern.
  icu::RegexMatcher page(github, input, UREGEX_CASE_INSENSITIVE, status);
  if (U_SUCCESS(status) && page.matches(status) && U_SUCCESS(status)) {
    std::string owner, repo, rest;
    page.group(1, status).toUTF8String(owner);
    page.group(2, status).toUTF8String(repo);
    page.group(3, status).toUTF8String(rest);
    return "https://" + std::string(GITHUB_RAW_HOST) + "/" + owner + "/" + repo + "/" + rest;
  }
  status = U_ZERO_ERROR;
  static const icu::UnicodeString dropbox =
      icu::UnicodeString::fromUTF8("https?://(?:www\\.)?" + escape_dots(DROPBOX_HOST) + "/");
  icu::RegexMatcher share(dropbox, input, UREGEX_CASE_INSENSITIVE, status);
  // lookingAt anchors the pattern at the start only, so whatever follows the host is accepted.
  // Each "dl=0" is then rewritten to "dl=1"; a share link without it is returned unchanged.
  if (U_SUCCESS(status) && share.lookingAt(status) && U_SUCCESS(status) && text.find("dl=0") != std::string::npos) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("dl=0", from)) != std::string::npos; from = at + 4) {
      out.append(text, from, at - from);
      out += "dl=1";
    }
    out.append(text, from);
    return out;
  }
  return text;
}

bool looks_like_pdf(std::string_view content) {
  return upload_kinds::begins_as(content, "pdf");
}

articles::DownloadOptions fetch_options() {
  articles::DownloadOptions options;
  options.max_bytes = MAX_BYTES;
  options.timeout = std::chrono::seconds(15);
  // 30 MB must arrive over a slow line as well.
  options.total_timeout = std::chrono::seconds(300);
  return options;
}

std::string download(std::string_view address) {
  return download(address, fetch_options());
}

// Returns the PDF bytes or throws FetchError with a finished German message, which callers store
// and show. Only the typed address goes through direct_url; redirect targets are used as they
// come.
std::string download(std::string_view address, const articles::DownloadOptions& options) {
  std::string url = direct_url(address);
  if (!starts_with_ci(url, "https://")) throw FetchError(NOT_HTTPS);
  articles::GuardedResponse r;
  // Redirects are followed here rather than in one call, so that each target passes the https test
  // and the address check of guarded_get again. With max_redirects 3, the hops counted 0, 1 and 2
  // are followed and a fourth redirect throws.
  for (long hops = 0;; ++hops) {
    r = articles::guarded_get(url, options, false, "https");
    if (r.refused_address) throw FetchError(NOT_PUBLIC);
    if (r.too_long) throw FetchError(TOO_LARGE);
    if (r.curl_code != 0) throw FetchError(transfer_message(r));
    // A redirect status without a target also ends the loop, and its body then has to pass the
    // same tests as any other answer.
    if (r.status < 300 || r.status >= 400 || r.redirect_url.empty()) break;
    // Every hop is checked before it is followed.
    if (!starts_with_ci(r.redirect_url, "https://")) throw FetchError(TO_HTTP);
    if (hops >= options.max_redirects) throw FetchError(TOO_MANY_HOPS);
    url = r.redirect_url;
  }
  if (r.body.empty()) throw FetchError(EMPTY);
  if (!looks_like_pdf(r.body)) throw FetchError(NOT_PDF);
  return std::move(r.body);
}

// ---------------------------------------------------------------------------
// Store and archive
// ---------------------------------------------------------------------------

fs::path legal_dir() {
  return settings::current_data_dir() / settings::LEGAL_DOCS_FOLDER;
}
fs::path archive_dir() {
  return legal_dir() / ARCHIVE_DIR;
}

// Builds the settings key of one document's field: "agb" and "hash" give "legal_agb_hash".
// Changing the pattern would cut the link to values already stored.
std::string key_for(std::string_view doc_key, std::string_view name) {
  return "legal_" + std::string(doc_key) + "_" + std::string(name);
}

namespace detail {
std::string _now(const Clock& clock) {
  return local_text(clock, TIME_FORMAT);
}
}  // namespace detail

namespace detail {
std::optional<std::string> _file_hash(const fs::path& path) {
  std::error_code ec;
  // A missing file gives no hash at all, which store tells apart from a file with different
  // content.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return support::encoding::sha256_hex(support::files::read_file(path));
}
}  // namespace detail

namespace {

// archive_current with the document's lock already held.
std::optional<std::string> archive_locked(const settings::LegalDoc& doc, const Clock& clock) {
  const fs::path current = legal_dir() / doc.filename;
  std::error_code ec;
  if (!fs::exists(current, ec)) return std::nullopt;
  const fs::path archive = archive_dir();
  fs::create_directories(archive);
  // The date is the day the version stopped being used. A second archiving on the same day must
  // not overwrite the first, so the names run agb-bis-2026-03-01.pdf, agb-bis-2026-03-01-2.pdf,
  // then -3.
  const std::string base = stem_of(doc) + "-bis-" + local_text(clock, "%Y-%m-%d");
  std::string name = base + ".pdf";
  for (int n = 2; fs::exists(archive / name); ++n) name = base + "-" + std::to_string(n) + ".pdf";
  fs::rename(current, archive / name);
  return name;
}

}  // namespace

std::optional<std::string> archive_current(std::string_view doc_key, const Clock& clock) {
  const settings::LegalDoc& doc = doc_of(doc_key);
  std::lock_guard lock(doc_mutex(doc_key));
  return archive_locked(doc, clock);
}

// Returns true only when an existing file was replaced by different content. A first file and an
// identical one both give false, so check_doc sends no update notice for them. The caller supplies
// the transaction around the settings.
bool store(sql::Connection& db, std::string_view doc_key, std::string_view content, const Clock& clock) {
  const settings::LegalDoc& doc = doc_of(doc_key);
  // The mutex is not recursive, so the old file is moved below with archive_locked; calling
  // archive_current here would lock it a second time.
  std::lock_guard lock(doc_mutex(doc_key));
  const fs::path folder = legal_dir();
  fs::create_directories(folder);
  const fs::path target = folder / doc.filename;
  const std::string new_hash = support::encoding::sha256_hex(content);
  const std::optional<std::string> old_hash = _file_hash(target);
  if (old_hash == new_hash) {
    // Written even though the file stays, which restores the setting if it was emptied or differs.
    // updated_at is left alone because the document did not change.
    db::set_setting(db, key_for(doc_key, "hash"), new_hash);
    return false;
  }
  if (old_hash) archive_locked(doc, clock);
  // Written beside the target and renamed over it: readers see a whole file.
  support::files::write_atomic(target, content);
  db::set_setting(db, key_for(doc_key, "hash"), new_hash);
  db::set_setting(db, key_for(doc_key, "updated_at"), _now(clock));
  return old_hash.has_value();
}

namespace detail {
void _bump_version_label(sql::Connection& db, const Clock& clock) {
  const std::string stored = setting_text(db, settings::LEGAL_DOCUMENTS_VERSION_LABEL_KEY);
  const std::string label(support::text::strip(stored));
  // Only a label of the automatic form is replaced: "03/2026" moves on to the current month, while
  // a hand-written text such as "Fassung März" stays.
  static const std::regex automatic("[0-9]{2}/[0-9]{4}");
  if (label.empty() || std::regex_match(label, automatic))
    db::set_setting(db, settings::LEGAL_DOCUMENTS_VERSION_LABEL_KEY, local_text(clock, "%m/%Y"));
}
}  // namespace detail

std::vector<ArchivedVersion> archived_versions() {
  const fs::path folder = archive_dir();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  std::vector<std::pair<std::string, std::uintmax_t>> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pdf") != 0) continue;
    // Something that is no file (a folder of that name) shows as 0 KB rather
    // than breaking the whole list.
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(entry.path(), size_error);
    found.emplace_back(name, size_error ? 0 : size);
  }
  // Descending by name, so among versions of one document a later date comes before an earlier
  // one.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ArchivedVersion> out;
  for (const auto& [name, size] : found) {
    // Worked examples: 1536 bytes are 1.5 and show as "2 KB", 2560 bytes are 2.5 and show as "2
    // KB" too.
    char label[64];
    // "%.0f" rounds exact halves to the even neighbour.
    std::snprintf(label, sizeof label, "%.0f KB", static_cast<double>(size) / 1024.0);
    out.push_back({name, label});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The legal tab of the settings page
// ---------------------------------------------------------------------------

support::Outcome<> fetch_from_link(sql::Connection& db, std::string_view doc_key, std::string_view typed_address) {
  const std::string label(doc_of(doc_key).label);
  std::string address(support::text::strip(typed_address));
  // An empty field means the stored link is loaded again.
  if (address.empty()) address = settings::get_legal_doc_source_url(db, doc_key);
  const std::string url = direct_url(address);
  // Committed before the download: no write lock is held while it runs.
  db.transaction([&] {
    db::set_setting(db, key_for(doc_key, "source_type"), "url");
    // The link is kept even if the download then fails, so the watcher tries it again on its next
    // pass, provided the document is in use.
    db::set_setting(db, key_for(doc_key, "source_url"), url);
    db::set_setting(db, key_for(doc_key, "checked_at"), _now());
  });

  std::string content;
  try {
    content = download(url);
  } catch (const FetchError& error) {
    const std::string message = error.what();
    db.transaction([&] { _note_failure(db, doc_key, message); });
    return support::Outcome<>::refused(label + " konnte nicht geladen werden: " + message);
  }
  // Clearing the failure state and storing share one transaction. The result of store is not used:
  // the user asked for this load, so no notice is pushed and the version label stays.
  db.transaction([&] {
    _note_success(db, doc_key);
    store(db, doc_key, content);
  });
  return support::Outcome<>::ok({});
}

// The PDF test comes before any write, so a refused file leaves source and document as they were.
// Setting the source type to "upload" also takes the document out of watched_docs, so the watcher
// does not replace it from an older link.
support::Outcome<> upload_document(sql::Connection& db, std::string_view doc_key, const std::string& filename,
                                   std::string_view content) {
  if (!looks_like_pdf(content)) return support::Outcome<>::refused("Bitte eine PDF-Datei auswählen.");
  db.transaction([&] {
    db::set_setting(db, key_for(doc_key, "source_type"), "upload");
    db::set_setting(db, key_for(doc_key, "upload_filename"), filename);
    store(db, doc_key, content);
  });
  return support::Outcome<>::ok({});
}

void remove_document(sql::Connection& db, std::string_view doc_key) {
  // The file is moved to the archive, not deleted; without a current file only the hash is
  // emptied. The source settings stay, so a document with a link remains watched.
  archive_current(doc_key);
  db.transaction([&] { db::set_setting(db, key_for(doc_key, "hash"), ""); });
}

// ---------------------------------------------------------------------------
// Watcher
// ---------------------------------------------------------------------------

WatchOptions default_options() {
  WatchOptions options;
  options.is_active = [] { return instance_lock::is_active(); };
  options.fetch = [](const std::string& url) { return download(url); };
  options.clock = system_clock::now;
  return options;
}

// Lists key and link of the documents that the current mode uses, whose source is a link and whose
// link is not empty. The pairs are copies, so checks may change settings while the caller walks
// the list.
std::vector<std::pair<std::string, std::string>> watched_docs(sql::Connection& db) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const settings::LegalDoc* doc : settings::legal_docs_in_use(settings::get_legal_documents_mode(db))) {
    if (settings::get_legal_doc_source_type(db, doc->key) != "url") continue;
    std::string url = settings::get_legal_doc_source_url(db, doc->key);
    if (!url.empty()) out.emplace_back(std::string(doc->key), std::move(url));
  }
  return out;
}

namespace {
// The failure settings of a check that failed with `message`: fail_since
// when the document was healthy, last_error cut to 300 characters. No commit.
void _note_failure(sql::Connection& db, std::string_view doc_key, const std::string& message, const Clock& clock) {
  // Only the first failure of a row sets the time. Later ones leave it, so that check_doc can
  // measure how long the link has been failing.
  if (setting_text(db, key_for(doc_key, "fail_since")).empty())
    db::set_setting(db, key_for(doc_key, "fail_since"), _now(clock));
  db::set_setting(db, key_for(doc_key, "last_error"), first_characters(message, 300));
}

// The failure settings of a successful check: all three emptied. No commit.
void _note_success(sql::Connection& db, std::string_view doc_key) {
  for (const char* name : {"fail_since", "fail_notified", "last_error"})
    db::set_setting(db, key_for(doc_key, name), "");
}
}  // namespace

// Performs one watcher check and returns "error", "changed" or "same"; a first stored file counts
// as "same". Only FetchError is treated as a failed link, other exceptions reach check_all.
std::string check_doc(sql::Connection& db, std::string_view doc_key, const std::string& url,
                      const WatchOptions& options) {
  const settings::LegalDoc& doc = doc_of(doc_key);
  const std::string label(doc.label);
  // Committed before the download: no write lock is held while it runs.
  db.transaction([&] { db::set_setting(db, key_for(doc_key, "checked_at"), _now(options.clock)); });

  std::string content;
  try {
    content = options.fetch(url);
  } catch (const FetchError& error) {
    const std::string message = error.what();
    const std::string since = setting_text(db, key_for(doc_key, "fail_since"));
    // The notice needs an earlier recorded failure at least FAIL_NOTIFY_AFTER old, so a first
    // failure never sends one. The flag is committed before the push and holds back further
    // notices until a success empties it.
    if (!since.empty() && setting_text(db, key_for(doc_key, "fail_notified")).empty() &&
        wall_seconds_or_throw(_now(options.clock)) - wall_seconds_or_throw(since) >=
            std::chrono::duration_cast<std::chrono::seconds>(FAIL_NOTIFY_AFTER).count()) {
      db.transaction([&] { db::set_setting(db, key_for(doc_key, "fail_notified"), "1"); });
      notifications::push(label + ": Der Link ist seit mehreren Tagen nicht erreichbar (" + message +
                              "). Es wird weiter die zuletzt geladene Fassung verwendet.",
                          "error", std::string(NOTICE_LINK));
    }
    db.transaction([&] { _note_failure(db, doc_key, message, options.clock); });
    return "error";
  }

  bool changed = false;
  // Failure state, file settings and version label are committed together, and the notice follows
  // only after that.
  db.transaction([&] {
    _note_success(db, doc_key);
    changed = store(db, doc_key, content, options.clock);
    if (changed) _bump_version_label(db, options.clock);
  });
  if (changed) {
    notifications::push(label +
                            " wurde aktualisiert – die neue Fassung wird ab sofort verwendet, die bisherige "
                            "liegt im Archiv.",
                        "info", std::string(NOTICE_LINK));
  }
  return changed ? "changed" : "same";
}

void check_all(web::Application& app, const WatchOptions& options) {
  web::AppContext ctx(app);
  sql::Connection& db = db::get_db();
  for (const auto& [doc_key, url] : watched_docs(db)) {
    // Caught per document, so that one failing check does not keep the remaining documents from
    // theirs.
    try {
      check_doc(db, doc_key, url, options);
    } catch (...) {
      logger.exception("Rechtstext-Pruefung fehlgeschlagen (" + doc_key + ")");
    }
  }
  // Recorded even when single documents failed, so they wait for the next regular pass instead of
  // being retried at every wake.
  db.transaction([&] { db::set_setting(db, LAST_RUN_KEY, _now(options.clock)); });
}

namespace detail {
bool _due(web::Application& app, const WatchOptions& options) {
  web::AppContext ctx(app);
  const std::string last = setting_text(db::get_db(), LAST_RUN_KEY);
  // A missing or unreadable time counts as due. The pass that follows writes a fresh one, which
  // ends that state.
  if (last.empty()) return true;
  const auto last_seconds = wall_seconds(last);
  if (!last_seconds) return true;
  return wall_seconds_or_throw(_now(options.clock)) - *last_seconds >=
         std::chrono::duration_cast<std::chrono::seconds>(CHECK_EVERY).count();
}
}  // namespace detail

namespace detail {
// Returns true when a pass was attempted, even if it threw. first_pending stays set while the
// instance is inactive, so an instance that becomes active later starts its first pass without the
// due test.
bool _wake(web::Application& app, bool& first_pending, const WatchOptions& options) {
  try {
    // The lock first; the due test only once the first pass is done.
    if (!options.is_active()) return false;
    if (!first_pending && !_due(app, options)) return false;
  } catch (...) {
    // Asked again at the next wake.
    logger.exception("Rechtstext-Pruefung: Zustand nicht lesbar");
    return false;
  }
  try {
    check_all(app, options);
  } catch (...) {
    logger.exception("Rechtstext-Pruefung fehlgeschlagen");
  }
  // Cleared after a failed pass too; from then on the stored time of the last run decides.
  first_pending = false;
  return true;
}

std::unique_ptr<web::Application> _watch_app(const config::Config& config) {
  auto own = std::make_unique<web::Application>("legal_watch");
  for (const auto& [key, value] : config.items()) own->config().values[key] = value;
  db::register_application(*own, config);
  return own;
}
}  // namespace detail

void start(const config::Config& config, bool uses_reloader) {
  // Under the reloader, only the process marked as its child goes on, so that parent and child do
  // not both run a watcher.
  if (uses_reloader) {
    const char* marker = std::getenv(instance_lock::RELOADER_CHILD_ENV);
    if (!marker || std::string_view(marker) != "true") return;
  }
  static std::once_flag once;
  std::call_once(once, [&config] {
    // An application of its own on the same data folder: the watcher never
    // depends on the lifetime of the server's application. Both live as long
    // as the process, like a daemon thread.
    web::Application* own = _watch_app(config).release();
    // The thread captures just the pointer, not the config reference, which may be gone once start
    // has returned. It is detached and loops without end, so nothing joins it.
    std::thread([own] {
      const WatchOptions options = default_options();
      std::this_thread::sleep_for(std::chrono::seconds(START_DELAY_SECONDS));
      bool first_pending = true;
      for (;;) {
        _wake(*own, first_pending, options);
        std::this_thread::sleep_for(std::chrono::seconds(LOOP_SECONDS));
      }
    }).detach();
  });
}

}  // namespace app::legal_watch

/*
 * Fetches one path from the program's own HTTP server, then saves the body where the user chooses
 * or opens a copy with the desktop's program. open_file drives the steps: check the path, fetch
 * it, derive a plain file name from headers or path, write the file. The body stays in memory
 * until then, so a cancelled dialog or a refused suffix comes only after the whole download. What
 * the server refuses comes back from fetch as a finished JSON answer, while exceptions from the
 * transfer, the disk or the launcher are logged and turned into an error answer in open_file.
 */
#include "desktop_app/open_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/spawn.h"
#include "platform/window.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/process.h"

namespace desktop_app {
using detail::_may_open;
using detail::_media_type;
using detail::_open_copy_path;
using detail::_open_suffix;
using detail::_response_filename;
using detail::_safe_filename;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const support::log::Logger logger("desktop_app");

constexpr const char* NOT_FOUND = "Datei nicht gefunden.";

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // UTF-8 bytes have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Covers space, tab to carriage return, and the separators 0x1c to 0x1f, independent of the
// locale.
bool is_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_space(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Length in bytes of the UTF-8 sequence that starts with c.
size_t utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead byte counts as one, so the result is never zero.
  return 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, an "A". A "%" without two hex digits after it is kept as it
// stands, so malformed input passes through instead of failing.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every Latin-1 byte is its own code point, so those from 0x80 up become two UTF-8 bytes: 0xE9
// gives 0xC3 0xA9.
std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Parameters of a header value such as `attachment; filename="a b.pdf"`, names in lower case.
std::vector<std::pair<std::string, std::string>> header_params(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  // At the top of each round i stands on a ";" or is npos; every branch below has to restore that,
  // or the loop would start inside a value.
  while (i != std::string::npos && i < value.size()) {
    ++i;  // past ';'
    size_t eq = value.find_first_of("=;", i);
    // A piece without "=" is skipped: in "a; b; c=1" only c is returned.
    if (eq == std::string::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = lower(trim(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && value[j] == ' ') ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A ";" between the quotes belongs to the value too.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      if (j < value.size()) ++j;  // closing quote
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = trim(value.substr(j, end == std::string::npos ? std::string::npos : end - j));
      i = end;
    }
    out.emplace_back(name, v);
  }
  return out;
}

// With duplicate names the first one wins. The name has to be given in lower case, as
// header_params stores it.
std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params,
                                 const std::string& name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// RFC 5987 value: charset'language'percent-encoded.
std::string decode_extended(const std::string& value) {
  size_t first = value.find('\'');
  size_t second = first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
  // Without both apostrophes there is no charset to read, so the whole value is decoded as it is.
  if (second == std::string::npos) return percent_decode(value);
  std::string charset = lower(value.substr(0, first));
  std::string bytes = percent_decode(value.substr(second + 1));
  // Only Latin-1 is converted; bytes under any other charset name are passed on unchanged, as if
  // they were UTF-8.
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") return latin1_to_utf8(bytes);
  return bytes;
}

// A header that was not sent leaves its field empty; fetch reads an empty location as no redirect,
// and _media_type reads an empty type as text/plain.
struct Response {
  long status = 0;
  std::string content_type;
  std::string content_disposition;
  std::string location;
  std::string body;
};

// Raised when the request itself fails. Its text ends up in the error answer of open_file, whereas
// HTTP error statuses are judged in fetch.
struct FetchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One GET without following redirects.
Response get_once(const std::string& url, long timeout_seconds) {
  support::http::Request request;
  request.url = url;
  request.protocols = "http,https";
  request.connect_timeout = std::chrono::seconds(timeout_seconds);
  // The time-out bounds each wait for data, not the whole transfer.
  request.stall_timeout = std::chrono::seconds(timeout_seconds);
  support::http::Response answer = support::http::perform(request);
  if (!answer.ok()) throw FetchError(answer.error_text);
  Response r;
  r.status = answer.status;
  const auto field = [&answer](std::string_view name) {
    const std::string* value = answer.head.field(name);
    return value ? *value : std::string();
  };
  r.content_type = field("content-type");
  r.content_disposition = field("content-disposition");
  r.location = field("location");
  r.body = std::move(answer.body);
  // The raw Location header may be relative, so the address resolved by the HTTP client takes its
  // place; fetch needs an origin to compare and a full URL to request.
  if (r.status >= 300 && r.status < 400 && !r.location.empty()) r.location = answer.redirect_url;
  return r;
}

// The answer to a failed fetch, or none when the fetch succeeded.
std::optional<json> fetch(const std::string& base, const std::string& path, long timeout, Response& out) {
  std::string url = base + path;
  const std::string own = platform::origin_of(base);
  // Hops 0 to 9 may follow a redirect; a redirect answered at hop 10 gives up, so a redirect loop
  // ends after eleven requests.
  for (int hop = 0;; ++hop) {
    out = get_once(url, timeout);
    if (out.status >= 300 && out.status < 400 && !out.location.empty()) {
      // Only our own server's addresses are followed.
      if (hop >= 10 || platform::origin_of(out.location) != own) return json{{"ok", false}, {"error", NOT_FOUND}};
      url = out.location;
      continue;
    }
    break;
  }
  if (out.status == 404) return json{{"ok", false}, {"error", NOT_FOUND}};
  if (out.status >= 400) return json{{"ok", false}, {"error", "Serverfehler (" + std::to_string(out.status) + ")."}};
  // A page in place of a file counts as not found, even with status 200; otherwise its HTML would
  // be stored under the file's name.
  if (_media_type(out.content_type) == "text/html") return json{{"ok", false}, {"error", NOT_FOUND}};
  return std::nullopt;
}

// Writes to a neighbour such as "a.pdf.tmp" and renames it over the target, so a failed write
// leaves an existing target untouched. The temporary file has to be in the same folder, because a
// rename cannot cross file systems.
void write_replacing(const fs::path& target, const std::string& data) {
  fs::path temp = target;
  temp += ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("Die Datei " + target.string() + " kann nicht geschrieben werden.");
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the stream is therefore
    // tested after the close and before the rename.
    f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw std::runtime_error("Die Datei " + target.string() + " kann nicht geschrieben werden.");
    }
  }
  fs::rename(temp, target);
}

}  // namespace

// Entries must be lower case with their dot, the form _open_suffix returns; an entry written "PDF"
// would never match.
const std::set<std::string> ALLOWED_OPEN_SUFFIXES = {
    ".pdf", ".png", ".jpg", ".jpeg", ".gif",   ".webp", ".bmp", ".tif", ".tiff", ".svg",  ".txt",
    ".csv", ".3mf", ".stl", ".obj",  ".gcode", ".zip",  ".gz",  ".odt", ".ods",  ".docx", ".xlsx",
};

namespace detail {
std::string _safe_filename(const std::optional<std::string>& name) {
  std::string s = name.value_or("");
  // A leading drive ("C:") goes, as one character followed by a colon.
  if (!s.empty() && s[0] != '/' && s[0] != '\\') {
    size_t first = utf8_length(static_cast<unsigned char>(s[0]));
    // The bound check also covers a name cut off inside a UTF-8 sequence, where the computed
    // length runs past the end.
    if (first < s.size() && s[first] == ':') s = s.substr(first + 1);
  }
  // Both separators count on every platform: "a\b/c.pdf" becomes "c.pdf", and a name ending in a
  // separator becomes empty and then "datei".
  auto sep = s.find_last_of("/\\");
  if (sep != std::string::npos) s = s.substr(sep + 1);
  s = trim(s);
  if (s.empty()) return "datei";
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Working byte by byte is fine for UTF-8, since all bytes of a multi-byte character are 0x80
    // or above and never match here.
    if (u < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  if (s == "." || s == "..") return "datei";  // these would name a folder
  return s;
}

// "Plan.PDF. " gives ".pdf" and "x.tar.gz" gives ".gz": only the last suffix decides whether
// _may_open agrees.
std::string _open_suffix(const std::string& name) {
  std::string s = name;
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  auto dot = s.rfind('.');
  return dot == std::string::npos ? "" : lower(s.substr(dot));
}

bool _may_open(const std::string& name) {
  return ALLOWED_OPEN_SUFFIXES.count(_open_suffix(name)) > 0;
}

fs::path _open_copy_path(const std::string& name, const fs::path& folder, std::chrono::system_clock::time_point now) {
  fs::create_directories(folder);
  // The age limit is 604800 s, seven days; an entry exactly that old stays, because the comparison
  // below is strict.
  const auto cutoff = now - OPENED_FILES_MAX_AGE;
  std::error_code ec;
  // The error_code forms keep the cleaning best effort: an unreadable folder or an entry that
  // cannot be removed does not stop the new copy.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat looks at a link itself, so a link is aged by its own time and a dangling one can still
    // be cleared.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto mtime =
        std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime < cutoff) {
      std::error_code ignore;
      fs::remove_all(it->path(), ignore);
    }
  }
  fs::path target = folder / name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) return target;
  std::error_code remove_error;
  // fs::remove does not descend, so a non-empty folder of this name stays and the name with the
  // time is used instead.
  if (fs::remove(target, remove_error) && !remove_error) return target;

  // The old copy cannot go: a new one carries the time of day.
  std::string stem = name, suffix;
  auto dot = name.rfind('.');
  // Leading dots belong to the stem: "a.pdf" splits into "a" and ".pdf", while ".pdf" is not
  // split. At 14:30:05 the first becomes "a (143005).pdf".
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // Six digits and the terminating zero need seven bytes.
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return folder / (stem + " (" + clock + ")" + suffix);
}

std::string _media_type(const std::string& content_type) {
  std::string t = lower(trim(content_type.substr(0, content_type.find(';'))));
  // A value without "/" is no media type and is treated like a missing one.
  if (t.empty() || t.find('/') == std::string::npos) return "text/plain";
  return t;
}

// An empty value counts as missing, so the search moves on to the next source. For example,
// filename*=UTF-8''a%20b.pdf gives "a b.pdf". The result is still raw and must go through
// _safe_filename before it becomes part of a path.
std::optional<std::string> _response_filename(const std::string& content_disposition, const std::string& content_type) {
  auto disposition = header_params(content_disposition);
  if (auto plain = param(disposition, "filename"); plain && !plain->empty()) return plain;
  if (auto extended = param(disposition, "filename*"); extended && !extended->empty()) {
    std::string decoded = decode_extended(*extended);
    if (!decoded.empty()) return decoded;
  }
  if (auto name = param(header_params(content_type), "name"); name && !name->empty()) return name;
  return std::nullopt;
}
}  // namespace detail

// Throws when xdg-open is not in the search path. The file is passed as an argument of its own, so
// spaces in its name need no quoting.
void open_with_desktop(const fs::path& file) {
  auto opener = platform::find_in_path("xdg-open");
  if (!opener) throw std::runtime_error("Kein Programm zum Öffnen von Dateien gefunden (xdg-open fehlt).");
  support::process::start_detached({opener->string(), file.string()});
}

json open_file(const OpenFileContext& context, const json& path_value, bool save) {
  if (!path_value.is_string()) return {{"ok", false}, {"error", "Ungültiger Pfad."}};
  const std::string path = path_value.get<std::string>();
  if (path.empty() || path[0] != '/' || path.rfind("//", 0) == 0) return {{"ok", false}, {"error", "Ungültiger Pfad."}};
  // Control characters are no part of an address.
  for (unsigned char c : path)
    if (c < 32 || c == 127) return {{"ok", false}, {"error", "Ungültiger Pfad."}};

  // Seconds allowed for connecting and for each wait for data: 15 minutes for paths under
  // /euer/export, 2 minutes otherwise.
  const long timeout = path.rfind("/euer/export", 0) == 0 ? 900 : 120;
  Response response;
  try {
    if (auto failed = fetch(context.server_base, path, timeout, response)) return *failed;
  } catch (const std::exception& e) {
    logger.exception("Datei " + path + " konnte nicht geladen werden");
    return {{"ok", false}, {"error", e.what()}};
  }

  std::optional<std::string> name = _response_filename(response.content_disposition, response.content_type);
  if (!name) {
    std::string before_query = path.substr(0, path.find('?'));
    // "/a/b.pdf?x=1" gives "b.pdf". The path starts with "/", so rfind always finds one; a path
    // ending in "/" gives an empty name, which becomes "datei".
    name = before_query.substr(before_query.rfind('/') + 1);
  }
  const std::string filename = _safe_filename(name);

  try {
    if (save) {
      if (!context.save_dialog) throw std::runtime_error("Kein Speichern-Dialog verfügbar.");
      auto chosen = context.save_dialog(filename);
      // Cancelling is reported apart from errors, without a message, and nothing has been written
      // yet.
      if (!chosen || chosen->empty()) return {{"ok", false}, {"cancelled", true}};
      write_replacing(*chosen, response.body);
      return {{"ok", true}, {"saved", chosen->filename().string()}};
    }
    // Only opening is limited by suffix; saving has already returned above. A name without a
    // suffix, such as "datei", is refused here.
    if (!_may_open(filename)) return {{"ok", false}, {"error", BLOCKED_OPEN_MESSAGE}};
    fs::path copy = _open_copy_path(filename, context.opened_dir);
    // The copy must be completely written and renamed before the desktop's program is started on
    // it.
    write_replacing(copy, response.body);
    if (!context.open_with_desktop) throw std::runtime_error("Kein Programm zum Öffnen von Dateien gefunden.");
    context.open_with_desktop(copy);
    return {{"ok", true}};
  } catch (const std::exception& e) {
    logger.exception("Datei " + path + " konnte nicht geoeffnet/gespeichert werden");
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace desktop_app

/*
 * Turns text, JSON, files and redirect targets into Response objects and works out the header
 * values that go with them. The helpers for text, JSON and redirects fill the body directly, while
 * send_file only records a path and size, so a file's bytes are read here only if data() is
 * called. send_from_directory checks the relative name and then hands over to send_file, which
 * picks the type, sets the validators and, inside a request context, may turn the answer into a
 * 304.
 */
#include "web/response.h"

#include <charconv>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>

#include "support/html_entities.h"
#include "support/text.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/request.h"

namespace web {

namespace {

// A header parameter value, quoted unless it consists of token characters only.
std::string quote_header_value(const std::string& value) {
  static const std::string token_chars =
      "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~";
  // An empty value is quoted too, since a bare parameter value needs at least one character. A
  // name such as report.pdf stays bare, while one with a space in it gets quotes.
  if (!value.empty() && value.find_first_not_of(token_chars) == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct MimeEntry {
  // Lower case with its leading dot, because guess_mimetype compares it with the lowered text from
  // the last dot onwards.
  const char* extension;
  const char* type;
};

// The types the program serves; anything else is a download.
constexpr MimeEntry kMimeTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".csv", "text/csv"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".3mf", "model/3mf"},
    {".stl", "model/stl"},
    {".obj", "model/obj"},
    {".gcode", "text/x.gcode"},
    {".step", "model/step"},
    {".stp", "model/step"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".wasm", "application/wasm"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".eml", "message/rfc822"},
};

// Static files answer often; their tag is put together without printf.
void append_hex(std::string& out, unsigned long long value) {
  // A 64-bit value takes at most 16 hex digits, so to_chars has room for it and its error code is
  // not looked at.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
}

// Joins modification time, size and path hash in hex; the quotes belong to the tag. Time 256 and
// size 31 give "100-1f- followed by the hash and the closing quote, so a change of either number
// changes the tag.
std::string etag_for(const std::filesystem::path& path, std::uintmax_t size, std::time_t mtime) {
  std::string tag = "\"";
  append_hex(tag, static_cast<unsigned long long>(mtime));
  tag += '-';
  append_hex(tag, static_cast<unsigned long long>(size));
  tag += '-';
  append_hex(tag, static_cast<unsigned long long>(std::hash<std::string>{}(path.string())));
  tag += '"';
  return tag;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // The classic locale makes get_time expect English day and month names whatever the global
  // locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // timegm takes the fields as UTC, where mktime would apply the local time zone. The trailing "
  // GMT" stays unread in the stream.
  return timegm(&tm);
}

}  // namespace

Response::Response(std::string body_text, int status_code, std::string content_type)
    : status(status_code), body(std::move(body_text)) {
  headers.set("Content-Type", std::move(content_type));
}

std::string Response::mimetype() const {
  std::string type = content_type();
  type = type.substr(0, type.find(';'));
  type.erase(0, type.find_first_not_of(" \t"));
  // If nothing but blanks was there, find_last_not_of returns npos, npos + 1 wraps to 0, and the
  // result is an empty string.
  type.erase(type.find_last_not_of(" \t") + 1);
  return type;
}

void Response::set_cookie(const std::string& name, const std::string& value, const CookieOptions& options) {
  std::string cookie = name + "=" + value;
  if (options.max_age) {
    // Both forms state the same lifetime: 3600 set at 12:00:00 GMT gives an Expires of 13:00:00
    // and Max-Age=3600. Without max_age neither is written and the cookie ends with the browser
    // session.
    cookie += "; Expires=" + http_date(std::chrono::system_clock::now() + std::chrono::seconds(*options.max_age)) +
              "; Max-Age=" + std::to_string(*options.max_age);
  }
  if (options.secure) cookie += "; Secure";
  if (options.http_only) cookie += "; HttpOnly";
  if (!options.path.empty()) cookie += "; Path=" + options.path;
  if (!options.same_site.empty()) cookie += "; SameSite=" + options.same_site;
  headers.add("Set-Cookie", cookie);
}

// Browsers tell cookies apart by name, domain and path, so `path` must equal the one the cookie
// was set with, or the old cookie stays.
void Response::delete_cookie(const std::string& name, const std::string& path) {
  headers.add("Set-Cookie",
              name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Path=" + path + "; SameSite=Lax");
}

std::string Response::data() const {
  if (!file) return body;
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream out;
  // Reads the whole file into memory. A file that cannot be opened adds nothing, so the text is
  // empty and json() then throws a parse error.
  out << in.rdbuf();
  return out.str();
}

nlohmann::json Response::json() const {
  return nlohmann::json::parse(data());
}

Response html(std::string body, int status) {
  return Response(std::move(body), status);
}

Response text(std::string body, int status) {
  return Response(std::move(body), status, "text/plain; charset=utf-8");
}

// The replace handler writes U+FFFD for invalid UTF-8 in a string; the library's default handler
// would throw from dump instead.
Response jsonify(const nlohmann::json& value, int status) {
  return Response(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", status,
                  "application/json");
}

Response redirect(const std::string& location, int code) {
  // The escaped form is for the HTML only, where it stands both in the attribute and as link text.
  // The Location header takes the unescaped value.
  std::string shown = support::html::escape(location);
  Response response(
      "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n<p>You should be "
      "redirected automatically to the target URL: <a href=\"" +
          shown + "\">" + shown + "</a>. If not, click the link.\n",
      code);
  response.headers.set("Location", location);
  return response;
}

std::string guess_mimetype(const std::string& filename) {
  // Only the last extension counts: "backup.tar.GZ" gives ".gz" and so application/gzip. A name
  // without a dot is a plain download.
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string extension = filename.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& entry : kMimeTypes)
    if (extension == entry.extension) return entry.type;
  return "application/octet-stream";
}

std::string content_type_for(const std::string& mimetype) {
  // XML and SVG are text as well, although their types do not start with "text/". JSON gets no
  // charset.
  bool text = mimetype.starts_with("text/") || mimetype == "application/xml" || mimetype == "image/svg+xml" ||
              mimetype == "application/javascript";
  return text ? mimetype + "; charset=utf-8" : mimetype;
}

std::string content_disposition(bool as_attachment, const std::string& filename) {
  std::string value = as_attachment ? "attachment" : "inline";
  if (is_ascii(filename)) return value + "; filename=" + quote_header_value(filename);
  // `filename*` is not quoted, so characters other than those its syntax allows must be
  // percent-encoded. The apostrophe is left out of the kept set because it separates charset,
  // language and value.
  return value + "; filename=" + quote_header_value(support::text::ascii_fallback(filename)) + "; filename*=UTF-8''" +
         percent_encode(filename, "!#$&+-.^_`|~");
}

std::string http_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed tables keep the names English, as HTTP requires; strftime would follow the locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Written digit by digit: this runs for every file sent.
  const auto two = [](std::string& out, int value) {
    // Keeps only the last two decimal digits: 7 gives "07", and 123 would give "23".
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  std::string date;
  date.reserve(29);
  date += days[tm.tm_wday];
  date += ", ";
  two(date, tm.tm_mday);
  date += ' ';
  date += months[tm.tm_mon];
  date += ' ';
  const int year = tm.tm_year + 1900;
  // Two pairs hold exactly four digits, so 2015 is written as 20 and 15. Years outside that range
  // would lose digits and go through to_string.
  if (year >= 0 && year <= 9999) {
    two(date, year / 100);
    two(date, year % 100);
  } else {
    date += std::to_string(year);
  }
  date += ' ';
  two(date, tm.tm_hour);
  date += ':';
  two(date, tm.tm_min);
  date += ':';
  two(date, tm.tm_sec);
  date += " GMT";
  return date;
}

Response send_file(const std::filesystem::path& path, const SendFileOptions& options) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted and a link to a directory
  // is not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw NotFound();
  std::string name = options.download_name.empty() ? path.filename().string() : options.download_name;
  std::string mimetype = options.mimetype.empty() ? guess_mimetype(name) : options.mimetype;
  Response response;
  response.set_content_type(content_type_for(mimetype));
  if (options.as_attachment || !options.download_name.empty())
    response.headers.set("Content-Disposition", content_disposition(options.as_attachment, name));
  response.file = path;
  response.file_size = static_cast<std::uintmax_t>(st.st_size);
  // "no-cache" lets a browser store the file but makes it ask again before each use, which is what
  // brings the validators below into play.
  response.headers.set("Cache-Control", "no-cache");
  if (options.conditional) {
    std::string etag = etag_for(path, response.file_size, st.st_mtime);
    response.headers.set("ETag", etag);
    response.headers.set("Last-Modified", http_date(std::chrono::system_clock::from_time_t(st.st_mtime)));
    // Outside a request there is nothing to compare with, so the answer stays a full 200 that
    // still carries ETag and Last-Modified.
    if (has_request_context()) {
      const Request& req = request();
      bool not_modified = false;
      if (auto inm = req.headers.get("If-None-Match")) {
        // A search rather than a comparison, since the header may list several tags or put W/
        // before one. The quotes inside `etag` stop it from matching part of a longer tag. When
        // this header is present, If-Modified-Since is not consulted.
        not_modified = inm->find(etag) != std::string::npos || *inm == "*";
      } else if (auto ims = req.headers.get("If-Modified-Since")) {
        auto since = parse_http_date(*ims);
        // Both sides are whole seconds, so an unchanged file compares equal and counts as not
        // modified. A date that cannot be parsed leads to the full answer.
        not_modified = since && st.st_mtime <= *since;
      }
      if (not_modified && (req.method == "GET" || req.method == "HEAD")) {
        response.status = 304;
        // Without the file, data() and content_length() fall back to the empty body, as a 304
        // carries none. The validators and Cache-Control stay set.
        response.file.reset();
        response.file_size = 0;
        response.headers.remove("Content-Type");
      }
    }
  }
  return response;
}

Response send_from_directory(const std::filesystem::path& directory, const std::string& relative,
                             const SendFileOptions& options) {
  // Only plain relative names below the folder: no "..", no absolute
  // paths, no backslashes or NUL characters.
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos ||
      relative.find('\0') != std::string::npos)
    throw NotFound();
  std::filesystem::path rel(relative);
  // Compares whole components, so "a..b" is a valid name while "a/../b" and "a/./b" are refused.
  for (const auto& part : rel)
    if (part == ".." || part == ".") throw NotFound();
  // Joining with an absolute path would discard `directory`, which is why a leading slash is
  // refused above. A directory name passes the checks here and is turned down by send_file.
  return send_file(directory / rel, options);
}

}  // namespace web

// Responses and the helpers that make them: HTML, text, redirect, JSON and
// files (downloads with Content-Disposition, static files).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/headers.h"

namespace web {

struct CookieOptions {
  std::optional<long long> max_age;  // seconds; nullopt: a browser-session cookie
  std::string path = "/";
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";  // empty: no attribute
};

class Response {
 public:
  Response() = default;
  explicit Response(std::string body, int status = 200, std::string content_type = "text/html; charset=utf-8");

  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from this file instead of `body`.
  std::optional<std::filesystem::path> file;
  std::uintmax_t file_size = 0;
  // Kept until the file has been sent: a file made for this one answer (such
  // as a web::TemporaryFile) goes away with it.
  std::shared_ptr<const void> file_owner;
  // Kept until the answer has been sent: the place of a heavy view
  // (Application::set_endpoint_cost), whose text counts against the memory
  // it was admitted by until it has left.
  std::shared_ptr<void> held_until_sent;

  std::string content_type() const { return headers.get("Content-Type", ""); }
  // The media type without parameters ("text/html").
  std::string mimetype() const;
  void set_content_type(std::string value) { headers.set("Content-Type", std::move(value)); }
  std::optional<std::string> location() const { return headers.get("Location"); }

  void set_cookie(const std::string& name, const std::string& value, const CookieOptions& options = {});
  void delete_cookie(const std::string& name, const std::string& path = "/");

  // The body as text, read from the file for file responses.
  std::string data() const;
  // The body parsed as JSON; throws nlohmann::json::parse_error.
  nlohmann::json json() const;
  // Length of the body.
  std::uintmax_t content_length() const { return file ? file_size : body.size(); }
};

Response html(std::string body, int status = 200);
Response text(std::string body, int status = 200);
// JSON in UTF-8 without escaping of non-ASCII, keys sorted, compact, with
// a final line end; type application/json.
Response jsonify(const nlohmann::json& value, int status = 200);
// A redirect (302 unless told) with a small HTML body.
Response redirect(const std::string& location, int code = 302);

struct SendFileOptions {
  std::string mimetype;        // empty: guessed from the download name or file name
  bool as_attachment = false;  // "attachment" instead of "inline"
  std::string download_name;   // empty: the file's own name; sets Content-Disposition when given
  bool conditional = true;     // ETag/Last-Modified and 304 answers
};

// Sends a file (streamed, not read into memory). Throws NotFound when it
// does not exist or is no regular file. A Content-Disposition header is set
// when `as_attachment` or a `download_name` is given; names that are not
// ASCII get an ASCII `filename` and an RFC 6266 `filename*`.
Response send_file(const std::filesystem::path& path, const SendFileOptions& options = {});
// Sends `relative` from inside `directory`; a name that leaves the folder
// (or is absolute, or names a directory) is NotFound.
Response send_from_directory(const std::filesystem::path& directory, const std::string& relative,
                             const SendFileOptions& options = {});

// The Content-Disposition value for a file name.
std::string content_disposition(bool as_attachment, const std::string& filename);
// The media type for a file name, by extension; "application/octet-stream" when unknown.
std::string guess_mimetype(const std::string& filename);
// "type; charset=utf-8" for text types, the type itself otherwise.
std::string content_type_for(const std::string& mimetype);

// "Wed, 21 Oct 2015 07:28:00 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace web

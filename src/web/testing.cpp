/*
 * Turns a TestRequest into a filled Request, passes it to Application::handle and keeps the
 * cookies of the answer for later calls. The helpers named after HTTP methods only build a
 * TestRequest and go through open, so an override of open sees them too. open settles the target,
 * headers and cookies first, then the body and its length, and last the size limits, which need
 * that length.
 */
#include "web/testing.h"

#include "web/app.h"

namespace web {

Response TestClient::open(TestRequest wanted) {
  Request request;
  request.method = wanted.method;
  std::string target = wanted.path;
  size_t question = target.find('?');
  // The split comes before decoding, so an encoded %3F stays in the path. "/a?b=1" gives path "/a"
  // and query "b=1"; an extra argument c=2 makes the query "b=1&c=2".
  std::string raw_path = question == std::string::npos ? target : target.substr(0, question);
  request.query_string = question == std::string::npos ? "" : target.substr(question + 1);
  if (!wanted.query.empty()) {
    std::string extra = url_encode_query(wanted.query.items());
    request.query_string += (request.query_string.empty() ? "" : "&") + extra;
  }
  request.path = percent_decode(raw_path, false);
  if (request.path.empty() || request.path[0] != '/') request.path = "/" + request.path;
  request.parse_query();
  request.headers = wanted.headers;
  for (const auto& [k, v] : default_headers) request.headers.setdefault(k, v);
  request.headers.setdefault("Host", server_name);
  request.headers.setdefault("User-Agent", "Norvelka-Test-Client");
  // A Cookie header given by the request or the defaults replaces the stored cookies; the two are
  // not merged.
  if (!cookies_.empty() && !request.headers.contains("Cookie")) {
    std::string cookie;
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    request.headers.set("Cookie", cookie);
  }
  // Reads the Cookie header, so it has to come after the block that may set it.
  request.parse_cookies();
  request.remote_addr = wanted.remote_addr.empty() ? remote_addr : wanted.remote_addr;
  request.server_addr = "127.0.0.1";
  request.server_port = 80;

  std::uint64_t length = 0;
  // The first kind of content present wins: files, json, form, then raw body. With files no
  // multipart text is built; form and files are filled directly, and length counts only contents
  // and field names and values. A 10-byte file with the field a=xyz gives length 14, of which 4
  // count as in memory.
  if (!wanted.files.empty()) {
    request.headers.set("Content-Type", "multipart/form-data; boundary=test-boundary");
    // Text fields as the server gives them to the views.
    for (const auto& [k, v] : wanted.form) request.form.add(decode_text(k), form_value(v));
    for (const auto& f : wanted.files) {
      length += f.content.size();
      request.files.emplace(f.field, FileStorage::from_content(f.field, f.filename, f.content_type, f.content));
    }
    for (const auto& [k, v] : wanted.form) length += k.size() + v.size();
  } else if (wanted.json) {
    request.body = wanted.json->dump();
    request.headers.set("Content-Type", "application/json");
  } else if (!wanted.form.empty()) {
    request.body = url_encode_query(wanted.form.items());
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.parse_form_body();
  } else if (!wanted.body.empty() || !wanted.content_type.empty()) {
    request.body = wanted.body;
    if (!wanted.content_type.empty()) request.headers.set("Content-Type", wanted.content_type);
  }
  if (wanted.files.empty()) length = request.body.size();
  // These three methods announce a length even when it is 0; others only when there is content.
  if (length || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    request.headers.set("Content-Length", std::to_string(length));
  // What the server keeps in memory: the whole body, or a multipart
  // upload's text fields.
  std::uint64_t in_memory = length;
  if (!wanted.files.empty()) {
    in_memory = 0;
    for (const auto& [k, v] : wanted.form) in_memory += k.size() + v.size();
  }
  auto limit = app_.config().max_content_length;
  auto memory_limit = app_.config().max_form_memory_size;
  // A size equal to a limit still passes. Above it the content is dropped, but the request still
  // reaches handle, marked by content_too_large.
  if ((limit && length > *limit) || (memory_limit && in_memory > *memory_limit)) {
    request.content_too_large = true;
    request.body.clear();
    request.form = {};
    request.files.clear();
  }

  Response response = app_.handle(request);
  store_cookies(response);
  // The content goes only after handling, so the headers stay as the application set them.
  if (request.method == "HEAD") {
    response.body.clear();
    response.file.reset();
  }
  return response;
}

void TestClient::store_cookies(const Response& response) {
  for (const auto& header : response.headers.get_all("Set-Cookie")) {
    // "sid=abc; Path=/" stores sid with the value abc; a header without "=" is skipped.
    size_t eq = header.find('=');
    if (eq == std::string::npos) continue;
    std::string name = header.substr(0, eq);
    size_t semi = header.find(';', eq);
    std::string value = header.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    bool expired = header.find("Max-Age=0") != std::string::npos;
    if (expired)
      cookies_.erase(name);
    else
      cookies_[name] = value;
  }
}

namespace {
// Leaves files, json and body empty, so open sends the form or, when that is empty too, no
// content.
TestRequest request_of(const char* method, const std::string& path, Headers headers, MultiDict form = {}) {
  TestRequest r;
  r.method = method;
  r.path = path;
  r.form = std::move(form);
  r.headers = std::move(headers);
  return r;
}
}  // namespace

Response TestClient::get(const std::string& path, Headers headers) {
  return open(request_of("GET", path, std::move(headers)));
}

Response TestClient::head(const std::string& path, Headers headers) {
  return open(request_of("HEAD", path, std::move(headers)));
}

Response TestClient::options(const std::string& path, Headers headers) {
  return open(request_of("OPTIONS", path, std::move(headers)));
}

Response TestClient::post(const std::string& path, MultiDict form, Headers headers) {
  return open(request_of("POST", path, std::move(headers), std::move(form)));
}

Response TestClient::put(const std::string& path, MultiDict form, Headers headers) {
  return open(request_of("PUT", path, std::move(headers), std::move(form)));
}

Response TestClient::patch(const std::string& path, MultiDict form, Headers headers) {
  return open(request_of("PATCH", path, std::move(headers), std::move(form)));
}

Response TestClient::del(const std::string& path, Headers headers) {
  return open(request_of("DELETE", path, std::move(headers)));
}

}  // namespace web

// The request as the views see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/form_data.h"
#include "web/headers.h"

namespace web {

class Request {
 public:
  std::string method = "GET";
  // Percent-decoded path ("/kunden/5").
  std::string path = "/";
  // Raw query text without "?".
  std::string query_string;
  MultiDict args;
  MultiDict form;
  std::multimap<std::string, FileStorage> files;
  Headers headers;
  std::map<std::string, std::string> cookies;
  // Peer address; IPv4 peers as plain dotted IPv4.
  std::string remote_addr;
  // Address and port the server received the request on (the host when
  // the request has no Host header).
  std::string server_addr;
  int server_port = 0;
  std::string scheme = "http";
  // Body of requests that are neither form nor multipart (JSON ...).
  std::string body;
  // The body was larger than the application's limit and was not read;
  // the request ends with 413 after the before-request hooks.
  bool content_too_large = false;
  // The bound the body was read against (what a too large body's answer names).
  std::optional<std::uint64_t> body_limit;
  // The body could not be read or parsed; the request ends with 400 after
  // the before-request hooks.
  bool malformed_body = false;
  // The HTTP server could not take the request as it came (unreadable head,
  // unknown method, ...) and answers with this status after the
  // before-request hooks.
  std::optional<int> server_error;

  // Set by routing.
  std::optional<std::string> endpoint;
  std::map<std::string, std::string> view_args;
  std::string url_rule;

  // The Host header, or the server address and port when it is missing.
  std::string host() const;
  // "http://host/path?query".
  std::string url() const;
  // "http://host/".
  std::string host_url() const;
  // "http://host/path".
  std::string base_url() const;
  // The path with "?query" when there is one.
  std::string full_path() const;
  // The blueprint of the endpoint ("orders" for "orders.show"), or none.
  std::optional<std::string> blueprint() const;
  std::string mimetype() const;
  // A view argument as integer (int converter); throws std::out_of_range when absent.
  long long view_arg_int(const std::string& name) const;
  const std::string& view_arg(const std::string& name) const;
  // The first uploaded file of a field, or nullptr.
  const FileStorage* file(const std::string& name) const;
  std::vector<const FileStorage*> getlist_files(const std::string& name) const;

  // Fills `args` from `query_string`.
  void parse_query();
  // Fills `cookies` from the Cookie header.
  void parse_cookies();
  // Fills `form` from an urlencoded `body` (values as form_value()).
  void parse_form_body();
};

// "::ffff:1.2.3.4" → "1.2.3.4"; other addresses unchanged.
std::string plain_ipv4(const std::string& address);

}  // namespace web

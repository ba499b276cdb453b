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

#include <nlohmann/json.hpp>

#include "web/headers.h"

namespace web {

// Ordered keys with repeated values (query arguments, form fields).
class TemporaryFile;

class MultiDict {
 public:
  using Item = std::pair<std::string, std::string>;
  MultiDict() = default;
  MultiDict(std::initializer_list<Item> items) : items_(items) {}

  bool contains(const std::string& key) const;
  // The first value of `key`.
  std::optional<std::string> get(const std::string& key) const;
  std::string get(const std::string& key, const std::string& fallback) const;
  // Every value of `key`, in order.
  std::vector<std::string> getlist(const std::string& key) const;
  void add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  void set(const std::string& key, std::string value);
  void remove(const std::string& key);

  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// An uploaded file. The content lives in a temporary file that is removed
// when the last FileStorage referring to it is gone.
class FileStorage {
 public:
  FileStorage() = default;
  FileStorage(std::string name, std::string filename, std::string content_type, std::shared_ptr<TemporaryFile> temp,
              std::uintmax_t size);
  // From content in memory (the test client); written to a temporary file.
  static FileStorage from_content(std::string name, std::string filename, std::string content_type,
                                  const std::string& content);

  const std::string& name() const { return name_; }
  // The client's file name as sent (may be empty; never trust it as a path).
  const std::string& filename() const { return filename_; }
  const std::string& content_type() const { return content_type_; }
  std::uintmax_t size() const { return size_; }
  const std::filesystem::path& path() const;
  // Copies the content to `destination`.
  void save(const std::filesystem::path& destination) const;
  // The whole content (for small files).
  std::string read() const;

 private:
  std::string name_, filename_, content_type_;
  std::shared_ptr<TemporaryFile> temp_;
  std::uintmax_t size_ = 0;
};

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

// "a=1&b=%C3%A4+x" → pairs; "+" means a space; invalid escapes stay as
// written. Keys and values are decoded as UTF-8 (decode_text()).
MultiDict parse_urlencoded(std::string_view text);
// Bytes as UTF-8 text: each maximal invalid sequence becomes one U+FFFD.
std::string decode_text(std::string_view bytes);
// A form value as the views get it: decode_text() without NUL characters.
std::string form_value(std::string_view bytes);
std::string percent_decode(std::string_view text, bool plus_as_space);
// Percent-encodes every byte outside `safe` and the unreserved characters.
std::string percent_encode(std::string_view text, std::string_view safe);
// Query encoding: space as "+", everything else but the safe characters escaped.
std::string url_encode_query(const std::vector<std::pair<std::string, std::string>>& items);
// "::ffff:1.2.3.4" → "1.2.3.4"; other addresses unchanged.
std::string plain_ipv4(const std::string& address);

}  // namespace web

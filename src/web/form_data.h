// The values a form carries: its fields, its uploaded files, and the
// encodings they come in (URL-encoded, percent escapes, UTF-8).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class TemporaryFile;

// Ordered keys with repeated values (query arguments, form fields).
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
}  // namespace web

#include "web/request.h"

#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/encoding.h"
#include "web/temp_file.h"

namespace web {

// ---- MultiDict ----

bool MultiDict::contains(const std::string& key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
}

std::optional<std::string> MultiDict::get(const std::string& key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return std::nullopt;
}

std::string MultiDict::get(const std::string& key, const std::string& fallback) const {
  auto v = get(key);
  return v ? *v : fallback;
}

std::vector<std::string> MultiDict::getlist(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : items_)
    if (k == key) values.push_back(v);
  return values;
}

void MultiDict::set(const std::string& key, std::string value) {
  remove(key);
  add(key, std::move(value));
}

void MultiDict::remove(const std::string& key) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; }),
               items_.end());
}

// ---- FileStorage ----

FileStorage::FileStorage(std::string name, std::string filename, std::string content_type,
                         std::shared_ptr<TemporaryFile> temp, std::uintmax_t size)
    : name_(std::move(name)),
      filename_(std::move(filename)),
      content_type_(std::move(content_type)),
      temp_(std::move(temp)),
      size_(size) {}

FileStorage FileStorage::from_content(std::string name, std::string filename, std::string content_type,
                                      const std::string& content) {
  auto temp = TemporaryFile::create();
  {
    std::ofstream out(temp->path(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write temporary upload file");
  }
  FileStorage storage;
  storage.name_ = std::move(name);
  storage.filename_ = std::move(filename);
  storage.content_type_ = std::move(content_type);
  storage.temp_ = std::move(temp);
  storage.size_ = content.size();
  return storage;
}

const std::filesystem::path& FileStorage::path() const {
  static const std::filesystem::path none;
  return temp_ ? temp_->path() : none;
}

void FileStorage::save(const std::filesystem::path& destination) const {
  if (!temp_) throw std::runtime_error("no uploaded file");
  std::filesystem::copy_file(path(), destination, std::filesystem::copy_options::overwrite_existing);
}

std::string FileStorage::read() const {
  if (!temp_) return {};
  std::ifstream in(path(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- encoding ----

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr std::string_view kQuerySafe = "!$'()*,;";

// One key or value of a query, appended to `out`: a blank as "+", the rest
// as percent_encode leaves it with kQuerySafe.
void append_query_part(std::string& out, std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == ' ') {
      out += '+';
    } else if (is_unreserved(c) || (c < 0x80 && kQuerySafe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string url_encode_query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    append_query_part(out, k);
    out += '=';
    append_query_part(out, v);
  }
  return out;
}

MultiDict parse_urlencoded(std::string_view text) {
  MultiDict result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      result.add(decode_text(percent_decode(key, true)), decode_text(percent_decode(value, true)));
    }
    start = amp + 1;
  }
  return result;
}

std::string decode_text(std::string_view bytes) {
  if (support::encoding::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    // ICU takes less than 2 GiB at once. A piece is cut before a byte that
    // cannot continue a sequence (not 10xxxxxx, or the fourth continuation
    // byte in a row), so the pieces decode as the whole would.
    constexpr size_t kMaxPiece = size_t{1} << 30;
    size_t piece = bytes.size();
    if (piece > kMaxPiece) {
      piece = kMaxPiece;
      for (size_t p = kMaxPiece; p > kMaxPiece - 4; --p) {
        if ((static_cast<unsigned char>(bytes[p]) & 0xC0) != 0x80) {
          piece = p;
          break;
        }
      }
    }
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(piece))).toUTF8String(out);
    bytes.remove_prefix(piece);
  }
  return out;
}

std::string form_value(std::string_view bytes) {
  std::string text = decode_text(bytes);
  std::erase(text, '\0');
  return text;
}

std::string plain_ipv4(const std::string& address) {
  static const std::string prefix = "::ffff:";
  if (address.size() > prefix.size() && iequals(std::string_view(address).substr(0, prefix.size()), prefix) &&
      address.find('.') != std::string::npos)
    return address.substr(prefix.size());
  return address;
}

// ---- Request ----

std::string Request::host() const {
  auto h = headers.get("Host");
  if (h) return *h;
  std::string addr = server_addr.find(':') != std::string::npos ? "[" + server_addr + "]" : server_addr;
  if (server_port && server_port != 80) addr += ":" + std::to_string(server_port);
  return addr;
}

std::string Request::host_url() const {
  return scheme + "://" + host() + "/";
}

std::string Request::base_url() const {
  return scheme + "://" + host() + percent_encode(path, "!$&'()*+,/:;=@");
}

std::string Request::url() const {
  std::string u = base_url();
  if (!query_string.empty()) u += "?" + query_string;
  return u;
}

std::string Request::full_path() const {
  return path + "?" + query_string;
}

std::optional<std::string> Request::blueprint() const {
  if (!endpoint) return std::nullopt;
  size_t dot = endpoint->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return endpoint->substr(0, dot);
}

std::string Request::mimetype() const {
  std::string type = headers.get("Content-Type", "");
  type = type.substr(0, type.find(';'));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

long long Request::view_arg_int(const std::string& name) const {
  return std::stoll(view_args.at(name));
}

const std::string& Request::view_arg(const std::string& name) const {
  return view_args.at(name);
}

const FileStorage* Request::file(const std::string& name) const {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

std::vector<const FileStorage*> Request::getlist_files(const std::string& name) const {
  std::vector<const FileStorage*> result;
  auto [first, last] = files.equal_range(name);
  for (auto it = first; it != last; ++it) result.push_back(&it->second);
  return result;
}

void Request::parse_query() {
  args = parse_urlencoded(query_string);
}

void Request::parse_cookies() {
  cookies.clear();
  for (const auto& header : headers.get_all("Cookie")) {
    size_t start = 0;
    while (start < header.size()) {
      size_t semi = header.find(';', start);
      if (semi == std::string::npos) semi = header.size();
      std::string pair = header.substr(start, semi - start);
      start = semi + 1;
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
      auto trim = [](std::string& s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
      };
      trim(key);
      trim(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!key.empty() && !cookies.count(key)) cookies[key] = value;
    }
  }
}

void Request::parse_form_body() {
  if (mimetype() != "application/x-www-form-urlencoded") return;
  form = {};
  // parse_urlencoded has decoded the values already; only NUL goes.
  for (auto [key, value] : parse_urlencoded(body)) {
    std::erase(value, '\0');
    form.add(key, std::move(value));
  }
}

}  // namespace web

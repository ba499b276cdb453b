/*
 * Derives what views ask of a request from its raw parts. The URL methods build on each other:
 * host() feeds host_url() and base_url(), and url() adds the query to the latter. The parse
 * methods fill `args`, `cookies` and `form` from the query string, headers and body, so those must
 * be set before the calls; until then the containers hold only what was put there otherwise.
 */
#include "web/request.h"

#include <algorithm>
#include <string>

namespace web {

std::string plain_ipv4(const std::string& address) {
  static const std::string prefix = "::ffff:";
  // The dot tells the dotted form from the hexadecimal one: "::ffff:102:304" is returned
  // unchanged.
  if (address.size() > prefix.size() && iequals(std::string_view(address).substr(0, prefix.size()), prefix) &&
      address.find('.') != std::string::npos)
    return address.substr(prefix.size());
  return address;
}

// ---- Request ----

std::string Request::host() const {
  auto h = headers.get("Host");
  if (h) return *h;
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" with port
  // 8080 gives "[::1]:8080". Ports 0 (unset) and 80 are left out.
  std::string addr = server_addr.find(':') != std::string::npos ? "[" + server_addr + "]" : server_addr;
  if (server_port && server_port != 80) addr += ":" + std::to_string(server_port);
  return addr;
}

std::string Request::host_url() const {
  return scheme + "://" + host() + "/";
}

std::string Request::base_url() const {
  // `path` is stored decoded, so it is escaped again here, whereas url() appends `query_string` as
  // is because that was never decoded.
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
  // The last dot splits, so "a.b.show" gives "a.b".
  size_t dot = endpoint->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return endpoint->substr(0, dot);
}

// Drops parameters and case: "Text/HTML; charset=utf-8" gives "text/html". A missing header gives
// an empty string.
std::string Request::mimetype() const {
  std::string type = headers.get("Content-Type", "");
  type = type.substr(0, type.find(';'));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

long long Request::view_arg_int(const std::string& name) const {
  // std::stoll throws std::invalid_argument when the text does not begin with a number, and
  // std::out_of_range also when it does not fit.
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
  // The pointers lead into `files` and hold only as long as their entries stay there.
  for (auto it = first; it != last; ++it) result.push_back(&it->second);
  return result;
}

void Request::parse_query() {
  args = parse_urlencoded(query_string);
}

// Pieces without "=" are skipped, one pair of surrounding quotes is removed and the first cookie
// of a name wins: `a=1; b="x y"; a=2` gives a=1 and b=x y.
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
  // For any other type `form` stays as it was.
  if (mimetype() != "application/x-www-form-urlencoded") return;
  form = {};
  // parse_urlencoded has decoded the values already; only NUL goes.
  for (auto [key, value] : parse_urlencoded(body)) {
    std::erase(value, '\0');
    form.add(key, std::move(value));
  }
}

}  // namespace web

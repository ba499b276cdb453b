/*
 * Takes URLs apart, joins them again, and converts between query strings and grouped parameters.
 * urlsplit takes scheme and authority off the front, then cuts fragment and query off the end, so
 * that the path is what remains. Only malformed square brackets in the authority make it throw.
 * Decoding and general percent-encoding are passed on to the web helpers, while form encoding is
 * done here byte by byte. The functions share nothing but constant tables, so they can be called
 * in any order.
 */
#include "app/core/urls.h"

#include <arpa/inet.h>

#include <algorithm>

#include "web/form_data.h"

namespace app::urls {

namespace {

// Compares ranges instead of using isalpha, so the locale has no influence and a byte above 0x7F,
// negative where char is signed, simply fails.
bool ascii_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool hex_digit(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Says nothing about position: that a scheme must begin with a letter is tested separately in
// urlsplit.
bool scheme_char(char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "v" hex digits "." and at least one more character.
bool ipvfuture(std::string_view host) {
  // Four characters is the shortest valid form, as in "v1.a". Only a lower-case "v" counts.
  if (host.size() < 4 || host[0] != 'v') return false;
  size_t i = 1;
  while (i < host.size() && hex_digit(host[i])) ++i;
  // i > 1 demands at least one hex digit after the "v"; the last condition demands something after
  // the dot, so "v12." fails.
  return i > 1 && i < host.size() && host[i] == '.' && i + 1 < host.size();
}

bool ipv6_literal(std::string_view host) {
  // The zone is cut off before the address is tested: "fe80::1%eth0" is checked as "fe80::1". An
  // empty zone or a second "%" makes the whole literal invalid.
  const auto percent = host.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    host = host.substr(0, percent);
  }
  in6_addr addr{};
  // inet_pton reads up to a terminating NUL, which a view does not guarantee, hence the copy. Only
  // a result of 1 means a valid address.
  return inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
}

// Accepts by returning and rejects by throwing. Brackets that stand only in the user info, before
// the last "@", are not examined.
void check_bracketed_netloc(std::string_view netloc) {
  const auto at = netloc.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  const auto open = host_port.find('[');
  if (open == std::string_view::npos) return;
  // The bracket must open the host, so "a[::1]" is refused.
  if (open > 0) throw std::invalid_argument("Invalid IPv6 URL");
  const std::string_view bracketed = host_port.substr(open + 1);
  const auto close = bracketed.find(']');
  const std::string_view host = bracketed.substr(0, close);
  const std::string_view rest = close == std::string_view::npos ? std::string_view() : bracketed.substr(close + 1);
  // Only a port may follow the closing bracket: "[::1]:80" passes and "[::1]x" throws. The port
  // itself is not checked for digits.
  if (!rest.empty() && rest.front() != ':') throw std::invalid_argument("Invalid IPv6 URL");
  if (!host.empty() && host.front() == 'v') {
    if (!ipvfuture(host)) throw std::invalid_argument("IPvFuture address is invalid");
    return;
  }
  if (!ipv6_literal(host)) throw std::invalid_argument("Invalid IPv6 URL");
}

}  // namespace

SplitUrl urlsplit(std::string_view input) {
  std::string url;
  url.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  // The cast to unsigned char matters here: UTF-8 bytes from 0x80 up would be negative in a signed
  // char and be dropped as if they were controls.
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  url.erase(0, start);

  SplitUrl parts;
  const auto colon = url.find(':');
  // Everything before the first colon must be scheme characters. "a/b:c" therefore stays a path,
  // while "localhost:80" gives the scheme "localhost" and the path "80".
  if (colon != std::string::npos && colon > 0 && ascii_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    parts.scheme = lower_ascii(std::string_view(url).substr(0, colon));
    url.erase(0, colon + 1);
  }
  if (url.compare(0, 2, "//") == 0) {
    // The authority ends at whichever delimiter comes first, or at the end of the text. The search
    // starts at 2 to step over the leading slashes.
    size_t end = url.size();
    for (char d : {'/', '?', '#'}) {
      const auto pos = url.find(d, 2);
      if (pos != std::string::npos) end = std::min(end, pos);
    }
    parts.netloc = url.substr(2, end - 2);
    url.erase(0, end);
    const bool has_open = parts.netloc.find('[') != std::string::npos;
    const bool has_close = parts.netloc.find(']') != std::string::npos;
    if (has_open != has_close) throw std::invalid_argument("Invalid IPv6 URL");
    if (has_open) check_bracketed_netloc(parts.netloc);
  }
  // The fragment must go before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has the fragment "b?c" and no query.
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url.erase(hash);
  }
  if (const auto q = url.find('?'); q != std::string::npos) {
    parts.query = url.substr(q + 1);
    url.erase(q);
  }
  parts.path = std::move(url);
  return parts;
}

// Empty pieces leave out their "?" or "#", so "/a?" comes back from a split and join as "/a".
std::string urlunsplit(const SplitUrl& p) {
  static const std::vector<std::string> uses_netloc = {
      "",        "ftp",   "http",  "gopher", "nntp",     "telnet", "imap",  "wais",  "file",
      "mms",     "https", "shttp", "snews",  "prospero", "rtsp",   "rtspu", "rsync", "svn",
      "svn+ssh", "sftp",  "nfs",   "git",    "git+ssh",  "ws",     "wss"};
  std::string url = p.path;
  const bool scheme_uses_netloc =
      !p.scheme.empty() && std::find(uses_netloc.begin(), uses_netloc.end(), p.scheme) != uses_netloc.end();
  if (!p.netloc.empty() || (scheme_uses_netloc && url.compare(0, 2, "//") != 0)) {
    // Without this slash a relative path would run into the host: "h" and "a" must give "//h/a",
    // not "//ha".
    if (!url.empty() && url.front() != '/') url.insert(0, "/");
    url = "//" + p.netloc + url;
  }
  if (!p.scheme.empty()) url = p.scheme + ":" + url;
  if (!p.query.empty()) url += "?" + p.query;
  if (!p.fragment.empty()) url += "#" + p.fragment;
  return url;
}

std::string netloc_hostname(std::string_view netloc) {
  // The last "@" ends the user info, so an "@" inside a password does not become part of the host.
  // "u:p@Host:80" gives "host".
  const auto at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  const auto open = hostinfo.find('[');
  if (open != std::string_view::npos) {
    const std::string_view bracketed = hostinfo.substr(open + 1);
    host = bracketed.substr(0, bracketed.find(']'));
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  const auto percent = host.find('%');
  if (percent == std::string_view::npos) return lower_ascii(host);
  // The zone of a scoped IPv6 address keeps its letter case.
  return lower_ascii(host.substr(0, percent)) + std::string(host.substr(percent));
}

std::string unquote_plus(std::string_view text) {
  return web::decode_text(web::percent_decode(text, true));
}

std::string unquote(std::string_view text) {
  return web::decode_text(web::percent_decode(text, false));
}

std::string quote(std::string_view text, std::string_view safe) {
  return web::percent_encode(text, safe);
}

std::string quote_plus(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The shift and mask below need an unsigned value; a negative char would index outside the hex
    // table. The two bytes of "é" give "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alpha(ch) || ascii_digit(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// "a=1&b=&a=2&c" gives a single entry, "a" with the values "1" and "2".
Params parse_qs(std::string_view query) {
  Params params;
  size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Moving past the size ends the loop after the last pair.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view raw_value = pair.substr(eq + 1);
    if (raw_value.empty()) continue;
    std::string name = unquote_plus(pair.substr(0, eq));
    std::string value = unquote_plus(raw_value);
    // Names are compared after decoding, so "a+b" and "a%20b" fall into one group. Searching the
    // vector instead of using a map keeps the order of first appearance.
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    if (it == params.end()) {
      params.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    } else {
      it->second.push_back(std::move(value));
    }
  }
  return params;
}

// The pointer leads into params and is valid only while that object lives and is not changed.
const std::vector<std::string>* param(const Params& params, std::string_view name) {
  for (const auto& p : params)
    if (p.first == name) return &p.second;
  return nullptr;
}

// Values of one name are written together, so "a=1&b=3&a=2" returns as "a=1&a=2&b=3". A name with
// no values writes nothing.
std::string urlencode(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += quote_plus(name);
      out += '=';
      out += quote_plus(value);
    }
  }
  return out;
}

}  // namespace app::urls

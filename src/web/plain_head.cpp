/*
 * Reads a simple GET or HEAD request head straight from the received bytes and gives up with 0 at
 * the first thing it does not expect. The request line is checked first, then each field line, and
 * the fields gather in a local list. `req` is written only after every check has passed, so a
 * refused head leaves it untouched for another reader.
 */
#include "web/plain_head.h"

#include <cstring>
#include <string>

#include "web/headers.h"

namespace web {

namespace {

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

bool is_token(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

size_t read_plain_head(std::string_view bytes, httplib::Request& req) {
  constexpr size_t kLongest = 4096;
  // The blank line must end within the first 4096 bytes; a longer or still incomplete head gives
  // 0.
  const size_t end = bytes.substr(0, kLongest).find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  // Keeps the CRLF of the last line, so every find("\r\n") below succeeds. For "GET /
  // HTTP/1.1\r\n\r\n" `end` is 14, `head` has 16 bytes, the field loop does not run and 18 is
  // returned.
  const std::string_view head = bytes.substr(0, end + 2);
  size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  std::string_view method;
  if (line.substr(0, 4) == "GET ")
    method = "GET";
  else if (line.substr(0, 5) == "HEAD ")
    method = "HEAD";
  else
    return 0;
  constexpr std::string_view kVersion = " HTTP/1.1";
  // The size test stops the two spaces from being the same one: "GET HTTP/1.1" has 12 characters,
  // 13 are needed, and the target's length below would wrap around.
  if (line.size() < method.size() + 1 + kVersion.size() || line.substr(line.size() - kVersion.size()) != kVersion)
    return 0;
  const std::string_view target = line.substr(method.size() + 1, line.size() - method.size() - 1 - kVersion.size());
  if (target.empty() || target.front() != '/') return 0;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 0;
  httplib::Headers headers;
  for (size_t start = line_end + 2; start < head.size(); start = line_end + 2) {
    line_end = head.find("\r\n", start);
    std::string_view field = head.substr(start, line_end - start);
    const size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 0;
    const std::string_view name = field.substr(0, colon);
    // A space is no token character, so "Host : x" and folded continuation lines are refused here.
    for (char c : name)
      if (!is_token(c)) return 0;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
    if (value.empty()) return 0;
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f || c == '%') return 0;
    for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Expect", "Range", "REMOTE_ADDR", "REMOTE_PORT",
                                 "LOCAL_ADDR", "LOCAL_PORT"})
      if (iequals(name, own)) return 0;
    // Compared exactly: other spellings or lists such as "keep-alive, Upgrade" give 0.
    if (iequals(name, "Connection") && value != "keep-alive" && value != "Keep-Alive") return 0;
    headers.emplace(std::string(name), std::string(value));
  }
  req.method = method;
  req.target = target;
  // Only the part before "?" is decoded, and false leaves "+" as it is; `target` keeps the raw
  // text.
  req.path = httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
  req.version = "HTTP/1.1";
  req.headers = std::move(headers);
  return end + 4;
}

}  // namespace web

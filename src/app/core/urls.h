#pragma once
// URL pieces as the pages' links and the browsers' headers carry them: split
// into scheme, authority, path, query and fragment, query strings decoded
// into grouped parameters and encoded again. The rules follow the ones
// browsers and the HTTP layer agree on for these headers; a malformed
// authority (unbalanced square brackets, brackets around anything but an
// IPv6 or IPvFuture address) raises std::invalid_argument.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::urls {

struct SplitUrl {
  std::string scheme;  // lower-cased, empty for a relative reference
  std::string netloc;  // authority as written: user info, host, port
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// Splits a URL. Tab, CR and LF are removed first, and C0 controls and blanks
// at the start are dropped, as browsers do.
SplitUrl urlsplit(std::string_view url);
// Joins the pieces again ("//" + netloc only when there is one).
std::string urlunsplit(const SplitUrl& parts);

// The host name inside an authority: user info dropped, an IPv6 literal
// without its brackets, no port; lower-cased. Empty when there is none.
std::string netloc_hostname(std::string_view netloc);

// Percent-decoding with "+" as a blank; invalid UTF-8 becomes U+FFFD.
std::string unquote_plus(std::string_view text);
// The same with "+" kept as it is (paths, not form data).
std::string unquote(std::string_view text);
// Form encoding of one text: letters, digits and "_.-~" stay, a blank becomes
// "+", every other byte "%XX".
std::string quote_plus(std::string_view text);
// Percent-encoding over the UTF-8 bytes: letters, digits, "_.-~" and every
// character of `safe` stay, every other byte becomes "%XX" (a blank "%20").
std::string quote(std::string_view text, std::string_view safe = "/");

// Query parameters grouped by name, in the order of each name's first
// appearance, the values of one name in order.
using Params = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Decodes a query string ("&" separates pairs). Pairs without "=" and pairs
// with an empty value are dropped.
Params parse_qs(std::string_view query);
// The values of one name, or nullptr.
const std::vector<std::string>* param(const Params& params, std::string_view name);
// Encodes parameters again; repeated names as repeated pairs.
std::string urlencode(const Params& params);

}  // namespace app::urls

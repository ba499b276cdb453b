/*
 * Carries the `back` address from page to page. here() gives the address to put into a link,
 * resolve_back reads it on the target page, and keep_back_after_action restores it when a POST
 * redirects to the page it came from. These take the current request from web::request() and leave
 * the text work to functions that need none. IdUrls stands apart and builds many addresses from
 * one sample.
 */
#include "app/core/nav.h"

#include "app/core/urls.h"
#include "web/app.h"
#include "web/context.h"
#include "web/request.h"
#include "web/response.h"

namespace app::nav {

std::string here_of(std::string_view path, std::string_view query_string) {
  std::string out(path);
  out += '?';
  out += query_string;
  if (out.back() == '?') out.pop_back();
  return out;
}

bool is_local_target(std::string_view back) {
  if (back.empty() || back.front() != '/') return false;
  if (back.size() > 1 && (back[1] == '/' || back[1] == '\\')) return false;
  for (char c : back) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> carry_back(std::string_view method, int status, std::string_view location,
                                      std::string_view referer) {
  if (method != "POST") return std::nullopt;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  if (location.empty() || referer.empty()) return std::nullopt;
  urls::SplitUrl loc = urls::urlsplit(location);
  const urls::SplitUrl ref = urls::urlsplit(referer);
  // A Location without a host stays on the same server; one with a host must match the Referer's.
  if (!loc.netloc.empty() && loc.netloc != ref.netloc) return std::nullopt;
  if (loc.path != ref.path) return std::nullopt;
  const urls::Params ref_params = urls::parse_qs(ref.query);
  const auto* back = urls::param(ref_params, "back");
  if (!back) return std::nullopt;
  urls::Params params = urls::parse_qs(loc.query);
  // A redirect that names its own `back` keeps it. Otherwise the value is appended after the
  // existing parameters, so "/a?ok=1" keeps ok first.
  if (urls::param(params, "back")) return std::nullopt;
  params.emplace_back("back", *back);
  loc.query = urls::urlencode(params);
  return urls::urlunsplit(loc);
}

std::string here() {
  const web::Request& request = web::request();
  return here_of(request.path, request.query_string);
}

std::string resolve_back(std::string_view fallback) {
  const auto back = web::request().args.get("back");
  if (back && is_local_target(*back)) return *back;
  return std::string(fallback);
}

web::Response& keep_back_after_action(web::Response& response) {
  const web::Request& request = web::request();
  const auto location = response.location();
  const auto referer = request.headers.get("Referer");
  if (!location || !referer) return response;
  if (auto rebuilt = carry_back(request.method, response.status, *location, *referer))
    response.headers.set("Location", std::move(*rebuilt));
  return response;
}

std::string url_or(const std::string& endpoint, const web::UrlValues& values, const std::string& fallback) {
  // The context is tested first, as current_app() is only asked within one.
  if (!web::has_app_context() || !web::current_app().url_map().has_endpoint(endpoint)) return fallback;
  try {
    return web::url_for(endpoint, values);
  } catch (const std::exception&) {
    return fallback;  // the rule needs values the caller does not have
  }
}

namespace {
// A valid id that no address holds by chance: its text marks where the id
// goes.
constexpr const char* ID_MARK = "9182736450918273645";
}  // namespace

// If build_ gives "/x/", the mark and "?y=1", the parts are "/x/" and "?y=1", and id 7 becomes
// "/x/7?y=1". With the mark absent or found twice, split_ stays false and operator() calls build_
// for each id.
IdUrls::IdUrls(std::function<std::string(const std::string& id)> build) : build_(std::move(build)) {
  const std::string marked = build_(ID_MARK);
  const std::size_t at = marked.find(ID_MARK);
  if (at == std::string::npos || marked.find(ID_MARK, at + 1) != std::string::npos) return;
  before_ = marked.substr(0, at);
  after_ = marked.substr(at + std::string_view(ID_MARK).size());
  split_ = true;
}

std::string IdUrls::operator()(std::int64_t id) const {
  if (!split_) return build_(std::to_string(id));
  std::string url;
  // The longest 64-bit number, with its minus sign, has 20 characters, so the appends need no
  // second allocation.
  url.reserve(before_.size() + 20 + after_.size());
  url += before_;
  url += std::to_string(id);
  url += after_;
  return url;
}

}  // namespace app::nav

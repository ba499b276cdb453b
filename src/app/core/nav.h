#pragma once
// Back targets: a link to a page that can be reached from several others
// carries the address of the page it sits on in the query parameter `back`;
// the target page leads back there when the address is a local one, and a
// form posted on it that redirects to the same page keeps the target.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/routing.h"

namespace web {
class Response;
}

namespace app::nav {

// The address of a page from its decoded path and its raw query string:
// "/kunden/?q=M%C3%BCller"; no "?" without a query.
std::string here_of(std::string_view path, std::string_view query_string);

// Whether a `back` value is a path on this server that no browser reads as
// another site: it begins with "/", its second character is neither "/" nor
// a backslash, and it holds no control character (browsers drop tabs and
// line breaks, so "/<tab>/host" would become "//host").
bool is_local_target(std::string_view back);

// The Location that carries the `back` target of the page a form was posted
// from (its Referer) into a redirect back to that same page; nullopt when
// the response stays as it is. `status` is the response status.
std::optional<std::string> carry_back(std::string_view method, int status, std::string_view location,
                                      std::string_view referer);

// Inside a request:
// The address of the current page (also the template global `here`).
std::string here();
// The request's first `back` query value when it is a local target, else `fallback`.
std::string resolve_back(std::string_view fallback);
// After-request hook: keeps `back` across post, redirect and get.
web::Response& keep_back_after_action(web::Response& response);

// The address of `endpoint` with `values` when the current application serves
// that endpoint, else `fallback`, the address that page has in the full
// program (an application built with some blueprints only, as tests build it,
// still links right). Outside an application it is `fallback`.
std::string url_or(const std::string& endpoint, const web::UrlValues& values, const std::string& fallback);

// The addresses of one page for many ids, as `build` makes them, with
// `build` called once: `build` gets the id as text and gives the address
// (url_for or url_or with the other values fixed); the address of an id is
// then that one address with the id put in. Long lists (every order on the
// start page, every part on the planning board) would otherwise look up the
// rule and encode the same values once per row.
class IdUrls {
 public:
  explicit IdUrls(std::function<std::string(const std::string& id)> build);
  std::string operator()(std::int64_t id) const;

 private:
  std::function<std::string(const std::string& id)> build_;
  std::string before_, after_;
  bool split_ = false;  // false: the id text was not found exactly once, each id is built
};

}  // namespace app::nav

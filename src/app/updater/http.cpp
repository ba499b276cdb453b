/*
 * Translates an updater request into one for the program's HTTP client and its result back into an
 * answer or an exception. Time-out and certificate file come from the current site settings, while
 * the limits on size and total time come from the request. With a body sink, each piece is passed
 * on together with the status and header fields read so far.
 */
#include "app/updater/http.h"

#include "app/updater/internal.h"
#include "app/updater/updater.h"
#include "support/http_client.h"

namespace app::updater::http {

namespace {

// The host part of an address, for messages.
std::string_view host_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

// The status and the two header fields the updater reads of an answer's head.
Answer answer_of(const support::http::Head& head) {
  Answer answer;
  answer.status = head.status;
  if (const std::string* location = head.field("location")) answer.location = *location;
  if (const std::string* length = head.field("content-length")) answer.content_length = *length;
  return answer;
}

}  // namespace

Answer perform(const Request& request) {
  const SiteOverride site = current_site();
  const std::chrono::seconds timeout(site.timeout_seconds);
  support::http::Request http;
  http.url = request.url;
  http.method = request.head ? support::http::Method::head : support::http::Method::get;
  http.headers = request.headers;
  // Plain HTTP has to be allowed by the request; otherwise the client is limited to https.
  http.protocols = request.allow_http ? "http,https" : "https";
  http.ca_file = site.ca_file;
  http.connect_timeout = timeout;
  http.silence_timeout = timeout;
  http.total_timeout = request.total_timeout;
  http.max_body_bytes = request.max_body_bytes;
  if (request.on_body) {
    http.on_body = [&request](const support::http::Head& head, std::string_view piece) {
      return request.on_body(answer_of(head), piece);
    };
  }
  const support::http::Response r = support::http::perform(http);
  // Tested before the general curl code so that an oversized body is reported as TooLarge with its
  // own message. A limit of 1073741824 bytes is shown as 1024 MB.
  if (r.failure == support::http::Failure::too_large)
    throw TooLarge("Die Antwort von " + std::string(host_of(request.url)) + " ist größer als erwartet (mehr als " +
                   std::to_string(request.max_body_bytes / (1024 * 1024)) + " MB) und wurde abgebrochen.");
  if (r.curl_code != 0) throw ClientError(support::http::code_text(r.curl_code));
  Answer answer = answer_of(r.head);
  answer.status = r.status;
  answer.body = r.body;
  return answer;
}

}  // namespace app::updater::http

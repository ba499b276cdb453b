#include "app/updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>

#include "app/updater/updater.h"
#include "app/updater/internal.h"

namespace app::updater::http {

namespace {

struct Transfer {
  const Request* request = nullptr;
  long silence_limit = 0;  // seconds
  curl_off_t seen_bytes = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  Answer answer;
  bool headers_done = false;
  std::uint64_t body_bytes = 0;
  bool too_large = false;
  CURL* easy = nullptr;
  std::exception_ptr error;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim_line(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return std::string(text.substr(b, e - b));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (an interim 1xx answer came first): start over.
    t->answer.location.reset();
    t->answer.content_length.reset();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string name = lower(trim_line(line.substr(0, colon)));
  const std::string value = trim_line(line.substr(colon + 1));
  if (name == "location") t->answer.location = value;
  if (name == "content-length") t->answer.content_length = value;
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  // Counted here as well: a body sent in chunks has no length that
  // CURLOPT_MAXFILESIZE_LARGE could refuse before it comes.
  t->body_bytes += piece.size();
  if (t->body_bytes > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (!t->request->on_body) {
    t->answer.body.append(piece);
    return piece.size();
  }
  if (!t->headers_done) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->answer.status);
    t->headers_done = true;
  }
  try {
    if (!t->request->on_body(t->answer, piece)) return 0;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return piece.size();
}

// Ends a transfer after `silence_limit` seconds without a byte in either
// direction; a slow but steady download goes on as long as it takes.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t->seen_bytes) {
    t->seen_bytes = dlnow + ulnow;
    t->last_progress = now;
    return 0;
  }
  return now - t->last_progress > std::chrono::seconds(t->silence_limit) ? 1 : 0;
}

// The host part of an address, for messages.
std::string_view host_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Answer perform(const Request& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) throw ClientError("curl_easy_init");
  CURL* h = easy.get();
  Transfer t;
  t.request = &request;
  t.easy = h;
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& header : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), header.c_str());
    if (!next) throw ClientError("curl_slist_append");
    (void)headers.release();
    headers.reset(next);
  }
  const SiteOverride site = current_site();
  const long timeout = site.timeout_seconds;
  t.silence_limit = timeout;
  const bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.allow_http ? "http,https" : "https") == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  (site.ca_file.empty() || curl_easy_setopt(h, CURLOPT_CAINFO, site.ca_file.c_str()) == CURLE_OK) &&
                  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_NOBODY, request.head ? 1L : 0L) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // An option this libcurl lacks would weaken the checks: fetch nothing.
  const bool limited =
      curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes)) == CURLE_OK;
  if (!ok || !limited) throw ClientError("curl_easy_setopt");
  const CURLcode code = curl_easy_perform(h);
  if (t.error) std::rethrow_exception(t.error);
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
    throw TooLarge("Die Antwort von " + std::string(host_of(request.url)) + " ist größer als erwartet (mehr als " +
                   std::to_string(request.max_body_bytes / (1024 * 1024)) + " MB) und wurde abgebrochen.");
  if (code != CURLE_OK) throw ClientError(curl_easy_strerror(code));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.answer.status);
  return t.answer;
}

}  // namespace app::updater::http

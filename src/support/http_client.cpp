/*
 * Runs HTTP requests through libcurl, blocking until the answer is complete or the transfer ends
 * early. Session::perform turns a request into curl options; curl then calls open_socket,
 * on_header, on_body and on_progress, which share one Transfer and fill the Response through it. A
 * callback that ends the transfer leaves a flag or an exception there, and perform looks at these
 * before curl's own result code. A session keeps its curl handle between requests so that a
 * connection can be used again, but clears the callback data of the finished call.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

namespace support::http {

namespace {

// Sessions and escape() both come through here, from whichever thread is first; call_once makes
// the others wait until the global setup is done.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Also strips the CR LF that ends a header line. The result points into the argument's bytes.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The state of one transfer, shared by the callbacks.
struct Transfer {
  const Request* request = nullptr;
  Response* out = nullptr;
  CURL* easy = nullptr;
  std::uint64_t body_bytes = 0;  // of the answer being received
  bool too_large = false;
  bool aborted = false;
  bool timed_out = false;
  bool stopped = false;
  // An exception must not pass through curl's C code, so callbacks park it here and perform()
  // throws it again.
  std::exception_ptr error;
  // Starts at -1 so that the first report counts as progress even with 0 bytes, which starts the
  // silence clock at that moment.
  curl_off_t seen_bytes = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

// Curl calls this for each address it is about to connect to, after name resolution, so the check
// sees the real address, also for redirects. CURL_SOCKET_BAD makes curl give up on that address.
curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  bool allowed = false;
  try {
    allowed = t->request->allow_address(address->addr);
  } catch (...) {
    // Curl may go on to a further address, so the first exception is kept.
    if (!t->error) t->error = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  if (!allowed) {
    if (!t->out->refused_address) {
      sockaddr_storage copy{};
      // The field is declared as a plain sockaddr but an IPv6 address is longer, so the length
      // comes from addrlen, capped at the size of the copy.
      std::memcpy(&copy, &address->addr, std::min<std::size_t>(address->addrlen, sizeof copy));
      t->out->refused_address = copy;
    }
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Curl passes one complete header line per call, including the status line and the blank line that
// ends the head. Returning anything but the full length ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  Head& head = t->out->head;
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after an interim, a redirect or an authentication
    // answer): forget the last one's head and body.
    head = Head{};
    t->out->body.clear();
    t->body_bytes = 0;
    // "HTTP/1.1 403 Forbidden": the code follows the first blank, the phrase the second.
    const auto first = line.find(' ');
    if (first != std::string_view::npos) {
      const std::string_view rest = line.substr(first + 1);
      const auto second = rest.find(' ');
      const std::string_view code = trim(rest.substr(0, second));
      long status = 0;
      // Builds the number digit by digit, "403" giving 4, 40, 403; other characters are skipped.
      for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
      head.status = status;
      // HTTP/2 sends no phrase, and reason then stays empty.
      if (second != std::string_view::npos) head.reason = std::string(trim(rest.substr(second + 1)));
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "Date: Mon 10:20:30" keeps its time whole. Names are
    // stored in lower case, which Head::field relies on; repeated fields each get their own entry.
    head.fields.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // Runs after the head is updated and gets the raw line, line ending included.
  if (t->request->on_header) {
    try {
      if (!t->request->on_header(line)) {
        t->aborted = true;
        return 0;
      }
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  // Counted here as well: a body sent in chunks announces no length that
  // CURLOPT_MAXFILESIZE_LARGE could refuse before it comes.
  t->body_bytes += piece.size();
  const std::uint64_t cap = t->request->max_body_bytes;
  // The piece that crosses the limit is dropped whole; with a limit of 100, 90 bytes followed by
  // 20 leave 90 in the body. A limit of 0 means none.
  if (cap != 0 && t->body_bytes > cap) {
    t->too_large = true;
    return 0;
  }
  // Without a callback the body gathers in the Response; with one, it is only passed on and
  // out->body stays empty.
  if (!t->request->on_body) {
    t->out->body.append(piece);
    return piece.size();
  }
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->out->head.status);
  try {
    if (!t->request->on_body(t->out->head, piece)) {
      t->aborted = true;
      return 0;
    }
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return piece.size();
}

// Called at least once a second while a transfer runs.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Tested before the silence limit, since a request may have a stop signal and no such limit.
  if (t->request->stop && t->request->stop->requested()) {
    t->stopped = true;
    return 1;
  }
  if (t->request->silence_timeout.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  // Bytes in either direction count as life, so a long upload is not taken for silence. With a
  // limit of 30 s, a total that stays at 500 for longer than that ends the transfer.
  if (dlnow + ulnow != t->seen_bytes) {
    t->seen_bytes = dlnow + ulnow;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress > t->request->silence_timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Covers only what curl itself reports. A transfer ended by a callback comes back as a general
// write or abort error, which would land in "other"; perform() therefore checks the flags first.
Failure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Failure::none;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::unresolved;
    case CURLE_COULDNT_CONNECT:
      return Failure::no_connection;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::too_large;
    case CURLE_HTTP_RETURNED_ERROR:
      return Failure::http_error;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Failure::tls;
    default:
      return Failure::other;
  }
}

// curl_easy_setopt takes its value as a variadic argument and reads a long for these options, so
// the type has to match exactly.
long milliseconds(std::chrono::milliseconds value) {
  return static_cast<long>(value.count());
}

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The name must be given in lower case. The search runs from the back, so the last of several
// equal fields wins; nullptr when there is none. The pointer is good only as long as `fields` is
// unchanged.
const std::string* Head::field(std::string_view name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

struct Session::Impl {
  CURL* easy = nullptr;
};

Session::Session() : impl_(std::make_unique<Impl>()) {
  init_curl();
  impl_->easy = curl_easy_init();
  // The destructor does not run after this throw, but impl_ is already a complete member and frees
  // itself.
  if (!impl_->easy) throw std::bad_alloc();
}

Session::~Session() {
  curl_easy_cleanup(impl_->easy);
}

Response Session::perform(const Request& request) {
  CURL* h = impl_->easy;
  Response out;
  // Lives in this frame and points to the request and the answer, so it is valid for curl only
  // until this call returns.
  Transfer t;
  t.request = &request;
  t.out = &out;
  t.easy = h;
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& header : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), header.c_str());
    // On failure curl leaves the old list alone, and `headers` still owns and frees it.
    if (!next) throw std::bad_alloc();
    (void)headers.release();
    // The append usually returns the same head pointer. Without the release above, reset() would
    // free the very list it is about to hold.
    headers.reset(next);
  }
  // Zeroed so that an empty first byte means curl wrote no message of its own.
  char error_buffer[CURL_ERROR_SIZE] = {};
  const bool digest = !request.digest_user.empty();
  // The progress callback serves both the silence limit and the stop signal, so either one
  // switches it on.
  const bool progress = request.silence_timeout.count() > 0 || request.stop != nullptr;

  // Every option the client uses is set on every request, so a session's
  // earlier request leaves nothing behind but its connection.
  const CURLcode setup[] = {
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str()),
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str()),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L),
      // Without following, libcurl's default: a limit would also end the
      // second round of a digest authentication.
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.follow_redirects ? request.max_redirects : -1L),
      curl_easy_setopt(h, CURLOPT_FAILONERROR, request.fail_on_error ? 1L : 0L),
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                       static_cast<long>(request.http_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_NONE)),
      curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.empty() ? nullptr : request.user_agent.c_str()),
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC)),
      curl_easy_setopt(h, CURLOPT_USERNAME, digest ? request.digest_user.c_str() : nullptr),
      curl_easy_setopt(h, CURLOPT_PASSWORD, digest ? request.digest_password.c_str() : nullptr),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_PROXY, ""),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L),
      // Set only when given: an empty value would leave no trusted certificates at all.
      request.ca_file.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str()),
      request.ca_path.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_CAPATH, request.ca_path.c_str()),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connect_timeout)),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds(request.total_timeout)),
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.stall_timeout.count() > 0 ? 1L : 0L),
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count())),
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, progress ? 0L : 1L),
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress ? &on_progress : nullptr),
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t),
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes)),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, request.allow_address ? &open_socket : nullptr),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &t),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()),
  };
  CURLcode method = CURLE_OK;
  // The handle remembers the method of the request before. Setting HTTPGET or POST also takes back
  // the NOBODY that a HEAD request left on it.
  switch (request.method) {
    case Method::get:
      method = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      method = curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      method = curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (method == CURLE_OK)
        method = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Curl keeps only the pointer, so request.body must stay unchanged during the transfer. The
      // size set before it lets a body with NUL bytes go out whole.
      if (method == CURLE_OK) method = curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      break;
  }
  // The handle keeps no pointer into this call's frame once it returns.
  const auto detach = [h] {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  };
  // Keeps one error: that of the method if it failed, otherwise the first in the order of the
  // list.
  for (CURLcode rc : setup) method = method == CURLE_OK ? rc : method;
  if (method != CURLE_OK) {
    // An option this libcurl lacks would weaken the checks: fetch nothing.
    detach();
    out.failure = Failure::setup;
    out.curl_code = method;
    out.error_text = curl_easy_strerror(method);
    return out;
  }

  if (request.stop && request.stop->requested()) {
    // Nothing begins once the signal is raised; it fails as one cut off.
    detach();
    out.failure = Failure::stopped;
    out.curl_code = CURLE_ABORTED_BY_CALLBACK;
    out.error_text = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
    return out;
  }
  const CURLcode rc = curl_easy_perform(h);
  detach();
  // Thrown only after detach(), so the handle is ready for the session's next request even when a
  // callback failed.
  if (t.error) std::rethrow_exception(t.error);
  out.curl_code = rc;
  if (rc != CURLE_OK) out.error_text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  // Stays 0 when no answer arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (!request.follow_redirects) {
    char* location = nullptr;
    // The string belongs to the handle and is not freed here. It is the target curl would have
    // gone to next.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirect_url = location;
  }
  // The causes noted by the callbacks come first, because curl's code would hide them: a refused
  // address, for example, would look like a failed connection.
  if (out.refused_address) {
    out.failure = Failure::refused_address;
  } else if (t.too_large) {
    out.failure = Failure::too_large;
  } else if (t.stopped) {
    out.failure = Failure::stopped;
  } else if (t.timed_out) {
    out.failure = Failure::timed_out;
  } else if (t.aborted) {
    out.failure = Failure::aborted;
  } else {
    out.failure = failure_of(rc);
  }
  // The system's error number says something useful only when connecting failed.
  if (out.failure == Failure::no_connection) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &out.os_errno);
  return out;
}

// For a single request: the session, and with it the connection, ends on return.
Response perform(const Request& request) {
  Session session;
  return session.perform(request);
}

// Percent-encodes all but ASCII letters, digits and "-._~", so "a b&c" becomes "a%20b%26c". It
// suits one part of a URL, not a whole one, whose separators it would encode as well.
std::string escape(std::string_view text) {
  init_curl();
  // Curl allocates the result, so curl_free has to release it.
  std::unique_ptr<char, void (*)(void*)> out(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())),
                                             curl_free);
  if (!out) throw std::bad_alloc();
  return out.get();
}

std::string code_text(int curl_code) {
  return curl_easy_strerror(static_cast<CURLcode>(curl_code));
}

}  // namespace support::http

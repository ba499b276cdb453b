#include "app/articles/image_download.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/address_check.h"
#include "app/articles/catalogue.h"
#include "support/files.h"

namespace app::articles {

namespace fs = std::filesystem;

namespace {

constexpr const char* USER_AGENT = "Norvelka";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string_view trim(std::string_view text) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

// The extension of a media type ("image/PNG; charset=x" -> "png"), or nullopt.
std::optional<std::string_view> image_extension(std::string_view content_type) {
  const std::string media = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  for (const auto& [type, ext] : IMAGE_TYPES) {
    if (media == type) return ext;
  }
  return std::nullopt;
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const DownloadOptions* options = nullptr;
  const std::function<bool(const std::string&)>* accept_type = nullptr;
  GuardedResponse* out = nullptr;
  bool type_checked = false;
};

curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  const bool allowed = purpose == CURLSOCKTYPE_IPCXN && is_allowed_target(&address->addr, t->options->allow_loopback);
  if (t->options->connection_observer) t->options->connection_observer(address->addr, allowed);
  if (!allowed) {
    t->out->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * count);
  if (starts_with_ci(line, "http/")) {
    // A new answer (after a redirect): forget the headers of the last one.
    t->out->content_type.clear();
  } else if (starts_with_ci(line, "content-type:")) {
    t->out->content_type = std::string(trim(line.substr(13)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  GuardedResponse& out = *t->out;
  const std::size_t n = size * count;
  if (!t->type_checked) {
    t->type_checked = true;
    if (*t->accept_type && !(*t->accept_type)(out.content_type)) {
      out.wrong_type = true;
      return 0;  // refused: stop receiving
    }
  }
  // Keep at most one byte more than the limit: enough to know it is too long.
  const std::size_t limit = static_cast<std::size_t>(t->options->max_bytes) + 1;
  out.body.append(data, std::min(n, limit - std::min(limit, out.body.size())));
  if (out.body.size() > static_cast<std::size_t>(t->options->max_bytes)) {
    out.too_long = true;
    return 0;
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The extension and body of one address's image, or nullopt when it yields none.
std::optional<std::pair<std::string, std::string>> fetch_image(const std::string& url, const DownloadOptions& options) {
  std::optional<std::string_view> extension;
  const std::function<bool(const std::string&)> is_image = [&extension](const std::string& type) {
    extension = image_extension(type);
    return extension.has_value();
  };
  GuardedResponse r = guarded_get(url, options, true, "http,https", is_image);
  if (r.curl_code != CURLE_OK || r.wrong_type || r.too_long) return std::nullopt;
  if (r.body.empty()) extension = image_extension(r.content_type);  // no body: no type check ran
  if (!extension) return std::nullopt;
  return std::make_pair(std::string(*extension), std::move(r.body));
}

}  // namespace

bool is_allowed_target(const sockaddr* address, bool allow_loopback) {
  return address_check::is_allowed(address, address_check::Policy::PublicOnly, allow_loopback);
}

GuardedResponse guarded_get(const std::string& url, const DownloadOptions& options, bool follow_redirects,
                            const char* protocols, const std::function<bool(const std::string&)>& accept_type) {
  init_curl();
  GuardedResponse out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw std::bad_alloc();
  CURL* h = easy.get();
  Transfer t;
  t.options = &options;
  t.accept_type = &accept_type;
  t.out = &out;
  char error_buffer[CURL_ERROR_SIZE] = {};

  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.total_timeout).count();
  const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
  const long stall_s = std::max<long>(1, static_cast<long>(options.timeout.count()));
  const CURLcode setup[] = {
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols),
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L),
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects),
      curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT),
      curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_PROXY, ""),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms)),
      // A wait for data longer than the time-out: less than one byte per
      // second over that time ends the transfer.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L),
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms)),
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes)),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &t),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
      options.test_ca_file.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_CAINFO, options.test_ca_file.c_str()),
  };
  for (CURLcode rc : setup) {
    // An option this libcurl lacks would weaken the checks: fetch nothing.
    if (rc != CURLE_OK) {
      out.curl_code = rc;
      out.error_text = curl_easy_strerror(rc);
      return out;
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  out.curl_code = rc;
  if (rc != CURLE_OK) out.error_text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  if (rc == CURLE_FILESIZE_EXCEEDED) out.too_long = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (!follow_redirects) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirect_url = location;
  }
  return out;
}

std::vector<std::string> download_images_to(const fs::path& image_folder, const std::vector<std::string>& urls,
                                            const DownloadOptions& options) {
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    if (!starts_with_ci(url, "https://") && !starts_with_ci(url, "http://")) continue;
    auto image = fetch_image(url, options);
    if (!image) continue;
    const std::string name = "shop-" + std::to_string(i + 1) + "." + image->first;
    try {
      fs::create_directories(image_folder);
      support::files::write_atomic(image_folder / name, image->second);
    } catch (const fs::filesystem_error&) {
      continue;
    } catch (const std::system_error&) {
      continue;
    }
    saved.push_back(name);
  }
  return saved;
}

std::vector<std::string> download_images(std::int64_t article_id, const std::vector<std::string>& urls,
                                         std::int64_t max_bytes) {
  DownloadOptions options;
  options.max_bytes = max_bytes;
  return download_images_to(folder(article_id, IMAGES_FOLDER), urls, options);
}

}  // namespace app::articles

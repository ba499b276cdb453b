#include "app/articles/image_download.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/address_check.h"
#include "app/articles/catalogue.h"
#include "support/files.h"
#include "support/http_client.h"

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

// The extension and body of one address's image, or nullopt when it yields none.
std::optional<std::pair<std::string, std::string>> fetch_image(const std::string& url, const DownloadOptions& options) {
  std::optional<std::string_view> extension;
  const std::function<bool(const std::string&)> is_image = [&extension](const std::string& type) {
    extension = image_extension(type);
    return extension.has_value();
  };
  GuardedResponse r = guarded_get(url, options, true, "http,https", is_image);
  if (r.curl_code != 0 || r.wrong_type || r.too_long) return std::nullopt;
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
  support::http::Request request;
  request.url = url;
  request.protocols = protocols;
  request.follow_redirects = follow_redirects;
  request.max_redirects = options.max_redirects;
  request.user_agent = USER_AGENT;
  request.fail_on_error = true;
  request.ca_file = options.test_ca_file;
  request.connect_timeout = options.timeout;
  // A wait for data longer than the time-out: less than one byte per second
  // over that time ends the transfer.
  request.stall_timeout = std::max(std::chrono::seconds(1), options.timeout);
  request.total_timeout = options.total_timeout;
  request.max_body_bytes = static_cast<std::uint64_t>(options.max_bytes);
  request.allow_address = [&options](const sockaddr& address) {
    const bool allowed = is_allowed_target(&address, options.allow_loopback);
    if (options.connection_observer) options.connection_observer(address, allowed);
    return allowed;
  };
  bool type_checked = false;
  bool wrong_type = false;
  std::string body;
  request.on_body = [&](const support::http::Head& head, std::string_view piece) {
    if (!type_checked) {
      type_checked = true;
      const std::string* type = head.field("content-type");
      if (accept_type && !accept_type(type ? *type : std::string())) {
        wrong_type = true;
        return false;  // refused: stop receiving
      }
    }
    body.append(piece);
    return true;
  };

  const support::http::Response r = support::http::perform(request);
  GuardedResponse out;
  out.curl_code = r.curl_code;
  out.error_text = r.error_text;
  out.status = r.status;
  if (const std::string* type = r.head.field("content-type")) out.content_type = *type;
  out.redirect_url = r.redirect_url;
  out.body = std::move(body);
  out.too_long = r.failure == support::http::Failure::too_large;
  out.refused_address = r.refused_address.has_value();
  out.wrong_type = wrong_type;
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
  return download_images_to(folder(article_id, app::print_data::IMAGES_FOLDER), urls, options);
}

}  // namespace app::articles

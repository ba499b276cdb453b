/*
 * Fetches pictures from a list of web addresses, one after the other, and writes each accepted one
 * into an article's image folder. download_images fills in the options and the folder for
 * download_images_to, whose loop passes each address through fetch_image to guarded_get, where the
 * limits and the address check are set on the request. The media type is judged when the first
 * piece of the body arrives, the content only once the whole body is in memory. A failed address
 * is recorded with its reason and the loop goes on, so one bad address does not cost the others.
 */
#include "app/articles/image_download.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/address_check.h"
#include "app/articles/catalogue.h"
#include "app/upload_kinds.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/stop_signal.h"

namespace app::articles {

namespace fs = std::filesystem;

namespace {

constexpr const char* USER_AGENT = "Norvelka";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The prefix must already be lower case, since only the text is lowered before the comparison.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The result is a view into the argument, so it must not outlive the text behind it.
std::string_view trim(std::string_view text) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

// The extension of a media type ("image/PNG; charset=x" -> "png"), or nullopt.
std::optional<std::string_view> image_extension(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr then takes the whole value.
  const std::string media = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  for (const auto& [type, ext] : IMAGE_TYPES) {
    if (media == type) return ext;
  }
  return std::nullopt;
}

// What one address brought: the extension and body of its image, or why none.
struct Fetched {
  std::optional<std::pair<std::string, std::string>> image;
  ImageMiss why = ImageMiss::other;
  std::string kind;
};

// Turns the outcome of one guarded GET into an image or a reason. The returns that set no reason
// leave it at ImageMiss::other.
Fetched fetch_image(const std::string& url, const DownloadOptions& options) {
  std::optional<std::string_view> extension;
  // Called from inside guarded_get while the transfer runs. Besides deciding, it leaves the
  // extension in the local variable, which is needed again after the transfer for the content
  // check and the file name.
  const std::function<bool(const std::string&)> is_image = [&extension](const std::string& type) {
    extension = image_extension(type);
    return extension.has_value();
  };
  GuardedResponse r = guarded_get(url, options, true, "http,https", is_image);
  Fetched out;
  // The two specific causes are tested before the general failure check below, which would report
  // them as other.
  if (r.timed_out) {
    out.why = ImageMiss::too_slow;
    return out;
  }
  if (r.no_answer) {
    out.why = ImageMiss::no_answer;
    return out;
  }
  if (r.curl_code != 0 || r.wrong_type || r.too_long) return out;
  if (r.body.empty()) extension = image_extension(r.content_type);  // no body: no type check ran
  if (!extension) return out;
  // A page or a script served as an image is no picture of the article.
  if (!upload_kinds::begins_as(r.body, *extension)) {
    out.why = ImageMiss::not_an_image;
    out.kind = std::string(*extension);
    return out;
  }
  // The body is moved out, so this has to stay after the content check that reads it.
  out.image = std::make_pair(std::string(*extension), std::move(r.body));
  return out;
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
  if (options.deadline) {
    // At least a millisecond: zero would leave the transfer unbounded.
    const auto left =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now()));
    // The shorter limit wins: with a total of 120 seconds and 30 seconds left, the transfer gets
    // 30. A total of zero means no limit, so the remaining time replaces it whatever its length.
    if (request.total_timeout.count() == 0 || left < request.total_timeout) request.total_timeout = left;
  }
  // max_bytes must not be negative, as the cast would turn it into a huge cap.
  request.max_body_bytes = static_cast<std::uint64_t>(options.max_bytes);
  request.stop = options.stop;
  // The callbacks hold references to options and to locals of this function. That works because
  // the request is performed before the function returns.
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
      // Set before the check, so accept_type is asked once, on the first piece, and later pieces
      // are only appended.
      type_checked = true;
      const std::string* type = head.field("content-type");
      // A missing content-type header reaches accept_type as empty text, so the callback decides
      // about it; fetch_image's callback refuses it.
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
  // Taken from the callback's own flag, which tells a refused media type apart from other reasons
  // for a stopped transfer.
  out.wrong_type = wrong_type;
  out.timed_out = r.failure == support::http::Failure::timed_out;
  out.no_answer = r.failure == support::http::Failure::unresolved || r.failure == support::http::Failure::no_connection;
  return out;
}

DownloadResult download_images_to(const fs::path& image_folder, const std::vector<std::string>& urls,
                                  const DownloadOptions& options) {
  DownloadResult result;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    // Records the current address as missed. The position is i + 1, the same number a stored
    // picture carries in its name.
    const auto miss = [&](ImageMiss why, std::string kind = {}) {
      result.missed.push_back({i + 1, url, why, std::move(kind)});
    };
    if (!starts_with_ci(url, "https://") && !starts_with_ci(url, "http://")) {
      miss(ImageMiss::other);
      continue;
    }
    // Checked anew for each address, so once the deadline passes the remaining web addresses are
    // listed as not_tried. An address with another scheme is still listed as other, because that
    // test comes first.
    if (options.deadline && *options.deadline <= std::chrono::steady_clock::now()) {
      miss(ImageMiss::not_tried);
      continue;
    }
    Fetched fetched = fetch_image(url, options);
    if (!fetched.image) {
      miss(fetched.why, std::move(fetched.kind));
      continue;
    }
    // Numbered by place in the list, not by count of successes: if the second of three addresses
    // fails, a PNG from the third is still shop-3.png.
    const std::string name = "shop-" + std::to_string(i + 1) + "." + fetched.image->first;
    try {
      // Reached only with an accepted image in hand, so a run that fetches nothing creates no
      // folder.
      fs::create_directories(image_folder);
      support::files::write_atomic(image_folder / name, fetched.image->second);
    } catch (const fs::filesystem_error&) {
      miss(ImageMiss::other);
      continue;
    } catch (const std::system_error&) {
      miss(ImageMiss::other);
      continue;
    }
    // Added only after the write succeeded, so each name listed as saved was written.
    result.saved.push_back(name);
  }
  return result;
}

DownloadResult download_images(std::int64_t article_id, const std::vector<std::string>& urls,
                               std::optional<std::chrono::steady_clock::time_point> deadline, std::int64_t max_bytes) {
  DownloadOptions options;
  options.max_bytes = max_bytes;
  options.deadline = deadline;
  // Nothing is lost when a picture is cut off as the program ends.
  options.stop = &support::program_stop();
  return download_images_to(folder(article_id, app::print_data::IMAGES_FOLDER), urls, options);
}

}  // namespace app::articles

#pragma once
// Download of the product images that a shop export names by web address
// into the image folder of one article ("shop-<position>.<ext>").
//
// The addresses come from files of outside origin, so the download reaches
// public hosts only: every connection, the first and each one after a
// redirect, is checked against the address actually connected, and
// loopback, private, link-local, multicast and other non-public addresses
// are refused. No proxy from the environment is used (its address would
// hide the target's). Each address also has a cap on its whole time, and a
// caller may end all of them by one deadline. A body is stored only when its
// first bytes are those of the image kind its media type names, as uploads
// are checked.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/stop_signal.h"

namespace app::articles {

// The largest image body that is stored (10 MiB).
inline constexpr std::int64_t DEFAULT_MAX_IMAGE_BYTES = 10485760;

struct DownloadOptions {
  // Largest body stored; a longer one is skipped.
  std::int64_t max_bytes = DEFAULT_MAX_IMAGE_BYTES;
  // Bounds the connection set-up and every wait for data.
  std::chrono::seconds timeout{15};
  // Bounds the whole transfer of one address, redirects included.
  std::chrono::seconds total_timeout{120};
  // Ends every transfer by this moment; an address not begun by then is not
  // fetched at all.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Ends a transfer within about a second once raised, and keeps the next
  // from beginning (download_images: the program's own, raised as it ends).
  const support::StopSignal* stop = nullptr;
  // Redirects followed per address.
  long max_redirects = 10;
  // Test seam: lets the download reach loopback addresses (a test server on
  // this machine). The program never sets it.
  bool allow_loopback = false;
  // Test seam: told of every address a connection is about to be made to,
  // and whether it is allowed.
  std::function<void(const sockaddr& address, bool allowed)> connection_observer;
  // Test seam: a CA file that replaces the system's trusted certificates
  // (the test server's own CA). The program never sets it.
  std::string test_ca_file;
};

// What one guarded GET brought back.
struct GuardedResponse {
  // libcurl's result code (0 = the transfer finished) and its message.
  int curl_code = 0;
  std::string error_text;
  // The last status received (0 when none) and its media type.
  long status = 0;
  std::string content_type;
  // With redirects not followed: the absolute address of a redirect
  // answer, empty when there is none.
  std::string redirect_url;
  std::string body;
  // The body grew beyond max_bytes (reading stopped there) or its announced
  // length did.
  bool too_long = false;
  // A connection was refused by the address check.
  bool refused_address = false;
  // The body was refused by `accept_type` (reading stopped there).
  bool wrong_type = false;
  // The transfer ran out of time (a wait for data or its whole time).
  bool timed_out = false;
  // No server answered: its name was not found or no connection was made.
  bool no_answer = false;
};

// Why an address gave no stored image.
enum class ImageMiss {
  no_answer,     // the name was not found or no connection was made
  too_slow,      // the server did not answer in time
  not_tried,     // the deadline had passed before it was begun
  not_an_image,  // the body does not begin like the kind its media type names
  other,         // another scheme, an error status, another media type, too long, not written
};
struct MissedImage {
  std::size_t position = 0;  // of the address, counted from 1
  std::string url;
  ImageMiss why = ImageMiss::other;
  std::string kind;  // with not_an_image: the extension its media type names ("png")
};
// The saved names in address order, and what became of the other addresses.
struct DownloadResult {
  std::vector<std::string> saved;
  std::vector<MissedImage> missed;
};

// One GET of `url` with the guards above: no proxy, certificate checks on,
// only `protocols` ("http,https" or "https"), every connection checked by
// is_allowed_target, the time-outs and the body cap of `options`; status 400
// and above ends the transfer as a failure. With `follow_redirects` libcurl
// follows up to `max_redirects` redirects itself (each connection checked as
// well); without, a redirect answer ends the call and names its target.
// `accept_type`, when given, sees the media type before the first body byte
// is kept and may refuse the body.
GuardedResponse guarded_get(const std::string& url, const DownloadOptions& options, bool follow_redirects,
                            const char* protocols = "http,https",
                            const std::function<bool(const std::string& content_type)>& accept_type = {});

// Whether the download may connect to this address: the public-only policy
// of app/address_check.h, loopback too when `allow_loopback` is set.
bool is_allowed_target(const sockaddr* address, bool allow_loopback = false);

// Fetches each address (only "http://" and "https://", any letter case) and
// stores answers of the media types image/jpeg, image/png, image/webp and
// image/gif of at most `max_bytes` bytes whose first bytes are of that kind
// (upload_kinds) as "shop-<n>.<ext>" (n = position of the address counted
// from 1, the extension from the media type) in the article's image folder,
// created when the first image is written. Every transfer ends by
// `deadline` when one is given. Failed, refused, non-image and too long
// answers are not stored; the result tells why. Needs an application
// context (data folder).
DownloadResult download_images(std::int64_t article_id, const std::vector<std::string>& urls,
                               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                               std::int64_t max_bytes = DEFAULT_MAX_IMAGE_BYTES);

// The same into a given image folder with explicit options.
DownloadResult download_images_to(const std::filesystem::path& image_folder, const std::vector<std::string>& urls,
                                  const DownloadOptions& options);

}  // namespace app::articles

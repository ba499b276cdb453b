#pragma once
// Download of the product images that a shop export names by web address
// into the image folder of one article ("shop-<position>.<ext>").
//
// The addresses come from files of outside origin, so the download reaches
// public hosts only: every connection, the first and each one after a
// redirect, is checked against the address actually connected, and
// loopback, private, link-local, multicast and other non-public addresses
// are refused. No proxy from the environment is used (its address would
// hide the target's). Each address also has a cap on its whole time.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
    // Redirects followed per address.
    long max_redirects = 10;
    // Test seam: lets the download reach loopback addresses (a test server on
    // this machine). The program never sets it.
    bool allow_loopback = false;
    // Test seam: told of every address a connection is about to be made to,
    // and whether it is allowed.
    std::function<void(const sockaddr& address, bool allowed)> connection_observer;
};

// Whether the download may connect to this address: the public-only policy
// of app/address_check.h, loopback too when `allow_loopback` is set.
bool is_allowed_target(const sockaddr* address, bool allow_loopback = false);

// Fetches each address (only "http://" and "https://", any letter case) and
// stores answers of the media types image/jpeg, image/png, image/webp and
// image/gif of at most `max_bytes` bytes as "shop-<n>.<ext>" (n = position of
// the address counted from 1, the extension from the media type) in the
// article's image folder, created when the first image is written. Failed,
// refused, non-image and too long answers are skipped silently. Returns the
// saved names in address order. Needs an application context (data folder).
std::vector<std::string> download_images(std::int64_t article_id, const std::vector<std::string>& urls,
                                         std::int64_t max_bytes = DEFAULT_MAX_IMAGE_BYTES);

// The same into a given image folder with explicit options.
std::vector<std::string> download_images_to(const std::filesystem::path& image_folder,
                                            const std::vector<std::string>& urls,
                                            const DownloadOptions& options);

}  // namespace app::articles

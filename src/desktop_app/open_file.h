#pragma once
// Files that the pages hand to the desktop: fetched from our own server, then
// saved where the user chooses or opened from a copy with the desktop's program.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace desktop_app {

inline constexpr const char* BLOCKED_OPEN_MESSAGE =
    "Diese Datei kann ein Programm enthalten und wird nicht direkt geöffnet. Bitte herunterladen und vorher prüfen.";

// Types that are opened directly; everything else can only be saved.
extern const std::set<std::string> ALLOWED_OPEN_SUFFIXES;

// Copies older than this go at the next open.
inline constexpr std::chrono::seconds OPENED_FILES_MAX_AGE{604800};

namespace detail {
// A plain file name: last path component (both separators, a leading drive
// dropped), trimmed, "datei" when empty or "." or "..", and each of <>:"/\|?*
// and every control character replaced by "_".
std::string _safe_filename(const std::optional<std::string>& name);

// The suffix as the desktop reads it, in lower case with its dot ("" when none);
// trailing dots and spaces do not count.
std::string _open_suffix(const std::string& name);

// Whether a copy of the file may be opened directly.
bool _may_open(const std::string& name);

// Cleans `folder` (created when missing) of entries older than seven days and
// answers the path for a new copy called `name`.
std::filesystem::path _open_copy_path(const std::string& name, const std::filesystem::path& folder,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Media type of a Content-Type header in lower case without parameters ("text/plain" when empty).
std::string _media_type(const std::string& content_type);

// File name of a response: Content-Disposition's filename, else its filename*,
// else the name parameter of Content-Type; none when none of them gives one.
std::optional<std::string> _response_filename(const std::string& content_disposition, const std::string& content_type);
}  // namespace detail

// What open_file needs of its surroundings.
struct OpenFileContext {
  std::string server_base;           // "http://127.0.0.1:5000", without trailing "/"
  std::filesystem::path opened_dir;  // ~/.norvelka/geoeffnet
  std::function<std::optional<std::filesystem::path>(const std::string& proposed)> save_dialog;
  std::function<void(const std::filesystem::path& file)> open_with_desktop;
};

// Fetches `path` (text beginning with a single "/") from the server and saves or
// opens it; answers {"ok": true}, {"ok": true, "saved": name},
// {"ok": false, "cancelled": true} or {"ok": false, "error": message}. Never throws.
nlohmann::json open_file(const OpenFileContext& context, const nlohmann::json& path, bool save);

// Opens a file with the desktop's program for its type (xdg-open); does not wait.
void open_with_desktop(const std::filesystem::path& file);

}  // namespace desktop_app

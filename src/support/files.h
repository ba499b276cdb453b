#pragma once
// File helpers: atomic replacement of a file and names kept inside their folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace support::files {

// Writes `data` to "<target>.tmp" beside the target (a leftover one is
// replaced), flushes it to disk and renames it over the target, so readers see
// the old or the new content, never a part. `mode` is the new file's permission
// before the umask. Throws std::filesystem::filesystem_error.
void write_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0666);

// Reads a whole file; throws std::filesystem::filesystem_error.
std::string read_file(const std::filesystem::path& path);

// Reads a file of at most `max_bytes`: nothing when it cannot be read or is
// longer (only `max_bytes` + 1 bytes are read to tell).
std::optional<std::string> read_file_upto(const std::filesystem::path& path, std::size_t max_bytes);

// `folder` / `name` when that stays inside the folder: nullopt for an empty
// name, a NUL byte, an absolute path, a ".." component, or a path that leaves
// the folder once symbolic links are resolved. The name may have sub folders.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& folder, std::string_view name);

}  // namespace support::files

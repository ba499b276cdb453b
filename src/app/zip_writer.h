#pragma once
// ZIP archives written into memory or into a file (libzip), for downloads
// that bundle several files: entries deflated unless their data is
// compressed already, names stored as UTF-8.

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;
struct zip_source;

namespace app {

struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ZipWriter {
 public:
  ZipWriter();  // into memory; throws ZipError
  // Into the file at `path`, which is replaced (an archive of a year's
  // documents runs to hundreds of megabytes, too much to hold in memory).
  explicit ZipWriter(const std::filesystem::path& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds `data` as entry `name` (a later entry of the same name replaces it)
  // with the modification time `mtime`, the current time by default.
  void add_bytes(const std::string& name, std::string data, std::time_t mtime = std::time(nullptr));
  // Adds the file at `path` with its modification time. A file that cannot
  // be opened fails here and not at the end; its bytes are copied into the
  // archive when it is closed, without a copy in memory.
  void add_file(const std::string& name, const std::filesystem::path& path);
  // Writes the archive; the writer takes no more entries afterwards.
  void close();
  // close(), then the bytes of an archive written into memory.
  std::string finish();

 private:
  zip_source* source_ = nullptr;
  zip* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> buffers_;

  void add_source(const std::string& name, zip_source* src, std::time_t mtime);
};

}  // namespace app

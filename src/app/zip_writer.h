#pragma once
// ZIP archives written into memory (libzip), for downloads that bundle
// several files: every entry deflated, names stored as UTF-8.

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
  ZipWriter();  // throws ZipError
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds `data` as entry `name` (a later entry of the same name replaces it)
  // with the modification time `mtime`, the current time by default.
  void add_bytes(const std::string& name, std::string data, std::time_t mtime = std::time(nullptr));
  // Adds the file at `path` with its modification time. Reads it now, so
  // that a file that cannot be read fails here and not at the end.
  void add_file(const std::string& name, const std::filesystem::path& path);
  // The finished archive; the writer takes no more entries afterwards.
  std::string finish();

 private:
  zip_source* source_ = nullptr;
  zip* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

}  // namespace app

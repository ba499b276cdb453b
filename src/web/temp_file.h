// A temporary file that is removed with its owner.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace web {

class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Creates an empty file in the system's temporary folder, its name starting
  // with `prefix`; `fd_out`, when given, receives an open descriptor for
  // writing (the caller closes it).
  static std::shared_ptr<TemporaryFile> create(int* fd_out = nullptr, const std::string& prefix = "norvelka-upload-");
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace web

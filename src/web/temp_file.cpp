/*
 * Creates a uniquely named file and ties its removal to the lifetime of a shared TemporaryFile.
 */
#include "web/temp_file.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace web {

TemporaryFile::~TemporaryFile() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove(path_, ec);
}

std::shared_ptr<TemporaryFile> TemporaryFile::create(int* fd_out, const std::string& prefix) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  // mkstemp replaces the six X in place, so pattern holds the real name afterwards.
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary file");
  if (fd_out)
    *fd_out = fd;
  else
    close(fd);
  return std::make_shared<TemporaryFile>(pattern);
}

}  // namespace web

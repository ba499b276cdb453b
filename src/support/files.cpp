/*
 * Replaces files in one step, reads them whole or up to a limit, and joins names to a folder they
 * must not leave. An Fd owns each open descriptor, so exceptions and early returns close it too.
 * write_atomic and read_file throw through fail(), while read_file_upto and safe_join answer
 * nullopt.
 */
#include "support/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace support::files {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; the destructor then finds -1 and closes nothing.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Compares whole components, so "/data/ab" is not inside "/data/a", as a plain string prefix would
// claim. Equal paths count as inside.
bool is_inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

}  // namespace

void write_atomic(const fs::path& target, std::string_view data, mode_t mode) {
  fs::path tmp = target;
  tmp += ".tmp";
  // A leftover from an interrupted write (or anything planted there) goes first;
  // the new file is created fresh and never through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail("write_atomic: unlink", tmp, errno);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) fail("write_atomic: open", tmp, errno);
  const char* p = data.data();
  std::size_t left = data.size();
  // write() may take less than asked: of 10 bytes it may take 6, and the next round sends the last
  // 4.
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because unlink() may overwrite errno.
      const int err = errno;
      ::unlink(tmp.c_str());
      fail("write_atomic: write", tmp, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write_atomic: fsync", tmp, err);
  }
  // close() can still report a write error, so it is called by hand instead of being left to the
  // destructor.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write_atomic: close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write_atomic: rename", target, err);
  }
  // Make the rename itself durable.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

std::string read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("read_file: open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read_file: read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_file_upto(const fs::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // The extra byte tells a full file from a longer one: with a limit of 10, 10 bytes read are
  // returned and 11 give nullopt.
  std::string out(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::nullopt;
  out.resize(got);
  return out;
}

std::optional<fs::path> safe_join(const fs::path& folder, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_path()) return std::nullopt;
  // Names such as "." or "./" mean the folder itself and are refused.
  bool has_name = false;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") has_name = true;
  }
  if (!has_name) return std::nullopt;
  const fs::path joined = (folder / rel).lexically_normal();
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // Resolves links in the part of the path that exists, so a file yet to be created passes as
  // well.
  const fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  if (resolved == base || !is_inside(base, resolved)) return std::nullopt;
  return joined;
}

}  // namespace support::files

#pragma once
// Folders and files of the tests: the source tree and its fixtures as the
// test run names them, fresh temporary folders, whole files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace test_common {

namespace fs = std::filesystem;

// The source tree: NORVELKA_SOURCE_DIR as CTest sets it; run by hand, the
// tree the test was built from where the build names it, else the working folder.
inline fs::path source_dir() {
  if (const char* dir = std::getenv("NORVELKA_SOURCE_DIR")) return dir;
#ifdef NORVELKA_TEST_SOURCE_DIR
  return NORVELKA_TEST_SOURCE_DIR;
#else
  return fs::current_path();
#endif
}

// The folder of real files from peers the tests read (tests/fixtures).
inline fs::path fixtures_dir() {
  return source_dir() / "tests" / "fixtures";
}

// A new empty folder "<tmp>/<prefix>-XXXXXX" of its own; the caller removes it.
inline fs::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the whole file, creating its folder.
inline void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Removes a folder and everything in it, also where a test took away the
// owner's rights on it; errors are ignored.
inline void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "norvelka-test") : path_(make_temp_dir(prefix)) {}
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace test_common

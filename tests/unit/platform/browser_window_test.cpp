/*
 * Checks how a browser is found on a search path and how it is started as an app window. Small
 * shell scripts in a temporary folder take the place of browsers, so no real one is opened. The
 * search test passes its path as an argument, whereas the start test changes PATH of the whole
 * process for the length of the call. The script started there writes its arguments to a file,
 * which is read after the call has returned.
 */
#include "desktop_app/browser_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "norvelka-browser-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a shell script and makes it executable; without that permission the search would pass it
// over.
fs::path make_program(const fs::path& dir, const std::string& name, const std::string& body = "exit 0\n") {
  fs::create_directories(dir);
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace

// The rank of a program's name counts before the order of the folders: google-chrome in the last
// folder beats microsoft-edge in the first. An unknown folder or an empty path finds nothing.
TEST(BrowserWindow, CandidateOrder) {
  TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
  make_program(a, "microsoft-edge");
  make_program(b, "chromium");
  make_program(c, "google-chrome");
  fs::create_directories(a / "google-chrome-stable");        // a folder does not count
  std::ofstream(a / "chromium-browser") << "kein Programm";  // not executable
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {a.string() + ":" + b.string() + ":" + c.string(), c / "google-chrome"},
      {a.string() + ":" + b.string(), b / "chromium"},
      {a.string(), a / "microsoft-edge"},
      {(t.path() / "leer").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(desktop_app::detail::_find_browser(k.path), k.found) << k.path;
}

TEST(BrowserWindow, StartsTheAppWindowAndWaitsForIt) {
  TempDir t;
  fs::path log = t.path() / "argumente.txt";
  make_program(t.path() / "bin", "chromium", "sleep 0.3\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\nexit 3\n");
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  setenv("PATH", (t.path() / "bin").c_str(), 1);

  desktop_app::StartConstants c;
  c.URL = "http://127.0.0.1:5000/";
  c.LOCAL_DIR = t.path() / ".norvelka";
  c.first_page = "/kunden";  // not used by the fallback
  desktop_app::_open_browser_app_window(c);
  setenv("PATH", saved.c_str(), 1);

  std::ifstream in(log);
  ASSERT_TRUE(in) << "returns only after the browser has ended";
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The script prints one argument per line, so this comparison fixes their order and number too.
  EXPECT_EQ(text,
            "--app=http://127.0.0.1:5000/\n--user-data-dir=" + (t.path() / ".norvelka" / "BrowserAppProfile").string() +
                "\n--no-first-run\n--no-default-browser-check\n--disable-session-crashed-bubble\n");
}

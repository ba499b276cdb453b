/*
 * Checks whole-file writes and reads, reads with a size limit, and the joining of a base directory
 * with a relative name from outside. The fixture gives each test a fresh directory tree under the
 * system's temporary directory and removes it afterwards. In that tree "daten" serves as the base
 * that names must stay inside, and "draussen" as a place beyond it, which the tests reach through
 * symbolic links.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"

namespace fs = std::filesystem;
using namespace support::files;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several test processes run at once.
    dir = fs::temp_directory_path() / ("norvelka-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "daten" / "unter");
    fs::create_directories(dir / "draussen");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

TEST_F(FilesTest, AtomicWriteReplacesContentAndLeftoverTmp) {
  const fs::path target = dir / "einstellungen.json";
  write_atomic(target, "eins");
  EXPECT_EQ(read_file(target), "eins");
  // A leftover from an interrupted run, and one that is a link to a file elsewhere.
  write_atomic(dir / "draussen" / "fremd.txt", "unberuehrt");
  fs::create_symlink(dir / "draussen" / "fremd.txt", dir / "einstellungen.json.tmp");
  // The length is explicit because a plain literal would end at the NUL: 4 + 1 + 4 = 9 bytes.
  write_atomic(target, std::string("zwei\0drei", 9));
  EXPECT_EQ(read_file(target), std::string("zwei\0drei", 9));
  // symlink_status looks at the link itself, so even a link whose target is gone would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "einstellungen.json.tmp")));
  EXPECT_EQ(read_file(dir / "draussen" / "fremd.txt"), "unberuehrt");
  write_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
}

TEST_F(FilesTest, AtomicWriteModeAndErrors) {
  const fs::path key = dir / "secret.key";
  write_atomic(key, "k", 0600);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(write_atomic(dir / "fehlt" / "x.txt", "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "fehlt"));
  EXPECT_THROW(read_file(dir / "gibtsnicht"), fs::filesystem_error);
}

TEST_F(FilesTest, ReadUpToALimitRefusesLongerFiles) {
  write_atomic(dir / "vier.txt", "vier");
  write_atomic(dir / "leer.txt", "");
  const struct {
    const char* name;
    std::size_t limit;
    std::optional<std::string> read;
  } cases[] = {
      {"vier.txt", 4, "vier"}, {"vier.txt", 10, "vier"},      {"vier.txt", 3, std::nullopt},
      {"leer.txt", 0, ""},     {"vier.txt", 0, std::nullopt}, {"gibtsnicht", 10, std::nullopt},
  };
  // The limit is inclusive: four bytes pass at 4 and fail at 3. A missing file gives the same
  // nullopt as one that is too long.
  for (const auto& c : cases) EXPECT_EQ(read_file_upto(dir / c.name, c.limit), c.read) << c.name << " " << c.limit;
}

TEST_F(FilesTest, SafeJoinKeepsNamesInside) {
  const fs::path base = dir / "daten";
  fs::create_symlink(dir / "draussen", base / "ausweg");
  fs::create_symlink(base / "unter", base / "innen");
  // Any ".." is refused, even in "unter/../a.txt", which would end up inside. Links are judged by
  // where they lead: "innen" stays in the base, "ausweg" does not.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"rechnung.pdf", true},
      {"unter/datei.txt", true},
      {"./a.txt", true},
      {"innen/datei.txt", true},
      {"noch nicht da/neu.txt", true},
      {"..", false},
      {"../draussen/x", false},
      {"unter/../../x", false},
      {"unter/../a.txt", false},
      {"/etc/passwd", false},
      {"", false},
      {".", false},
      {std::string("a\0b", 3), false},
      {"ausweg/x.txt", false},
      {"ausweg", false},
  };
  for (const auto& c : cases) {
    const auto got = safe_join(base, c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      // The result is normalised as text only: "./a.txt" loses its dot, while "innen/datei.txt"
      // keeps the link's name.
      EXPECT_EQ(*got, (base / c.name).lexically_normal()) << c.name;
    }
  }
}

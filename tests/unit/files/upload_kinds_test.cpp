// The content check of uploads by their first bytes, and the words of its
// messages.
#include "app/upload_kinds.h"

#include <gtest/gtest.h>

#include "common/store_files.h"

namespace {

namespace kinds = app::upload_kinds;
using store_files::TempDir;
using store_files::write_file;

// The content check of uploads that are taken for what their names say.
TEST(UploadKinds, ContentMustBeginLikeItsName) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    const char* extension;
    bool matches;
  };
  // Rows with zero bytes state their length, as a plain literal would stop at the first one. The
  // WebP and WAVE rows share "RIFF" and four size bytes, so only the four bytes from offset 8 tell
  // them apart.
  const std::vector<Case> cases = {
      {"a PNG", "\x89PNG\r\n\x1a\n...", "png", true},
      {"a PNG head cut short", "\x89PNG\r\n", "png", false},
      {"a JPEG named .png", "\xff\xd8\xff\xe0", "png", false},
      {"a JPEG", "\xff\xd8\xff\xe0", "jpg", true},
      {"a JPEG as .jpeg", "\xff\xd8\xff\xdb", "jpeg", true},
      {"HTML named .jpg", "<!doctype html>", "jpg", false},
      {"a GIF of 1987", "GIF87a", "gif", true},
      {"a GIF of 1989", "GIF89a", "gif", true},
      {"a WebP", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "webp", true},
      {"a WAVE named .webp", std::string("RIFF\0\0\0\0WAVEfmt ", 16), "webp", false},
      {"a PDF", "%PDF-1.7", "pdf", true},
      {"a PDF after white space", " \r\n\t%PDF-1.4", "pdf", true},
      {"a PDF after other bytes", "xx%PDF-1.4", "pdf", false},
      {"a JPEG named .pdf", "\xff\xd8\xff\xe0", "pdf", false},
      {"a 3MF archive", std::string("PK\x03\x04\x14\0", 6), "3mf", true},
      {"an empty ZIP named .3mf", std::string("PK\x05\x06", 4), "3mf", false},
      {"text named .3mf", "nur Text", "3mf", false},
      {"an empty PNG", "", "png", false},
      {"anything as .stl", "solid x", "stl", true},
      {"anything as .txt", "", "txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One file is overwritten for each row. Its name has no extension, so the kind can come from
    // the argument alone.
    write_file(dir / "f", c.content);
    EXPECT_EQ(kinds::content_matches(dir / "f", c.extension), c.matches);
  }
  // A file that cannot be read does not match a kind whose first bytes are checked. For stl the
  // content is not checked at all, so the next line is true even without a file.
  EXPECT_FALSE(kinds::content_matches(dir / "fehlt", "png"));
  EXPECT_TRUE(kinds::content_matches(dir / "fehlt", "stl"));
  // jpg and jpeg merge into one word at the place of the first, the given order is kept, and
  // "oder" stands before the last kind.
  EXPECT_EQ(kinds::kinds_text({"jpg", "jpeg", "png", "pdf"}), "JPG-, PNG- oder PDF-Dateien");
  EXPECT_EQ(kinds::kinds_text({"png", "jpg", "jpeg"}), "PNG- oder JPG-Dateien");
  EXPECT_EQ(kinds::kinds_text({"3mf"}), "3MF-Dateien");
  // Both kinds of slash separate folders, so a Windows path is cut down to its last part on any
  // system.
  EXPECT_EQ(kinds::display_name("C:\\Belege/2026\\scan.pdf"), "scan.pdf");
}

}  // namespace

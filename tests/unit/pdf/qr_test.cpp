// QR codes of payment links: decoded again by a reader (zbarimg), and measured
// for their version, module size and quiet zone.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/payment_info.h"
#include "common/temp_dir.h"

namespace pdf_test {
namespace {

std::string png_of(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.substr(0, prefix.size()), prefix);
  std::size_t len = 0;
  guchar* raw = g_base64_decode(uri.c_str() + prefix.size(), &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

// The reader takes a file path, so the PNG goes through a temporary directory. With --raw it
// prints only the data, and the line breaks at the end are stripped. If nothing is recognised the
// result is empty and the comparison in the test fails.
std::string read_back(const std::string& png) {
  test_common::TempDir dir("qr");
  const auto file = dir.path() / "qr.png";
  std::ofstream(file, std::ios::binary) << png;
  std::string out;
  // Declared after dir, so it is destroyed first: pclose waits for the reader to end before the
  // directory goes.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(("zbarimg --raw -q '" + file.string() + "'").c_str(), "r"),
                                                &pclose);
  // A line longer than 511 characters arrives in pieces, which the loop joins again.
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrCode, ReadsBackWithSmallestVersionAndQuietZone) {
  struct Case {
    std::string data;
    // 0 skips the size check, as for the text with umlaut and dash, which only has to read back
    // unchanged. Version 1 gives (21 + 2) × 10 = 230.
    int size;  // (modules + 2) × 10
  };
  const std::vector<Case> cases = {
      {"Hallo", 230},                                           // version 1: 21 modules
      {"https://buy.stripe.com/" + std::string(77, 'x'), 430},  // 100 bytes at level M: version 6, 41 modules
      {"Zahlung für Rechnung 2026-0001 – Danke", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string png = png_of(app::payment_info::qr_code_data_uri(c.data));
    EXPECT_EQ(read_back(png), c.data);
    VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
    ASSERT_NE(img, nullptr);
    if (c.size) {
      EXPECT_EQ(vips_image_get_width(img), c.size);
      EXPECT_EQ(vips_image_get_height(img), c.size);
    }
    // One module of quiet zone, then the dark corner of the finder pattern.
    const int w = vips_image_get_width(img);
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img, &size);
    const auto* px = static_cast<const unsigned char*>(mem);
    const int bands = vips_image_get_bands(img);
    // Modules are 10 pixels wide: (9, 9) is the last pixel of the quiet zone, while (10, 10) and
    // (19, 19) are opposite corners of the first module. Reading the first band is enough for
    // black and white.
    EXPECT_EQ(px[(9 * w + 9) * bands], 255);
    EXPECT_EQ(px[(10 * w + 10) * bands], 0);
    EXPECT_EQ(px[(19 * w + 19) * bands], 0);
    g_free(mem);
    g_object_unref(img);
  }
}

}  // namespace
}  // namespace pdf_test

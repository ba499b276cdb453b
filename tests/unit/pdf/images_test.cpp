// The logo of documents, on small images made here: trimming, margin,
// fitting into 1320 × 330, transparency, JPEG, the content threshold and the
// pixel cap. Results are decoded again and measured, never compared by bytes.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/pdf/images.h"
#include "common/temp_dir.h"
#include "support/log.h"

namespace pdf_test {
namespace {

namespace fs = std::filesystem;
using Pixel = std::array<unsigned char, 4>;

// Pixels are interleaved by band and stored row by row, one byte for each band, which is how
// libvips writes 8-bit images to memory.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<unsigned char> px;
  // Bands the image lacks keep their defaults, so a three-band image reads as opaque. With width
  // 160 and 4 bands, at(2, 1) starts at byte (1 * 160 + 2) * 4 = 648. The point must lie inside
  // the image and bands must not exceed 4.
  Pixel at(int x, int y) const {
    Pixel p{0, 0, 0, 255};
    for (int b = 0; b < bands; ++b) p[b] = px[(static_cast<std::size_t>(y) * width + x) * bands + b];
    return p;
  }
};

std::string base64_decode(const std::string& text) {
  std::size_t len = 0;
  guchar* raw = g_base64_decode(text.c_str(), &len);
  // The length is passed along because PNG data contains zero bytes, at which a plain C string
  // would end. The string copies the bytes, so the GLib buffer can be freed here.
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

Decoded decode_uri(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.substr(0, prefix.size()), prefix);
  const std::string png = base64_decode(uri.substr(prefix.size()));
  // A PNG signature starts with a byte that is not a letter, so the three letters sit at offset 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // libvips reads from this buffer without copying it, so png has to live until the pixels are
  // written out below.
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  EXPECT_NE(img, nullptr);
  Decoded d;
  d.width = vips_image_get_width(img);
  d.height = vips_image_get_height(img);
  d.bands = vips_image_get_bands(img);
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(img, &size);
  d.px.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
  g_free(mem);
  g_object_unref(img);
  return d;
}

// An RGBA image of `w` × `h` in `background` with `fill` in [x0, x1) × [y0, y1).
void write_image(const fs::path& path, int w, int h, Pixel background, Pixel fill, int x0, int y0, int x1, int y1,
                 int bands = 4) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The bounds are half open. With x0 == x1 no pixel matches and the image is pure background,
      // which is how the cases with a content box of 0 × 0 get a blank image.
      const Pixel& p = (x >= x0 && x < x1 && y >= y0 && y < y1) ? fill : background;
      // With 3 bands the alpha of the pixel is dropped, as the JPEG case needs.
      for (int b = 0; b < bands; ++b) px[(static_cast<std::size_t>(y) * w + x) * bands + b] = p[b];
    }
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  // Bare memory carries no colour space, so it is set by hand before the saver reads it.
  img->Type = VIPS_INTERPRETATION_sRGB;
  // The file suffix picks the format. A failed assertion returns only from this helper; the
  // calling test goes on.
  ASSERT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
}

// CLEAR and BLACK share their colour values, so on a transparent background only alpha tells black
// content from its surroundings.
const Pixel WHITE{255, 255, 255, 255}, BLACK{0, 0, 0, 255}, CLEAR{0, 0, 0, 0}, RED{200, 0, 0, 255};

TEST(LogoSizes, TrimMarginAndFit) {
  const fs::path dir = test_common::make_temp_dir("logo");
  struct Case {
    const char* name;
    int w, h;
    Pixel background;
    int cw, ch;  // content box of black at (7, 3)
    int out_w, out_h;
  };
  // Content is expected to fit into 1310 × 320 and to gain 10 pixels each way as margin. So 150 ×
  // 60 gives 160 × 70, 1000 × 1000 gives 320 + 10 = 330, and 2640 × 330 gives 1310 × 163.75, cut
  // to 163, hence 1320 × 173. Blank images get no margin: 2640 × 330 is just halved.
  const std::vector<Case> cases = {
      {"small on white", 300, 100, WHITE, 150, 60, 160, 70},
      {"small on transparent", 170, 90, CLEAR, 150, 60, 160, 70},
      {"exactly the box with margin", 1330, 340, WHITE, 1310, 320, 1320, 330},
      {"wide, scale 2", 2660, 340, WHITE, 2640, 330, 1320, 173},
      {"square", 1010, 1010, WHITE, 1000, 1000, 330, 330},
      {"all white, only fitted", 2640, 330, WHITE, 0, 0, 1320, 165},
      {"all transparent, kept", 200, 80, CLEAR, 0, 0, 200, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "logo.png";
    write_image(file, c.w, c.h, c.background, BLACK, 7, 3, 7 + c.cw, 3 + c.ch);
    const Decoded d = decode_uri(app::pdf::images::logo_data_uri(file));
    EXPECT_EQ(d.width, c.out_w);
    EXPECT_EQ(d.height, c.out_h);
    EXPECT_EQ(d.bands, 4);
  }
  test_common::remove_tree(dir);
}

// The fill is 120 × 40, so 130 wide with its margin and far below the size limit; no scaling
// alters the colours. The JPEG comes without alpha, yet its result needs four bands for the
// transparent margin.
TEST(LogoPixels, MarginTransparentContentKept) {
  const fs::path dir = test_common::make_temp_dir("logo");
  struct Case {
    const char* name;
    const char* file;
    Pixel background;
    Pixel fill;
    int bands;
    Pixel centre;
  };
  const std::vector<Case> cases = {
      {"PNG with transparent background", "logo.png", CLEAR, RED, 4, RED},
      {"JPEG without alpha", "logo.jpg", WHITE, BLACK, 3, BLACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.file;
    write_image(file, 200, 80, c.background, c.fill, 40, 20, 160, 60, c.bands);
    const Decoded d = decode_uri(app::pdf::images::logo_data_uri(file));
    ASSERT_EQ(d.bands, 4);
    ASSERT_GE(d.width, 130);
    ASSERT_LE(d.width, 132);                             // JPEG edges may blur by a pixel
    EXPECT_EQ(d.at(0, 0)[3], 0);                         // margin transparent
    EXPECT_EQ(d.at(d.width / 2, d.height / 2)[3], 255);  // content opaque
    // JPEG is lossy, so the colours may be off by up to 3. Alpha is checked exactly above.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(d.at(d.width / 2, d.height / 2)[ch], c.centre[ch], 3);
  }
  test_common::remove_tree(dir);
}

TEST(LogoThreshold, NearWhiteIsBackgroundUpToSix) {
  const fs::path dir = test_common::make_temp_dir("logo");
  struct Case {
    // The black box is 100 wide. With the border cut off the result is 100 + 10 = 110; when the
    // border counts as content, the full 200 + 10 = 210.
    unsigned char border;  // grey value of the background around a black box
    int out_w;
  };
  // Grey 249 differs from white by 6: cut off. 248 differs by 7: content.
  for (const Case& c : std::vector<Case>{{249, 110}, {248, 210}}) {
    // Without the cast the trace would print the grey value as a character.
    SCOPED_TRACE(static_cast<int>(c.border));
    const fs::path file = dir / "logo.png";
    write_image(file, 200, 100, {c.border, c.border, c.border, 255}, BLACK, 50, 30, 150, 70);
    EXPECT_EQ(decode_uri(app::pdf::images::logo_data_uri(file)).width, c.out_w);
  }
  test_common::remove_tree(dir);
}

TEST(LogoErrors, UnreadableMissingAndTooLarge) {
  const fs::path dir = test_common::make_temp_dir("logo");
  { std::ofstream(dir / "kaputt.png") << "kein Bild"; }
  EXPECT_THROW(app::pdf::images::logo_data_uri(dir / "kaputt.png"), std::runtime_error);
  EXPECT_THROW(app::pdf::images::logo_data_uri(dir / "fehlt.png"), std::runtime_error);

  // 8000 × 7000 = 56 megapixels: refused from its header, never decoded.
  const fs::path big = dir / "logo.png";
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 8000, 7000, "bands", 3, nullptr), 0);
  // Uniform pixels compress to a small file, so only the dimensions are large.
  ASSERT_EQ(vips_pngsave(black, big.c_str(), "compression", 9, nullptr), 0);
  g_object_unref(black);
  EXPECT_THROW(app::pdf::images::logo_data_uri(big), app::pdf::images::LogoTooLarge);

  std::vector<std::string> records;
  // Added after the direct calls above, so the records come from document_logo alone. The lambda
  // refers to the local vector and must be removed before that goes out of scope.
  const int sink = support::log::add_sink([&](const std::string& r) { records.push_back(r); });
  EXPECT_EQ(app::pdf::images::document_logo(big), std::nullopt);
  EXPECT_EQ(app::pdf::images::document_logo(big), std::nullopt);
  support::log::remove_sink(sink);
  // Both calls return no logo, but only one of them logs.
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(app::pdf::images::document_logo(std::nullopt), std::nullopt);
  test_common::remove_tree(dir);
}

// A logo file that is no image leaves the documents without it instead of
// stopping them; its fault is logged once for each state of the file.
TEST(LogoErrors, UnreadableLogoIsLeftOutOncePerStateOfTheFile) {
  const fs::path dir = test_common::make_temp_dir("logo");
  const fs::path file = dir / "logo.jpg";
  { std::ofstream(file) << "<!doctype html><p>kein Bild</p>"; }
  std::vector<std::string> records;
  const int sink = support::log::add_sink([&](const std::string& r) { records.push_back(r); });
  EXPECT_EQ(app::pdf::images::document_logo(file), std::nullopt);
  EXPECT_EQ(app::pdf::images::document_logo(file), std::nullopt);
  EXPECT_EQ(records.size(), 1u);
  { std::ofstream(file) << "anderer Inhalt, auch kein Bild"; }
  EXPECT_EQ(app::pdf::images::document_logo(file), std::nullopt);
  support::log::remove_sink(sink);
  EXPECT_EQ(records.size(), 2u);
  // Asked only after the sink is gone, so it cannot change the count of records above.
  EXPECT_FALSE(app::pdf::images::is_readable_logo(file));
  test_common::remove_tree(dir);
}

}  // namespace
}  // namespace pdf_test

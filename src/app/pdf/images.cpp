/*
 * Turns a logo file into an embeddable PNG and keeps an unusable file from stopping a document.
 * Pixels take two forms: a plain RGBA buffer, in which the visible content is found and cut out,
 * and libvips images, which load, scale and encode. logo_data_uri starts libvips, runs the chain
 * and throws on failure; document_logo and is_readable_logo turn its exceptions into an empty
 * result or a yes or no. libvips computes pixels late, so a damaged file may fail well after it
 * was opened. Between calls the code keeps the start flag and the file states already reported.
 */
#include "app/pdf/images.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "app/db/settings.h"
#include "app/notifications.h"
#include "support/encoding.h"
#include "support/log.h"
#include "web/context.h"

namespace app::pdf::images {

namespace {

// A pixel is logo content when its grey difference from white is above this.
constexpr int CONTENT_THRESHOLD = 6;

// A start that throws leaves the flag unset, so the next call tries again; after a success, later
// and concurrent calls pass straight through.
void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("norvelka") != 0) throw std::runtime_error("Bildbibliothek konnte nicht starten");
    // Every call reads the file afresh: a newly uploaded logo must show in
    // the next document, so nothing of a load is kept.
    vips_cache_set_max(0);
  });
}

// Owns one GObject reference and releases it on destruction. Copying is barred because two owners
// would release the same reference twice; move assignment swaps, so the old image goes when the
// source dies.
struct Image {
  VipsImage* p = nullptr;
  Image() = default;
  explicit Image(VipsImage* image) : p(image) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Image& operator=(Image&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Image() {
    if (p) g_object_unref(p);
  }
};

// Clears the libvips error buffer after reading it, as the buffer gathers messages and the next
// failure would otherwise repeat this one.
[[noreturn]] void fail(const std::string& what) {
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  throw std::runtime_error(what + (detail.empty() ? "" : ": " + detail));
}

// Straight (not premultiplied) red, green, blue, alpha, 8 bits each.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> px;
  // Rows lie top to bottom without padding, four bytes a pixel: in an image 10 wide, x 2 and y 3
  // start at byte (3 * 10 + 2) * 4 = 128. Coordinates are not checked.
  unsigned char* at(int x, int y) { return px.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  const unsigned char* at(int x, int y) const { return px.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};

Rgba load_rgba(const std::filesystem::path& path) {
  Image in(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!in.p) fail("Logo ist kein lesbares Bild (" + path.string() + ")");
  // Width and height come from the header, so the cap applies before pixels are demanded. The
  // product is formed in 64 bits because two large int sides could overflow.
  const std::int64_t pixels = static_cast<std::int64_t>(vips_image_get_width(in.p)) * vips_image_get_height(in.p);
  if (pixels > LOGO_MAX_PIXELS)
    throw LogoTooLarge("Logo zu gross: " + std::to_string(vips_image_get_width(in.p)) + " x " +
                       std::to_string(vips_image_get_height(in.p)) + " Pixel");
  Image srgb;
  if (vips_colourspace(in.p, &srgb.p, VIPS_INTERPRETATION_sRGB, nullptr)) fail("Logo nicht umwandelbar");
  Image bytes;
  if (vips_image_get_format(srgb.p) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(srgb.p, &bytes.p, nullptr)) fail("Logo nicht umwandelbar");
  } else {
    bytes = std::move(srgb);
  }
  Image rgba;
  const int bands = vips_image_get_bands(bytes.p);
  // The rest of the code counts on four bands, so an image without alpha gets a fully opaque one.
  if (bands == 3) {
    if (vips_bandjoin_const1(bytes.p, &rgba.p, 255.0, nullptr)) fail("Logo nicht umwandelbar");
  } else if (bands == 4) {
    rgba = std::move(bytes);
  } else {
    throw std::runtime_error("Logo hat ein unbekanntes Farbformat");
  }
  std::size_t size = 0;
  // Runs the pending load and conversion steps; a file with a good header but broken pixel data
  // fails here, hence the same message as on opening.
  void* memory = vips_image_write_to_memory(rgba.p, &size);
  if (!memory) fail("Logo ist kein lesbares Bild (" + path.string() + ")");
  Rgba out;
  out.width = vips_image_get_width(rgba.p);
  out.height = vips_image_get_height(rgba.p);
  out.px.assign(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
  g_free(memory);
  return out;
}

// Grey difference from white of the pixel laid over white.
int grey_difference(const unsigned char* p) {
  // Half-transparent black (0, 0, 0, 128) flattens to 127 in each channel and gives 128; a fully
  // transparent pixel gives 0 whatever its colour.
  const double a = p[3] / 255.0;
  double diff[3];
  for (int c = 0; c < 3; ++c) {
    const double flat = std::round(p[c] * a + 255.0 * (1.0 - a));
    diff[c] = 255.0 - flat;
  }
  return static_cast<int>(std::lround(0.299 * diff[0] + 0.587 * diff[1] + 0.114 * diff[2]));
}

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
};

std::optional<Box> content_box(const Rgba& img) {
  // Starts inside out, so that the first content pixel sets all four edges.
  Box box{img.width, img.height, 0, 0};
  bool any = false;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (grey_difference(img.at(x, y)) <= CONTENT_THRESHOLD) continue;
      any = true;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  if (!any) return std::nullopt;
  return box;
}

Rgba trim_with_margin(const Rgba& img, const Box& box) {
  const int w = box.right - box.left;
  const int h = box.bottom - box.top;
  // The margin grows with the coming reduction so that it survives it. Content of 2640 x 400 gives
  // scale 2 and pad 9, hence 2658 x 418; fitted to 1320 wide, about 4 pixels of margin remain.
  // Small content has scale 1 and pad 5.
  const double scale =
      std::max({w / static_cast<double>(LOGO_MAX_PX.first), h / static_cast<double>(LOGO_MAX_PX.second), 1.0});
  const int pad = static_cast<int>(4 * scale) + 1;
  Rgba out;
  out.width = w + 2 * pad;
  out.height = h + 2 * pad;
  out.px.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::size_t i = 0; i < out.px.size(); i += 4) {
    out.px[i] = out.px[i + 1] = out.px[i + 2] = 255;
    out.px[i + 3] = 0;
  }
  for (int y = 0; y < h; ++y)
    std::memcpy(out.at(pad, pad + y), img.at(box.left, box.top + y), static_cast<std::size_t>(w) * 4);
  return out;
}

Image to_vips(const Rgba& img) {
  // Copies the pixels, so the result does not depend on the lifetime of img.
  Image out(vips_image_new_from_memory_copy(img.px.data(), img.px.size(), img.width, img.height, 4, VIPS_FORMAT_UCHAR));
  if (!out.p) fail("Logo nicht umwandelbar");
  out.p->Type = VIPS_INTERPRETATION_sRGB;
  return out;
}

// Scales down with Lanczos to the largest size within the box that keeps
// the aspect ratio; colours are weighted by alpha while they are resampled.
Image fit(Image img) {
  const int w = vips_image_get_width(img.p);
  const int h = vips_image_get_height(img.p);
  const auto [max_w, max_h] = LOGO_MAX_PX;
  if (w <= max_w && h <= max_h) return img;
  int tw, th;
  // The side with the smaller ratio sets the scale: 2658 x 418 becomes 1320 x 208. The floor of 1
  // keeps a very flat image from rounding to no height, as 5000 x 1 would.
  if (static_cast<double>(max_w) / w <= static_cast<double>(max_h) / h) {
    tw = max_w;
    th = std::max(1, static_cast<int>(std::lround(static_cast<double>(h) * max_w / w)));
  } else {
    th = max_h;
    tw = std::max(1, static_cast<int>(std::lround(static_cast<double>(w) * max_h / h)));
  }
  Image pre, resized, post, bytes;
  // Without this step the hidden colour of transparent pixels would bleed into the edges of the
  // logo.
  if (vips_premultiply(img.p, &pre.p, nullptr)) fail("Logo nicht skalierbar");
  if (vips_resize(pre.p, &resized.p, static_cast<double>(tw) / w, "vscale", static_cast<double>(th) / h, "kernel",
                  VIPS_KERNEL_LANCZOS3, nullptr))
    fail("Logo nicht skalierbar");
  if (vips_unpremultiply(resized.p, &post.p, nullptr)) fail("Logo nicht skalierbar");
  // Unpremultiplying yields floating-point values, and Lanczos can overshoot; the cast clips them
  // to 0 to 255.
  if (vips_cast_uchar(post.p, &bytes.p, nullptr)) fail("Logo nicht skalierbar");
  // Rounding inside the resize may miss the target size; this enforces it, repeating edge pixels
  // where some are lacking.
  if (vips_image_get_width(bytes.p) != tw || vips_image_get_height(bytes.p) != th) {
    Image exact;
    if (vips_embed(bytes.p, &exact.p, 0, 0, tw, th, "extend", VIPS_EXTEND_COPY, nullptr)) fail("Logo nicht skalierbar");
    return exact;
  }
  return bytes;
}

std::string png_bytes(const Image& img) {
  void* buffer = nullptr;
  std::size_t length = 0;
  // Pending scaling steps are computed here too, so their failure also surfaces with this message.
  if (vips_pngsave_buffer(img.p, &buffer, &length, "compression", 9, "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr))
    fail("Logo konnte nicht als PNG geschrieben werden");
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

}  // namespace

std::string logo_data_uri(const std::filesystem::path& logo_path) {
  start_vips();
  Rgba work = load_rgba(logo_path);
  // An image without visible content, such as an all-white one, has no box and goes on untrimmed.
  if (const auto box = content_box(work)) work = trim_with_margin(work, *box);
  const Image fitted = fit(to_vips(work));
  return support::encoding::data_uri("image/png", png_bytes(fitted));
}

// The empty handler for LogoTooLarge falls through to the final true; other standard exceptions
// give false.
bool is_readable_logo(const std::filesystem::path& path) {
  try {
    logo_data_uri(path);
  } catch (const LogoTooLarge&) {
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

namespace {

// The file as it lies now: a logo replaced or repaired on disk is a new one,
// and its fault is told again.
std::string file_state(const std::filesystem::path& path) {
  // The error codes keep a missing file from throwing: it reads as size 0 and time 0, so the
  // file's later return is a new state.
  std::error_code size_ec, time_ec;
  const auto size = std::filesystem::file_size(path, size_ec);
  const auto changed = std::filesystem::last_write_time(path, time_ec);
  return path.string() + "|" + std::to_string(size_ec ? 0 : size) + "|" +
         std::to_string(time_ec ? 0 : changed.time_since_epoch().count());
}

// Logs the fault of a logo and tells the owner, once per state of the file.
void tell_once(const std::filesystem::path& path, const std::string& fault, const std::string& notice) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mutex);
    // The state is marked before anything is told, so of two simultaneous documents one reports.
    // The lock ends before the log and the notification.
    if (!told.insert(file_state(path)).second) return;
  }
  auto log = support::log::get_logger("app.pdf_images");
  log.warning(fault + " - Dokumente werden ohne Logo erstellt: " + path.string());
  if (!web::has_app_context()) return;
  // A notification that cannot be stored is logged, so that it does not stop the document.
  try {
    app::notifications::push(notice, "error", app::settings::settings_url("firma", "firma"));
  } catch (const std::exception& e) {
    log.warning(std::string("Hinweis zum Logo nicht gespeichert: ") + e.what());
  }
}

}  // namespace

std::optional<std::string> document_logo(const std::optional<std::filesystem::path>& logo_path) {
  if (!logo_path) return std::nullopt;
  try {
    return logo_data_uri(*logo_path);
  } catch (const LogoTooLarge& e) {
    tell_once(*logo_path, e.what(),
              "Das Logo ist zu gro\u00df f\u00fcr die Dokumente (h\u00f6chstens " +
                  std::to_string(LOGO_MAX_PIXELS / 1'000'000) +
                  " Millionen Pixel) \u2013 Angebote, Rechnungen und Belege werden ohne Logo erstellt. Bitte ein "
                  "kleineres Logo hochladen.");
  } catch (const std::exception& e) {
    tell_once(*logo_path, e.what(),
              "Das Logo l\u00e4sst sich nicht als Bild lesen \u2013 Angebote, Rechnungen und Belege werden ohne "
              "Logo erstellt. Bitte das Logo neu hochladen.");
  }
  return std::nullopt;
}

}  // namespace app::pdf::images

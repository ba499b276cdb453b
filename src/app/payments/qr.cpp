// QR codes of payment links and pay links, drawn by libqrencode and written
// as PNG by libpng.
#include <png.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/payments/details.h"
#include "support/encoding.h"

namespace app::payment_info {

namespace {

constexpr int MODULE_PX = 10;
// Light border on each side, counted in modules and not in pixels.
constexpr int QUIET_MODULES = 1;

// libpng delivers the file in pieces; each is appended to the string registered as the io pointer.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// A string needs no flushing, but passing no function would make libpng use its default, which
// treats the io pointer as a FILE.
void flush_nothing(png_structp) {}

// Expects size rows of size bytes: at 8-bit grey libpng reads one byte per pixel and does not
// check the buffer's length.
std::string png_grey(const std::vector<std::vector<png_byte>>& rows, int size) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("QR-Code: PNG-Schreiber nicht verfügbar");
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this setjmp, which then returns non-zero; the
  // branch frees the structs and throws instead.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    throw std::runtime_error("QR-Code: PNG konnte nicht geschrieben werden");
  }
  png_set_write_fn(png, &out, append_bytes, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, const_cast<png_bytep>(row.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string _qr_data_uri(std::string_view data) {
  // Version 0 lets libqrencode pick the smallest symbol that holds the data. The length is passed
  // along, so the text needs no terminating zero.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) throw std::runtime_error("QR-Code konnte nicht erzeugt werden (Daten zu lang?)");
  const int modules = code->width;
  // A code of 21 modules gives (21 + 2) * 10 = 230 pixels per side.
  const int size = (modules + 2 * QUIET_MODULES) * MODULE_PX;
  // Starts all white, so the loops paint only dark modules and the border needs no code of its
  // own.
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(size), std::vector<png_byte>(size, 255));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!(code->data[y * modules + x] & 1)) continue;  // bit 0: dark module
      for (int dy = 0; dy < MODULE_PX; ++dy) {
        // Module (0, 0) covers pixel rows and columns 10 to 19, just inside the border.
        auto& row = rows[static_cast<std::size_t>((y + QUIET_MODULES) * MODULE_PX + dy)];
        std::fill_n(row.begin() + (x + QUIET_MODULES) * MODULE_PX, MODULE_PX, png_byte{0});
      }
    }
  }
  return support::encoding::data_uri("image/png", png_grey(rows, size));
}

}  // namespace app::payment_info

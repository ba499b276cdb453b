#pragma once
// The shop's logo as documents show it: trimmed to its visible content, given
// a small transparent margin, scaled down to fit 1320 × 330 pixels and
// returned as a PNG data address that the document templates embed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/errors.h"

namespace app::pdf::images {

// The largest logo, width then height.
inline constexpr std::pair<int, int> LOGO_MAX_PX{1320, 330};

// Images above this many pixels are not decoded: the upload checks no size,
// and a decompression bomb would otherwise stop every document.
inline constexpr std::int64_t LOGO_MAX_PIXELS = 50'000'000;

class LogoTooLarge : public support::UserError {
 public:
  using support::UserError::UserError;
};

// "data:image/png;base64,..." of the trimmed and fitted logo. A file that is
// missing or no readable image throws std::runtime_error; one above
// LOGO_MAX_PIXELS throws LogoTooLarge before it is decoded.
std::string logo_data_uri(const std::filesystem::path& logo_path);

// Whether documents can print the image at `path` as their logo: it is read
// and fitted as logo_data_uri does. An image above LOGO_MAX_PIXELS counts as
// readable: documents leave it out and say so.
bool is_readable_logo(const std::filesystem::path& path);

// What offers, invoices and receipts embed: the logo's data address, or none
// without a logo file, for a logo above the pixel cap and for a file that is
// no readable image, so that the documents still print. The owner is told
// once per state of the file (a notification, when there is an application
// context; always the log).
std::optional<std::string> document_logo(const std::optional<std::filesystem::path>& logo_path);

}  // namespace app::pdf::images

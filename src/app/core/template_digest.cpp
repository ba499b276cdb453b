/*
 * Copies the text with uniform line ends and returns the hash of that copy.
 */
#include "app/core/template_digest.h"

#include "support/encoding.h"

namespace app {

std::string template_digest(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      // Skips the LF of a pair: "a\r\nb" becomes "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  return support::encoding::sha256_hex(normalised);
}

}  // namespace app

#pragma once
// Digest of a template's text, the same at build time (the generated table of
// expected digests) and when the template engine loads the file: SHA-256 of
// the text with every CR LF and every lone CR read as LF, 64 lowercase hex
// digits. Nothing else is normalised.

#include <string>
#include <string_view>

namespace app {

std::string template_digest(std::string_view text);

}  // namespace app

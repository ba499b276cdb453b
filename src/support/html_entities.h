#pragma once
// Decoding of HTML character references in text, as the HTML standard
// decodes them in text content: named references from the
// standard's full table (also the legacy ones without ";", matched by their
// longest prefix), decimal and hexadecimal numeric references with the
// standard's replacements for invalid numbers.

#include <string>
#include <string_view>

namespace support::html {

// `text` (UTF-8) with every character reference replaced by its characters.
// A "&" that starts no reference stays as it is.
std::string unescape(std::string_view text);

}  // namespace support::html

#pragma once
// The escaping of text for HTML and the decoding of HTML character references in text, as the HTML standard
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

// How an escape writes the two quotes.
enum class Quotes {
  decimal,  // "&#34;" and "&#39;", as the template engine's autoescape writes them
  named,    // "&quot;" and "&#x27;"
  kept,     // unchanged: text outside an attribute value
};
// `text` with "&", "<" and ">" written "&amp;", "&lt;" and "&gt;" and the
// quotes as `quotes` says, appended to `out`. Every other byte goes over
// unchanged.
void escape(std::string_view text, std::string& out, Quotes quotes = Quotes::decimal);
std::string escape(std::string_view text, Quotes quotes = Quotes::decimal);
// Whether `text` holds one of the five characters an escape may replace.
bool has_special(std::string_view text) noexcept;

}  // namespace support::html

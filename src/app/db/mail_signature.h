#pragma once
// The HTML signature of the shop's mails: the two settings that hold it and
// the sanitiser that turns pasted HTML (often out of an office or mail
// program) into a small fixed subset of HTML that mails insert unescaped.
//
// The sanitiser is an event-driven tokenizer of our own rather than an HTML5
// tree builder: a tree builder repairs markup (an unclosed select, a bold
// closed over an open italic) in ways that would let content through that
// must stay out. Its output holds only allowed elements with filtered,
// escaped attributes and escaped text, and cleaning an uncut output again
// gives it back unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace sql {
class Connection;
}

namespace app::db::signature {

inline constexpr std::string_view MODE_KEY = "email_signature_mode";
inline constexpr std::string_view HTML_KEY = "email_signature_html";
// Longest result of clean, in characters; the input is cut to five times this.
inline constexpr std::size_t MAX_LENGTH = 20000;

// The cleaned signature (at most MAX_LENGTH characters, empty when nothing
// but line breaks, blanks and empty elements is left) and the number of
// images removed for want of an https source.
std::pair<std::string, int> clean(std::string_view html);

// "html" when the stored mode is exactly "html" and an HTML signature is
// stored; "text" otherwise.
std::string get_mode(sql::Connection& db);
// The stored HTML signature as stored, or empty text.
std::string get_html(sql::Connection& db);

// Makes the settings store's get_email_signature_html use the cleaned HTML
// signature in the "html" mode. Called once at start.
void install();

}  // namespace app::db::signature

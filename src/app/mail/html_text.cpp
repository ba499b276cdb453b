/*
 * Runs one pattern after another over the whole string, each pass working on the result of the one
 * before. The order of the passes matters: tags that carry structure become line feeds and dashes
 * while they still exist, then the remaining tags go, and entities and white space come last. Each
 * link is handed to a callback that decides what stays of it.
 */
#include "app/mail/html_text.h"

#include <vector>

#include "support/html_entities.h"
#include "support/regex.h"
#include "support/text.h"

namespace app::mail::client {

namespace {

// Unicode white space (support::text::is_space), spelled out: PCRE2's \s
// leaves out the separators U+001C to U+001F.
#define UNICODE_SPACE \
  R"([\t\n\x0b\f\r\x1c-\x20\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])"

const support::Regex& script_or_style() {
  static const support::Regex re(R"((?is)<(script|style)\b.*?</\1>)");
  return re;
}
const support::Regex& link_element() {
  // The raw string needs its own delimiter re, because the pattern itself contains a closing
  // parenthesis followed by a quote.
  static const support::Regex re(R"re((?is)<a\b[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  return re;
}
const support::Regex& line_break() {
  static const support::Regex re("(?i)<br" UNICODE_SPACE "*/?>");
  return re;
}
const support::Regex& block_end() {
  static const support::Regex re(R"((?i)</(p|div|tr|h[1-6]|table|ul|ol)>)");
  return re;
}
const support::Regex& item_start() {
  static const support::Regex re(R"((?i)<li\b[^>]*>)");
  return re;
}
const support::Regex& item_end() {
  static const support::Regex re(R"((?i)</li>)");
  return re;
}
const support::Regex& any_tag() {
  static const support::Regex re(R"(<[^>]+>)");
  return re;
}
const support::Regex& image_tag() {
  static const support::Regex re(R"((?i)<img\b)");
  return re;
}
const support::Regex& blanks() {
  static const support::Regex re(R"([ \t]+)");
  return re;
}
const support::Regex& many_line_feeds() {
  static const support::Regex re(R"(\n{3,})");
  return re;
}

constexpr std::string_view MAILTO = "mailto:";

// The replacement of one link: its text and target in parentheses, or the
// target alone when the text adds nothing; nothing for an image-only link.
std::string link(const support::Regex::Match& match) {
  const std::string_view target = match.group(1);
  const std::string_view inner = match.group(2);
  const std::string text_without_tags = any_tag().replace(inner, "");
  const std::string_view text = support::text::strip(text_without_tags);
  if (text.empty() && image_tag().search(inner)) return "";
  const bool mail = target.starts_with(MAILTO);
  if (text.empty() || text == target || (mail && text == target.substr(MAILTO.size())))
    return std::string(mail ? target.substr(MAILTO.size()) : target);
  return std::string(text) + " (" + std::string(target) + ")";
}

}  // namespace

std::string html_to_text(std::string_view html_body) {
  std::string text = script_or_style().replace(html_body, "");
  text = link_element().replace(text, link);
  text = line_break().replace(text, "\n");
  text = block_end().replace(text, "\n\n");
  text = item_start().replace(text, "- ");
  text = item_end().replace(text, "\n");
  text = any_tag().replace(text, "");
  // Decoding must follow the removal of tags: &lt;b&gt; is text that reads <b> and would otherwise
  // be dropped as a tag.
  text = support::html::unescape(text);
  const std::string no_break = support::text::replace_all(text, "\xC2\xA0", " ");
  std::vector<std::string> lines;
  for (const std::string_view line : support::text::splitlines(no_break))
    lines.emplace_back(support::text::strip(blanks().replace(line, " ")));
  // Works on stripped lines, as blanks between line feeds would break up a run. "<p>A</p>", a line
  // feed and "<p>B</p>" give three line feeds after A, which become two.
  std::string joined = many_line_feeds().replace(support::text::join(lines, "\n"), "\n\n");
  std::string result(support::text::strip(joined));
  result += '\n';
  return result;
}

}  // namespace app::mail::client

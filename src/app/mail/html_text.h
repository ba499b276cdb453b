#pragma once
// The plain-text alternative of a mail written as HTML: a fixed sequence of
// whole-text substitutions (not an HTML parser) that drops scripts, styles
// and tags, writes links as "text (target)", keeps paragraphs, line breaks
// and list items readable, decodes character references and tidies white
// space.

#include <string>
#include <string_view>

namespace app::mail::client {

// The plain text of `html_body`; always ends with exactly one line break.
std::string html_to_text(std::string_view html_body);

}  // namespace app::mail::client

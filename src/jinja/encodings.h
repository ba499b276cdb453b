// The text forms of the filters tojson, urlencode and striptags, as
// Python writes and reads them.
#pragma once

#include <string>
#include <string_view>

#include "jinja/value.h"

namespace jinja {

// json.dumps(value, sort_keys=True, indent=indent) made HTML-safe (see
// support::json::append_html_safe_string); indent -1 writes one line.
std::string tojson_text(const Value& value, int indent);
// urllib.parse.quote (for_qs: quote_plus for a query string).
std::string url_quote(std::string_view s, bool for_qs);
// HTML unescaping for striptags: the common named references and all
// numeric ones.
std::string html_unescape(std::string_view s);

}  // namespace jinja

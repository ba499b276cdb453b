// The shop's mail signature: the default built from the company names, the
// saved plain text and the HTML form that every mail carries.

#include "app/db/connection.h"
#include "app/settings/store.h"
#include "jinja/value.h"
#include "support/shared_value.h"
#include "support/text.h"

namespace app::settings {

namespace {

support::SharedValue<HtmlSignatureSource> html_source;

}  // namespace

void set_html_signature_source(HtmlSignatureSource source) {
  html_source.set(std::move(source));
}

std::string default_email_signature(sql::Connection& db) {
  std::vector<std::string> lines{"Viele Grüße"};
  for (std::string_view key : {std::string_view("company_owner_name"), std::string_view("company_name")}) {
    const std::optional<std::string> stored = db::get_setting(db, key);
    const std::string value(support::text::strip(stored.value_or("")));
    if (value.empty()) continue;
    bool listed = false;
    for (const std::string& line : lines)
      if (line == value) listed = true;
    if (!listed) lines.push_back(value);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string get_email_signature_plain(sql::Connection& db) {
  const std::optional<std::string> stored = db::get_setting(db, EMAIL_SIGNATURE_PLAIN_KEY);
  if (stored && !stored->empty()) return *stored;
  return default_email_signature(db);
}

std::string get_email_signature_html(sql::Connection& db) {
  if (const HtmlSignatureSource source = html_source.get()) {
    if (std::optional<std::string> html = source(db)) return *html;
  }
  const std::string plain = get_email_signature_plain(db);
  std::string out;
  bool first = true;
  for (std::string_view line : support::text::splitlines(plain)) {
    if (!first) out += "<br>";
    first = false;
    // Escaping comes first, so text and address inside the anchor are
    // escaped too and a quotation mark can never end the attribute.
    const std::string escaped = jinja::escape_html(line);
    std::size_t pos = 0;
    while (const auto link = find_signature_link(escaped, pos)) {
      out.append(escaped, pos, link->begin - pos);
      out += "<a href=\"";
      out += link->url;
      out += "\">";
      out += link->text;
      out += "</a>";
      pos = link->end;
    }
    out.append(escaped, pos, std::string::npos);
  }
  return out;
}

}  // namespace app::settings

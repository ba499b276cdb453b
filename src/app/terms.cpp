/*
 * Reads the terms of use from a Markdown file, takes version and "Stand" from its header line,
 * renders the text as HTML and keeps in the settings which version was accepted and when.
 * Acceptance is needed whenever the stored version differs from the file's, so a new version in
 * the header asks again. loaded_header keeps the header for the life of the process behind VERSION
 * and STAND, while text and render_html read the file on each call. accept writes two settings
 * without a transaction of its own; record_acceptance supplies one.
 */
#include "app/terms.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "app/core/config.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/log.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/context.h"

#ifndef NORVELKA_TERMS_HOST
// Only the fallback: a build that defines the host beforehand keeps its own.
#define NORVELKA_TERMS_HOST "www.norvelka.de"
#endif

namespace app::terms {
using detail::_header_of;

namespace {
std::pair<std::string, std::string> _header();
}  // namespace

namespace fs = std::filesystem;

namespace {

constexpr const char* RELATIVE_FILE = "legal/nutzungsbedingungen.md";

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

struct Header {
  std::string version;
  std::string stand;
};

// The header is read once, when it could be read: a failed read (the file
// not found from where the first caller looked, a drive not ready) answers
// "?" this time and is tried again on the next call, instead of holding
// every check of the acceptance against "?" until the program restarts.
const Header& loaded_header() {
  // The mutex covers the first read and the test of the cache. The references handed out stay
  // valid after it is released, because a header once set is not replaced and both objects are
  // static.
  static std::mutex mutex;
  static std::optional<Header> header;
  static const Header unreadable{"?", ""};
  std::lock_guard lock(mutex);
  if (header) return *header;
  try {
    auto [version, stand] = _header();
    header = Header{std::move(version), std::move(stand)};
    return *header;
  } catch (const std::exception& e) {
    support::log::get_logger("app.terms").warning(std::string("Nutzungsbedingungen nicht lesbar: ") + e.what());
    return unreadable;
  }
}

}  // namespace

// With an application context the file is looked up below that application's root, otherwise below
// the configured files folder.
fs::path TEXT_FILE() {
  if (web::has_app_context()) return app::root_path(web::current_app()) / "templates" / RELATIVE_FILE;
  return config::FILES_DIR() / "templates" / RELATIVE_FILE;
}

std::string text() {
  std::string bytes = support::files::read_file(TEXT_FILE());
  if (!support::encoding::is_valid_utf8(bytes))
    throw std::runtime_error("Nutzungsbedingungen sind kein gültiges UTF-8: " + TEXT_FILE().string());
  return bytes;
}

namespace detail {
std::pair<std::string, std::string> _header_of(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // Group 1 takes word characters and dots, group 2 the rest of the line without trailing blanks:
  // "Fassung 2.1 · Stand: heute" gives "2.1" and "heute".
  static const icu::UnicodeString pattern =
      icu::UnicodeString::fromUTF8("^Fassung\\s+([\\w.]+)\\s*\u00B7\\s*Stand:\\s*(.+?)\\s*$");
  // The matcher keeps a reference to its input: it must outlive the matcher.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The multiline flag lets ^ and $ match at every line, so the header may stand below a title.
  // The first matching line counts.
  icu::RegexMatcher matcher(pattern, input, UREGEX_MULTILINE, status);
  if (U_FAILURE(status)) throw std::runtime_error("Muster der Kopfzeile ungültig");
  // A text without such a line is no exception, unlike an unreadable file, so loaded_header keeps
  // this "?" instead of trying again.
  if (!matcher.find(status) || U_FAILURE(status)) return {"?", ""};
  return {to_utf8(matcher.group(1, status)), to_utf8(matcher.group(2, status))};
}
}  // namespace detail

namespace {
// The same of the current file.
std::pair<std::string, std::string> _header() {
  return _header_of(text());
}
}  // namespace

const std::string& VERSION() {
  return loaded_header().version;
}
const std::string& STAND() {
  return loaded_header().stand;
}

const std::string& URL() {
  static const std::string url = std::string("https://") + NORVELKA_TERMS_HOST + "/nutzungsbedingungen";
  return url;
}

namespace {
// One piece of text as inline HTML: escaped, "**x**" as <b>x</b>.
std::string _inline(std::string_view value) {
  static const std::regex bold("\\*\\*(.+?)\\*\\*");
  // Escaping has to come first, or the bold tags added here would be escaped as well. The lazy
  // group stops at the nearest closing stars, so "**a** b **c**" gives two bold parts and not one
  // long one.
  return std::regex_replace(jinja::escape_html(value), bold, "<b>$1</b>");
}
}  // namespace

std::string render_html_of(std::string_view source) {
  std::vector<std::string> out;
  std::vector<std::string_view> para;
  std::vector<std::string_view> items;
  std::vector<std::vector<std::string_view>> rows;

  // Writes the open block and clears it. At most one of para, items and rows holds anything,
  // because each branch of the loop below flushes the other two before it adds a line.
  const auto flush = [&] {
    if (!para.empty()) {
      std::string block = "<p>";
      for (std::size_t i = 0; i < para.size(); ++i) {
        if (i) block += "<br>";
        block += _inline(para[i]);
      }
      out.push_back(block + "</p>");
      para.clear();
    }
    if (!items.empty()) {
      std::string block = "<ul>";
      for (std::string_view item : items) block += "<li>" + _inline(item) + "</li>";
      out.push_back(block + "</ul>");
      items.clear();
    }
    if (!rows.empty()) {
      std::string block = "<div class=\"overflow-x-auto\"><table><thead><tr>";
      for (std::string_view cell : rows.front()) block += "<th>" + _inline(cell) + "</th>";
      block += "</tr></thead><tbody>";
      // Row 0 has already become the table head, so the body starts at 1.
      for (std::size_t r = 1; r < rows.size(); ++r) {
        // A separator row: only hyphens, colons and blanks (also no text at all).
        bool separator = true;
        for (std::string_view cell : rows[r]) {
          if (cell.find_first_not_of("-: ") != std::string_view::npos) separator = false;
        }
        if (separator) continue;
        block += "<tr>";
        for (std::string_view cell : rows[r]) block += "<td>" + _inline(cell) + "</td>";
        block += "</tr>";
      }
      out.push_back(block + "</tbody></table></div>");
      rows.clear();
    }
  };

  for (std::string_view raw : support::text::splitlines(source)) {
    const std::string_view line = support::text::strip(raw);
    // The title and the version line are left out of the rendered text; they do not close an open
    // block either.
    if (line.starts_with("# ") || line.starts_with("Fassung ")) continue;
    if (line.empty()) {
      flush();
    } else if (line.starts_with("## ")) {
      flush();
      out.push_back("<h2>" + _inline(line.substr(3)) + "</h2>");
    } else if (line.starts_with("- ")) {
      // Only a paragraph or a table is closed here. Items that follow one another stay in the same
      // list.
      if (!para.empty() || !rows.empty()) flush();
      items.push_back(line.substr(2));
    } else if (line.starts_with("|")) {
      if (!para.empty() || !items.empty()) flush();
      std::vector<std::string_view> cells;
      // The outer bars go first, or "| a | b |" would give an empty cell at either end. The loop
      // then cuts at the one bar left and yields "a" and "b".
      std::string_view rest = support::text::strip(line, "|");
      for (std::size_t from = 0;;) {
        const std::size_t bar = rest.find('|', from);
        cells.push_back(
            support::text::strip(rest.substr(from, bar == std::string_view::npos ? rest.npos : bar - from)));
        if (bar == std::string_view::npos) break;
        from = bar + 1;
      }
      rows.push_back(std::move(cells));
    } else {
      if (!items.empty() || !rows.empty()) flush();
      para.push_back(line);
    }
  }
  // The last block may have no blank line after it, so it is written here.
  flush();

  std::string html;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) html += "\n";
    html += out[i];
  }
  return html;
}

jinja::Value render_html() {
  // Marks the string as finished HTML that the template must not escape again. This rests on
  // _inline having escaped each piece of the source text.
  return jinja::Value::safe(render_html_of(text()));
}

std::pair<std::optional<std::string>, std::optional<std::string>> accepted(sql::Connection& db) {
  return {db::get_setting(db, ACCEPTED_VERSION_KEY), db::get_setting(db, ACCEPTED_AT_KEY)};
}

bool needs_acceptance(sql::Connection& db) {
  // With nothing accepted yet the optional is empty and differs from any version, so a new
  // installation is asked too.
  return accepted(db).first != VERSION();
}

void accept(sql::Connection& db, const Clock& clock) {
  db::set_setting(db, ACCEPTED_VERSION_KEY, VERSION());
  db::set_setting(db, ACCEPTED_AT_KEY, formatting::local_date_time(clock()));
}

void record_acceptance(sql::Connection& db) {
  db.transaction([&] { accept(db); });
}

support::Outcome<> record_ticked_acceptance(sql::Connection& db, const std::optional<std::string>& tick) {
  // Only "1" counts as a tick; a missing value is refused like any other, and nothing is stored.
  if (tick != std::optional<std::string>("1"))
    return support::Outcome<>::refused("Bitte zuerst das Häkchen bei den Nutzungs- und Lizenzbedingungen setzen.");
  record_acceptance(db);
  return support::Outcome<>::ok({});
}

jinja::Value context(sql::Connection& db) {
  const auto [version, at] = accepted(db);
  jinja::Dict record;
  record.set("version", jinja::Value(VERSION()));
  record.set("stand", jinja::Value(STAND()));
  record.set("url", jinja::Value(URL()));
  // Compares the version read above instead of calling needs_acceptance, which would query the
  // settings again.
  record.set("needs", jinja::Value(version != VERSION()));
  record.set("accepted_version", version ? jinja::Value(*version) : jinja::Value::none());
  record.set("accepted_at", at ? jinja::Value(*at) : jinja::Value::none());
  return jinja::Value(std::move(record));
}

std::optional<std::string> safe_target(std::optional<std::string_view> value) {
  // A path on this site starts with exactly one slash: "/a?b=1" passes, while "a" and "//x" give
  // nullopt. empty() has to be tested before front(), which is undefined on an empty view.
  if (!value || value->empty() || value->front() != '/' || value->starts_with("//")) return std::nullopt;
  // Browsers read a backslash as "/" and drop tabs and line breaks, so a
  // slash followed by a backslash or a tab and a slash would lead to another
  // site just like "//evil.tld".
  for (const char c : *value) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // count as below 0x20, and a path with an umlaut would be refused.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace app::terms

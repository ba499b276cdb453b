#pragma once
// The program's own terms of use: a short Markdown file beside the page
// templates ("legal/nutzungsbedingungen.md"), its version and date from the
// header line "Fassung <version> · Stand: <date>", its body as HTML, and the
// user's acceptance of the current version in the settings.
//
// The renderer knows only what the file uses: "## " headings, "- " lists,
// "|" tables, paragraphs and **bold**; every piece of text is escaped first.
// The title line ("# ") and every line beginning "Fassung " are not shown.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::terms {

inline constexpr std::string_view ACCEPTED_VERSION_KEY = "terms_accepted_version";
inline constexpr std::string_view ACCEPTED_AT_KEY = "terms_accepted_at";

// The terms file: in the template folder of the current application, or of
// the program folder outside an application context.
std::filesystem::path TEXT_FILE();

// The whole file as UTF-8 text, read anew at every call; a missing or
// unreadable file or bytes that are not UTF-8 throw.
std::string text();

namespace detail {
// Version and date of the header line of `text`; ("?", "") without one.
std::pair<std::string, std::string> _header_of(std::string_view text);
}  // namespace detail

// Version and date, read once per process on first use (a file that cannot
// be read gives "?" and "").
const std::string& VERSION();
const std::string& STAND();

// The public address of the terms on the maker's site (host fixed at build time).
const std::string& URL();

// The body of terms text `text` as HTML (one block per line of output).
std::string render_html_of(std::string_view text);
// The current file's body as an HTML-safe template value.
jinja::Value render_html();

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Accepted version and time, each nullopt when not stored.
std::pair<std::optional<std::string>, std::optional<std::string>> accepted(sql::Connection& db);
// Whether the stored accepted version differs from VERSION().
bool needs_acceptance(sql::Connection& db);
// Stores VERSION() and the local time "DD.MM.YYYY HH:MM"; does not commit.
void accept(sql::Connection& db, const Clock& clock = std::chrono::system_clock::now);
// The acceptance form's save: accept in a transaction of its own.
void record_acceptance(sql::Connection& db);
// The save of a form that carries the acceptance tick (`terms_accept`, the
// value "1"): records the acceptance when ticked, otherwise refuses with the
// message every such form shows.
support::Outcome<> record_ticked_acceptance(sql::Connection& db, const std::optional<std::string>& tick);
// {"version", "stand", "url", "needs", "accepted_version", "accepted_at"} for a page.
jinja::Value context(sql::Connection& db);

// Where the terms page and its acceptance may lead back to: a non-empty
// local path that begins with "/" and not with "//" and holds no backslash
// and no control character, unchanged; anything else nullopt.
std::optional<std::string> safe_target(std::optional<std::string_view> value);

}  // namespace app::terms

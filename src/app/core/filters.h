#pragma once
// Template filters and globals of the application: the German date display,
// grouping of time-stamped entries by local day, and the document font
// embedded into PDF pages.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.h"

namespace app {

// A database timestamp "YYYY-MM-DD HH:MM:SS" (UTC) as local
// "DD.MM.YYYY HH:MM:SS"; a date alone as "DD.MM.YYYY" without conversion; a
// time that does not read as hours:minutes:seconds stays as it is. nullopt
// when the text has no date part of three pieces: show the value itself.
std::optional<std::string> format_date_de_text(std::string_view text);

// A time that is already local text "YYYY-MM-DD HH:MM:SS" (backups, legal
// texts) in the German order "DD.MM.YYYY HH:MM:SS" without any conversion;
// a date alone as "DD.MM.YYYY"; anything else (the empty text too) as it is.
std::string format_local_date_de(std::string_view text);

// The local calendar day of a database timestamp (UTC) as "DD.MM.YYYY".
std::string format_day_de(std::string_view utc_timestamp);

// The filter `de_date`: "–" for an empty value, the display text, or the
// value itself, unchanged, when it is no date.
jinja::Value _format_date_de(const jinja::Value& value);
// The same for text, with the text itself when it is no date.
std::string format_date_de(std::string_view text);

// The filter `groupby_day`: pairs (label, entries) for runs of neighbouring
// entries of one local day; "Heute", "Gestern" or the date "DD.MM.YYYY".
// Throws std::runtime_error for an entry without a readable `created_at`.
jinja::Value _group_by_day(const jinja::Value& entries);
jinja::Value _group_by_day(const jinja::Value& entries, std::chrono::year_month_day today);

// The global `pdf_font_faces`: one <style> element with the two @font-face
// rules of the document font, the files embedded as Base64, built once per
// process from `font_dir` and then kept. Throws when a font file cannot be read.
jinja::Value _pdf_font_faces(const std::filesystem::path& font_dir);

// The local date of now.
std::chrono::year_month_day local_today();

// Local time "DD.MM.YYYY HH:MM:SS" of now (error pages, refusal page).
std::string local_timestamp_now();

}  // namespace app

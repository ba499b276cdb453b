// The release notes that ship with the program, and the notice of an update
// at the first start of a newer version.
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/notifications.h"
#include "app/core/version.h"
#include "app/core/config.h"
#include "app/db/connection.h"
#include "app/updater/internal.h"
#include "app/updater/updater.h"
#include "sql/connection.h"
#include "support/encoding.h"

namespace app::updater {
namespace {
// Declared ahead because sort_sections uses it before its definition; the unnamed namespaces of
// one source file are the same namespace.
int _category_rank(const Section& section);
}  // namespace

namespace fs = std::filesystem;

namespace {

// Splits at every line break: \n, \r, \r\n, \v, \f, \x1c to \x1e,
// U+0085, U+2028 and U+2029.
std::vector<std::string> split_lines(std::string_view text) {
  // Works on bytes and recognises the longer breaks by their UTF-8 sequences. Blank lines are kept
  // as "", but a break at the very end adds no extra line: "a\n" gives one line, "a\n\nb" gives
  // three.
  std::vector<std::string> lines;
  std::string current;
  std::size_t i = 0;
  auto flush = [&] {
    lines.push_back(current);
    current.clear();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      flush();
      // Takes \r\n as one break; otherwise each such line end would add a blank line.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
      flush();
      ++i;
      continue;
    }
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 3;
      continue;
    }
    current += text[i];
    ++i;
  }
  if (!current.empty()) flush();
  return lines;
}

// Trims ASCII white space at both ends (the no-break and other Unicode
// spaces are kept as text).
std::string strip(std::string_view text) {
  return trim(text);
}

// The sort is stable, so sections of equal rank keep the order in which they came.
void sort_sections(std::vector<Section>& sections) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return _category_rank(a) < _category_rank(b); });
}

}  // namespace

fs::path NEWS_FILE() {
  return config::FILES_DIR() / "neuigkeiten.md";
}

namespace {
int _category_rank(const Section& section) {
  // A title not in CATEGORIES gets the end position as its rank, one past the last, and so sorts
  // behind the known ones.
  const auto it = std::find(CATEGORIES.begin(), CATEGORIES.end(), section.title);
  return static_cast<int>(it - CATEGORIES.begin());
}
}  // namespace

std::vector<VersionEntry> parse_changelog(std::string_view text) {
  // std::regex works on bytes: the separators of the version heading are
  // listed as their UTF-8 sequences.
  static const std::regex version_heading(
      "^##[ \\t]+([0-9]+(?:\\.[0-9]+)+)[ \\t]*(?:(?:\xC2\xB7|-|\xE2\x80\x93)[ "
      "\\t]*([0-9]{1,2}\\.[0-9]{1,2}\\.[0-9]{4}))?");
  static const std::regex category_heading("^###[ \\t]+(.+)$");
  std::vector<VersionEntry> entries;
  // `entry` and `section` point into vectors that move their elements when they grow. Each
  // push_back is therefore followed by taking the pointer anew, and a new entry clears `section`.
  VersionEntry* entry = nullptr;
  Section* section = nullptr;
  for (const std::string& raw : split_lines(text)) {
    const std::string line = strip(raw);
    std::smatch match;
    if (std::regex_search(line, match, version_heading)) {
      entries.push_back(VersionEntry{match[1].str(), match[2].matched ? match[2].str() : "", {}});
      entry = &entries.back();
      section = nullptr;
      continue;
    }
    // Text before the first version heading belongs to no entry and is dropped.
    if (!entry) continue;
    if (std::regex_match(line, match, category_heading)) {
      entry->sections.push_back(Section{strip(match[1].str()), {}});
      section = &entry->sections.back();
      continue;
    }
    // Only lines starting with "- " become items; other text, such as the continuation of an item
    // on a second line, is ignored.
    if (line.rfind("- ", 0) == 0) {
      const std::string item = strip(line.substr(2));
      if (item.empty()) continue;
      // Items directly under a version heading, before a category, are collected in
      // OTHER_CATEGORY.
      if (!section) {
        entry->sections.push_back(Section{OTHER_CATEGORY, {}});
        section = &entry->sections.back();
      }
      section->items.push_back(item);
    }
  }
  // Sorting waits until the whole text is read, because it would move the sections that `section`
  // points to. A version left without sections stays in the list.
  for (auto& e : entries) {
    std::erase_if(e.sections, [](const Section& s) { return s.items.empty(); });
    sort_sections(e.sections);
  }
  return entries;
}

std::vector<VersionEntry> changelog(const fs::path& file) {
  // A file that cannot be opened or read counts as having no notes; only text that is not UTF-8
  // throws.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = buffer.str();
  if (!support::encoding::is_valid_utf8(text))
    throw std::runtime_error("Die Datei " + file.string() + " ist kein UTF-8-Text.");
  return parse_changelog(text);
}

// Keeps versions above `since` up to and including `upto`, in file order. From 1.2 to 1.4 that is
// 1.3 and 1.4, not 1.2. An empty `since` removes the lower limit.
std::vector<VersionEntry> news_between(std::string_view since, std::string_view upto, const fs::path& file) {
  std::vector<VersionEntry> out;
  for (auto& entry : changelog(file)) {
    if (is_newer(entry.version, upto)) continue;
    if (!since.empty() && !is_newer(entry.version, since)) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> headlines(std::string_view since, std::string_view upto, const fs::path& file) {
  // Sections without items serve as carriers for the titles, so sort_sections can order them. Each
  // title is kept once, however many versions have it.
  std::vector<Section> titles;
  for (const auto& entry : news_between(since, upto, file))
    for (const auto& section : entry.sections)
      if (std::none_of(titles.begin(), titles.end(), [&](const Section& s) { return s.title == section.title; }))
        titles.push_back(Section{section.title, {}});
  sort_sections(titles);
  std::vector<std::string> out;
  for (const auto& t : titles) out.push_back(t.title);
  return out;
}

std::vector<Section> group_news(const Json& lines) {
  std::vector<Section> sections;
  if (!lines.is_array()) return sections;
  for (const auto& element : lines) {
    if (!element.is_string()) continue;
    const std::string& text = element.get_ref<const std::string&>();
    if (strip(text).empty()) continue;
    std::string title = OTHER_CATEGORY;
    // The default is the whole line under OTHER_CATEGORY. Text before the first ": " becomes the
    // title only if it equals a known category exactly and something follows; otherwise it stays
    // part of the item and nothing is lost.
    std::string item = strip(text);
    const auto sep = text.find(": ");
    if (sep != std::string::npos) {
      const std::string before = text.substr(0, sep);
      const std::string after = strip(text.substr(sep + 2));
      if (std::find(CATEGORIES.begin(), CATEGORIES.end(), before) != CATEGORIES.end() && !after.empty()) {
        title = before;
        item = after;
      }
    }
    auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.title == title; });
    if (it == sections.end()) {
      sections.push_back(Section{title, {}});
      // push_back may have moved the elements, so the old iterator must not be used any more.
      it = sections.end() - 1;
    }
    it->items.push_back(item);
  }
  sort_sections(sections);
  return sections;
}

// Compares the version as text, unlike is_newer: "1.4" does not find an entry headed "1.4.0". The
// first match wins, and its items are joined in category order.
std::vector<std::string> news_for(std::string_view version, const fs::path& file) {
  for (const auto& entry : changelog(file)) {
    if (entry.version != version) continue;
    std::vector<std::string> items;
    for (const auto& section : entry.sections) items.insert(items.end(), section.items.begin(), section.items.end());
    return items;
  }
  return {};
}

Json sections_json(const std::vector<Section>& sections) {
  Json out = Json::array();
  for (const auto& s : sections) out.push_back(Json{{"title", s.title}, {"items", s.items}});
  return out;
}

void note_started(sql::Connection& db, const fs::path& file) {
  const std::optional<std::string> previous = db::get_setting(db, KEY_SEEN);
  if (previous && *previous == version::APP_VERSION) return;
  // Saved before the notice is built, so a failure further down does not bring it back at the next
  // start. A change to an older version is saved too, but stays silent.
  db.transaction([&] { db::set_setting(db, KEY_SEEN, version::APP_VERSION); });
  // Without an earlier version this is the first start, not an update.
  if (!previous || previous->empty()) return;
  if (!is_newer(version::APP_VERSION, *previous)) return;
  const std::vector<std::string> titles = headlines(*previous, version::APP_VERSION, file);
  std::string message = std::string(version::APP_NAME) + " wurde auf " + version::APP_VERSION + " aktualisiert";
  if (!titles.empty()) {
    message += ": ";
    for (std::size_t i = 0; i < titles.size(); ++i) message += (i ? " · " : "") + titles[i];
  }
  message += ".";
  notifications::push(message, "success", "/einstellungen/neuigkeiten?seit=" + *previous);
}

}  // namespace app::updater

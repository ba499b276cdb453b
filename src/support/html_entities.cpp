#include "support/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "support/encoding.h"

namespace support::html {

namespace {

struct NamedReference {
  std::string_view name;
  std::string_view value;
};
struct InvalidReference {
  std::uint32_t number;
  std::string_view value;
};

#include "support/html_entities_table.inc"

const std::string_view* find_named(std::string_view name) {
  const auto* end = std::end(NAMED_REFERENCES);
  const auto* it = std::lower_bound(std::begin(NAMED_REFERENCES), end, name,
                                    [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? &it->value : nullptr;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Characters that end the name of a named reference.
bool ends_name(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\f' || cp == ' ' || cp == '<' || cp == '&' || cp == '#' || cp == ';';
}

void append_number(std::string& out, std::uint64_t num) {
  for (const InvalidReference& r : INVALID_REFERENCES) {
    if (r.number == num) {
      out += r.value;
      return;
    }
  }
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    out += "\xEF\xBF\xBD";
    return;
  }
  if (std::binary_search(std::begin(DROPPED_CODE_POINTS), std::end(DROPPED_CODE_POINTS), static_cast<char32_t>(num)))
    return;
  encoding::append_utf8(out, static_cast<char32_t>(num));
}

// A numeric reference at text[pos] == '#'; advances pos past it. False when
// none starts there ("&#" or "&#x" without digits).
bool numeric(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t i = pos + 1;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X') && i + 1 < text.size() && is_hex(text[i + 1]);
  if (hex) ++i;
  if (i >= text.size() || !(hex ? is_hex(text[i]) : is_digit(text[i]))) return false;
  constexpr std::uint64_t cap = 0x110000;  // every larger number decodes alike
  std::uint64_t num = 0;
  while (i < text.size() && (hex ? is_hex(text[i]) : is_digit(text[i]))) {
    num = std::min<std::uint64_t>(cap, num * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_value(text[i])));
    ++i;
  }
  if (i < text.size() && text[i] == ';') ++i;
  append_number(out, num);
  pos = i;
  return true;
}

// A named reference at text[pos] (after the "&"): up to 32 characters and an
// optional ";". Advances pos past it; false when no character may start one.
bool named(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t i = pos;
  std::vector<std::size_t> ends;  // byte offset after each code point of the name
  while (i < text.size() && ends.size() < 32) {
    std::size_t next = i;
    const char32_t cp = encoding::next_code_point(text, next);
    if (cp != encoding::invalid_code_point && ends_name(cp)) break;
    ends.push_back(next);
    i = next;
  }
  if (ends.empty()) return false;
  if (i < text.size() && text[i] == ';') {
    ++i;
    ends.push_back(i);
  }
  const std::string_view whole = text.substr(pos, i - pos);
  if (const std::string_view* value = find_named(whole)) {
    out += *value;
  } else {
    // The longest prefix of at least two characters that is a name.
    bool found = false;
    for (std::size_t n = ends.size() - 1; n >= 2 && !found; --n) {
      const std::string_view prefix = text.substr(pos, ends[n - 1] - pos);
      if (const std::string_view* value = find_named(prefix)) {
        out += *value;
        out += text.substr(pos + prefix.size(), i - pos - prefix.size());
        found = true;
      }
    }
    if (!found) {
      out += '&';
      out += whole;
    }
  }
  pos = i;
  return true;
}

}  // namespace

std::string unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, amp - pos);
    std::size_t after = amp + 1;
    const bool done = after < text.size() && (text[after] == '#' ? numeric(text, after, out) : named(text, after, out));
    if (done) {
      pos = after;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  return out;
}

}  // namespace support::html

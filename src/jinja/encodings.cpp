// The text forms of tojson, urlencode and striptags, as Python writes and
// reads them.
#include "jinja/encodings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>

#include "jinja/error.h"
#include "jinja/interpreter/objects.h"
#include "jinja/text.h"
#include "support/encoding.h"
#include "support/json.h"

namespace jinja {

namespace {

using V = const Value&;

// ---- JSON as Python's json.dumps(sort_keys=True) writes it ----

std::string json_key(V k) {
  if (k.is_string()) return k.str();
  if (k.is_bool()) return k.as_bool() ? "true" : "false";
  if (k.is_none()) return "null";
  if (k.is_int()) return std::to_string(k.as_int());
  if (k.is_float()) return float_repr(k.as_float());
  throw_type_error("keys must be str, int, float, bool or None, not " + k.type_name());
}

// The key order of the dict written last at one depth: the records of one
// list mostly share their key strings (one string per key name, as a list
// made from JSON or by one builder holds them), so the next record with the
// very same key strings in the same places takes the sorted order and the
// written keys from here instead of sorting and escaping them again. The
// keys are held here, so that no other string can come to lie where one of
// them lies.
struct KeyOrder {
  std::vector<Value> keys;           // in entry order
  std::vector<uint32_t> sorted;      // entry positions in sorted key order
  std::vector<std::string> written;  // each key as written, with its ": ", in sorted order

  bool matches(const Dict& d) const {
    if (d.size() != keys.size()) return false;
    std::size_t i = 0;
    for (const auto& entry : d)
      if (!entry.first.is_string() || &entry.first.str() != &keys[i++].str()) return false;
    return true;
  }
  // False (and nothing kept) when a key is no string.
  bool take(const Dict& d) {
    keys.clear();
    sorted.clear();
    written.clear();
    for (const auto& entry : d) {
      if (!entry.first.is_string()) {
        keys.clear();
        return false;
      }
      keys.push_back(entry.first);
    }
    const auto& entries = d.entries();
    for (uint32_t i = 0; i < entries.size(); ++i) sorted.push_back(i);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](uint32_t a, uint32_t b) { return ops::compare(entries[a].first, entries[b].first) < 0; });
    for (const uint32_t i : sorted) {
      std::string key;
      support::json::append_html_safe_string(key, entries[i].first.str());
      key += ": ";
      written.push_back(std::move(key));
    }
    return true;
  }
};
// One KeyOrder per depth; a deque, so that a deeper one being added leaves
// the references to the others valid.
using KeyOrders = std::deque<KeyOrder>;

// The JSON of a value, HTML-safe (see support::json::append_html_safe_string).
void json_dump(V v, std::string& out, int indent, int level, KeyOrders& orders) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::None:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
      out.append(digits, end);
      return;
    }
    case Value::Kind::Float:
      support::json::append_float(out, v.as_float());
      return;
    case Value::Kind::String:
      support::json::append_html_safe_string(out, v.str());
      return;
    case Value::Kind::List: {
      const List& l = v.list();
      if (l.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(level + 1);
        json_dump(l[i], out, indent, level + 1, orders);
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      const Dict& d = v.dict();
      if (d.empty()) {
        out += "{}";
        return;
      }
      if (indent < 0) {
        if (orders.size() <= static_cast<size_t>(level)) orders.resize(static_cast<size_t>(level) + 1);
        KeyOrder& order = orders[static_cast<size_t>(level)];
        if (order.matches(d) || order.take(d)) {
          out += '{';
          for (size_t n = 0; n < order.sorted.size(); ++n) {
            if (n) out += ", ";
            out += order.written[n];
            json_dump(d.entries()[order.sorted[n]].second, out, indent, level + 1, orders);
          }
          out += '}';
          return;
        }
      }
      // Keys in sorted order, as Jinja's tojson writes them; the entries are
      // pointed to rather than copied, and most records of one list are
      // sorted alike, so a sorted dict is found by one pass.
      std::vector<const std::pair<Value, Value>*> items;
      items.reserve(d.size());
      for (const auto& entry : d) items.push_back(&entry);
      const auto before = [](const auto* a, const auto* b) { return ops::compare(a->first, b->first) < 0; };
      if (!std::is_sorted(items.begin(), items.end(), before)) std::stable_sort(items.begin(), items.end(), before);
      out += '{';
      bool first = true;
      for (const auto* entry : items) {
        const Value& k = entry->first;
        const Value* x = &entry->second;
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(level + 1);
        if (k.is_string())
          support::json::append_html_safe_string(out, k.str());
        else
          support::json::append_html_safe_string(out, json_key(k));
        out += ": ";
        json_dump(*x, out, indent, level + 1, orders);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
    case Value::Kind::Object: {
      auto items = v.object().items();
      if (items) {
        json_dump(Value(std::move(*items)), out, indent, level, orders);
        return;
      }
      break;
    }
    default:
      break;
  }
  throw_type_error("Object of type " + v.type_name() + " is not JSON serializable");
}

}  // namespace

std::string tojson_text(const Value& value, int indent) {
  std::string out;
  KeyOrders orders;
  json_dump(value, out, indent, 0, orders);
  return out;
}

// ---- URL quoting as urllib.parse.quote ----

std::string url_quote(std::string_view s, bool for_qs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || (!for_qs && c == '/');
    if (safe) {
      out += static_cast<char>(c);
    } else if (for_qs && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- HTML unescaping for striptags (common named references) ----

std::string html_unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"},   {"lt", "<"},     {"gt", ">"},    {"quot", "\""},      {"apos", "'"},   {"nbsp", "\xC2\xA0"},
      {"auml", "ä"},  {"ouml", "ö"},   {"uuml", "ü"},  {"Auml", "Ä"},       {"Ouml", "Ö"},   {"Uuml", "Ü"},
      {"szlig", "ß"}, {"euro", "€"},   {"ndash", "–"}, {"mdash", "—"},      {"middot", "·"}, {"raquo", "»"},
      {"laquo", "«"}, {"hellip", "…"}, {"copy", "©"},  {"reg", "®"},        {"bdquo", "„"},  {"ldquo", "“"},
      {"rdquo", "”"}, {"lsquo", "‘"},  {"rsquo", "’"}, {"sbquo", "‚"},      {"times", "×"},  {"deg", "°"},
      {"sect", "§"},  {"para", "¶"},   {"bull", "•"},  {"shy", "\xC2\xAD"}, {"trade", "™"},  {"eacute", "é"},
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      // The text up to the next entity goes over in one piece.
      size_t amp = s.find('&', i);
      if (amp == std::string_view::npos) amp = s.size();
      out.append(s.data() + i, amp - i);
      i = amp - 1;
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi != std::string_view::npos && semi - i <= 32) {
      std::string_view ent = s.substr(i + 1, semi - i - 1);
      if (!ent.empty() && ent[0] == '#') {
        bool hexa = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
        std::string digits(ent.substr(hexa ? 2 : 1));
        if (!digits.empty()) {
          char* end = nullptr;
          long cp = std::strtol(digits.c_str(), &end, hexa ? 16 : 10);
          if (end && *end == '\0' && cp > 0 && cp < 0x110000) {
            support::encoding::append_utf8(out, static_cast<char32_t>(cp));
            i = semi;
            continue;
          }
        }
      } else {
        bool found = false;
        for (const auto& [n, r] : named)
          if (ent == n) {
            out += r;
            found = true;
            break;
          }
        if (found) {
          i = semi;
          continue;
        }
      }
    }
    out += '&';
  }
  return out;
}

}  // namespace jinja

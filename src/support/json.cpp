/*
 * Writes a JSON value tree as text in one recursive pass, and reads text into a tree under a limit
 * on nesting. For writing, the separators are settled once, then a writer walks the tree and
 * appends to the caller's string, using the same string and float helpers that outside callers can
 * use. An exception midway leaves the text written so far in that string. For reading, the
 * library's parse events pass through a depth counter into its tree builder, and a parse that
 * stops early ends as an exception or as a discarded value, depending on the entry point.
 */
#include "support/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "support/encoding.h"
#include "support/json_depth.h"
#include "support/numbers.h"

namespace support::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(hex_digits[(v >> 12) & 0xF]);
  out.push_back(hex_digits[(v >> 8) & 0xF]);
  out.push_back(hex_digits[(v >> 4) & 0xF]);
  out.push_back(hex_digits[v & 0xF]);
}

// One dump in progress. It holds references and views only, so the options, the output string and
// the separator texts must outlive it. The level counts the non-empty containers open around the
// current item.
struct Writer {
  const DumpOptions& options;
  std::string& out;
  std::string_view item_sep;
  std::string_view key_sep;
  int level = 0;

  // Callers test options.indent first, since it is dereferenced here. An empty indent text still
  // gives the line break.
  void newline_indent() {
    out.push_back('\n');
    for (int i = 0; i < level; ++i) out += *options.indent;
  }

  void write_float(double x) {
    if (!std::isfinite(x) && !options.allow_nan)
      throw std::domain_error("Out of range float values are not JSON compliant");
    append_float(out, x);
  }

  template <class Container, class Each>
  void write_sequence(char open, char close, const Container& items, Each each) {
    // An empty container is closed at once, so indented output shows no line break between its
    // brackets.
    if (items.empty()) {
      out.push_back(open);
      out.push_back(close);
      return;
    }
    out.push_back(open);
    ++level;
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += item_sep;
      first = false;
      if (options.indent) newline_indent();
      each(item);
    }
    // Lowered before the last line break, so that the closing bracket lines up with the line that
    // opened the container. With an indent of two blanks, the 2 in [1, [2]] stands after four
    // blanks and the inner closing bracket after two.
    --level;
    if (options.indent) newline_indent();
    out.push_back(close);
  }

  void write(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        out += "null";
        break;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        append_int(out, v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned: {
        // The largest 64-bit number has 20 digits, so the buffer always suffices. to_chars writes
        // no terminator, which is why the text is appended up to res.ptr.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
        out.append(buf, res.ptr);
        break;
      }
      case Value::value_t::number_float:
        write_float(v.get<double>());
        break;
      case Value::value_t::string:
        append_string(out, v.get_ref<const std::string&>(), options.ensure_ascii);
        break;
      case Value::value_t::array:
        write_sequence('[', ']', *v.get_ptr<const Value::array_t*>(), [&](const Value& e) { write(e); });
        break;
      case Value::value_t::object: {
        const auto& obj = *v.get_ptr<const Value::object_t*>();
        auto member = [&](const auto& kv) {
          append_string(out, kv.first, options.ensure_ascii);
          out += key_sep;
          write(kv.second);
        };
        if (options.sort_keys && obj.size() > 1) {
          // Sorting pointers copies no member and leaves the value's own member order as it was.
          std::vector<const Value::object_t::value_type*> sorted;
          sorted.reserve(obj.size());
          for (const auto& kv : obj) sorted.push_back(&kv);
          // Keys sort by code point, which is UTF-8 byte order.
          std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
          write_sequence('{', '}', sorted, [&](const auto* kv) { member(*kv); });
        } else {
          write_sequence('{', '}', obj, member);
        }
        break;
      }
      case Value::value_t::binary:
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
      case Value::value_t::discarded:
        throw std::invalid_argument("discarded JSON value");
    }
  }
};

// What a byte of a str needs in JSON: nothing (printable ASCII), an escape
// of its own, an escape only where HTML must not see it (<, >, &, '), or
// to be read as part of a UTF-8 code point.
enum ByteClass : unsigned char { PLAIN, ESCAPE, HTML, MULTIBYTE };

// The HTML characters are set after the loop because the loop marks them PLAIN. DEL is classed as
// ESCAPE so that the string writer gets to decide on it by ensure_ascii.
constexpr std::array<unsigned char, 256> byte_classes() {
  std::array<unsigned char, 256> classes{};
  for (unsigned c = 0; c < 256; ++c)
    classes[c] = c < 0x20 || c == '"' || c == '\\' || c == 0x7F ? ESCAPE : c >= 0x80 ? MULTIBYTE : PLAIN;
  for (const unsigned char c : {'<', '>', '&', '\''}) classes[c] = HTML;
  return classes;
}
constexpr std::array<unsigned char, 256> BYTE_CLASSES = byte_classes();

// Copies runs of unchanged bytes in one piece and takes the others one at a time; each branch has
// to move pos forward, or the loop would not end. Without HtmlSafe the HTML bytes count as part of
// a plain run, so the HTML case is reached only in the safe variant.
template <bool HtmlSafe>
void append_string_as(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // A run that stands as it is goes out in one piece.
    std::size_t plain = pos;
    while (plain < size && (BYTE_CLASSES[bytes[plain]] == PLAIN || (!HtmlSafe && BYTE_CLASSES[bytes[plain]] == HTML)))
      ++plain;
    if (plain > pos) {
      out.append(text.data() + pos, plain - pos);
      pos = plain;
      if (pos == size) break;
    }
    const unsigned char b = bytes[pos];
    switch (BYTE_CLASSES[b]) {
      case HTML:
        ++pos;
        append_u_escape(out, b);
        continue;
      case ESCAPE:
        ++pos;
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            // DEL is printable to JSON; only an ASCII-only output escapes it.
            if (b == 0x7F && !ensure_ascii)
              out.push_back(static_cast<char>(b));
            else
              append_u_escape(out, b);
        }
        continue;
      default:
        break;
    }
    // Decoding moves pos past the bytes it reads, so their beginning is kept for copying them
    // unchanged below.
    const std::size_t start = pos;
    char32_t cp = encoding::next_code_point(text, pos);
    // Bytes that are not UTF-8 stand as U+FFFD.
    if (cp == encoding::invalid_code_point) cp = 0xFFFD;
    // A replaced sequence has to be encoded anew, as its source bytes are not UTF-8; a genuine
    // U+FFFD in the text comes out the same either way. Other characters are copied from the
    // source.
    if (!ensure_ascii) {
      if (cp == 0xFFFD)
        encoding::append_utf8(out, cp);
      else
        out.append(text.substr(start, pos - start));
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

}  // namespace

void append_float(std::string& out, double x) {
  // Does not refuse NaN or the infinities: allow_nan is enforced by the writer before it calls
  // this.
  if (std::isfinite(x))
    append_float_str(out, x);
  else if (std::isnan(x))
    out += "NaN";
  else
    out += x < 0 ? "-Infinity" : "Infinity";
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  append_string_as<false>(out, text, ensure_ascii);
}

void append_html_safe_string(std::string& out, std::string_view text) {
  append_string_as<true>(out, text, true);
}

void dump_to(std::string& out, const Value& value, const DumpOptions& options) {
  // A separator given in the options wins over both defaults. With indent the default has no
  // blank, which would otherwise end up before each line break. These are views into the options'
  // own strings or into literals; a temporary string here would leave the writer with a dangling
  // view.
  const std::string_view item_sep = options.item_separator ? std::string_view(*options.item_separator)
                                    : options.indent       ? std::string_view(",")
                                                           : std::string_view(", ");
  const std::string_view key_sep =
      options.key_separator ? std::string_view(*options.key_separator) : std::string_view(": ");
  Writer w{options, out, item_sep, key_sep};
  w.write(value);
}

std::string dumps(const Value& value, const DumpOptions& options) {
  std::string out;
  dump_to(out, value, options);
  return out;
}

namespace {

// nlohmann's own DOM builder behind a count of open arrays and objects: the
// parse stops at the first one beyond the bound, before it is built. Errors
// are kept as text instead of thrown, so both kinds of fault leave the same
// way.
template <class Json>
class BoundedDom {
 public:
  // The builder fills root in place, so root must outlive this object and may be left partly built
  // when the parse stops.
  BoundedDom(Json& root, std::size_t max_depth) : dom_(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(typename Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(typename Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(typename Json::number_float_t value, const typename Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(typename Json::string_t& value) { return dom_.string(value); }
  bool binary(typename Json::binary_t& value) { return dom_.binary(value); }
  bool key(typename Json::string_t& value) { return dom_.key(value); }
  // The depth test stands first, so a refused container never reaches the builder.
  bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Keeps a copy of the message, and returning false ends the parse. Besides syntax errors, a
  // number too large for a double, such as 1e999, is reported this way.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // Counts the new container before comparing: with a bound of 64 the 64th open one passes and the
  // 65th stops the parse. The end events lower the count again, so siblings do not add up.
  bool open() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

template <class Json>
Json parse_as(std::string_view text, std::size_t max_depth) {
  Json result;
  BoundedDom<Json> sax(result, max_depth);
  if (Json::sax_parse(text, &sax)) return result;
  // Asked before the error text is used, because a refused container ends the parse without a
  // parse_error event and leaves that text empty.
  if (sax.too_deep()) throw TooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  throw ParseError(sax.error());
}

template <class Json>
Json parse_or_discarded(std::string_view text, std::size_t max_depth) {
  Json result;
  BoundedDom<Json> sax(result, max_depth);
  if (Json::sax_parse(text, &sax)) return result;
  // The result may hold whatever was built before the stop, so a fresh discarded value is returned
  // in its place.
  return Json(Json::value_t::discarded);
}

// The template bodies are in this source file, so these instantiations are what other sources link
// against. A further Json type needs its own line here and a matching extern declaration in the
// header.
template Value parse_as<Value>(std::string_view, std::size_t);
template nlohmann::json parse_as<nlohmann::json>(std::string_view, std::size_t);
template Value parse_or_discarded<Value>(std::string_view, std::size_t);
template nlohmann::json parse_or_discarded<nlohmann::json>(std::string_view, std::size_t);

// TooDeep derives from ParseError, so a caller that catches ParseError also covers text nested too
// deep.
Value parse(std::string_view text) {
  return parse_as<Value>(text, MAX_DEPTH);
}

namespace {

template <class J>
bool truthy_of(const J& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_number_integer()) return v.template get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>() != 0;
  // NaN differs from zero and so counts as true, while -0.0 counts as false.
  if (v.is_number_float()) return v.template get<double>() != 0.0;
  if (v.is_string()) return !v.template get_ref<const std::string&>().empty();
  // Arrays and objects count by whether they hold an element, not by what it is: [0] is true.
  return !v.empty();
}

}  // namespace

bool truthy(const Value& v) {
  return truthy_of(v);
}
bool truthy(const nlohmann::json& v) {
  return truthy_of(v);
}
bool truthy(const Value* v) {
  return v && truthy_of(*v);
}

// The capitalised words apply to the outermost value only. Inside an array or object the JSON
// writer takes over, so true on its own gives True, but [true] stays [true] and texts within it
// keep their quotes.
std::string str(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "None";
    case Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return int_str(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return float_str(v.get<double>());
    case Value::value_t::string:
      return v.get<std::string>();
    default:
      // Binary and discarded values also come here, and dumps throws std::invalid_argument for
      // them.
      return dumps(v, DumpOptions::unicode());
  }
}

}  // namespace support::json

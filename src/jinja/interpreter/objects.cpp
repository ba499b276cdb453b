/*
 * Carries out the methods that templates call on strings, dicts and lists, along with the text
 * replacement behind replace. has_method tells whether a name belongs to the type,
 * string_method_id turns a string method's name into a number, and call_method picks the handler
 * by the value's kind. A handler returns nullopt for a name it does not carry out, and
 * bound_method turns that into a type error. Text results keep the safe mark of the string they
 * came from; format, replace and join escape unsafe arguments before putting them into safe text.
 */
#include "jinja/interpreter/objects.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <set>

#include "jinja/error.h"
#include "jinja/text.h"
#include "support/encoding.h"

namespace jinja {

// The comma goes before each entry but the first, so a namespace without attributes reads
// <Namespace {}>.
std::string NamespaceObject::to_string() const {
  std::string out = "<Namespace {";
  bool first = true;
  for (const auto& [k, v] : attrs) {
    if (!first) out += ", ";
    first = false;
    k.append_repr(out);
    out += ": ";
    v.append_repr(out);
  }
  return out + "}>";
}

namespace {

// Finds a parameter by position, then by keyword, then falls back to dflt. The result is a
// reference, possibly to dflt itself, so a caller that keeps it beyond the statement must pass a
// default that lives long enough. The handlers use static values for that.
const Value& arg(const CallArgs& a, size_t i, std::string_view name, const Value& dflt) {
  if (i < a.args.size()) return a.args[i];
  if (!a.kwargs.empty())
    if (const Value* v = a.kwarg(name)) return *v;
  return dflt;
}

// Gives s the safe mark of src, so that a method on safe text returns safe text and one on plain
// text returns plain text.
Value same_kind(const Value& src, std::string&& s) {
  return src.is_safe() ? Value::safe(std::move(s)) : Value(std::move(s));
}

// Argument of a Markup method: escaped unless already safe.
std::string markup_arg(const Value& self, const Value& v) {
  // Safe text holds characters such as < in their escaped form, so a plain argument has to be
  // escaped before it can match that text or join it.
  if (self.is_safe() && !v.is_safe()) return escape_html(v.to_string());
  return v.to_string();
}

// str.format's format mini-language for one field.
std::string apply_spec(const Value& v, std::string_view format_spec) {
  if (format_spec.empty()) return v.to_string();
  size_t i = 0;
  char fill = ' ', align = 0, sign = '-', type = 0;
  bool alt = false, zero = false;
  char grouping = 0;
  int width = -1, prec = -1;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The second character is tried first, since a fill may itself be an alignment sign. In "*>8"
  // the fill is * and the alignment >; in ">8" the second test finds the alignment and the fill
  // stays a space.
  if (format_spec.size() >= 2 && is_align(format_spec[1])) {
    fill = format_spec[0];
    align = format_spec[1];
    i = 2;
  } else if (!format_spec.empty() && is_align(format_spec[0])) {
    align = format_spec[0];
    i = 1;
  }
  if (i < format_spec.size() && (format_spec[i] == '+' || format_spec[i] == '-' || format_spec[i] == ' '))
    sign = format_spec[i++];
  if (i < format_spec.size() && format_spec[i] == '#') {
    alt = true;
    ++i;
  }
  if (i < format_spec.size() && format_spec[i] == '0') {
    zero = true;
    ++i;
  }
  // Width starts at -1 for "not given", so the first digit replaces it and later ones multiply by
  // ten: "12" goes 1, then 12.
  while (i < format_spec.size() && format_spec[i] >= '0' && format_spec[i] <= '9')
    width = (width < 0 ? 0 : width * 10) + (format_spec[i++] - '0');
  if (i < format_spec.size() && (format_spec[i] == ',' || format_spec[i] == '_')) grouping = format_spec[i++];
  if (i < format_spec.size() && format_spec[i] == '.') {
    ++i;
    prec = 0;
    while (i < format_spec.size() && format_spec[i] >= '0' && format_spec[i] <= '9')
      prec = prec * 10 + (format_spec[i++] - '0');
  }
  if (i < format_spec.size()) type = format_spec[i++];
  // The parts are read in a fixed order and each is optional, so anything left over here is out of
  // order or unknown.
  if (i != format_spec.size()) throw_value_error("Invalid format specifier");
  bool numeric = v.is_number();
  std::string body;
  if (!numeric) {
    if (type && type != 's')
      throw_value_error(std::string("Unknown format code '") + type + "' for object of type '" + v.type_name() + "'");
    body = v.to_string();
    // Precision cuts text by characters, not bytes: ".3" makes "abc" of "abcdef".
    if (prec >= 0) body = body.substr(0, text::offset_of(body, static_cast<size_t>(prec)));
  } else {
    double f = v.to_double();
    bool neg = false;
    if (v.is_int() || v.is_bool()) {
      int64_t x = v.is_bool() ? v.as_bool() : v.as_int();
      if (type == 0 || type == 'd' || type == 'n') {
        // The sign is kept apart from the digits until grouping is done, then put in front.
        neg = x < 0;
        body = std::to_string(neg ? -x : x);
      } else if (type == 'x' || type == 'X' || type == 'o' || type == 'b') {
        neg = x < 0;
        uint64_t u = static_cast<uint64_t>(neg ? -x : x);
        int base = type == 'o' ? 8 : type == 'b' ? 2 : 16;
        const char* digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // Digits come out lowest first and are put in front. 10 in base 2 yields 0, 1, 0, 1 and
        // reads "1010". The test stands at the end so that zero still gives one digit.
        do {
          body.insert(body.begin(), digits[u % static_cast<uint64_t>(base)]);
          u /= static_cast<uint64_t>(base);
        } while (u);
        if (alt) body = std::string("0") + (type == 'o' ? 'o' : type == 'b' ? 'b' : type) + body;
      } else if (type == 'c') {
        support::encoding::append_utf8(body, static_cast<char32_t>(x));
        // A character is laid out as text from here on: no sign, no grouping, and left-aligned
        // unless the format says otherwise.
        numeric = false;
      } else {
        // An integer with a floating-point code leaves body empty and is formatted as a double
        // below.
        f = static_cast<double>(x);
        type = type == 0 ? 'g' : type;
      }
    }
    if (body.empty()) {
      // The sign bit is asked instead of f < 0, so negative zero keeps its minus; NaN never gets
      // one.
      neg = std::signbit(f) && !std::isnan(f);
      double a = std::fabs(f);
      char buf[512];
      if (type == 0 && prec < 0) {
        body = float_repr(a);
      } else {
        char t = type == 0 ? 'g' : type == 'n' ? 'g' : type;
        std::to_chars_result fixed{};
        if ((t == 'f' || t == 'F') && !alt && std::isfinite(a)) {
          // Amounts ("{:,.2f}") mostly take the short way.
          if (prec >= 0 && prec <= ops::kFixedFastMaxPrecision) fixed.ptr = ops::fixed_fast(a, prec, buf);
          // Runs when fixed_fast was not tried or gave no result. One byte of buf is held back for
          // the terminator.
          if (!fixed.ptr)
            fixed = std::to_chars(buf, buf + sizeof buf - 1, a, std::chars_format::fixed, prec < 0 ? 6 : prec);
        }
        if (fixed.ptr && fixed.ec == std::errc()) {
          *fixed.ptr = '\0';  // the same digits as printf's "%.*f", without its slow path
        } else if (t == '%') {
          std::snprintf(buf, sizeof buf, "%.*f%%", prec < 0 ? 6 : prec, a * 100);
        } else {
          std::string f2 = std::string("%") + (alt ? "#" : "") + ".*" + t;
          std::snprintf(buf, sizeof buf, f2.c_str(), prec < 0 ? 6 : prec, a);
        }
        body = buf;
        // Without a type code a float must still look like one: 3.0 with ".3" is printed as "3"
        // and becomes "3.0".
        if (type == 0 && body.find_first_of(".e") == std::string::npos && std::isfinite(a)) body += ".0";
      }
    }
    if (grouping && numeric) {
      // Only the whole part is grouped, from its right end. In "1234567.5" end is 7, so separators
      // go in at 4 and then at 1, giving "1,234,567.5". Working leftwards keeps the positions
      // still to come valid.
      size_t end = body.find_first_of(".e%");
      if (end == std::string::npos) end = body.size();
      size_t start = 0;
      while (start < end && !(body[start] >= '0' && body[start] <= '9')) ++start;
      for (size_t p = end; p > start + 3; p -= 3) body.insert(p - 3, 1, grouping);
    }
    if (numeric) {
      char s = neg ? '-' : sign == '+' ? '+' : sign == ' ' ? ' ' : 0;
      if (s) body.insert(body.begin(), s);
    }
  }
  // A leading zero in the width means zeros between sign and digits, unless an alignment was
  // given. "05" turns -42 into "-0042".
  if (zero && !align) {
    fill = '0';
    align = '=';
  }
  if (!align) align = numeric ? '>' : '<';
  // Characters are counted, not bytes, and only when a width was asked for. Text already wider
  // than the width is left whole.
  int len = width > 0 ? static_cast<int>(text::length(body)) : 0;
  if (width > len) {
    size_t pad = static_cast<size_t>(width - len);
    if (align == '<')
      body.append(pad, fill);
    else if (align == '>')
      body.insert(0, pad, fill);
    else if (align == '^') {
      // An odd number of fill characters puts the extra one on the right: 3 become 1 and 2.
      body.insert(0, pad / 2, fill);
      body.append(pad - pad / 2, fill);
    } else {
      size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
      body.insert(signlen, pad, fill);
    }
  }
  return body;
}

// Numbers that string_method_id gives to names and string_method tests. Related names share one
// number, and zero means the name is not carried out. A new method needs its entry here, in both
// of those functions, and its name in has_method.
enum StringMethod : uint8_t {
  kNoStringMethod = 0,
  kFormat,
  kUpper,
  kLower,
  kCapitalize,
  kStrip,
  kSplit,
  kSplitlines,
  kStartsEnds,
  kReplace,
  kJoin,
  kCount,
  kFind,
  kIsClass,
  kZfill,
  kJust,
  kTitle,
};

// str.format with automatic and positional fields and names.
Value format_method(const Value& obj, const CallArgs& a) {
  const std::string& s = obj.str();
  // str.format with automatic and positional fields and names, no specs.
  std::string out;
  // Counts only empty fields. Numbered fields do not move it, so "{} {1} {}" takes arguments 0, 1
  // and 1.
  size_t auto_idx = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '{') {
      if (i + 1 < s.size() && s[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      size_t close = s.find('}', i);
      if (close == std::string::npos) throw_value_error("Single '{' encountered in format string");
      // Views into the format string: a field needs no copies of its own.
      std::string_view field = std::string_view(s).substr(i + 1, close - i - 1);
      std::string_view format_spec;
      // The spec is cut off before the conversion is looked for, so a ! inside the spec is left
      // alone. "0!r:>5" splits into the spec ">5", the conversion r and the field "0".
      size_t colon = field.find(':');
      if (colon != std::string::npos) {
        format_spec = field.substr(colon + 1);
        field = field.substr(0, colon);
      }
      size_t bang = field.find('!');
      char conv = 0;
      if (bang != std::string::npos) {
        conv = bang + 1 < field.size() ? field[bang + 1] : 0;
        field = field.substr(0, bang);
      }
      const Value* arg_value;
      if (field.empty()) {
        if (auto_idx >= a.args.size())
          throw TemplateRuntimeError(
              "IndexError", "Replacement index " + std::to_string(auto_idx) + " out of range for positional args tuple",
              {}, 0);
        arg_value = &a.args[auto_idx++];
      } else if (field[0] >= '0' && field[0] <= '9') {
        size_t idx = std::stoul(std::string(field));
        if (idx >= a.args.size())
          throw TemplateRuntimeError(
              "IndexError", "Replacement index " + std::string(field) + " out of range for positional args tuple", {},
              0);
        arg_value = &a.args[idx];
      } else {
        arg_value = a.kwarg(field);
        if (!arg_value) throw TemplateRuntimeError("KeyError", "'" + std::string(field) + "'", {}, 0);
      }
      // Declared outside the branches because arg_value may point to it until the field has been
      // written.
      Value converted;
      if (conv == 'r') {
        converted = Value(arg_value->repr());
        arg_value = &converted;
      } else if (conv == 's') {
        converted = Value(arg_value->to_string());
        arg_value = &converted;
      }
      const Value& v = *arg_value;
      // The spec is applied before escaping, so width and precision count the characters the
      // reader sees. A converted value is a new plain string, so safe text escapes it even when
      // the argument itself was safe.
      std::string formatted = apply_spec(v, format_spec);
      if (obj.is_safe() && !v.is_safe())
        escape_html(formatted, out);
      else
        out += formatted;
      // The loop's own increment then steps past the closing brace.
      i = close;
    } else if (c == '}') {
      if (i + 1 < s.size() && s[i + 1] == '}') ++i;
      out += '}';
    } else {
      out += c;
    }
  }
  return same_kind(obj, std::move(out));
}

std::optional<Value> string_method(const Value& obj, const std::string& name, uint8_t id, const CallArgs& a) {
  // The method is found by its number; the name tells apart the variants
  // of one number (strip, lstrip, rstrip ...).
  const std::string_view nm = name;
  if (id == kNoStringMethod) return std::nullopt;
  const std::string& s = obj.str();
  // Static because references returned by arg() may point to it across several statements.
  static const Value none = Value::none();
  // Amounts are printed with format, which would come last in the list.
  if (id == kFormat) return format_method(obj, a);
  // Text that would not change is returned as the value itself, without building a new string.
  if (id == kUpper) return text::case_unchanged(s, true) ? obj : same_kind(obj, text::upper(s));
  if (id == kLower) return text::case_unchanged(s, false) ? obj : same_kind(obj, text::lower(s));
  if (id == kCapitalize) return same_kind(obj, text::capitalize(s));
  if (id == kStrip) {
    // Each one-sided name switches off the other side; strip leaves both on.
    bool l = nm != "rstrip", r = nm != "lstrip";
    const Value& chars = arg(a, 0, "chars", none);
    if (chars.is_none()) return same_kind(obj, std::string(text::strip(s, l, r)));
    return same_kind(obj, text::strip_chars(s, chars.to_string(), l, r));
  }
  if (id == kSplit) {
    const Value& sep = arg(a, 0, "sep", none);
    static const Value all(-1);
    const Value& maxv = arg(a, 1, "maxsplit", all);
    List out;
    // No separator means splitting at white space. A maxsplit that is negative or not an integer
    // sets no limit.
    if (sep.is_none() && !(maxv.is_int() && maxv.as_int() >= 0)) {
      // The words go straight into the list (Unicode white space between).
      out.reserve(4);
      text::each_whitespace_word(
          s, [&](size_t begin, size_t end) { out.push_back(same_kind(obj, std::string(s, begin, end - begin))); });
    } else if (sep.is_none()) {
      // At most maxsplit splits, as Python makes them: what is left after the
      // last split stays whole, with its own whitespace inside and at the
      // far end.
      const auto words = text::whitespace_words(s);
      const auto limit = static_cast<size_t>(maxv.as_int());
      if (words.size() <= limit) {
        for (const auto& [b, e] : words) out.push_back(same_kind(obj, s.substr(b, e - b)));
      } else if (nm == "rsplit") {
        // For "a b c" and a limit of 1, whole is 2: the first part runs from the start of the text
        // to the end of the second word, "a b", and "c" follows.
        const size_t whole = words.size() - limit;  // words that stay together on the left
        out.push_back(same_kind(obj, s.substr(0, words[whole - 1].second)));
        for (size_t i = whole; i < words.size(); ++i)
          out.push_back(same_kind(obj, s.substr(words[i].first, words[i].second - words[i].first)));
      } else {
        // From the left, "a b c" with a limit of 1 gives "a" and then everything from the second
        // word on, "b c".
        for (size_t i = 0; i < limit; ++i)
          out.push_back(same_kind(obj, s.substr(words[i].first, words[i].second - words[i].first)));
        out.push_back(same_kind(obj, s.substr(words[limit].first)));
      }
    } else {
      std::string sp = sep.to_string();
      if (sp.empty()) throw_value_error("empty separator");
      int64_t maxsplit = maxv.is_int() ? maxv.as_int() : -1;
      if (nm == "rsplit" && maxsplit >= 0) {
        // Split from the right: keep the leftmost part whole.
        std::vector<std::string> parts;
        size_t end = s.size();
        while (maxsplit-- > 0) {
          // rfind gets the last place where a separator could begin and still end by end, so no
          // match overlaps a part already taken. The size test keeps the unsigned subtraction from
          // wrapping. "a,b,c" with one split finds the comma at 3 and yields "a,b" and "c".
          size_t p = end >= sp.size() ? s.rfind(sp, end - sp.size()) : std::string::npos;
          if (p == std::string::npos) break;
          parts.insert(parts.begin(), s.substr(p + sp.size(), end - p - sp.size()));
          end = p;
        }
        parts.insert(parts.begin(), s.substr(0, end));
        for (auto& w : parts) out.push_back(same_kind(obj, std::move(w)));
      } else {
        // The parts go straight into the list.
        out.reserve(4);
        size_t start = 0;
        // A negative maxsplit never reaches zero, so the loop runs until no separator is left.
        while (maxsplit != 0) {
          size_t p = s.find(sp, start);
          if (p == std::string::npos) break;
          out.push_back(same_kind(obj, s.substr(start, p - start)));
          start = p + sp.size();
          if (maxsplit > 0) --maxsplit;
        }
        // The rest is added even when empty, so there is always one part more than there were
        // splits, and empty text gives one empty part.
        out.push_back(same_kind(obj, s.substr(start)));
      }
    }
    return Value(std::move(out));
  }
  if (id == kSplitlines) {
    List out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\r') {
        out.push_back(same_kind(obj, s.substr(start, i - start)));
        // A carriage return followed by a newline is one line break, so the newline is skipped.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    // Text that ends in a line break gets no empty last line: "a\n" gives only "a".
    if (start < s.size()) out.push_back(same_kind(obj, s.substr(start)));
    return Value(std::move(out));
  }
  if (id == kStartsEnds) {
    const Value& p = arg(a, 0, "prefix", none);
    auto test = [&](const std::string& x) {
      // compare shortens its range at the end of s, so text shorter than the prefix just fails to
      // match. The suffix test below needs the size check first, as its start is an unsigned
      // difference.
      if (nm == "startswith") return s.compare(0, x.size(), x) == 0;
      return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
    };
    // One match in the list is enough, and an empty list gives false.
    if (p.is_list()) {
      for (const auto& x : p.list())
        if (test(x.to_string())) return Value(true);
      return Value(false);
    }
    if (!p.is_string()) throw_type_error(name + " first arg must be str or a tuple of str, not " + p.type_name());
    return Value(test(p.str()));
  }
  if (id == kReplace) {
    // Both the text to replace and its replacement are required.
    if (const size_t given = a.args.size() + a.kwargs.size(); given < 2)
      throw_type_error("replace expected at least 2 arguments, got " + std::to_string(given));
    const Value& from = arg(a, 0, "old", none);
    const Value& to = arg(a, 1, "new", none);
    static const Value all(-1);
    const Value& cnt = arg(a, 2, "count", all);
    // Plain text: the arguments as they are, without copies.
    if (!obj.is_safe() && from.is_string() && to.is_string() && !from.str().empty() && cnt.is_int()) {
      // With a count of zero or no match the value itself is returned, which spares the copy.
      if (cnt.as_int() == 0 || s.find(from.str()) == std::string::npos) return obj;  // nothing to replace
      return Value(replace_text(s, from.str(), to.str(), cnt.as_int()));
    }
    // For safe text both arguments are escaped, so searching for < finds its escaped form and the
    // replacement cannot bring in raw markup. Plain text with an empty search text, or with
    // arguments of other types, comes this way too.
    std::string old = markup_arg(obj, from), repl = markup_arg(obj, to);
    int64_t count = cnt.is_int() ? cnt.as_int() : -1;
    return same_kind(obj, replace_text(s, old, repl, count));
  }
  if (id == kJoin) {
    std::string out;
    bool first = true;
    for (const auto& x : arg(a, 0, "iterable", none).iterate()) {
      // The string the method is called on is the separator; it goes before each item but the
      // first.
      if (!first) out += s;
      first = false;
      if (!x.is_string()) throw_type_error("sequence item: expected str instance, " + x.type_name() + " found");
      out += markup_arg(obj, x);
    }
    return same_kind(obj, std::move(out));
  }
  if (id == kCount) {
    std::string sub = arg(a, 0, "sub", none).to_string();
    // Empty text is found before each character and at the end, hence the length plus one.
    if (sub.empty()) return Value(static_cast<int64_t>(text::length(s) + 1));
    int64_t n = 0;
    // The search resumes after the match, so matches do not overlap: "aa" occurs once in "aaa".
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
    return Value(n);
  }
  if (id == kFind) {
    std::string sub = arg(a, 0, "sub", none).to_string();
    size_t p = s.find(sub);
    if (p == std::string::npos) {
      if (nm == "index") throw_value_error("substring not found");
      return Value(-1);
    }
    // p is a byte offset; the template gets the number of characters before the match.
    return Value(static_cast<int64_t>(text::length(std::string_view(s).substr(0, p))));
  }
  if (id == kIsClass) {
    if (s.empty()) return Value(false);
    // The second half demands at least one letter with case: "A1" is upper case, "1" is not.
    // islower mirrors this.
    if (nm == "isupper") return Value(text::upper(s) == s && text::lower(s) != s);
    if (nm == "islower") return Value(text::lower(s) == s && text::upper(s) != s);
    for (char32_t c : text::decode(s)) {
      // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both.
      // Code points from 0xC0 up count as letters, while digits are only 0 to 9. The last branch
      // is isalnum.
      bool ok = nm == "isdigit"   ? (c >= '0' && c <= '9')
                : nm == "isspace" ? text::is_space(c)
                : nm == "isalpha" ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0xC0
                                  : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c >= 0xC0;
      if (!ok) return Value(false);
    }
    return Value(true);
  }
  if (id == kZfill) {
    int64_t w = arg(a, 0, "width", Value(0)).as_int();
    std::string out = s;
    int64_t len = static_cast<int64_t>(text::length(s));
    if (w > len) {
      // Zeros go behind a leading sign: "-5" filled to 4 becomes "-005".
      size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      out.insert(sign, static_cast<size_t>(w - len), '0');
    }
    return same_kind(obj, std::move(out));
  }
  if (id == kJust) {
    int64_t w = arg(a, 0, "width", Value(0)).as_int();
    std::string fill = arg(a, 1, "fillchar", Value(" ")).to_string();
    int64_t len = static_cast<int64_t>(text::length(s));
    std::string pad;
    for (int64_t i = len; i < w; ++i) pad += fill;
    return same_kind(obj, nm == "ljust" ? s + pad : pad + s);
  }
  if (id == kTitle) {
    std::string out;
    // A letter is capitalized when the character before it has no case, so "o'neil 3d" becomes
    // "O'Neil 3D".
    bool prev_cased = false;
    for (char32_t c : text::decode(s)) {
      std::string ch;
      support::encoding::append_utf8(ch, c);
      std::string up = text::upper(ch), lo = text::lower(ch);
      bool cased = up != lo;
      // A sharp s has the two-letter capital "SS"; at the start of a word only the first of the
      // two stays large.
      out += cased ? (prev_cased ? lo : (c == 0xDF ? std::string("Ss") : text::capitalize(ch))) : ch;
      prev_cased = cased;
    }
    return same_kind(obj, std::move(out));
  }
  return std::nullopt;
}

// Carries out the dict methods that only read. items, keys and values build lists in the dict's
// own order, not live views of it.
std::optional<Value> dict_method(const Value& obj, const std::string& name, const CallArgs& a) {
  // Compared as a view: a length check rules most names out at once.
  const std::string_view nm = name;
  const Dict& d = obj.dict();
  static const Value none = Value::none();
  if (nm == "items") {
    List out;
    out.reserve(d.size());
    for (const auto& [k, v] : d) out.push_back(Value::tuple({k, v}));
    return Value(std::move(out));
  }
  if (nm == "keys") {
    List out;
    for (const auto& kv : d) out.push_back(kv.first);
    return Value(std::move(out));
  }
  if (nm == "values") {
    List out;
    for (const auto& kv : d) out.push_back(kv.second);
    return Value(std::move(out));
  }
  if (nm == "get") {
    const Value& key = arg(a, 0, "key", none);
    // A key that is present wins even when its value is none; the default counts only for a
    // missing key.
    if (const Value* v = d.find(key)) return *v;
    return arg(a, 1, "default", none);
  }
  // No method handled here changes the dict, so the value itself serves as its copy.
  if (nm == "copy") return obj;
  return std::nullopt;
}

// Carries out index, count and copy. Items are compared with the == of Value; index gives the
// first match and throws a value error when there is none.
std::optional<Value> list_method(const Value& obj, const std::string& name, const CallArgs& a) {
  // Compared as a view: a length check rules most names out at once.
  const std::string_view nm = name;
  static const Value none = Value::none();
  const List& l = obj.list();
  if (nm == "index") {
    const Value& x = arg(a, 0, "value", none);
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i] == x) return Value(static_cast<int64_t>(i));
    throw_value_error(x.repr() + " is not in list");
  }
  if (nm == "count") {
    const Value& x = arg(a, 0, "value", none);
    int64_t n = 0;
    for (const auto& v : l)
      if (v == x) ++n;
    return Value(n);
  }
  if (nm == "copy") return obj;
  return std::nullopt;
}

}  // namespace

namespace {
bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n.size() == name.size() && n == name) return true;
  return false;
}
}  // namespace

// Tells whether a replacement can overwrite the text where it stands. Equal byte lengths mean
// nothing has to move. Safe values are ruled out because they bring escaping rules, and an empty
// search text because it matches between characters, which is left to replace_text.
bool equal_length_plain(const Value& old, const Value& repl) {
  return old.is_string() && repl.is_string() && !old.is_safe() && !repl.is_safe() && !old.str().empty() &&
         old.str().size() == repl.str().size();
}

namespace {
// Needs what equal_length_plain checks. With an empty from the search would advance by zero bytes
// and never end, and a longer to would overwrite text beyond the match.
void replace_equal_length(std::string& text, const std::string& from, const std::string& to) {
  if (from.size() == 1) {
    // One character for another (points and commas of amounts), in one pass.
    const char f = from[0], t = to[0];
    for (char& c : text)
      if (c == f) c = t;
    return;
  }
  // Left to right without overlaps, as Python replaces; the replacement
  // is not searched again.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size()))
    std::memcpy(text.data() + p, to.data(), to.size());
}
}  // namespace

// Returns false with s untouched when the replacement cannot be done in place; the caller then has
// to build a new string. True means it was carried out, even if old did not occur.
bool replace_in_place(Value& s, const Value& old, const Value& repl) {
  if (s.is_safe() || !equal_length_plain(old, repl)) return false;
  std::string* text = s.unique_string();
  if (!text) return false;
  replace_equal_length(*text, old.str(), repl.str());
  return true;
}

// The same for text held as a bare string. There is no safe mark to test here, so the caller has
// to know that the text is plain.
bool replace_in_text(std::string& text, const Value& old, const Value& repl) {
  if (!equal_length_plain(old, repl)) return false;
  replace_equal_length(text, old.str(), repl.str());
  return true;
}

// Replaces at most count occurrences from left to right; a negative count means all. Works on
// bytes as given, so any escaping has to be done before the call.
std::string replace_text(const std::string& s, const std::string& old, const std::string& repl, int64_t count) {
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement between characters.
    std::u32string cs = text::decode(s);
    int64_t done = 0;
    // One round more than there are characters, for the place after the last: "ab" with "-" gives
    // "-a-b-", and with a count of 2 "-a-b".
    for (size_t i = 0; i <= cs.size(); ++i) {
      if (count < 0 || done < count) {
        out += repl;
        ++done;
      }
      if (i < cs.size()) support::encoding::append_utf8(out, cs[i]);
    }
    return out;
  }
  if (old.size() == 1 && repl.size() == 1) {
    // One byte for another (",", "." in amounts): a single byte of UTF-8
    // text is a whole character, so a copy with that byte swapped is the
    // result, without a search and an append for each occurrence.
    out = s;
    const char from = old[0], to = repl[0];
    int64_t done = 0;
    for (char& c : out) {
      if (c != from) continue;
      if (count >= 0 && done >= count) break;
      c = to;
      ++done;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  int64_t done = 0;
  while (count < 0 || done < count) {
    size_t p = s.find(old, start);
    if (p == std::string::npos) break;
    out.append(s, start, p - start);
    out += repl;
    start = p + old.size();
    ++done;
  }
  // Adds what follows the last match. If the loop never ran or found nothing, start is still 0 and
  // this copies the whole text.
  out.append(s, start, std::string::npos);
  return out;
}

// Tells whether name is a method of obj's type, which is more than call_method carries out: append
// or center is known here, but calling it through bound_method ends in the "not supported" error
// instead of passing for a missing attribute.
bool has_method(const Value& obj, std::string_view name) {
  if (obj.is_dict()) {
    // Length and first letter rule out most names before the list is searched. The bounds come
    // from "get" and "setdefault", so a name added to the list must also pass both checks.
    if (name.size() < 3 || name.size() > 10) return false;
    switch (name[0]) {
      case 'i':
      case 'k':
      case 'v':
      case 'g':
      case 'c':
      case 'p':
      case 'u':
      case 's':
      case 'f':
        break;
      default:
        return false;
    }
    return in_list(name, {"items", "keys", "values", "get", "copy", "pop", "update", "setdefault", "clear", "fromkeys",
                          "popitem"});
  }
  if (!obj.is_string() && !obj.is_list()) return false;
  static const std::set<std::string_view> str_methods = {
      "upper",     "lower",       "capitalize", "strip",      "lstrip",       "rstrip",       "split",
      "rsplit",    "splitlines",  "startswith", "endswith",   "replace",      "join",         "count",
      "find",      "index",       "isdigit",    "isalpha",    "isalnum",      "isspace",      "isupper",
      "islower",   "zfill",       "ljust",      "rjust",      "title",        "format",       "center",
      "encode",    "casefold",    "expandtabs", "format_map", "isascii",      "isdecimal",    "isidentifier",
      "isnumeric", "isprintable", "istitle",    "partition",  "removeprefix", "removesuffix", "rfind",
      "rindex",    "rpartition",  "swapcase",   "translate"};
  static const std::set<std::string_view> list_methods = {"append", "clear", "copy",   "count",   "extend", "index",
                                                          "insert", "pop",   "remove", "reverse", "sort"};
  switch (obj.kind()) {
    case Value::Kind::String:
      return str_methods.count(name) > 0;
    case Value::Kind::List:
      // Tuples share the list kind but have only these two methods.
      if (obj.is_tuple()) return name == "count" || name == "index";
      return list_methods.count(name) > 0;
    default:
      return false;
  }
}

// Makes a method usable as a value. The function holds its own copies of obj and name, so it can
// be called after the expression that made it is done.
Value bound_method(const Value& obj, const std::string& name) {
  return Value::function(
      [obj, name](const CallArgs& a) -> Value {
        // call_method asks for a state but does not use it, so an empty one is enough.
        State dummy;
        if (auto r = call_method(obj, name, a, dummy)) return std::move(*r);
        throw_type_error("the method '" + name + "' of " + obj.type_name() + " objects is not supported in templates");
      },
      name);
}

// Maps a name to its StringMethod number. Names that has_method knows but this does not, such as
// center, get zero, for which string_method returns nullopt.
uint8_t string_method_id(std::string_view nm) {
  if (nm == "format") return kFormat;
  if (nm == "upper") return kUpper;
  if (nm == "lower") return kLower;
  if (nm == "capitalize") return kCapitalize;
  if (nm == "strip" || nm == "lstrip" || nm == "rstrip") return kStrip;
  if (nm == "split" || nm == "rsplit") return kSplit;
  if (nm == "splitlines") return kSplitlines;
  if (nm == "startswith" || nm == "endswith") return kStartsEnds;
  if (nm == "replace") return kReplace;
  if (nm == "join") return kJoin;
  if (nm == "count") return kCount;
  if (nm == "find" || nm == "index") return kFind;
  if (nm == "isdigit" || nm == "isalpha" || nm == "isalnum" || nm == "isspace" || nm == "isupper" || nm == "islower")
    return kIsClass;
  if (nm == "zfill") return kZfill;
  if (nm == "ljust" || nm == "rjust") return kJust;
  if (nm == "title") return kTitle;
  return kNoStringMethod;
}

// Looks up the number for strings; for other kinds it is not read, so zero will do.
std::optional<Value> call_method(const Value& obj, const std::string& name, const CallArgs& args, State& st) {
  return call_method(obj, name, obj.is_string() ? string_method_id(name) : 0, args, st);
}

// For callers that already have the number. string_id must come from string_method_id for this
// same name, because string_method still reads the name to tell lstrip from rstrip or find from
// index.
std::optional<Value> call_method(const Value& obj, const std::string& name, uint8_t string_id, const CallArgs& args,
                                 State&) {
  switch (obj.kind()) {
    case Value::Kind::String:
      return string_method(obj, name, string_id, args);
    case Value::Kind::Dict:
      return dict_method(obj, name, args);
    case Value::Kind::List:
      return list_method(obj, name, args);
    default:
      return std::nullopt;
  }
}

}  // namespace jinja

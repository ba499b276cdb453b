// Built-in filters with Jinja's semantics.
#include <algorithm>
#include <charconv>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <unicode/uchar.h>

#include "jinja/encodings.h"
#include "jinja/environment.h"
#include "jinja/error.h"
#include "jinja/interpreter/objects.h"
#include "jinja/interpreter/state.h"
#include "jinja/text.h"
#include "support/encoding.h"
#include "support/json.h"

namespace jinja {

namespace {

using A = const CallArgs&;
using V = const Value&;

// Argument by position or keyword, else the default. Returns a reference:
// copy it (Value x = P(...)) unless used within the same expression.
const Value& P(A a, size_t i, std::string_view name, const Value& dflt = Value()) {
  // A position wins over a keyword of the same name. When dflt is a temporary, the returned
  // reference dies with the caller's full expression, so callers that keep a reference pass a
  // static default.
  if (i < a.args.size()) return a.args[i];
  if (!a.kwargs.empty())
    if (const Value* v = a.kwarg(name)) return *v;
  return dflt;
}

// Shared constant defaults (no allocation per call).
const Value& empty_string() {
  // Being static, it may be returned by reference beyond the call, which default_choice relies on.
  static const Value v{std::string()};
  return v;
}

[[noreturn]] void filter_arg_error(const std::string& msg) {
  throw TemplateRuntimeError("FilterArgumentError", msg, {}, 0);
}

// Accepts integers and booleans only: a float is refused even when it is whole, and text is not
// parsed. An undefined value raises its own message, which names what was missing.
int64_t to_int(V v, const char* what) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_float()) throw_type_error("'float' object cannot be interpreted as an integer");
  if (v.is_undefined()) throw UndefinedError(v.undefined_message());
  throw_type_error(std::string("'") + v.type_name() + "' object cannot be interpreted as an integer (" + what + ")");
}

// soft_str: Markup stays Markup, everything else becomes str.
Value soft_str(V v) {
  if (v.is_string()) return v;
  return Value(v.to_string());
}

// soft_str without a copy of a string: v itself, or its str() in tmp.
const Value& soft_str_ref(V v, Value& tmp) {
  // The result refers to v or to tmp, so both must outlive its use.
  if (v.is_string()) return v;
  tmp = Value(v.to_string());
  return tmp;
}

// Passes the Markup flag of src on to s and escapes nothing itself. Text a caller has mixed into s
// is printed as it stands when src is Markup.
Value same_kind(V src, std::string&& s) {
  return src.is_safe() ? Value::safe(std::move(s)) : Value(std::move(s));
}

// For comparison keys only: the result is a plain string even for Markup, and values other than
// strings pass unchanged.
Value ignore_case(V v) {
  if (v.is_string()) return Value(text::lower(v.str()));
  return v;
}

List to_list(V v) {
  if (v.is_undefined()) return {};
  return v.iterate();
}

// Attribute path "a.b.0" looked up with item-first semantics.
std::vector<Value> attr_parts(V attribute) {
  // No attribute gives an empty path, which make_getter reads as "the item itself".
  std::vector<Value> parts;
  if (attribute.is_none() || attribute.is_undefined()) return parts;
  if (!attribute.is_string()) {
    parts.push_back(attribute);
    return parts;
  }
  const std::string& s = attribute.str();
  // A name without dots is kept as the value it came in. A string of digits alone goes on to the
  // loop, to become an integer there.
  if (s.find('.') == std::string::npos &&
      !(!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    parts.push_back(attribute);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string piece = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool digits =
        !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Digits become integer keys, so that "rows.0.name" looks up "rows", then index 0, then
    // "name". An empty piece, as in "a..b", stays an empty string key.
    parts.push_back(digits ? Value(static_cast<int64_t>(std::stoll(piece))) : Value(piece));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The default replaces a missing value at each step and the lookup goes on inside it. For "a.b"
// with "a" missing, "b" is looked up in the default, and if that misses too the default is the
// result.
Value get_path(V item, const std::vector<Value>& parts, const Value* dflt = nullptr) {
  Value cur = item;
  for (const auto& p : parts) {
    cur = cur.getitem(p);
    if (dflt && cur.is_undefined()) cur = *dflt;
  }
  return cur;
}

// Computes the key of an item for sorting, grouping and mapping. The modes are tried in the order
// identity, single key, one path, several paths, so multi has no effect once identity or is_single
// is set. Lookups change the hint even on a const getter, so an instance belongs to one filter
// call and must not be shared between threads.
struct AttrGetter {
  std::vector<std::vector<Value>> paths;  // several for "a,b"
  bool lower = false;
  bool multi = false;
  Value dflt;
  bool has_default = false;
  bool identity = false;  // no attribute: the item itself
  Value single;           // a plain attribute name
  size_t single_hash = 0;
  bool is_single = false;
  // Where the key was in the last record (Dict::find's hint): the records
  // of one list mostly share their order of keys.
  mutable uint32_t hint = 0;

  Value operator()(V item) const {
    if (identity) return lower ? ignore_case(item) : item;
    if (is_single) {
      // The hash was computed once in make_getter, and the hint remembers the key's place in the
      // previous record, so a list of similar dicts is read without hashing the name again.
      if (item.is_dict() && single.is_string()) {
        if (const Value* found = item.dict().find(std::string_view(single.str()), single_hash, hint))
          return lower ? ignore_case(*found) : *found;
      }
      // A dict without the key comes here too, so the general lookup decides what a miss gives
      // before the default is applied.
      Value v = item.getitem(single);
      if (has_default && v.is_undefined()) v = dflt;
      return lower ? ignore_case(v) : v;
    }
    if (!multi) {
      Value v = get_path(item, paths.empty() ? std::vector<Value>{} : paths[0], has_default ? &dflt : nullptr);
      return lower ? ignore_case(v) : v;
    }
    // Several paths give a list with one key for each path. The default is not applied here; the
    // filters that set one ask for a getter with multi off.
    List keys;
    for (const auto& p : paths) {
      Value v = get_path(item, p);
      keys.push_back(lower ? ignore_case(v) : v);
    }
    return Value(std::move(keys));
  }
};

AttrGetter make_getter(V attribute, bool case_sensitive, bool multi) {
  AttrGetter g;
  g.lower = !case_sensitive;
  g.multi = multi;
  if (attribute.is_string()) {
    // The usual attribute='name': one plain key, no path to split.
    const std::string& s = attribute.str();
    // A string of digits is not plain, because it must become an integer index. A comma separates
    // names only when multi is on; otherwise "a,b" is one key.
    bool plain = !s.empty() && s.find('.') == std::string::npos && (!multi || s.find(',') == std::string::npos) &&
                 !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (plain) {
      g.single = attribute;
      g.single_hash = Dict::hash_key(s);
      g.is_single = true;
      g.multi = false;
      return g;
    }
  }
  // Commas are split first and dots within each part afterwards: "a.b,c" gives the paths (a, b)
  // and (c).
  if (multi && attribute.is_string()) {
    const std::string& s = attribute.str();
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      g.paths.push_back(
          attr_parts(Value(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    g.paths.push_back(attr_parts(attribute));
  }
  // No attribute leaves one empty path, so the item is its own key.
  if (g.paths.size() == 1 && g.paths[0].empty()) {
    g.identity = true;
    g.multi = false;
  } else if (g.paths.size() == 1 && g.paths[0].size() == 1) {
    // One key is left, for instance an integer attribute or the string "0". It is hashed only when
    // it is a string, as the quick dict lookup takes no other key.
    g.single = g.paths[0][0];
    if (g.single.is_string()) g.single_hash = Dict::hash_key(g.single.str());
    g.is_single = true;
    g.multi = false;
  }
  return g;
}

// The items of an iterable without copying a list.
const List& items_of(V v, List& tmp) {
  // The reference points into v or into tmp, so both must stay alive and unchanged while the items
  // are read. An undefined value gives no items.
  if (v.is_list()) return v.list();
  tmp = to_list(v);
  return tmp;
}

// Sorts idx by the numbers k stands for, as the general comparison below
// orders them.
template <typename T>
void sort_by_numbers(std::vector<size_t>& idx, const std::vector<T>& k, bool reverse) {
  // Reversing swaps the operands instead of turning the result around, so equal keys keep their
  // original order in both directions, as in Python.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return reverse ? k[y] < k[x] : k[x] < k[y]; });
}

// Sorts idx by keys when all are numbers ("sort(attribute='revenue')"):
// integers and booleans by their value, or, when there are floats but no
// NaN, all as doubles, which ops::compare's order is as long as every
// integer is one exactly. False, leaving idx as it was, otherwise.
bool sort_numbers(std::vector<size_t>& idx, const std::vector<Value>& keys, bool reverse) {
  // Up to 2^53 every integer is exactly a double. 2^53 + 1 would round to 2^53 and wrongly tie
  // with it.
  constexpr int64_t kExact = int64_t{1} << 53;
  bool all_int = true;
  for (const auto& k : keys) {
    if (k.is_int() || k.is_bool()) continue;
    // NaN compares false with everything and would break the ordering std::stable_sort requires.
    if (!k.is_float() || std::isnan(k.as_float())) return false;
    all_int = false;
  }
  if (all_int) {
    std::vector<int64_t> k(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) k[i] = keys[i].is_bool() ? keys[i].as_bool() : keys[i].as_int();
    sort_by_numbers(idx, k, reverse);
    return true;
  }
  std::vector<double> k(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Returning here is still possible without harm to idx, because it is sorted only after all
    // keys have been converted.
    if (keys[i].is_int() && (keys[i].as_int() > kExact || keys[i].as_int() < -kExact)) return false;
    k[i] = keys[i].to_double();
  }
  sort_by_numbers(idx, k, reverse);
  return true;
}

// keys[i] must be the key of items[i], with both of the same length. Indexes are sorted and the
// items then copied in that order; keys itself keeps the old order, so a caller that needs it
// afterwards has to compute it again.
void stable_sort_by(List& items, const std::vector<Value>& keys, bool reverse) {
  std::vector<size_t> idx(items.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  if (!sort_numbers(idx, keys, reverse))
    std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
      return reverse ? ops::compare(keys[y], keys[x]) < 0 : ops::compare(keys[x], keys[y]) < 0;
    });
  List out;
  out.reserve(items.size());
  for (size_t i : idx) out.push_back(items[i]);
  items = std::move(out);
}

// Python's float(str).
std::optional<double> parse_float(std::string_view s) {
  std::string t;
  std::string_view st = text::strip(s);
  for (size_t i = 0; i < st.size(); ++i) {
    char c = st[i];
    // An underscore must stand between two digits: "1_000" is 1000, while "_1", "1_" and "1__0"
    // are refused.
    if (c == '_') {
      if (i == 0 || i + 1 >= st.size() || !std::isdigit(static_cast<unsigned char>(st[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(st[i + 1])))
        return std::nullopt;
      continue;
    }
    t += c;
  }
  if (t.empty()) return std::nullopt;
  std::string low = text::lower(t);
  std::string body = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
  // The words are matched before the check of characters below. That check then keeps out the
  // other forms strtod takes but Python does not, such as hexadecimal numbers.
  if (body == "inf" || body == "infinity" || body == "nan") {
    double v = body == "nan" ? NAN : INFINITY;
    return low[0] == '-' ? -v : v;
  }
  if (body.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
  if (body.find("0x") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  // strtod has to use up the whole text: "1e" and "1.2.3" leave a rest and are refused. An
  // exponent too large gives infinity, as in Python.
  double v = std::strtod(t.c_str(), &end);
  if (!end || *end != '\0') return std::nullopt;
  return v;
}

// Python's int(str, base).
std::optional<int64_t> parse_int(std::string_view s, int base) {
  std::string_view st = text::strip(s);
  std::string t;
  bool neg = false;
  size_t i = 0;
  // One sign is taken off here. A second one fails below as a character that is no digit.
  if (i < st.size() && (st[i] == '+' || st[i] == '-')) neg = st[i++] == '-';
  std::string_view rest = st.substr(i);
  // Base 0 reads the base from the prefix, as for a Python literal: "0x1f" is 31. Without a prefix
  // a leading zero is refused, so "010" fails while "00" passes.
  if (base == 0) {
    base = 10;
    if (rest.size() > 2 && rest[0] == '0') {
      char p = static_cast<char>(rest[1] | 0x20);
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    }
    if (base == 10 && rest.size() > 1 && rest[0] == '0' && rest.find_first_not_of("0_") != std::string_view::npos)
      return std::nullopt;
  }
  if (rest.size() > 2 && rest[0] == '0') {
    char p = static_cast<char>(rest[1] | 0x20);
    // A prefix is dropped only when it fits the base. With base 10 the "x" of "0x1f" stays and
    // fails as a digit.
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) rest.remove_prefix(2);
  }
  for (size_t k = 0; k < rest.size(); ++k) {
    char c = rest[k];
    if (c == '_') {
      if (k == 0 || k + 1 >= rest.size() || rest[k + 1] == '_') return std::nullopt;
      continue;
    }
    // Letters count from 10, so "f" is 15 and "z" is 35. Other characters get 99, above the bases
    // strtoll knows.
    int d = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    t += c;
  }
  if (t.empty()) return std::nullopt;
  // strtoll sets errno on failure but does not clear it on success, so it is reset first. A number
  // beyond 64 bits gives nothing, and do_int then tries the text as a float.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, base);
  if (errno) return std::nullopt;
  return neg ? -v : v;
}

// Python's round(x, n) for floats: correctly rounded, ties to even on the
// exact binary value.
double py_round(double x, int64_t n) {
  if (!std::isfinite(x)) return x;
  if (n >= 0 && n <= 15) {
    // Fast path: away from a tie the scaled value rounds unambiguously, and
    // m / 10^n is then the double nearest to the decimal result.
    static const double pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    double p = pow10[n];
    double y = x * p;
    // Below 1e15 the scaled value still has fraction bits and its whole part is an exact double.
    if (std::fabs(y) < 1e15) {
      double fl = std::floor(y);
      double frac = y - fl;
      // The margin covers the rounding error of x * p. 2.675 to 2 places scales to 267.5 although
      // the double lies just below 2.675, so it is left to the exact conversion below, which gives
      // 2.67. 1.234 scales to about 123.4 and gives 1.23 here.
      double margin = std::fabs(y) * 1e-15 + 1e-300;
      if (std::fabs(frac - 0.5) > margin) {
        double m = frac > 0.5 ? fl + 1 : fl;
        double r = m / p;
        // Keeps the sign of zero: -0.001 to 2 places is -0.0, as in Python.
        return r == 0.0 ? std::copysign(0.0, x) : r;
      }
    }
  }
  if (n >= 0) {
    // A double has at most 309 digits before the point, so with n up to 300 the buffer can cut off
    // nothing but zeros of a number that is whole anyway.
    if (n > 300) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(n), x);
    return std::strtod(buf, nullptr);
  }
  // A negative n rounds to tens, hundreds and so on. nearbyint takes ties to even in the default
  // rounding mode: 25.0 with n = -1 scales to 2.5, then 2, and gives 20.0.
  double p = std::pow(10.0, static_cast<double>(-n));
  double y = x / p;
  double r = std::nearbyint(y);
  return r * p;
}

// One group of do_groupby. Templates can unpack it like a pair, index it, or read the names
// grouper and list.
class GroupTuple final : public Object {
 public:
  GroupTuple(Value grouper, Value list) : grouper_(std::move(grouper)), list_(std::move(list)) {}
  Value get_attr(std::string_view name) const override {
    if (name == "grouper") return grouper_;
    if (name == "list") return list_;
    return Value();
  }
  Value get_item(const Value& key) const override {
    if (key.is_int()) {
      int64_t i = key.as_int();
      // Negative indexes count from the end, as in a Python tuple of two. Any other index gives
      // undefined.
      if (i == 0 || i == -2) return grouper_;
      if (i == 1 || i == -1) return list_;
    }
    // Like any item lookup, a name falls back on the attribute.
    if (key.is_string()) return get_attr(key.str());
    return Value();
  }
  std::optional<List> items() const override { return List{grouper_, list_}; }
  std::string to_string() const override { return Value::tuple({grouper_, list_}).repr(); }
  std::string type_name() const override { return "tuple"; }

 private:
  Value grouper_, list_;
};

Value do_join(State& st, V value, A a) {
  Value d = P(a, 0, "d", empty_string());
  Value attribute = P(a, 1, "attribute", Value::none());
  List tmp;
  // src points at the caller's list, at tmp or at mapped, so the last two must live until the
  // joining is done.
  const List* src = &items_of(value, tmp);
  List mapped;
  if (!attribute.is_none()) {
    AttrGetter g = make_getter(attribute, true, false);
    mapped.reserve(src->size());
    for (const auto& x : *src) mapped.push_back(g(x));
    src = &mapped;
  }
  const List& items = *src;
  // Without autoescape everything is joined as plain text, and the result is plain even when items
  // are Markup.
  if (!st.autoescape) {
    std::string sep = d.to_string(), out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += sep;
      items[i].append_to(out);
    }
    return Value(std::move(out));
  }
  if (!d.is_safe()) {
    // One Markup item turns the whole result into Markup, so the separator and the plain items
    // must be escaped now. With no Markup among them the result stays plain and nothing is escaped
    // here; doing both would escape the text twice on output.
    bool any_safe = std::any_of(items.begin(), items.end(), [](V x) { return x.is_safe(); });
    std::string sep = any_safe ? escape_html(d.to_string()) : d.to_string(), out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += sep;
      if (any_safe)
        ops::write_value(items[i], true, out);
      else
        items[i].append_to(out);
    }
    return any_safe ? Value::safe(std::move(out)) : Value(std::move(out));
  }
  // Markup separator: Markup.join escapes the items.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator is Markup in this branch and goes in as it stands.
    if (i) out += d.str();
    ops::write_value(items[i], true, out);
  }
  return Value::safe(std::move(out));
}

Value do_truncate(State&, V value, A a) {
  std::string tmp, end_tmp;
  // The head that truncation returns is a view into s, so tmp has to live until the result is
  // built.
  const std::string& s = value.is_string() ? value.str() : (tmp = value.to_string());
  const std::optional<Truncation> t = truncation(s, a, end_tmp);
  if (!t) return soft_str(value);
  std::string out;
  out.reserve(t->head.size() + t->end.size());
  out.append(t->head);
  // Markup + str escapes the ending.
  if (value.is_safe()) {
    escape_html(t->end, out);
    return Value::safe(std::move(out));
  }
  out.append(t->end);
  return Value(std::move(out));
}

Value do_indent(State&, V value, A a) {
  Value w = P(a, 0, "width", Value(4));
  bool first = P(a, 1, "first", Value(false)).truthy();
  bool blank = P(a, 2, "blank", Value(false)).truthy();
  // A string width is itself the indentation. A negative number counts as 0.
  std::string indention =
      w.is_string() ? w.str() : std::string(static_cast<size_t>(std::max<int64_t>(0, to_int(w, "width"))), ' ');
  // The added newline closes the last line, so the loop collects that too. Text that ends in a
  // newline gets an empty last line and so keeps its ending: "a\n" gives the lines "a" and "",
  // joined to "a\n" again.
  std::string s = value.to_string() + "\n";
  // str.splitlines
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f') {
      lines.push_back(s.substr(start, i - start));
      // "\r\n" is one line end, not two. Whatever the line ends were, the result uses "\n".
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  std::string rv;
  // With blank, empty lines are indented as well. For "a", "" and "b" with width 2, the middle
  // line becomes two spaces with blank and stays empty without it; "b" is indented either way. The
  // first line is left to the first argument.
  if (blank) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    rv = lines.empty() ? std::string() : lines[0];
    if (lines.size() > 1) {
      rv += "\n";
      for (size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) rv += "\n";
        if (!lines[i].empty()) rv += indention;
        rv += lines[i];
      }
    }
  }
  if (first) rv = indention + rv;
  return same_kind(value, std::move(rv));
}

Value do_title(State&, V value, A) {
  Value sv = soft_str(value);
  const std::string& s = sv.str();
  // Split on runs of [-\s({\[<], keeping the separators.
  std::string out;
  // Works on code points, because the first letter of a word may take several bytes.
  std::u32string cs = text::decode(s);
  auto is_sep = [](char32_t c) {
    return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::is_space(c);
  };
  size_t i = 0;
  while (i < cs.size()) {
    // Pieces alternate between separators, copied as they are, and words. "foo-BAR baz" becomes
    // "Foo-Bar Baz".
    size_t j = i;
    bool sep = is_sep(cs[i]);
    while (j < cs.size() && is_sep(cs[j]) == sep) ++j;
    std::string piece = text::encode(std::u32string_view(cs).substr(i, j - i));
    if (sep) {
      out += piece;
    } else {
      std::string first = text::encode(std::u32string_view(cs).substr(i, 1));
      out += text::upper(first);
      out += text::lower(text::encode(std::u32string_view(cs).substr(i + 1, j - i - 1)));
    }
    i = j;
  }
  return Value(std::move(out));  // "".join(...) gives a plain string
}

Value do_replace(State& st, V value, A a) {
  // missing is recognised by its address, not by being undefined, so an undefined value passed as
  // an argument still counts as given.
  static const Value none = Value::none(), missing;
  // Held by reference: the defaults must outlive this statement.
  const Value& old_ref = P(a, 0, "old", missing);
  const Value& repl_ref = P(a, 1, "new", missing);
  const Value& count_ref = P(a, 2, "count", none);
  // Both are required, as in Python: a template that leaves one out fails
  // instead of printing the text unchanged or empty.
  if (&old_ref == &missing && &repl_ref == &missing)
    throw_type_error("do_replace() missing 2 required positional arguments: 'old' and 'new'");
  if (&old_ref == &missing || &repl_ref == &missing)
    throw_type_error(std::string("do_replace() missing 1 required positional argument: '") +
                     (&old_ref == &missing ? "old" : "new") + "'");
  // Plain text with plain arguments: no Markup rules, no copies.
  if (value.is_string() && !value.is_safe() && old_ref.is_string() && !old_ref.is_safe() && !old_ref.str().empty() &&
      repl_ref.is_string() && !repl_ref.is_safe() && count_ref.is_none()) {
    // Returning the value itself saves building an equal string. An empty old text never gets
    // here; the general path below handles it.
    if (value.str().find(old_ref.str()) == std::string::npos) return value;  // nothing to replace
    return Value(replace_text(value.str(), old_ref.str(), repl_ref.str(), -1));
  }
  Value old = old_ref, repl = repl_ref, count_v = count_ref;
  // -1 stands for no limit on the number of replacements.
  int64_t count = count_v.is_none() ? -1 : to_int(count_v, "count");
  // Without autoescape the Markup rules do not apply and the result is plain text.
  if (!st.autoescape) return Value(replace_text(value.to_string(), old.to_string(), repl.to_string(), count));
  Value s;
  // A Markup argument makes a plain value Markup, so that value is escaped first. Plain "a<b" with
  // "b" replaced by Markup "<br>" becomes Markup "a&lt;<br>".
  if (old.is_safe() || (repl.is_safe() && !value.is_safe()))
    s = value.is_safe() ? value : Value::safe(escape_html(value.to_string()));
  else
    s = soft_str(value);
  // Markup.replace escapes plain arguments.
  auto arg_text = [&](V x) { return s.is_safe() && !x.is_safe() ? escape_html(x.to_string()) : x.to_string(); };
  return same_kind(s, replace_text(s.str(), arg_text(old), arg_text(repl), count));
}

Value do_round(State&, V value, A a) {
  // "x|round(2)" of an amount: the common method, a number of places.
  if (value.is_float() && a.args.size() == 1 && a.kwargs.empty() && a.args[0].is_int())
    return Value(py_round(value.as_float(), a.args[0].as_int()));
  int64_t precision = to_int(P(a, 0, "precision", Value(0)), "precision");
  static const Value common("common");
  const Value& method_v = P(a, 1, "method", common);
  // A method that is not a string becomes "?", which the check below refuses.
  std::string_view method = method_v.is_string() ? std::string_view(method_v.str()) : std::string_view("?");
  if (method != "common" && method != "ceil" && method != "floor")
    filter_arg_error("method must be common, ceil or floor");
  if (value.is_undefined()) throw UndefinedError(value.undefined_message());
  if (!value.is_number()) throw_type_error("type " + value.type_name() + " doesn't define __round__ method");
  if (method == "common") {
    if (!value.is_float()) {
      int64_t x = value.is_bool() ? value.as_bool() : value.as_int();
      // Integers have no decimals to round. A boolean comes back as 0 or 1.
      if (precision >= 0) return Value(x);
      int64_t p = 1;
      // The bound stops p at 10^18, so the multiplication stays within 64 bits.
      for (int64_t i = 0; i < -precision && p < INT64_MAX / 10; ++i) p *= 10;
      int64_t q = x / p, r = x % p;
      // C++ division truncates towards zero. This turns it into floor division with 0 <= r < p,
      // which the tie rule below needs.
      if (r < 0) {
        r += p;
        --q;
      }
      // Ties go to the even quotient. -25 with precision -1 gives q = -3 and r = 5 after the step
      // above; -3 is odd, so q becomes -2 and the result is -20. 25 gives q = 2, which is even,
      // and so 20.
      if (2 * r > p || (2 * r == p && (q & 1))) ++q;
      return Value(q * p);
    }
    return Value(py_round(value.as_float(), precision));
  }
  // ceil and floor work on the scaled double and give a float even for an integer: 42.55 to 1
  // place with floor is 425 / 10 = 42.5.
  double p = std::pow(10.0, static_cast<double>(precision));
  double x = value.to_double() * p;
  return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / p);
}

Value do_int(State&, V value, A a) {
  Value dflt = P(a, 0, "default", Value(0));
  int base = static_cast<int>(to_int(P(a, 1, "base", Value(10)), "base"));
  // An undefined value raises here rather than taking the default, which is for values that cannot
  // be converted.
  if (value.is_undefined()) throw UndefinedError(value.undefined_message());
  if (value.is_int()) return value;
  if (value.is_bool()) return Value(static_cast<int64_t>(value.as_bool()));
  // Integers beyond 64 bits stay floats (Python would keep a big integer).
  auto from_float = [&](double f) -> Value {
    if (std::isnan(f) || std::isinf(f)) return dflt;
    // Casting a double outside the 64-bit range is undefined behaviour in C++. 9.2e18 lies just
    // below 2^63, about 9.223e18.
    if (!(std::fabs(f) < 9.2e18)) return Value(std::trunc(f));
    return Value(static_cast<int64_t>(std::trunc(f)));
  };
  if (value.is_float()) return from_float(value.as_float());
  if (value.is_string()) {
    // Text that is no integer gets a second try as a float: "42.7" fails at the point, parses as
    // 42.7 and is cut to 42. The base plays no part in that second try.
    if (auto i = parse_int(value.str(), base)) return Value(*i);
    if (auto f = parse_float(value.str())) return from_float(*f);
  }
  return dflt;
}

Value do_float(State&, V value, A a) {
  Value dflt = P(a, 0, "default", Value(0.0));
  // As in do_int, the default stands in for text or types that do not convert, not for an
  // undefined value.
  if (value.is_undefined()) throw UndefinedError(value.undefined_message());
  if (value.is_number()) return Value(value.to_double());
  if (value.is_string())
    if (auto f = parse_float(value.str())) return Value(*f);
  return dflt;
}

Value do_center(State&, V value, A a) {
  Value sv = soft_str(value);
  int64_t width = to_int(P(a, 0, "width", Value(80)), "width");
  // Width is counted in characters, not bytes. Text that already fills it is returned unchanged.
  int64_t len = static_cast<int64_t>(text::length(sv.str()));
  if (width <= len) return sv;
  int64_t marg = width - len;
  // An odd space goes to the left only when the width is odd too, as in Python. Two characters in
  // width 5 get 2 spaces left and 1 right; one character in width 4 gets 1 left and 2 right.
  int64_t left = marg / 2 + (marg & width & 1);
  std::string out(static_cast<size_t>(left), ' ');
  out += sv.str();
  out.append(static_cast<size_t>(marg - left), ' ');
  return same_kind(sv, std::move(out));
}

Value do_wordcount(State&, V value, A) {
  // Runs of word characters (Python's \w: alphanumeric or "_").
  std::string tmp;
  std::string_view s = value.is_string() ? std::string_view(value.str()) : std::string_view(tmp = value.to_string());
  // Filled at compile time, so the byte loop needs one lookup for an ASCII character.
  struct WordTable {
    bool v[128]{};
    constexpr WordTable() {
      for (int c = 0; c < 128; ++c)
        v[c] = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
  };
  static constexpr WordTable word;
  int64_t n = 0;
  bool in_word = false;
  size_t i = 0;
  // ASCII text eight bytes at a time: 0x80 marks each byte that is a word
  // character (no byte carries into the next, each being below 0x80), and
  // a word starts at a marked byte whose previous byte is unmarked.
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto in_range = [](uint64_t w, unsigned first, unsigned last) {
    // The first sum sets the high bit of bytes from first up, the second that of bytes above last;
    // what is in the first alone lies in the range. For 'a' to 'z', the byte 'c' gives 0x63 + 0x1F
    // = 0x82, marked, and 0x63 + 0x05 = 0x68, not marked, so it counts.
    return (w + (0x80 - first) * ones) & ~(w + (0x80 - last - 1) * ones) & highs;
  };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & highs) break;  // the loop below takes the rest
    const uint64_t marks =
        in_range(w, '0', '9') | in_range(w, 'A', 'Z') | in_range(w, 'a', 'z') | in_range(w, '_', '_');
    // The shift lays the mark of each byte over the byte after it, and in_word supplies the mark
    // before the first. This depends on the little-endian load, where earlier text is in the lower
    // bytes.
    const uint64_t starts = marks & ~((marks << 8) | (in_word ? 0x80 : 0));
    // Counts the marks: each becomes a 1 in its own byte, and the multiplication adds all eight
    // bytes up in the top one.
    n += static_cast<int64_t>((((starts >> 7) * ones) >> 56) & 0xFF);
    in_word = (marks >> 63) != 0;
  }
  // Takes the last bytes of the text, or everything from the first block with a byte beyond ASCII.
  // in_word is carried over, so a word that crosses the border is counted once.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool w;
    if (c < 0x80) {
      w = word.v[c];
      ++i;
    } else {
      // next_code_point also moves i past the character it reads.
      w = u_isalnum(static_cast<UChar32>(text::next_code_point(s, i)));
    }
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

// Removes "<!-- ... -->" comments, then "<...>" tags, collapses white space
// to single spaces and unescapes character references, as Markup.striptags
// does. Written into one buffer per step instead of character by character.
Value do_striptags(State&, V value, A) {
  std::string tmp;
  std::string_view s = value.is_string() ? std::string_view(value.str()) : std::string_view(tmp = value.to_string());
  std::string no_comments;
  // Comments go before tags because they may hold a ">" that would otherwise end a tag too early.
  if (s.find("<!--") != std::string_view::npos) {
    no_comments.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      size_t open = s.find("<!--", i);
      // The search starts after the opening mark, so "<!-->" does not close itself. A comment that
      // is never closed stays in the text.
      size_t close = open == std::string_view::npos ? open : s.find("-->", open + 4);
      if (close == std::string_view::npos) {
        no_comments.append(s.substr(i));
        break;
      }
      no_comments.append(s.substr(i, open - i));
      i = close + 3;
    }
    // s now views the new buffer, which must not change from here on.
    s = no_comments;
  }
  std::string no_tags;
  if (s.find('<') != std::string_view::npos) {
    no_tags.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      size_t open = s.find('<', i);
      size_t close = open == std::string_view::npos ? open : s.find('>', open + 1);
      // A "<" without a later ">" is ordinary text, so "1 < 2" survives.
      if (close == std::string_view::npos) {
        no_tags.append(s.substr(i));
        break;
      }
      no_tags.append(s.substr(i, open - i));
      i = close + 1;
    }
    s = no_tags;
  }
  // " ".join(s.split()): each word goes over in one piece. Runs of ASCII
  // text without white space or control characters are passed over eight
  // bytes at a time; the other bytes are told apart one by one.
  std::string joined;
  joined.reserve(s.size());
  const size_t n = s.size();
  constexpr uint64_t kLow = 0x2121212121212121ULL, kHigh = 0x8080808080808080ULL;
  for (size_t i = 0, len = 0; i < n;) {
    if (text::space_at(s, i, len)) {
      i += len;
      continue;
    }
    const size_t word = i;
    // space_at sets len for every character, white space or not, so this steps over the first
    // character of the word whatever its length in bytes.
    i += len;
    while (i < n) {
      // A byte below '!' or from 0x80 up sets its high bit here; none of
      // the eight bytes is one when all stay clear.
      if (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // The subtraction can borrow from the next byte and mark it wrongly, but only above a byte
        // that is marked rightly. A block without marks and the lowest mark can therefore be
        // relied on.
        if (const uint64_t marks = ((w - kLow) | w) & kHigh; marks == 0) {
          i += 8;
          continue;
        } else if constexpr (std::endian::native == std::endian::little) {
          // A mark sits in the top bit of its byte, so bit 23 gives 23 >> 3 = 2, the third byte.
          // space_at then decides about that byte.
          i += static_cast<size_t>(__builtin_ctzll(marks)) >> 3;  // the lowest marked byte comes first
        }
      }
      if (text::space_at(s, i, len)) break;
      i += len;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(s.data() + word, i - word);
  }
  // References are unescaped last, so "&lt;b&gt;" comes out as the text "<b>" and is not removed
  // as a tag. The result is plain, not Markup, and autoescape can still escape it.
  if (joined.find('&') == std::string::npos) return Value(std::move(joined));
  return Value(html_unescape(joined));
}

Value do_urlencode(State&, V value, A) {
  // Strings and single values are quoted whole. Lists and dicts become a query string instead: "q"
  // with "a b" and "n" with 1 give "q=a+b&n=1".
  if (value.is_string() || !(value.is_list() || value.is_dict())) return Value(url_quote(value.to_string(), false));
  std::string out;
  auto add = [&](V k, V v) {
    if (!out.empty()) out += '&';
    out += url_quote(k.to_string(), true) + "=" + url_quote(v.to_string(), true);
  };
  if (value.is_dict()) {
    for (const auto& [k, v] : value.dict()) add(k, v);
  } else {
    for (const auto& pair : value.list()) {
      // Each entry of a list must itself hold exactly a key and a value.
      List kv = pair.iterate();
      if (kv.size() != 2) throw_value_error("too many values to unpack (expected 2)");
      add(kv[0], kv[1]);
    }
  }
  return Value(std::move(out));
}

Value do_tojson(State&, V value, A a) {
  Value ind = P(a, 0, "indent", Value::none());
  // None stands for a single line, which tojson_text takes as -1.
  int indent = ind.is_none() ? -1 : static_cast<int>(to_int(ind, "indent"));
  // The text is already made HTML-safe, so it is marked as Markup to keep autoescape from escaping
  // it again.
  return Value::safe(tojson_text(value, indent));
}

Value do_groupby(State&, V value, A a) {
  Value attribute = P(a, 0, "attribute");
  Value dflt = P(a, 1, "default", Value::none());
  bool case_sensitive = P(a, 2, "case_sensitive", Value(false)).truthy();
  AttrGetter key = make_getter(attribute, case_sensitive, false);
  // A default of None counts as no default.
  if (!dflt.is_none()) {
    key.dflt = dflt;
    key.has_default = true;
  }
  // Sorting uses lowered keys, but the label shown for a group keeps its case. This copy of the
  // getter reads it unlowered.
  AttrGetter out_key = key;
  out_key.lower = false;
  List items = to_list(value);
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    keys.push_back(key(items[i]));
  }
  stable_sort_by(items, keys, false);
  // stable_sort_by reorders the items and not the keys, so the keys are computed again in the new
  // order.
  keys.clear();
  for (const auto& x : items) keys.push_back(key(x));
  List groups;
  // After sorting, equal keys are neighbours and each run is one group. "CA", "NY" and "ca"
  // without case sensitivity give the group "CA" with two members and then "NY". The label comes
  // from the first member, and members keep their input order.
  for (size_t i = 0; i < items.size();) {
    size_t j = i;
    List members;
    while (j < items.size() && keys[j] == keys[i]) members.push_back(items[j++]);
    Value grouper = case_sensitive ? keys[i] : out_key(items[i]);
    groups.push_back(
        Value(std::shared_ptr<const Object>(std::make_shared<GroupTuple>(grouper, Value(std::move(members))))));
    i = j;
  }
  return Value(std::move(groups));
}

Value select_or_reject(State& st, V value, A a, bool select, bool lookup_attr) {
  List out;
  // An undefined or empty value gives an empty list before the arguments are looked at.
  if (!value.truthy()) return Value(std::move(out));
  size_t off = 0;
  AttrGetter getter;
  if (lookup_attr) {
    if (a.args.empty()) filter_arg_error("Missing parameter for attribute name");
    getter = make_getter(a.args[0], true, false);
    off = 1;
  }
  // The arguments after the attribute, if there is one, are the test's name and the test's own
  // arguments. For selectattr("age", "gt", 18), off is 1, the test is "gt" and targs holds 18.
  bool has_test = a.args.size() > off;
  std::string test_name = has_test ? a.args[off].to_string() : std::string();
  CallArgs targs;
  if (has_test) {
    targs.args.assign(a.args.begin() + static_cast<std::ptrdiff_t>(off + 1), a.args.end());
    targs.kwargs = a.kwargs;
  }
  List tmp;
  const List& items = items_of(value, tmp);
  const TestEntry* test = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    Value x = lookup_attr ? getter(item) : item;
    // The test is found once, at the first item, where an unknown name fails.
    if (has_test && !test) {
      test = st.env->find_test(test_name);
      if (!test) throw TemplateRuntimeError("No test named '" + test_name + "'.");
    }
    // Without a test the truth of the value decides. The item itself is kept, not the attribute
    // that was looked up.
    bool r = has_test ? test->fn(st, x, targs) : x.truthy();
    if (r == select) out.push_back(item);
  }
  return Value(std::move(out));
}

Value do_map(State& st, V value, A a) {
  List out;
  if (!value.truthy()) return Value(std::move(out));
  // Two forms: with attribute as a keyword and nothing by position, a lookup in each item;
  // otherwise the first argument names a filter to apply.
  if (a.args.empty() && a.kwarg("attribute")) {
    Value attribute = *a.kwarg("attribute");
    // There are no positional arguments in this form, so index 99 never matches and the default
    // can come by keyword only.
    Value dflt = P(a, 99, "default", Value::none());
    for (const auto& [k, v] : a.kwargs)
      if (k != "attribute" && k != "default") filter_arg_error("Unexpected keyword argument '" + k + "'");
    AttrGetter g = make_getter(attribute, true, false);
    if (!dflt.is_none()) {
      g.dflt = dflt;
      g.has_default = true;
    }
    List tmp;
    const List& items = items_of(value, tmp);
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      out.push_back(g(items[i]));
    }
    return Value(std::move(out));
  }
  if (a.args.empty()) filter_arg_error("map requires a filter argument");
  std::string name = a.args[0].to_string();
  CallArgs fargs;
  // What follows the filter's name is passed on to that filter for each item, along with the
  // keywords.
  fargs.args.assign(a.args.begin() + 1, a.args.end());
  fargs.kwargs = a.kwargs;
  for (const auto& item : value.iterate()) out.push_back(apply_filter(st, name, item, fargs));
  return Value(std::move(out));
}

Value min_max(V value, A a, bool want_max) {
  bool case_sensitive = P(a, 0, "case_sensitive", Value(false)).truthy();
  Value attribute = P(a, 1, "attribute", Value::none());
  List items = to_list(value);
  // An empty sequence gives an undefined value that carries this hint, not an error.
  if (items.empty()) return make_undefined_hint("No aggregated item, sequence was empty.");
  AttrGetter g = make_getter(attribute, case_sensitive, false);
  size_t best = 0;
  Value best_key = g(items[0]);
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = g(items[i]);
    int c = ops::compare(k, best_key);
    // The comparison is strict, so the first of several equal items wins. The original item is
    // returned, not its key: of "b" and "B", without case sensitivity, max gives "b".
    if (want_max ? c > 0 : c < 0) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

Value do_filesizeformat(State&, V value, A a) {
  bool binary = P(a, 0, "binary", Value(false)).truthy();
  double bytes;
  if (value.is_number())
    bytes = value.to_double();
  else if (auto f = parse_float(value.to_string()))
    bytes = *f;
  else
    throw_value_error("could not convert string to float: " + value.repr());
  double base = binary ? 1024 : 1000;
  static const char* dec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  // Below one unit the count is cut to whole bytes.
  if (bytes < base) return Value(std::to_string(static_cast<int64_t>(bytes)) + " Bytes");
  char buf[64];
  double unit = base;
  for (int i = 0; i < 8; ++i) {
    // unit is one power above the prefix, so base * bytes / unit is the amount in that prefix.
    // 1500 is below 10^6 and prints 1000 * 1500 / 10^6 = 1.5 kB. The last prefix takes everything
    // larger.
    unit = std::pow(base, i + 2);
    if (bytes < unit || i == 7) {
      std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, binary ? bin[i] : dec[i]);
      return Value(buf);
    }
  }
  return Value();
}

}  // namespace

// Returns a reference to v, to an argument or to the static empty string, so the result lives no
// longer than v and a. Without boolean only an undefined value is replaced; None, 0 and "" need
// boolean to be true.
const Value& default_choice(const Value& v, const CallArgs& a) {
  const Value& d = P(a, 0, "default_value", empty_string());
  static const Value no(false);
  bool boolean = P(a, 1, "boolean", no).truthy();
  if (v.is_undefined() || (boolean && !v.truthy())) return d;
  return v;
}

// Gives nothing when s can stay whole, else the head to keep and the ending to add. The head is a
// view into s, and end_tmp holds the text of an ending that is not a string, so the caller must
// keep both alive.
std::optional<Truncation> truncation(std::string_view s, const CallArgs& a, std::string& end_tmp) {
  static const Value default_length(255), no(false), dots("..."), none = Value::none();
  int64_t length = to_int(P(a, 0, "length", default_length), "length");
  bool killwords = P(a, 1, "killwords", no).truthy();
  const Value& end_v = P(a, 2, "end", dots);
  const std::string& end = end_v.is_string() ? end_v.str() : (end_tmp = end_v.to_string());
  const Value& lw = P(a, 3, "leeway", none);
  int64_t leeway = lw.is_none() ? 5 : to_int(lw, "leeway");
  // An ending of no more bytes than the length has no more characters
  // either: its characters are counted when they are needed then.
  int64_t end_len = -1;
  if (length < static_cast<int64_t>(end.size())) {
    end_len = static_cast<int64_t>(text::length(end));
    if (length < end_len)
      throw TemplateRuntimeError(
          "AssertionError", "expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length), {}, 0);
  }
  if (leeway < 0)
    throw TemplateRuntimeError("AssertionError", "expected leeway >= 0, got " + std::to_string(leeway), {}, 0);
  // No more bytes than the limit means no more characters either.
  if (static_cast<int64_t>(s.size()) <= length + leeway) return std::nullopt;
  if (end_len < 0) end_len = static_cast<int64_t>(text::length(end));
  int64_t n = static_cast<int64_t>(text::length(s));
  // Text that exceeds length by no more than leeway is left whole: with the defaults, up to 255 +
  // 5 = 260 characters.
  if (n <= length + leeway) return std::nullopt;
  // The ending counts towards length. "red green blue" with length 9, leeway 0 and "..." leaves 6
  // characters, "red gr", and cutting back to the last space gives "red". offset_of turns the
  // character count into a byte offset, so no character is split.
  std::string_view head(s.data(), text::offset_of(s, static_cast<size_t>(length - end_len)));
  if (!killwords) {
    size_t sp = head.rfind(' ');
    // Without a space to cut at, the head stays cut in mid-word.
    if (sp != std::string_view::npos) head = head.substr(0, sp);
  }
  return Truncation{head, end};
}

void register_builtin_filters(Environment& env) {
  auto add = [&](const char* name, std::function<Value(State&, V, A)> fn) {
    env.add_filter_with_state(name, std::move(fn));
  };

  add("abs", [](State&, V v, A) -> Value {
    if (v.is_int()) return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
    if (v.is_bool()) return Value(static_cast<int64_t>(v.as_bool()));
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    if (v.is_undefined()) throw UndefinedError(v.undefined_message());
    throw_type_error("bad operand type for abs(): '" + v.type_name() + "'");
  });
  add("attr", [](State&, V v, A a) -> Value {
    std::string name = P(a, 0, "name").to_string();
    if (v.is_undefined()) throw UndefinedError(v.undefined_message());
    // Looks at attributes and methods, never at dict items: a key of a dict is not found this way,
    // and a miss gives undefined.
    if (v.is_object()) {
      Value r = v.object().get_attr(name);
      if (!r.is_undefined()) return r;
    }
    if (has_method(v, name)) return bound_method(v, name);
    return Value::undefined_attr(v, Value(name));
  });
  add("capitalize", [](State&, V v, A) {
    Value tmp;
    const Value& s = soft_str_ref(v, tmp);
    return same_kind(s, text::capitalize(s.str()));
  });
  add("center", do_center);
  auto count = [](State&, V v, A) -> Value {
    // Not all types have a length, so its absence becomes Python's type error.
    auto n = v.length();
    if (!n) throw_type_error("object of type '" + v.type_name() + "' has no len()");
    return Value(static_cast<int64_t>(*n));
  };
  add("count", count);
  add("length", count);
  auto dflt = [](State&, V v, A a) -> Value { return default_choice(v, a); };
  add("default", dflt);
  add("d", dflt);
  add("dictsort", [](State&, V v, A a) -> Value {
    bool case_sensitive = P(a, 0, "case_sensitive", Value(false)).truthy();
    static const Value key("key");
    std::string by = P(a, 1, "by", key).to_string();
    bool reverse = P(a, 2, "reverse", Value(false)).truthy();
    if (by != "key" && by != "value") filter_arg_error("You can only sort by either \"key\" or \"value\"");
    if (!v.is_dict())
      throw TemplateRuntimeError("AttributeError", "'" + v.type_name() + "' object has no attribute 'items'", {}, 0);
    List items;
    std::vector<Value> keys;
    // items and keys are filled side by side, as stable_sort_by expects. The pairs keep the
    // original text while the keys may be lowered. Equal keys stay in the order of the dict, also
    // when reversed.
    for (const auto& [k, x] : v.dict()) {
      items.push_back(Value::tuple({k, x}));
      Value key = by == "key" ? k : x;
      keys.push_back(case_sensitive ? key : ignore_case(key));
    }
    stable_sort_by(items, keys, reverse);
    return Value(std::move(items));
  });
  auto escape = [](State&, V v, A) -> Value {
    // Markup passes unchanged, so escaping twice does no more than escaping once. forceescape
    // below lacks this check and turns "&lt;" into "&amp;lt;" even in Markup.
    if (v.is_safe()) return v;
    if (v.is_string()) return Value::safe(escape_html(v.str()));
    return Value::safe(escape_html(v.to_string()));
  };
  add("escape", escape);
  add("e", escape);
  add("forceescape", [](State&, V v, A) { return Value::safe(escape_html(v.to_string())); });
  add("first", [](State&, V v, A) -> Value {
    // A list is read in place; anything else is first turned into a list.
    if (v.is_list()) return v.list().empty() ? make_undefined_hint("No first item, sequence was empty.") : v.list()[0];
    List items = to_list(v);
    if (items.empty()) return make_undefined_hint("No first item, sequence was empty.");
    return items[0];
  });
  add("last", [](State&, V v, A) -> Value {
    if (v.is_list())
      return v.list().empty() ? make_undefined_hint("No last item, sequence was empty.") : v.list().back();
    List items = to_list(v);
    if (items.empty()) return make_undefined_hint("No last item, sequence was empty.");
    return items.back();
  });
  add("float", do_float);
  add("format", [](State&, V v, A a) -> Value {
    if (!a.args.empty() && !a.kwargs.empty())
      filter_arg_error("can't handle positional and keyword arguments at the same time");
    // The usual case, plain text with arguments by position, needs no tuple of arguments.
    if (a.kwargs.empty() && v.is_string() && !v.is_safe()) return Value(ops::percent_format_list(v, a.args));
    Value fmt = soft_str(v);
    Value args;
    if (!a.kwargs.empty()) {
      Dict d;
      // Keyword arguments become a dict, for formats that name their fields as in "%(name)s".
      for (const auto& [k, x] : a.kwargs) d.set(Value(k), x);
      args = Value(std::move(d));
    } else if (!fmt.is_safe() && fmt.is_string()) {
      return Value(ops::percent_format_list(fmt, a.args));
    } else {
      args = Value::tuple(a.args.to_vector());
    }
    return ops::mod(fmt, args);
  });
  add("groupby", do_groupby);
  add("indent", do_indent);
  add("int", do_int);
  add("items", [](State&, V v, A) -> Value {
    // An undefined value gives no pairs, while any other value that is not a mapping is an error.
    if (v.is_undefined()) return Value(List{});
    if (!v.is_dict()) throw_type_error("Can only get item pairs from a mapping.");
    List out;
    for (const auto& [k, x] : v.dict()) out.push_back(Value::tuple({k, x}));
    return Value(std::move(out));
  });
  add("join", do_join);
  add("list", [](State&, V v, A) { return Value(to_list(v)); });
  add("lower", [](State&, V v, A) {
    Value tmp;
    const Value& s = soft_str_ref(v, tmp);
    // Text the conversion would not change is returned as it is, without building a second string.
    if (text::case_unchanged(s.str(), false)) return s;
    return same_kind(s, text::lower(s.str()));
  });
  add("upper", [](State&, V v, A) {
    Value tmp;
    const Value& s = soft_str_ref(v, tmp);
    if (text::case_unchanged(s.str(), true)) return s;
    return same_kind(s, text::upper(s.str()));
  });
  add("map", do_map);
  add("max", [](State&, V v, A a) { return min_max(v, a, true); });
  add("min", [](State&, V v, A a) { return min_max(v, a, false); });
  add("replace", do_replace);
  add("select", [](State& st, V v, A a) { return select_or_reject(st, v, a, true, false); });
  add("reject", [](State& st, V v, A a) { return select_or_reject(st, v, a, false, false); });
  add("selectattr", [](State& st, V v, A a) { return select_or_reject(st, v, a, true, true); });
  add("rejectattr", [](State& st, V v, A a) { return select_or_reject(st, v, a, false, true); });
  add("reverse", [](State&, V v, A) -> Value {
    if (v.is_string()) return ops::slice(v, Value::none(), Value::none(), Value(-1));
    // to_list gives a list of this filter's own, so reversing it leaves the template's value
    // alone.
    List items = to_list(v);
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  });
  add("round", do_round);
  // Only marks the text as Markup; nothing is escaped or checked.
  add("safe", [](State&, V v, A) { return v.is_safe() ? v : Value::safe(v.to_string()); });
  add("sort", [](State&, V v, A a) -> Value {
    bool reverse = P(a, 0, "reverse", Value(false)).truthy();
    bool case_sensitive = P(a, 1, "case_sensitive", Value(false)).truthy();
    Value attribute = P(a, 2, "attribute", Value::none());
    List items = to_list(v);
    AttrGetter g = make_getter(attribute, case_sensitive, true);
    // make_getter leaves multi on for a single dotted path such as "a.b". Turning it off there
    // makes the key the value itself instead of a list holding it; "a,b" keeps its list of two
    // keys.
    g.multi = attribute.is_string() && attribute.str().find(',') != std::string::npos;
    std::vector<Value> keys;
    keys.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      keys.push_back(g(items[i]));
    }
    stable_sort_by(items, keys, reverse);
    return Value(std::move(items));
  });
  add("string", [](State&, V v, A) { return soft_str(v); });
  add("striptags", do_striptags);
  add("sum", [](State&, V v, A a) -> Value {
    Value attribute = P(a, 0, "attribute", Value::none());
    Value total = P(a, 1, "start", Value(0));
    AttrGetter g = make_getter(attribute, true, false);
    List tmp;
    const List& items = items_of(v, tmp);
    for (size_t i = 0; i < items.size(); ++i) {
      // Starts from the start argument, which is also the result for an empty sequence. The getter
      // is case-sensitive, so text that is added up keeps its case.
      total = ops::add(total, attribute.is_none() ? items[i] : g(items[i]));
    }
    return total;
  });
  add("title", do_title);
  add("tojson", do_tojson);
  add("trim", [](State&, V v, A a) -> Value {
    Value tmp;
    const Value& s = soft_str_ref(v, tmp);
    static const Value none = Value::none();
    const Value& chars = P(a, 0, "chars", none);
    if (chars.is_none()) {
      std::string_view kept = text::strip(s.str());
      // strip gives a view into the text, so an equal size means nothing was removed and the value
      // can be returned as it is.
      if (kept.size() == s.str().size()) return s;
      return same_kind(s, std::string(kept));
    }
    return same_kind(s, text::strip_chars(s.str(), chars.to_string()));
  });
  add("truncate", do_truncate);
  add("unique", [](State&, V v, A a) -> Value {
    bool case_sensitive = P(a, 0, "case_sensitive", Value(false)).truthy();
    Value attribute = P(a, 1, "attribute", Value::none());
    // Keys as the case-sensitive getter finds them; text keys are compared
    // by their text (lowered unless case_sensitive) without a value for
    // each, the others (which no text equals) as values.
    AttrGetter g = make_getter(attribute, true, false);
    List out, seen, tmp;
    std::vector<std::string> seen_text;
    std::string lowered;
    for (const auto& x : items_of(v, tmp)) {
      Value k = g(x);
      if (k.is_string()) {
        // key views k or lowered, both of which live until the end of this round. What is
        // remembered in seen_text is a copy.
        std::string_view key = k.str();
        if (!case_sensitive && !text::case_unchanged(key, false)) {
          lowered.clear();
          if (!text::append_case(key, false, lowered)) lowered = text::lower(key);
          key = lowered;
        }
        // A linear search: the work grows with the square of the number of distinct keys.
        if (std::find(seen_text.begin(), seen_text.end(), key) != seen_text.end()) continue;
        seen_text.emplace_back(key);
      } else {
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
        seen.push_back(k);
      }
      // The first item of each key stays, in its original form: "a", "A" and "b" give "a" and "b".
      out.push_back(x);
    }
    return Value(std::move(out));
  });
  add("urlencode", do_urlencode);
  add("wordcount", do_wordcount);
  add("batch", [](State&, V v, A a) -> Value {
    int64_t n = to_int(P(a, 0, "linecount"), "linecount");
    Value fill = P(a, 1, "fill_with", Value::none());
    List out, tmp;
    for (const auto& x : to_list(v)) {
      // A full row is put out when the next item arrives, so the last row, full or not, is left
      // for the code after the loop. Five items with linecount 3 and a fill of "-" give rows of 1,
      // 2, 3 and 4, 5, "-".
      if (static_cast<int64_t>(tmp.size()) == n) {
        out.push_back(Value(std::move(tmp)));
        tmp.clear();
      }
      tmp.push_back(x);
    }
    if (!tmp.empty()) {
      if (!fill.is_none())
        while (static_cast<int64_t>(tmp.size()) < n) tmp.push_back(fill);
      out.push_back(Value(std::move(tmp)));
    }
    return Value(std::move(out));
  });
  add("slice", [](State&, V v, A a) -> Value {
    int64_t slices = to_int(P(a, 0, "slices"), "slices");
    Value fill = P(a, 1, "fill_with", Value::none());
    List seq = to_list(v), out;
    int64_t length = static_cast<int64_t>(seq.size());
    if (slices <= 0) throw TemplateRuntimeError("ZeroDivisionError", "integer division or modulo by zero", {}, 0);
    // The first extra columns get one item more than the others. 7 items in 3 slices give per = 2
    // and extra = 1, so the columns cover items 0 to 2, 3 to 4 and 5 to 6.
    int64_t per = length / slices, extra = length % slices, offset = 0;
    for (int64_t i = 0; i < slices; ++i) {
      int64_t start = offset + i * per;
      // offset must grow between start and end: that makes this column one longer and shifts the
      // later ones.
      if (i < extra) ++offset;
      int64_t end = offset + (i + 1) * per;
      List tmp(seq.begin() + start, seq.begin() + end);
      // The shorter columns get one fill value. When the items divide evenly, extra is 0 and every
      // column gets one.
      if (!fill.is_none() && i >= extra) tmp.push_back(fill);
      out.push_back(Value(std::move(tmp)));
    }
    return Value(std::move(out));
  });
  add("filesizeformat", do_filesizeformat);
  add("xmlattr", [](State& st, V v, A a) -> Value {
    bool autospace = P(a, 0, "autospace", Value(true)).truthy();
    std::string out;
    if (v.is_dict()) {
      for (const auto& [k, x] : v.dict()) {
        // Entries that are None or undefined leave their attribute out altogether.
        if (x.is_none() || x.is_undefined()) continue;
        if (!out.empty()) out += ' ';
        out += escape_html(k.to_string()) + "=\"" + escape_html(x.to_string()) + "\"";
      }
    }
    // The leading space lets the result follow a tag name directly, and an empty result adds no
    // space.
    if (autospace && !out.empty()) out = " " + out;
    // Names and values are already escaped, so under autoescape the result is marked as Markup to
    // keep it from being escaped again.
    return st.autoescape ? Value::safe(std::move(out)) : Value(std::move(out));
  });
}

}  // namespace jinja

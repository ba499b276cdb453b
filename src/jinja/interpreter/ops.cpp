// Operators with Python semantics.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "jinja/error.h"
#include "jinja/interpreter/state.h"
#include "jinja/text.h"
#include "support/encoding.h"

namespace jinja::ops {

namespace {

using K = Value::Kind;

// Bool counts as an integer, as in Python, so true + true takes the integer path of add and gives
// 2.
bool is_intlike(const Value& v) {
  return v.kind() == K::Int || v.kind() == K::Bool;
}
// Call only after is_intlike has said yes: whatever is not a Bool is read with as_int.
int64_t ival(const Value& v) {
  return v.kind() == K::Bool ? (v.as_bool() ? 1 : 0) : v.as_int();
}

// The operators call this before they look at kinds, so an undefined name is reported with its own
// message and not as an unsupported operand type. With both undefined, the left one is reported.
void check_undefined(const Value& a, const Value& b) {
  if (a.is_undefined()) throw UndefinedError(a.undefined_message());
  if (b.is_undefined()) throw UndefinedError(b.undefined_message());
}

// Being noreturn, it can stand as the last statement of an operator that must otherwise return a
// Value.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw_type_error(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                   b.type_name() + "'");
}

// The Python exception name travels in the first argument, since the C++ type is the general
// TemplateRuntimeError. Integer operators must call this before dividing, because integer division
// by zero is undefined in C++.
[[noreturn]] void zero_division(const char* msg) {
  throw TemplateRuntimeError("ZeroDivisionError", msg, {}, 0);
}

// std::fmod gives the remainder the sign of the dividend, Python gives it the sign of the divisor.
// A nonzero remainder of the wrong sign is therefore shifted by one b: for -7.0 and 3.0 fmod
// yields -1.0, and adding 3.0 gives 2.0.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0.0) {
    if ((b < 0) != (m < 0)) m += b;
  } else {
    // A zero remainder takes the divisor's sign too: 6.0 % -3.0 is -0.0.
    m = std::copysign(0.0, b);
  }
  return m;
}

// C++ division cuts towards zero, Python's // rounds down. For -7 and 2, q is -3 with remainder
// -1; the signs differ, so q becomes -4. An exact quotient such as 8 / -2 is left alone. The
// caller has ruled out b == 0.
int64_t py_floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Keeps a == b * floordiv + mod together with py_floordiv: for -7 and 2 the C++ remainder -1
// becomes 1, and 2 * -4 + 1 is -7. Here too b must not be 0.
int64_t py_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// A count of zero or less skips the loop and gives an empty value of the same sort, as in Python.
// The safe mark and the tuple flag carry over to the result. The caller makes sure that seq is a
// string or a list.
Value repeat(const Value& seq, int64_t n) {
  if (seq.is_string()) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += seq.str();
    return seq.is_safe() ? Value::safe(std::move(out)) : Value(std::move(out));
  }
  List out;
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), seq.list().begin(), seq.list().end());
  return seq.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

}  // namespace

// The cases run from narrow to wide: two integers, then any two numbers, then strings, then lists.
// Integers must come first, because going through double would lose digits above 2^53.
Value add(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_intlike(a) && is_intlike(b)) {
    int64_t r;
    // Where Python would go on with a big integer, a sum beyond 64 bits becomes a float:
    // 9223372036854775807 + 1 gives about 9.22e18. It is added again from the operands, as r holds
    // the wrapped value after an overflow.
    if (!__builtin_add_overflow(ival(a), ival(b), &r)) return Value(r);
    return Value(static_cast<double>(ival(a)) + static_cast<double>(ival(b)));
  }
  if (a.is_number() && b.is_number()) return Value(a.to_double() + b.to_double());
  if (a.is_string() && b.is_string()) {
    // When just one side is safe, the plain side is escaped first, so the joined text may be
    // marked safe: safe "<b>" + plain "a<c" gives safe "<b>a&lt;c". Two strings of the same sort
    // are joined untouched.
    if (a.is_safe() && !b.is_safe()) return Value::safe(a.str() + escape_html(b.str()));
    if (!a.is_safe() && b.is_safe()) return Value::safe(escape_html(a.str()) + b.str());
    std::string s = a.str() + b.str();
    return a.is_safe() ? Value::safe(std::move(s)) : Value(std::move(s));
  }
  // A list and a tuple do not mix and fall through to the errors below. The left list is copied
  // before it grows, so neither operand changes.
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    List l = a.list();
    l.insert(l.end(), b.list().begin(), b.list().end());
    return a.is_tuple() ? Value::tuple(std::move(l)) : Value(std::move(l));
  }
  // No pair matched, so the left operand picks the wording of the error, as in Python.
  if (a.is_string() && !a.is_safe())
    throw_type_error("can only concatenate str (not \"" + b.type_name() + "\") to str");
  if (a.is_list() && !a.is_tuple())
    throw_type_error("can only concatenate list (not \"" + b.type_name() + "\") to list");
  if (a.is_tuple()) throw_type_error("can only concatenate tuple (not \"" + b.type_name() + "\") to tuple");
  unsupported("+", a, b);
}

Value sub(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_intlike(a) && is_intlike(b)) {
    int64_t r;
    if (!__builtin_sub_overflow(ival(a), ival(b), &r)) return Value(r);
    return Value(static_cast<double>(ival(a)) - static_cast<double>(ival(b)));
  }
  if (a.is_number() && b.is_number()) return Value(a.to_double() - b.to_double());
  unsupported("-", a, b);
}

// A sequence may stand on either side of its count, so 3 * "ab" and "ab" * 3 both reach repeat; a
// Bool works as a count of 0 or 1.
Value mul(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_intlike(a) && is_intlike(b)) {
    int64_t r;
    if (!__builtin_mul_overflow(ival(a), ival(b), &r)) return Value(r);
    return Value(static_cast<double>(ival(a)) * static_cast<double>(ival(b)));
  }
  if (a.is_number() && b.is_number()) return Value(a.to_double() * b.to_double());
  if ((a.is_string() || a.is_list()) && is_intlike(b)) return repeat(a, ival(b));
  if ((b.is_string() || b.is_list()) && is_intlike(a)) return repeat(b, ival(a));
  if ((a.is_string() || a.is_list()) && b.is_float())
    throw_type_error("can't multiply sequence by non-int of type 'float'");
  unsupported("*", a, b);
}

// The result is a float even for two integers: 4 / 2 gives 2.0. The zero test on the double also
// catches -0.0 and false; the wording depends on whether both operands are integers.
Value div(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (a.is_number() && b.is_number()) {
    double y = b.to_double();
    if (y == 0.0) zero_division(is_intlike(b) && is_intlike(a) ? "division by zero" : "float division by zero");
    return Value(a.to_double() / y);
  }
  unsupported("/", a, b);
}

// Two integers give an integer, any float operand makes the result a float: 7 // 2 is 3, 7.0 // 2
// is 3.0. std::floor rounds down for negative values as well, so -7.0 // 2 is -4.0.
Value floordiv(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_intlike(a) && is_intlike(b)) {
    if (ival(b) == 0) zero_division("integer division or modulo by zero");
    return Value(py_floordiv(ival(a), ival(b)));
  }
  if (a.is_number() && b.is_number()) {
    double y = b.to_double();
    if (y == 0.0) zero_division("float floor division by zero");
    return Value(std::floor(a.to_double() / y));
  }
  unsupported("//", a, b);
}

// Serves both as remainder and as Python's string formatting; the kind of the left operand
// decides, and a string accepts any defined right operand.
Value mod(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_intlike(a) && is_intlike(b)) {
    if (ival(b) == 0) zero_division("integer division or modulo by zero");
    return Value(py_mod(ival(a), ival(b)));
  }
  if (a.is_number() && b.is_number()) {
    double y = b.to_double();
    if (y == 0.0) zero_division("float modulo");
    return Value(py_fmod(a.to_double(), y));
  }
  if (a.is_string()) {
    if (a.is_safe()) {
      // Markup % args escapes the arguments.
      Value args = b;
      // Strings already marked safe pass through, or their markup would be escaped twice. Numbers
      // keep their kind, so "%d" still finds a number to format.
      auto esc = [](const Value& v) { return v.is_string() && !v.is_safe() ? Value::safe(escape_html(v.str())) : v; };
      if (b.is_tuple()) {
        List l;
        for (const auto& v : b.list()) l.push_back(esc(v));
        // Must be a tuple again: percent_format spreads only a tuple over the fields and would
        // take a list as one single argument.
        args = Value::tuple(std::move(l));
      } else if (b.is_dict()) {
        Dict d;
        // Keys stay as they are, so that "%(key)s" still finds its entry.
        for (const auto& [k, v] : b.dict()) d.set(k, esc(v));
        args = Value(std::move(d));
      } else {
        args = esc(b);
      }
      std::string s = percent_format(a, args);
      return Value::safe(std::move(s));
    }
    return Value(percent_format(a, b));
  }
  unsupported("%", a, b);
}

Value pow(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (is_intlike(a) && is_intlike(b)) {
    int64_t base = ival(a), e = ival(b);
    // A negative exponent leaves the integers: 2 ** -1 is 0.5. Zero has no inverse and is refused
    // before std::pow could return infinity.
    if (e < 0) {
      if (base == 0) zero_division("0.0 cannot be raised to a negative power");
      return Value(std::pow(static_cast<double>(base), static_cast<double>(e)));
    }
    // Repeated multiplication keeps the result exact while it fits: 2 ** 62 stays an integer, 2 **
    // 63 overflows, stops the loop and is computed as a float. An exponent of 0 runs no step and
    // gives 1, also for base 0.
    int64_t r = 1;
    bool overflow = false;
    for (int64_t i = 0; i < e && !overflow; ++i) overflow = __builtin_mul_overflow(r, base, &r);
    if (!overflow) return Value(r);
    return Value(std::pow(static_cast<double>(base), static_cast<double>(e)));
  }
  if (a.is_number() && b.is_number()) {
    if (a.to_double() == 0.0 && b.to_double() < 0) zero_division("0.0 cannot be raised to a negative power");
    return Value(std::pow(a.to_double(), b.to_double()));
  }
  unsupported("** or pow()", a, b);
}

Value neg(const Value& a) {
  if (a.is_undefined()) throw UndefinedError(a.undefined_message());
  if (is_intlike(a)) return Value(-ival(a));
  if (a.is_float()) return Value(-a.as_float());
  throw_type_error("bad operand type for unary -: '" + a.type_name() + "'");
}

// A Bool turns into its integer, so +true is 1 and not true; a float is returned as it is.
Value pos(const Value& a) {
  if (a.is_undefined()) throw UndefinedError(a.undefined_message());
  if (is_intlike(a)) return Value(ival(a));
  if (a.is_float()) return a;
  throw_type_error("bad operand type for unary +: '" + a.type_name() + "'");
}

// Gives -1, 0 or 1 and throws for pairs without an order, such as a string and a number. Two
// integers are compared as integers, since as doubles 2^53 and 2^53 + 1 would look equal.
int compare(const Value& a, const Value& b) {
  check_undefined(a, b);
  if (a.is_number() && b.is_number()) {
    if (is_intlike(a) && is_intlike(b)) return ival(a) < ival(b) ? -1 : ival(a) > ival(b) ? 1 : 0;
    double x = a.to_double(), y = b.to_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // Comparing bytes is enough: the byte order of UTF-8 text is the order of its code points,
    // which is what Python compares.
    int c = a.str().compare(b.str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    const List& x = a.list();
    const List& y = b.list();
    // The first unequal pair decides. Equal items are skipped with ==, so items that have no order
    // throw only when they differ: [none, 1] against [none, 2] gives -1. If one list is the start
    // of the other, the shorter is smaller.
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] == y[i]) continue;
      return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  throw_type_error("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
}

// Needs no float case of its own: the 0 that compare gives for a NaN already makes this false.
bool lt(const Value& a, const Value& b) {
  return compare(a, b) < 0;
}

// Python's answer: a float NaN is neither smaller, equal nor greater, so
// both are false with it, where the three-way compare would say "equal".
bool le(const Value& a, const Value& b) {
  // Pairs of integers are kept out of the double comparison, which would round large ones.
  if (a.is_number() && b.is_number() && !(is_intlike(a) && is_intlike(b))) return a.to_double() <= b.to_double();
  return compare(a, b) <= 0;
}

bool ge(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number() && !(is_intlike(a) && is_intlike(b))) return a.to_double() >= b.to_double();
  return compare(a, b) >= 0;
}

// What "in" means depends on the container: a substring for strings, an equal item for lists, a
// key for dicts. An empty string is found in every string.
bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case K::String:
      if (item.is_undefined()) throw UndefinedError(item.undefined_message());
      if (!item.is_string()) throw_type_error("'in <string>' requires string as left operand, not " + item.type_name());
      return container.str().find(item.str()) != std::string::npos;
    case K::List:
      for (const auto& v : container.list())
        if (v == item) return true;
      return false;
    case K::Dict:
      return container.dict().contains(item);
    // An undefined container acts as an empty one, so the test is false and does not throw.
    case K::Undefined:
      return false;
    // Objects are searched by walking what they iterate over, so a miss costs a full pass.
    case K::Object: {
      for (const auto& v : container.iterate())
        if (v == item) return true;
      return false;
    }
    default:
      throw_type_error("argument of type '" + container.type_name() + "' is not iterable");
  }
}

// Three ways through: strings with step 1 and no negative bound, then any other step 1 slice as
// one contiguous range, then the general walk over indices for other steps. Each keeps the safe
// mark or the tuple flag of obj.
Value slice(const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
  if (obj.is_undefined()) throw UndefinedError(obj.undefined_message());
  // nullopt means a bound left out. It must stay distinct from 0, because the default depends on
  // the direction of the step.
  auto as_index = [](const Value& v, const char* what) -> std::optional<int64_t> {
    if (v.is_none() || v.is_undefined()) return std::nullopt;
    if (is_intlike(v)) return ival(v);
    (void)what;
    throw_type_error("slice indices must be integers or None or have an __index__ method");
  };
  std::optional<int64_t> start = as_index(start_v, "start"), stop = as_index(stop_v, "stop"),
                         step_o = as_index(step_v, "step");
  int64_t step = step_o.value_or(1);
  if (step == 0) throw_value_error("slice step cannot be zero");
  if (step == 1 && obj.is_string() && (!start || *start >= 0) && (!stop || *stop >= 0)) {
    // "name[:1]", "iso[5:7]": counted from the front, so only the code
    // points up to the stop are walked.
    const std::string& s = obj.str();
    const int64_t b = start.value_or(0);
    // Bounds count code points while substr needs bytes; offset_of translates.
    const size_t from = b > 0 ? text::offset_of(s, static_cast<size_t>(b)) : 0;
    size_t to = s.size();
    if (stop)
      to = *stop <= b ? from : from + text::offset_of(std::string_view(s).substr(from), static_cast<size_t>(*stop - b));
    // Nothing is cut off, so the value itself is returned without a copy.
    if (from == 0 && to == s.size()) return obj;
    std::string r = s.substr(from, to - from);
    return obj.is_safe() ? Value::safe(std::move(r)) : Value(std::move(r));
  }
  if (step == 1 && (obj.is_string() || obj.is_list())) {
    // The common case ("name[:1]", "items[:3]"): one contiguous range, cut
    // without decoding the string into code points.
    const int64_t n =
        obj.is_string() ? static_cast<int64_t>(text::length(obj.str())) : static_cast<int64_t>(obj.list().size());
    // Negative bounds count from the end, and everything is clamped to 0..n: with n = 5, -2
    // becomes 3, -9 becomes 0 and 8 becomes 5.
    auto norm = [n](std::optional<int64_t> v, int64_t dflt) {
      if (!v) return dflt;
      int64_t x = *v;
      if (x < 0) x = std::max<int64_t>(x + n, 0);
      return std::min(x, n);
    };
    // The stop is raised to at least the start, so [4:2] on five items gives the empty range 4..4
    // and not a negative length.
    const int64_t b = norm(start, 0), e = std::max(norm(stop, n), b);
    if (b == 0 && e == n) return obj;  // the whole value; strings and lists never change
    if (obj.is_list()) {
      const List& l = obj.list();
      List r(l.begin() + b, l.begin() + e);
      return obj.is_tuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
    }
    const std::string& s = obj.str();
    size_t from, to;
    // As many code points as bytes means one byte each, so indices are byte offsets already and no
    // walk is needed.
    if (static_cast<size_t>(n) == s.size()) {
      from = static_cast<size_t>(b);
      to = static_cast<size_t>(e);
    } else {
      from = text::offset_of(s, static_cast<size_t>(b));
      to = from + text::offset_of(std::string_view(s).substr(from), static_cast<size_t>(e - b));
    }
    std::string r = s.substr(from, to - from);
    return obj.is_safe() ? Value::safe(std::move(r)) : Value(std::move(r));
  }
  // A step other than 1 needs access by index, so a string is decoded into code points first.
  // Lists leave chars empty and are read directly.
  std::u32string chars;
  int64_t n;
  if (obj.is_string()) {
    chars = text::decode(obj.str());
    n = static_cast<int64_t>(chars.size());
  } else if (obj.is_list()) {
    n = static_cast<int64_t>(obj.list().size());
  } else {
    throw_type_error("'" + obj.type_name() + "' object is not subscriptable");
  }
  // Clamps to where the walk can start or end. Going backwards that is n - 1 at the top and -1,
  // one before the first item, at the bottom; going forwards it is n and 0.
  auto norm = [&](std::optional<int64_t> v, int64_t dflt, bool is_stop) {
    (void)is_stop;
    if (!v) return dflt;
    int64_t x = *v;
    if (x < 0) {
      x += n;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= n) {
      x = step < 0 ? n - 1 : n;
    }
    return x;
  };
  int64_t b = norm(start, step < 0 ? n - 1 : 0, false);
  // The default of -1 is returned by norm untouched, whereas a -1 written in the template means
  // the last item. So [::-1] on three items walks from 2 down to 0, visiting 2, 1, 0.
  int64_t e = norm(stop, step < 0 ? -1 : n, true);
  std::vector<int64_t> idx;
  if (step > 0)
    for (int64_t i = b; i < e; i += step) idx.push_back(i);
  else
    for (int64_t i = b; i > e; i += step) idx.push_back(i);
  if (obj.is_string()) {
    std::u32string r;
    for (int64_t i : idx) r += chars[static_cast<size_t>(i)];
    std::string s = text::encode(r);
    return obj.is_safe() ? Value::safe(std::move(s)) : Value(std::move(s));
  }
  List r;
  for (int64_t i : idx) r.push_back(obj.list()[static_cast<size_t>(i)]);
  return obj.is_tuple() ? Value::tuple(std::move(r)) : Value(std::move(r));
}

namespace {

// The general path for one field: the conversion builds body, then sign flags or the text
// precision are applied, and padding comes last so that it sees the final length. A prec of -1
// means that none was given.
std::string format_one(const Value& v, char conv, const std::string& flags, int width, int prec) {
  std::string body;
  bool numeric = false;
  switch (conv) {
    case 's':
      body = v.to_string();
      break;
    case 'r':
      body = v.repr();
      break;
    case 'a':
      body = v.repr();
      break;
    case 'd':
    case 'i':
    case 'u': {
      if (!v.is_number())
        throw_type_error("%" + std::string(1, conv) + " format: a real number is required, not " + v.type_name());
      if (v.is_float() && !(std::fabs(v.as_float()) < 9.2e18)) {
        // Beyond 64 bits Python keeps exact big integers; print the float's integer value.
        char big[512];
        // Casting such a value to int64_t would be undefined, so snprintf writes its digits. The
        // largest double has 309 of them, which fits the buffer with a sign.
        std::snprintf(big, sizeof big, "%.0f", std::trunc(v.as_float()));
        body = big;
      } else {
        // The fraction is cut towards zero: "%d" of -3.7 gives -3.
        int64_t x = is_intlike(v) ? ival(v) : static_cast<int64_t>(std::trunc(v.as_float()));
        body = std::to_string(x);
      }
      numeric = true;
      break;
    }
    case 'x':
    case 'X':
    case 'o': {
      if (!is_intlike(v))
        throw_type_error("%" + std::string(1, conv) + " format: an integer is required, not " + v.type_name());
      int64_t x = ival(v);
      char buf[40];
      std::string f = "%";
      if (flags.find('#') != std::string::npos) f += '#';
      f += conv == 'o' ? "llo" : conv == 'x' ? "llx" : "llX";
      // The magnitude is printed and the sign put in front, because the unsigned conversion would
      // show a negative number as its two's complement: -255 gives "-ff".
      std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(x < 0 ? -x : x));
      body = (x < 0 ? "-" : "") + std::string(buf);
      if (conv == 'o' && flags.find('#') != std::string::npos) body.insert(body.find('0'), "o");
      numeric = true;
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (!v.is_number()) throw_type_error("must be real number, not " + v.type_name());
      char buf[512];
      // std::to_chars ignores the locale, so the decimal point stays a point. The '#' flag is left
      // to snprintf, which knows it, and so are infinities and NaN.
      if ((conv == 'f' || conv == 'F') && flags.find('#') == std::string::npos && std::isfinite(v.to_double())) {
        auto r = std::to_chars(buf, buf + sizeof buf, v.to_double(), std::chars_format::fixed, prec < 0 ? 6 : prec);
        if (r.ec == std::errc()) {
          body.assign(buf, r.ptr);
          numeric = true;
          break;
        }
      }
      std::string f = "%";
      if (flags.find('#') != std::string::npos) f += '#';
      f += ".*";
      f += conv;
      std::snprintf(buf, sizeof buf, f.c_str(), prec < 0 ? 6 : prec, v.to_double());
      body = buf;
      numeric = true;
      break;
    }
    case 'c':
      if (is_intlike(v)) {
        // The number is a code point, written as UTF-8: 8364 gives the euro sign.
        support::encoding::append_utf8(body, static_cast<char32_t>(ival(v)));
      } else {
        body = v.to_string();
      }
      break;
    default:
      throw_value_error(std::string("unsupported format character '") + conv + "'");
  }
  // Only numbers take a sign, and '+' wins over the space: "%+d" of 5 gives "+5". For text the
  // precision is a maximum length in code points, so "%.3s" never cuts through a multi-byte
  // character.
  if (numeric) {
    if (body[0] != '-') {
      if (flags.find('+') != std::string::npos)
        body = "+" + body;
      else if (flags.find(' ') != std::string::npos)
        body = " " + body;
    }
  } else if (prec >= 0 && conv != 'c') {
    body = std::string(body.substr(0, text::offset_of(body, static_cast<size_t>(prec))));
  }
  // The width counts code points too; with bytes, accented text would get too little padding.
  int len = static_cast<int>(text::length(body));
  if (width > len) {
    size_t pad = static_cast<size_t>(width - len);
    if (flags.find('-') != std::string::npos) {
      body.append(pad, ' ');
    } else if (numeric && flags.find('0') != std::string::npos) {
      // Zeros go between sign and digits: "%+05d" of 42 has body "+42" and two zeros to add,
      // giving "+0042". The '-' flag was tested before, so it overrides '0'.
      size_t sign = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
      body.insert(sign, pad, '0');
    } else {
      body.insert(0, pad, ' ');
    }
  }
  return body;
}

}  // namespace

namespace {
std::string percent_format_impl(const std::string& fmt, const Value& args, const ArgList& positional, bool mapping);
}

// A dict serves as the mapping for "%(key)s", a tuple is spread over the fields, and any other
// value, a list included, is the one argument: "%s" % [1, 2] prints the whole list.
std::string percent_format(const Value& fmt_v, const Value& args) {
  ArgList positional;
  bool mapping = args.is_dict();
  if (args.is_tuple())
    positional.assign(args.list().begin(), args.list().end());
  else if (!mapping)
    positional.push_back(args);
  return percent_format_impl(fmt_v.str(), args, positional, mapping);
}

std::string percent_format_list(const Value& fmt, const ArgList& args) {
  // The arguments are a tuple, as in Python's "fmt % (a, b)": a single dict
  // among them is a value to print, not a mapping for "%(key)s".
  return percent_format_impl(fmt.str(), Value(), args, false);
}

namespace {
// '0' is a flag only ahead of the width: in "%05d" it is read here and 5 is the width, while in
// "%10d" the 1 ends the flags and the 0 belongs to the width.
bool is_format_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

}  // namespace

// |x| * 10^N is exact in the 64-bit mantissa of a long double (53 bits of x
// times 5^N < 2^10, times a power of two), so rounding it half to even in
// the default rounding mode yields the correctly rounded decimal that
// Python prints.
char* fixed_fast(double x, int prec, char* buf) {
  // Both tables end at four decimals, so prec must lie in 0..4; the caller checks it against
  // kFixedFastMaxPrecision.
  static const long double scale[] = {1.0L, 10.0L, 100.0L, 1000.0L, 10000.0L};
  static const uint64_t pow10[] = {1, 10, 100, 1000, 10000};
  char* p = buf;
  // Taken from the sign bit before rounding, so -0.001 with two decimals gives "-0.00", as in
  // Python.
  if (std::signbit(x)) *p++ = '-';
  long double y = std::fabs(static_cast<long double>(x)) * scale[prec];
  // The scaled value has to fit the signed 64-bit result of llrint. The negated test refuses NaN
  // as well. After nullptr the caller starts again at the beginning of buf.
  if (!(y < 9.0e18L)) return nullptr;
  // Ties go to the even neighbour: 0.125 with two decimals scales to 12.5, rounds to 12 and prints
  // "0.12".
  auto m = static_cast<uint64_t>(std::llrint(y));
  uint64_t whole = m / pow10[prec], frac = m % pow10[prec];
  // The limit assumes that buf has room for at least 32 characters.
  p = std::to_chars(p, buf + 32, whole).ptr;
  if (prec > 0) {
    *p++ = '.';
    // Digits are filled from the last to the first, which keeps leading zeros: 1.05 with two
    // decimals gives m = 105, whole 1, frac 5, written as "05".
    for (int d = prec - 1; d >= 0; --d) {
      p[d] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += prec;
  }
  return p;
}

namespace {

// Reads each field in the order of the syntax: key, flags, width, precision, conversion. args is
// used only when mapping is true; otherwise argi walks through positional from left to right.
std::string percent_format_impl(const std::string& fmt, const Value& args, const ArgList& positional, bool mapping) {
  std::string out;  // short results stay in the string itself
  size_t argi = 0;
  bool used_mapping_key = false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      // The text up to the next field in one piece.
      const size_t next = fmt.find('%', i);
      const size_t end = next == std::string::npos ? fmt.size() : next;
      out.append(fmt, i, end - i);
      // One short of the next '%', as the loop's ++i steps onto it.
      i = end - 1;
      continue;
    }
    if (++i >= fmt.size()) throw_value_error("incomplete format");
    const Value* arg = nullptr;
    Value keyed;
    if (fmt[i] == '(') {
      size_t close = fmt.find(')', i);
      if (close == std::string::npos) throw_value_error("incomplete format key");
      std::string key = fmt.substr(i + 1, close - i - 1);
      if (!mapping) throw_type_error("format requires a mapping");
      const Value* found = args.dict().find(std::string_view(key));
      if (!found) throw TemplateRuntimeError("KeyError", "'" + key + "'", {}, 0);
      // Held in keyed, which lives until the end of this field, so arg stays valid while it is
      // formatted.
      keyed = *found;
      arg = &keyed;
      used_mapping_key = true;
      i = close + 1;
    }
    std::string flags;
    while (i < fmt.size() && is_format_flag(fmt[i])) flags += fmt[i++];
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    // -1 stands for no precision, while a point without digits means 0: "%.f" of 2.7 prints "3".
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) throw_value_error("incomplete format");
    char conv = fmt[i];
    // "%%" is settled before an argument is fetched, so it uses none up.
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!arg) {
      if (mapping) {
        // A field without a key in mapping mode formats the dict itself: "%s" prints all of it.
        arg = &args;
      } else {
        if (argi >= positional.size()) throw_type_error("not enough arguments for format string");
        arg = &positional[argi++];
      }
    }
    // Fast paths for the usual "%s", "%d", "%04d" and "%.2f".
    if (flags.empty() || flags == "0") {
      char buf[64];
      // Starts as a failure, so only a branch that has written digits into buf reaches the output
      // below. All other fields drop through to format_one.
      std::to_chars_result r{nullptr, std::errc::invalid_argument};
      if ((conv == 'd' || conv == 'i') && (arg->is_int() || arg->is_bool()) && prec < 0) {
        r = std::to_chars(buf, buf + sizeof buf, ival(*arg));
      } else if ((conv == 'f' || conv == 'F') && arg->is_number() && std::isfinite(arg->to_double())) {
        char* end = prec >= 0 && prec <= kFixedFastMaxPrecision ? fixed_fast(arg->to_double(), prec, buf) : nullptr;
        if (end) {
          r.ptr = end;
          r.ec = std::errc();
        } else {
          // A number too long for buf, such as 1e100, sets ec and is left to format_one with its
          // larger buffer.
          r = std::to_chars(buf, buf + sizeof buf, arg->to_double(), std::chars_format::fixed, prec < 0 ? 6 : prec);
        }
      } else if (conv == 's' && width == 0 && prec < 0) {
        // Written straight into out, with no temporary string.
        arg->append_to(out);
        continue;
      }
      if (r.ec == std::errc()) {
        size_t len = static_cast<size_t>(r.ptr - buf);
        if (static_cast<size_t>(width) > len) {
          size_t pad = static_cast<size_t>(width) - len;
          if (flags.empty()) {
            out.append(pad, ' ');
            out.append(buf, len);
          } else {
            // Zeros follow the sign: "%06.2f" of -1.5 has "-1.50", five characters, so one zero
            // goes in after the minus and gives "-01.50".
            size_t sign = buf[0] == '-' ? 1 : 0;
            out.append(buf, sign);
            out.append(pad, '0');
            out.append(buf + sign, len - sign);
          }
        } else {
          out.append(buf, len);
        }
        continue;
      }
    }
    out += format_one(*arg, conv, flags, width, prec);
  }
  // Positional arguments must all be used, so "text" % 5 throws; unused keys of a dict are
  // allowed.
  if (!mapping && argi < positional.size() && !used_mapping_key)
    throw_type_error("not all arguments converted during string formatting");
  return out;
}
}  // namespace

// Appends v to out as template output. Only strings carry a safe mark that is honoured here;
// numbers, bools, none and undefined are written without escaping.
void write_value(const Value& v, bool autoescape, std::string& out) {
  switch (v.kind()) {
    case K::String:
      if (autoescape && !v.is_safe())
        escape_html(v.str(), out);
      else
        out += v.str();
      return;
    case K::Int:
    case K::Float:
    case K::Bool:
    case K::None:
    case K::Undefined:
      v.append_to(out);
      return;
    default:
      // Lists, dicts and objects can hold strings, so their whole text is escaped.
      if (autoescape)
        escape_html(v.to_string(), out);
      else
        v.append_to(out);
  }
}

Value markup_join(const Value* parts, size_t count) {
  bool any_safe = false;
  // This pass has to finish before anything is written, since one safe part changes how the plain
  // parts before it are written: "<" followed by safe "<b>" gives safe "&lt;<b>". With no safe
  // part, all are joined unescaped and the result stays plain.
  for (size_t i = 0; i < count; ++i)
    if (parts[i].is_safe()) any_safe = true;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const Value& p = parts[i];
    if (any_safe)
      write_value(p, true, out);
    else
      p.append_to(out);
  }
  return any_safe ? Value::safe(std::move(out)) : Value(std::move(out));
}

}  // namespace jinja::ops

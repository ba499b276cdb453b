// Built-in tests ("x is defined", "x is divisibleby 3", ...).
#include "jinja/environment.h"
#include "jinja/error.h"
#include "jinja/interpreter/state.h"
#include "jinja/text.h"

namespace jinja {

namespace {

// The first positional argument wins; the keyword is looked up only when there are no positional
// ones. The result refers into a, so it must not outlive the call.
const Value& arg0(const CallArgs& a, const char* name) {
  static const Value undef;
  if (!a.args.empty()) return a.args[0];
  if (const Value* v = a.kwarg(name)) return *v;
  throw_type_error(std::string("missing required argument '") + name + "'");
  return undef;
}

}  // namespace

// Each test takes the render state, the value left of "is" and the arguments after the test's
// name. The lambdas capture nothing, so one can be registered under several names.
void register_builtin_tests(Environment& env) {
  using A = const CallArgs&;
  using V = const Value&;
  env.add_test_with_state("defined", [](State&, V v, A) { return !v.is_undefined(); });
  env.add_test_with_state("undefined", [](State&, V v, A) { return v.is_undefined(); });
  env.add_test_with_state("none", [](State&, V v, A) { return v.is_none(); });
  env.add_test_with_state("boolean", [](State&, V v, A) { return v.is_bool(); });
  // Only the boolean itself passes: 1 equals true by ==, but it is an integer and fails here.
  env.add_test_with_state("true", [](State&, V v, A) { return v.is_bool() && v.as_bool(); });
  env.add_test_with_state("false", [](State&, V v, A) { return v.is_bool() && !v.as_bool(); });
  env.add_test_with_state("integer", [](State&, V v, A) { return v.is_int(); });
  env.add_test_with_state("float", [](State&, V v, A) { return v.is_float(); });
  env.add_test_with_state("number", [](State&, V v, A) { return v.is_number(); });
  env.add_test_with_state("string", [](State&, V v, A) { return v.is_string(); });
  env.add_test_with_state("mapping", [](State&, V v, A) { return v.is_dict(); });
  // Undefined counts because Value::iterate() treats it as an empty list; an object counts when
  // items() gives it a list.
  env.add_test_with_state("sequence", [](State&, V v, A) {
    return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined() ||
           (v.is_object() && v.object().items().has_value());
  });
  env.add_test_with_state("iterable", [](State&, V v, A) {
    return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined() ||
           (v.is_object() && v.object().items().has_value());
  });
  // Undefined can be called (and then fails), so Jinja2 counts it as callable.
  env.add_test_with_state("callable", [](State&, V v, A) { return v.is_callable() || v.is_undefined(); });
  env.add_test_with_state("escaped", [](State&, V v, A) { return v.is_safe(); });
  // The second comparison asks for at least one letter that has case: "ab1" passes, while "123"
  // equals its own upper case and fails. Other kinds are judged by their printed text.
  env.add_test_with_state("lower", [](State&, V v, A) {
    std::string s = v.to_string();
    return text::lower(s) == s && text::upper(s) != s;
  });
  env.add_test_with_state("upper", [](State&, V v, A) {
    std::string s = v.to_string();
    return text::upper(s) == s && text::lower(s) != s;
  });
  // Python's modulo takes the sign of the divisor, so -3 gives 1 and is odd.
  env.add_test_with_state("odd", [](State&, V v, A) { return ops::mod(v, Value(2)) == Value(1); });
  env.add_test_with_state("even", [](State&, V v, A) { return ops::mod(v, Value(2)) == Value(0); });
  env.add_test_with_state("divisibleby", [](State&, V v, A a) { return ops::mod(v, arg0(a, "num")) == Value(0); });
  // Python's "is": identity rather than equality. Kinds must match first, so 1 and 1.0 differ here
  // although == calls them equal.
  env.add_test_with_state("sameas", [](State&, V v, A a) {
    const Value& o = arg0(a, "other");
    if (v.kind() != o.kind()) return false;
    switch (v.kind()) {
      case Value::Kind::None:
      case Value::Kind::Undefined:
        return true;
      case Value::Kind::Bool:
      case Value::Kind::Int:
      case Value::Kind::Float:
        // Numbers are held in the value itself and have no storage to compare, so equal content
        // counts as identity.
        return v == o;
      case Value::Kind::String:
        // Equal text in separate storage is not the same; empty and one-character ASCII strings
        // made by the string constructor do share theirs.
        return v.str_ptr() == o.str_ptr();
      case Value::Kind::List:
        return v.list_ptr() == o.list_ptr();
      case Value::Kind::Dict:
        return &v.dict() == &o.dict();
      case Value::Kind::Callable:
        return &v.func() == &o.func();
      case Value::Kind::Object:
        return v.object_ptr() == o.object_ptr();
    }
    return false;
  });
  // The operands swap: the tested value is the item, the argument the container.
  env.add_test_with_state("in", [](State&, V v, A a) { return ops::contains(arg0(a, "seq"), v); });
  env.add_test_with_state("filter", [](State& st, V v, A) { return v.is_string() && st.env->find_filter(v.str()); });
  env.add_test_with_state("test", [](State& st, V v, A) { return v.is_string() && st.env->find_test(v.str()); });
  auto eq = [](State&, V v, A a) { return v == arg0(a, "other"); };
  auto ne = [](State&, V v, A a) { return !(v == arg0(a, "other")); };
  auto gt = [](State&, V v, A a) { return ops::compare(v, arg0(a, "other")) > 0; };
  // ge and le have their own operators because an ordering from compare() cannot express an
  // unordered NaN, for which both must be false.
  auto ge = [](State&, V v, A a) { return ops::ge(v, arg0(a, "other")); };
  auto lt = [](State&, V v, A a) { return ops::compare(v, arg0(a, "other")) < 0; };
  auto le = [](State&, V v, A a) { return ops::le(v, arg0(a, "other")); };
  for (const char* n : {"==", "eq", "equalto"}) env.add_test_with_state(n, eq);
  for (const char* n : {"!=", "ne"}) env.add_test_with_state(n, ne);
  for (const char* n : {">", "gt", "greaterthan"}) env.add_test_with_state(n, gt);
  for (const char* n : {">=", "ge"}) env.add_test_with_state(n, ge);
  for (const char* n : {"<", "lt", "lessthan"}) env.add_test_with_state(n, lt);
  for (const char* n : {"<=", "le"}) env.add_test_with_state(n, le);
}

}  // namespace jinja

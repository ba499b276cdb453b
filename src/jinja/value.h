// Value model of the template engine: Python semantics as Jinja templates
// expect them (truthiness, int/float arithmetic, str() printing, ordered
// dicts, a safe-string flag for autoescape and Jinja's default Undefined).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jinja/small_vector.h"
#include "support/html_entities.h"

namespace jinja {

namespace detail {
// Equality of n bytes; keys are short, so mostly two word compares instead
// of a call of memcmp.
inline bool same_bytes(const char* a, const char* b, size_t n) noexcept {
  uint64_t x1, y1, x2, y2;
  if (n >= 8 && n <= 16) {
    std::memcpy(&x1, a, 8);
    std::memcpy(&y1, b, 8);
    std::memcpy(&x2, a + n - 8, 8);
    std::memcpy(&y2, b + n - 8, 8);
    return ((x1 ^ y1) | (x2 ^ y2)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t p1, q1, p2, q2;
    std::memcpy(&p1, a, 4);
    std::memcpy(&q1, b, 4);
    std::memcpy(&p2, a + n - 4, 4);
    std::memcpy(&q2, b + n - 4, 4);
    return ((p1 ^ q1) | (p2 ^ q2)) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}
// A key known before the lookups (an attribute name of a template) with
// the words same_bytes() would load from it, so that comparing a key with
// it takes no call: loads of the other key and compares.
struct KeyText {
  std::string_view text;
  size_t hash;
  uint64_t head = 0, tail = 0;
  KeyText(std::string_view t, size_t h) noexcept : text(t), hash(h) {
    head = load_head(t.data(), t.size());
    tail = load_tail(t.data(), t.size());
  }
  // Whether s holds the same bytes.
  bool matches(const char* s, size_t n) const noexcept {
    if (n != text.size()) return false;
    if (n > 16) return std::memcmp(s, text.data(), n) == 0;
    return load_head(s, n) == head && load_tail(s, n) == tail;
  }
  // The same for keys of up to sixteen bytes (is_short()), without any call.
  bool is_short() const noexcept { return text.size() <= 16; }
  __attribute__((always_inline)) bool matches_short(const char* s, size_t n) const noexcept {
    return n == text.size() && load_head(s, n) == head && load_tail(s, n) == tail;
  }

 private:
  // For up to sixteen bytes the two words cover every byte, as in
  // same_bytes(): overlapping words from the front and the back.
  __attribute__((always_inline)) static uint64_t load_head(const char* p, size_t n) noexcept {
    if (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    }
    if (n >= 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    }
    if (n == 0) return 0;
    return static_cast<unsigned char>(p[0]) | static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8;
  }
  __attribute__((always_inline)) static uint64_t load_tail(const char* p, size_t n) noexcept {
    if (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      return w;
    }
    if (n >= 4) {
      uint32_t w;
      std::memcpy(&w, p + n - 4, 4);
      return w;
    }
    if (n == 0) return 0;
    return static_cast<unsigned char>(p[n - 1]);
  }
};
}  // namespace detail

class Value;
class Dict;
class Object;
class Function;
struct State;

using List = std::vector<Value>;
// Positional call arguments (vector-like, no allocation for a few).
using ArgList = SmallVector<Value, 4>;

struct CallArgs;

class Value {
 public:
  enum class Kind : uint8_t { Undefined, None, Bool, Int, Float, String, List, Dict, Callable, Object };

  Value() noexcept : kind_(Kind::Undefined) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::None) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  Value(int i) noexcept : kind_(Kind::Int) { u_.i = i; }
  Value(long i) noexcept : kind_(Kind::Int) { u_.i = i; }
  Value(long long i) noexcept : kind_(Kind::Int) { u_.i = i; }
  Value(unsigned i) noexcept : kind_(Kind::Int) { u_.i = i; }
  Value(unsigned long i) noexcept : kind_(Kind::Int) { u_.i = static_cast<int64_t>(i); }
  Value(unsigned long long i) noexcept : kind_(Kind::Int) { u_.i = static_cast<int64_t>(i); }
  Value(double f) noexcept : kind_(Kind::Float) { u_.f = f; }
  // Strings are taken by reference: a short string moved on is copied byte
  // by byte, so each hand-over saves one such copy.
  Value(std::string&& s);
  Value(const std::string& s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(List l);
  Value(Dict d);
  Value(std::shared_ptr<const Function> f) noexcept;
  Value(std::shared_ptr<const Object> o) noexcept;
  Value(const nlohmann::ordered_json& j);
  Value(const nlohmann::json& j);

  // Factories.
  static Value none() { return Value(nullptr); }
  static Value undefined() { return Value(); }
  // Undefined that remembers how it came about, for the error message of a
  // later access ("'x' is undefined", "'dict object' has no attribute 'y'").
  static Value undefined_named(std::string name);
  static Value undefined_attr(const Value& owner, const Value& name);
  // Undefined with a ready message ("parameter 'x' was not provided").
  static Value undefined_hint(std::string message);
  static Value safe(std::string&& s);  // Markup
  static Value safe(const std::string& s) { return safe(std::string(s)); }
  static Value tuple(List l);
  static Value from_list(std::shared_ptr<const List> l, bool tuple = false);
  // A list that `make` makes the first time it is read, once, on the thread
  // that reads it first; copies share it. For a value that a page offers its
  // templates and that costs much to make, though they seldom read it. An
  // error of `make` reaches the reader, and the next read tries again.
  static Value deferred_list(std::function<List()> make);
  static Value from_string(std::shared_ptr<const std::string> s, bool safe = false);
  static Value function(std::function<Value(const CallArgs&)> fn, std::string name = "function");

  Kind kind() const noexcept { return kind_; }
  bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
  bool is_none() const noexcept { return kind_ == Kind::None; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_safe() const noexcept { return kind_ == Kind::String && safe_; }
  bool is_list() const noexcept { return kind_ == Kind::List; }
  bool is_tuple() const noexcept { return kind_ == Kind::List && tuple_; }
  bool is_dict() const noexcept { return kind_ == Kind::Dict; }
  bool is_callable() const noexcept;
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Asks the processor to bring the value's storage (a dict's table of
  // entries, say) into the cache; a hint that changes nothing else.
  void prefetch() const noexcept { __builtin_prefetch(p_.get()); }
  bool as_bool() const noexcept { return u_.b; }
  int64_t as_int() const noexcept { return u_.i; }
  double as_float() const noexcept { return u_.f; }
  // Number as double (bool, int, float).
  double to_double() const noexcept;
  const std::string& str() const noexcept;  // String only
  const List& list() const;                 // List/tuple only (a deferred list may throw)
  const Dict& dict() const noexcept;        // Dict only
  const Function& func() const noexcept;    // Callable only
  const Object& object() const noexcept;    // Object only
  std::shared_ptr<const Object> object_ptr() const noexcept;
  std::shared_ptr<const List> list_ptr() const;
  std::shared_ptr<const std::string> str_ptr() const noexcept;
  // The string itself, to change in place, when this value holds the only
  // reference to a string made for a value (a filter's fresh result);
  // nullptr otherwise. Nothing else can see the change then.
  std::string* unique_string() noexcept {
    if (kind_ != Kind::String || !own_string_ || p_.use_count() != 1) return nullptr;
    return const_cast<std::string*>(static_cast<const std::string*>(p_.get()));
  }

  // Python semantics.
  bool truthy() const;
  // str(): what {{ value }} prints before escaping.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // repr(): how the value prints inside a list or dict.
  std::string repr() const;
  void append_repr(std::string& out) const;
  // Python type name for messages ("dict", "str", "int", ...).
  std::string type_name() const;
  // "'dict object'"-style description Jinja uses in undefined messages.
  std::string object_type_repr() const;
  // The message an operation on this undefined raises.
  std::string undefined_message() const;

  // Length (len()), or nullopt for values without one.
  std::optional<size_t> length() const;
  // Items of iteration: list items, dict keys, string characters; undefined
  // iterates empty. Throws TemplateRuntimeError for values that cannot iterate.
  List iterate() const;

  // Attribute / item lookup with Jinja's fallbacks.
  Value getattr(std::string_view name) const;
  Value getitem(const Value& key) const;

  nlohmann::ordered_json to_json() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  friend class Dict;
  Kind kind_;
  bool safe_ = false;        // String: Markup
  bool tuple_ = false;       // List: tuple
  bool deferred_ = false;    // List: made on its first read (p_ holds a DeferredList)
  bool own_string_ = false;  // String: p_ holds a string made for this value, not a const one
  // The items of a deferred list, made on the first call.
  const List& deferred_items() const;
  union U {
    bool b;
    int64_t i;
    double f;
  } u_{};
  // Strings, lists, dicts and callables are never changed once made, and
  // std::shared_ptr counts references atomically as soon as the process has
  // a second thread. That is what lets every concurrent render copy the
  // constants of a cached template, macro defaults and environment globals
  // without a lock; a cheaper non-atomic count would corrupt them.
  std::shared_ptr<const void> p_;
};

// Arguments of a call: positional values and keyword values in call order.
struct CallArgs {
  ArgList args;
  std::vector<std::pair<std::string, Value>> kwargs;

  // Keyword argument by name, or nullptr.
  const Value* kwarg(std::string_view name) const;
};

// Insertion-ordered mapping with Python dict semantics.
class Dict {
 public:
  Dict() = default;
  void set(Value key, Value value);
  void set(std::string key, Value value) { set(Value(std::move(key)), std::move(value)); }
  void set(const char* key, Value value) { set(Value(key), std::move(value)); }
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const { return find(key, hash_key(key)); }
  // Lookup with the key's hash_key() computed beforehand (names in templates).
  const Value* find(std::string_view key, size_t hash) const;
  // The same, trying position hint first and setting it to where the key
  // was found: records of one list mostly share their order of keys, so one
  // attribute of a template finds its key at once in each of them.
  const Value* find(std::string_view key, size_t hash, uint32_t& hint) const {
    if (hint < entries_.size()) {
      const auto& e = entries_[hint];
      if (key_hash(e.first) == hash && e.first.is_string() && e.first.str().size() == key.size() &&
          detail::same_bytes(e.first.str().data(), key.data(), key.size()))
        return &e.second;
    }
    return find_and_hint(key, hash, hint);
  }
  // The same for a key whose words are known beforehand: the entry at the
  // hint is confirmed without a call.
  const Value* find(const detail::KeyText& key, uint32_t& hint) const {
    if (hint < entries_.size()) {
      const auto& e = entries_[hint];
      if (key_hash(e.first) == key.hash && e.first.is_string()) {
        const std::string& k = e.first.str();
        if (key.matches(k.data(), k.size())) return &e.second;
      }
    }
    return find_and_hint(key.text, key.hash, hint);
  }
  // The value of the entry at hint when that entry has the key, which is
  // short (KeyText::is_short()); nullptr otherwise. Calls nothing, so that
  // callers that try it first pay no more than its loads.
  __attribute__((always_inline)) const Value* at_hint(const detail::KeyText& key, uint32_t hint) const noexcept {
    if (hint >= entries_.size()) return nullptr;
    const auto& e = entries_[hint];
    if (key_hash(e.first) != key.hash || !e.first.is_string()) return nullptr;
    const std::string& k = e.first.str();
    return key.matches_short(k.data(), k.size()) ? &e.second : nullptr;
  }
  static size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  bool contains(const Value& key) const { return find(key) != nullptr; }
  bool erase(const Value& key);
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<std::pair<Value, Value>>& entries() const noexcept { return entries_; }
  // Asks the processor to bring the entries into the cache; a hint that
  // changes nothing else.
  void prefetch_entries() const noexcept {
    const char* p = reinterpret_cast<const char*>(entries_.data());
    const char* end = p + entries_.size() * sizeof(entries_[0]);
    for (; p < end; p += 64) __builtin_prefetch(p);
  }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<std::pair<Value, Value>> entries_;
  // Open-addressing index (entry position + 1, 0 = free) once the dict grows.
  std::vector<uint32_t> slots_;
  static constexpr size_t kMissing = static_cast<size_t>(-1);
  size_t find_index(std::string_view key, size_t hash) const;
  const Value* find_and_hint(std::string_view key, size_t hash, uint32_t& hint) const;
  void rebuild_index();
  void index_insert(uint32_t pos);
  // Strings and numbers go into the index; other keys are looked up in order.
  static bool indexed(const Value& k) noexcept { return k.is_string() || k.is_number(); }
  static size_t number_hash(const Value& k) noexcept;
  // String keys carry their hash_key in the otherwise unused number slot of
  // the key value, next to the entry in memory.
  static size_t key_hash(const Value& k) noexcept { return static_cast<size_t>(k.u_.i); }
};

// A native callable (globals, custom functions, bound methods, macros).
class Function {
 public:
  virtual ~Function() = default;
  virtual Value call(const CallArgs& args, State* state) const = 0;
  virtual std::string name() const { return "function"; }
  virtual bool is_macro() const { return false; }
  // Attributes of the callable (macro.name ...); undefined when absent.
  virtual Value attr(std::string_view) const { return Value(); }
};

// Native object with attribute lookup; the app wraps its own types with it.
class Object {
 public:
  virtual ~Object() = default;
  // Attribute by name; an undefined Value when there is none.
  virtual Value get_attr(std::string_view name) const = 0;
  // Item by key; defaults to get_attr for string keys.
  virtual Value get_item(const Value& key) const;
  // Iteration support; nullopt when the object is not iterable.
  virtual std::optional<List> items() const { return std::nullopt; }
  virtual bool truthy() const { return true; }
  // str() of the object.
  virtual std::string to_string() const { return "<" + type_name() + " object>"; }
  virtual std::string type_name() const { return "object"; }
  // Call support: objects may be callable.
  virtual bool callable() const { return false; }
  virtual Value call(const CallArgs&, State*) const;
  // Calls a method without materialising it as a value; nullopt falls back
  // on get_attr(name) and a call of the result.
  virtual std::optional<Value> call_method(std::string_view, const CallArgs&, State*) const { return std::nullopt; }
  // Attribute stored in the object itself, found by name and its
  // Dict::hash_key without a copy (imported modules); nullptr sends the
  // caller to get_attr / call_method.
  virtual const Value* attr_ref(std::string_view, size_t) const { return nullptr; }
  // Setting attributes (namespace objects); false when not supported.
  virtual bool set_attr(std::string_view, Value) const { return false; }
};

// The accessors are used on every step of a render; defined here so that
// they compile to a load instead of a call.
inline double Value::to_double() const noexcept {
  switch (kind_) {
    case Kind::Bool:
      return u_.b ? 1.0 : 0.0;
    case Kind::Int:
      return static_cast<double>(u_.i);
    case Kind::Float:
      return u_.f;
    default:
      return 0.0;
  }
}
inline const std::string& Value::str() const noexcept {
  return *static_cast<const std::string*>(p_.get());
}
inline const List& Value::list() const {
  if (deferred_) [[unlikely]]
    return deferred_items();
  return *static_cast<const List*>(p_.get());
}
inline const Dict& Value::dict() const noexcept {
  return *static_cast<const Dict*>(p_.get());
}
inline const Function& Value::func() const noexcept {
  return *static_cast<const Function*>(p_.get());
}
inline const Object& Value::object() const noexcept {
  return *static_cast<const Object*>(p_.get());
}

inline bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return u_.b;
    case Kind::Int:
      return u_.i != 0;
    case Kind::Float:
      return u_.f != 0.0;
    case Kind::String:
      return !str().empty();
    case Kind::List:
      return !list().empty();
    case Kind::Dict:
      return !dict().empty();
    case Kind::Callable:
      return true;
    case Kind::Object:
      return object().truthy();
  }
  return false;
}

// HTML escaping as markupsafe does it ("&#34;" and "&#39;" for the quotes).
inline void escape_html(std::string_view in, std::string& out) {
  support::html::escape(in, out);
}
inline std::string escape_html(std::string_view in) {
  return support::html::escape(in);
}
// Whether escape_html would change in.
inline bool has_html_special(std::string_view in) noexcept {
  return support::html::has_special(in);
}
// Python float repr ("1.0", "1e-07", "inf").
std::string float_repr(double f);
void append_float_repr(double f, std::string& out);
// Python repr of a string.
void append_string_repr(std::string_view s, std::string& out);

}  // namespace jinja

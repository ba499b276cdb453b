/*
 * Implements the dynamically typed value that templates compute with, and the insertion-ordered
 * Dict behind its mappings. A value is a kind tag plus either an inline number or shared storage,
 * so copies share strings, lists and dicts. Data enters through the constructors or from_json(),
 * is read by getattr(), getitem() and iterate(), and leaves through append_to(), append_repr() or
 * to_json(). A failed lookup does not throw; it returns an Undefined value that carries what
 * undefined_message() needs, and looking something up on that value throws. Small storage blocks
 * are recycled by a pool per thread.
 */
#include "jinja/value.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "jinja/error.h"
#include "support/numbers.h"
#include "jinja/text.h"

namespace jinja {

namespace {

// How an undefined value came about. Missing attributes and items are
// common ("{{ x.y|default('') }}"), so their message is only written when
// an error needs it.
struct UndefInfo {
  std::string message;  // ready message, or empty with an owner
  Value owner;          // the value that has no such attribute or item
  Value name;           // the attribute or item asked for
};

// Wraps a plain C++ callable as a Function. The render state is not passed on, so such a function
// sees only its arguments.
class NativeFunction final : public Function {
 public:
  NativeFunction(std::function<Value(const CallArgs&)> fn, std::string name)
      : fn_(std::move(fn)), name_(std::move(name)) {}
  Value call(const CallArgs& args, State*) const override { return fn_(args); }
  std::string name() const override { return name_; }

 private:
  std::function<Value(const CallArgs&)> fn_;
  std::string name_;
};

// Object keys repeat across the records of a list; sharing one string per
// key saves memory and keeps lookups in cache.
using KeyPool = std::unordered_map<std::string, Value>;

// Converts recursively, with one key pool for the whole document. It serves both JSON types:
// ordered_json keeps the document's key order, while plain json hands its keys over sorted.
template <typename Json>
Value from_json(const Json& j, KeyPool& keys) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::none();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(static_cast<int64_t>(j.template get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      // get_ref reads the string in place, so it is copied once, into the value.
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& item : j) l.push_back(from_json(item, keys));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Dict d;
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto k = keys.find(it.key());
        // The first record with a key creates its value; later records copy that value and so
        // share its string.
        if (k == keys.end()) k = keys.emplace(it.key(), Value(it.key())).first;
        d.set(k->second, from_json(it.value(), keys));
      }
      return Value(std::move(d));
    }
    default:
      // Binary and discarded JSON values have no counterpart here and become none.
      return Value::none();
  }
}

}  // namespace

// Returns null when the keyword is absent. The pointer leads into kwargs and is good only as long
// as those arguments are.
const Value* CallArgs::kwarg(std::string_view name) const {
  for (const auto& [k, v] : kwargs)
    if (k == name) return &v;
  return nullptr;
}

namespace {

// Strings, lists and dicts made during a render live briefly and come and
// go by the thousand (every filter result is one), and each takes one small
// block for its shared count and header. glibc keeps only a few freed blocks
// per thread at hand and then sorts them back into its bins, which costs
// more than the rest of making such a value. So each thread keeps its own
// stack of freed blocks of one size. A block freed on another thread than
// the one that made it simply joins that thread's stack: all blocks come
// from operator new and are interchangeable.
class BlockPool {
 public:
  static constexpr size_t kBlock = 64;
  // With 64-byte blocks this caps a thread's stack at 256 KiB.
  static constexpr size_t kMaxFree = 4096;  // beyond this, blocks go back to the heap

  // The flag goes down first, so that a value destroyed later on this thread no longer touches the
  // dead pool.
  ~BlockPool() {
    alive() = false;
    while (head_) {
      Node* n = head_;
      head_ = n->next;
      ::operator delete(n);
    }
  }
  // Pops the most recently freed block, or takes a new one of the full kBlock size even if less is
  // needed: a block must fit any later user.
  static void* allocate() {
    if (alive()) {
      BlockPool& p = local();
      if (Node* n = p.head_) {
        p.head_ = n->next;
        --p.count_;
        return n;
      }
    }
    return ::operator new(kBlock);
  }
  // Accepts only blocks of kBlock bytes from operator new; a smaller one would later be handed out
  // as a full block.
  static void release(void* block) noexcept {
    // After the thread's pool is gone (values destroyed late at thread or
    // program exit) blocks return to the heap.
    if (alive()) {
      BlockPool& p = local();
      if (p.count_ < kMaxFree) {
        // The link is written into the freed block itself, so the stack needs no memory of its
        // own. A full stack falls through to the heap.
        Node* n = static_cast<Node*>(block);
        n->next = p.head_;
        p.head_ = n;
        ++p.count_;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  struct Node {
    Node* next;
  };
  Node* head_ = nullptr;
  size_t count_ = 0;
  // Trivially destructible, so it can still be read while the pool's own
  // thread_local is being destroyed or already gone.
  static bool& alive() noexcept {
    static thread_local bool flag = true;
    return flag;
  }
  // Built on the thread's first use. Callers check alive() first, since the pool must not be
  // touched after its destruction.
  static BlockPool& local() {
    static thread_local BlockPool pool;
    return pool;
  }
};

// Allocator of allocate_shared: the block of a value's shared count and
// object from BlockPool when it fits, else from the heap.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: rebinding
  // allocate_shared rebinds the allocator to its own block type, so T here is the count and the
  // object together, and that sum has to fit the pool's block.
  T* allocate(size_t n) {
    if (n == 1 && sizeof(T) <= BlockPool::kBlock && alignof(T) <= alignof(std::max_align_t))
      return static_cast<T*>(BlockPool::allocate());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // The condition must stay the same as in allocate(); otherwise a heap block of another size
  // could end up in the pool.
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && sizeof(T) <= BlockPool::kBlock && alignof(T) <= alignof(std::max_align_t))
      BlockPool::release(p);
    else
      ::operator delete(p);
  }
  // The allocator has no state, so memory from one instance can be returned through another.
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T, typename... Args>
std::shared_ptr<const T> make_pooled(Args&&... args) {
  return std::allocate_shared<const T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace

namespace {

// Empty and one-character ASCII strings come up all the time (initials,
// slices, separators): one shared copy each instead of an allocation per
// value. Never freed, so values may outlive static destruction.
const std::shared_ptr<const std::string>* tiny_strings() {
  static const std::shared_ptr<const std::string>* table = [] {
    // Slots 0 to 127 hold the one-character strings by character code, slot 128 the empty string.
    auto* t = new std::shared_ptr<const std::string>[129];
    for (int c = 0; c < 128; ++c) t[c] = std::make_shared<const std::string>(1, static_cast<char>(c));
    t[128] = std::make_shared<const std::string>();
    return t;
  }();
  return table;
}

}  // namespace

// Text that tiny_strings() covers shares its entry; the rest gets a block of its own. A single
// byte from 0x80 up is excluded, as the table has no slot for it.
Value::Value(std::string&& s) : kind_(Kind::String) {
  if (s.empty())
    p_ = tiny_strings()[128];
  else if (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x80)
    p_ = tiny_strings()[static_cast<unsigned char>(s[0])];
  else {
    // Not const: unique_string() may hand it out for a change in place.
    p_ = std::allocate_shared<std::string>(PoolAllocator<std::string>(), std::move(s));
    // Not set for table strings: values with that text share them, so a change in place would show
    // up in the others.
    own_string_ = true;
  }
}
Value::Value(List l) : kind_(Kind::List), p_(make_pooled<List>(std::move(l))) {}
Value::Value(Dict d) : kind_(Kind::Dict), p_(make_pooled<Dict>(std::move(d))) {}
Value::Value(std::shared_ptr<const Function> f) noexcept : kind_(Kind::Callable), p_(std::move(f)) {}
Value::Value(std::shared_ptr<const Object> o) noexcept : kind_(Kind::Object), p_(std::move(o)) {}
// The pool lasts only for this conversion; the key strings live on in the values that share them.
Value::Value(const nlohmann::ordered_json& j) {
  KeyPool keys;
  *this = from_json(j, keys);
}
Value::Value(const nlohmann::json& j) {
  KeyPool keys;
  *this = from_json(j, keys);
}

// Writes the message at once, for example 'user' is undefined, with the name quoted as Python's
// repr does. No owner is set, which marks the message as ready.
Value Value::undefined_named(std::string name) {
  Value v;
  std::string msg;
  append_string_repr(name, msg);
  msg += " is undefined";
  v.p_ = std::make_shared<const UndefInfo>(UndefInfo{std::move(msg)});
  return v;
}

namespace {
std::string missing_attr_message(const Value& owner, const Value& name);
}

Value Value::undefined_attr(const Value& owner, const Value& name) {
  Value v;
  // Immutable owners only: a namespace object or a callable could come to
  // hold this value and with it a reference cycle.
  bool lazy = owner.kind_ != Kind::Undefined && owner.kind_ != Kind::Object && owner.kind_ != Kind::Callable;
  // The lazy form keeps the owner and the name with an empty message. An Undefined owner cannot be
  // stored this way, because undefined_message() takes one as the sign that the message is ready.
  if (lazy)
    v.p_ = std::make_shared<const UndefInfo>(UndefInfo{std::string(), owner, name});
  else
    v.p_ = std::make_shared<const UndefInfo>(UndefInfo{missing_attr_message(owner, name), Value(), Value()});
  return v;
}

namespace {
// A string name gives 'dict object' has no attribute 'x'; any other key gives the unquoted form,
// list object has no element 5.
std::string missing_attr_message(const Value& owner, const Value& name) {
  std::string msg;
  if (name.is_string()) {
    append_string_repr(owner.object_type_repr(), msg);
    msg += " has no attribute ";
    append_string_repr(name.str(), msg);
  } else {
    msg = owner.object_type_repr() + " has no element " + name.repr();
  }
  return msg;
}
}  // namespace

Value Value::undefined_hint(std::string message) {
  Value v;
  v.p_ = std::make_shared<const UndefInfo>(UndefInfo{std::move(message)});
  return v;
}

// The mark sits on the value, not on the storage, so the same shared string can be safe in one
// value and plain in another.
Value Value::safe(std::string&& s) {
  Value v(std::move(s));
  v.safe_ = true;
  return v;
}

Value Value::tuple(List l) {
  Value v(std::move(l));
  v.tuple_ = true;
  return v;
}

// Takes over a share of an existing list without copying its items. The tuple mark belongs to the
// new value alone.
Value Value::from_list(std::shared_ptr<const List> l, bool tuple) {
  Value v;
  v.kind_ = Kind::List;
  v.tuple_ = tuple;
  v.p_ = std::move(l);
  return v;
}

// own_string_ is left alone here: the string came from elsewhere and may have other holders.
Value Value::from_string(std::shared_ptr<const std::string> s, bool safe) {
  Value v;
  v.kind_ = Kind::String;
  v.safe_ = safe;
  v.p_ = std::move(s);
  return v;
}

Value Value::function(std::function<Value(const CallArgs&)> fn, std::string name) {
  return Value(std::shared_ptr<const Function>(std::make_shared<NativeFunction>(std::move(fn), std::move(name))));
}

bool Value::is_callable() const noexcept {
  return kind_ == Kind::Callable || (kind_ == Kind::Object && object().callable());
}

namespace {

// The storage of a deferred list: its maker until the first read, then the
// items. Made once under the once-flag, read-only afterwards like any list.
struct DeferredList {
  // The members are mutable because values hold their storage as const, yet the first read has to
  // fill it.
  mutable std::once_flag made;
  mutable std::function<List()> make;
  mutable List items;

  const List& get() const {
    // Threads that read at the same time wait for the one running the maker. If the maker throws,
    // the flag stays open and the next read tries again.
    std::call_once(made, [this] {
      items = make();
      // Dropping the maker frees what it captured.
      make = nullptr;
    });
    return items;
  }
};

}  // namespace

// The value counts as a list from the start. deferred_ tells readers that p_ points to a
// DeferredList, which must not be cast to List.
Value Value::deferred_list(std::function<List()> make) {
  Value v;
  v.kind_ = Kind::List;
  v.deferred_ = true;
  auto holder = std::make_shared<DeferredList>();
  holder->make = std::move(make);
  v.p_ = std::move(holder);
  return v;
}

// Valid only when deferred_ is set, as the cast is unchecked.
const List& Value::deferred_items() const {
  return static_cast<const DeferredList*>(p_.get())->get();
}
std::shared_ptr<const Object> Value::object_ptr() const noexcept {
  return kind_ == Kind::Object ? std::static_pointer_cast<const Object>(p_) : nullptr;
}
// Null for other kinds. For a deferred list this needs the address of the items, so the maker may
// run here.
std::shared_ptr<const List> Value::list_ptr() const {
  if (kind_ != Kind::List) return nullptr;
  // Shares the holder: the items live as long as the list's value does.
  if (deferred_) return std::shared_ptr<const List>(p_, &list());
  return std::static_pointer_cast<const List>(p_);
}
std::shared_ptr<const std::string> Value::str_ptr() const noexcept {
  return kind_ == Kind::String ? std::static_pointer_cast<const std::string>(p_) : nullptr;
}

// The text that output shows: nothing for undefined, Python's spelling for the rest. Lists and
// dicts go to append_repr(), whose default case comes back here, so a kind must not be delegated
// by both or they would call each other without end.
void Value::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::Undefined:
      return;
    case Kind::None:
      out += "None";
      return;
    case Kind::Bool:
      out += u_.b ? "True" : "False";
      return;
    case Kind::Int: {
      // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
      // out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, u_.i);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case Kind::Float:
      append_float_repr(u_.f, out);
      return;
    case Kind::String:
      out += str();
      return;
    case Kind::List:
    case Kind::Dict:
      append_repr(out);
      return;
    case Kind::Callable:
      out += "<function " + func().name() + ">";
      return;
    case Kind::Object:
      out += object().to_string();
      return;
  }
}

std::string Value::to_string() const {
  if (kind_ == Kind::String) return str();
  std::string out;
  append_to(out);
  return out;
}

void Value::append_repr(std::string& out) const {
  switch (kind_) {
    case Kind::Undefined:
      // Unlike in append_to(), undefined shows up here, so a list holding one prints [Undefined]
      // rather than an empty place.
      out += "Undefined";
      return;
    case Kind::String:
      if (safe_) {
        out += "Markup(";
        append_string_repr(str(), out);
        out += ")";
      } else {
        append_string_repr(str(), out);
      }
      return;
    case Kind::List: {
      const List& l = list();
      out += tuple_ ? '(' : '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        l[i].append_repr(out);
      }
      // Python's comma for a single-element tuple: (1,) and not (1).
      if (tuple_ && l.size() == 1) out += ',';
      out += tuple_ ? ')' : ']';
      return;
    }
    case Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : dict()) {
        if (!first) out += ", ";
        first = false;
        k.append_repr(out);
        out += ": ";
        v.append_repr(out);
      }
      out += '}';
      return;
    }
    default:
      append_to(out);
      return;
  }
}

std::string Value::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

std::string Value::type_name() const {
  switch (kind_) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return safe_ ? "Markup" : "str";
    case Kind::List:
      return tuple_ ? "tuple" : "list";
    case Kind::Dict:
      return "dict";
    case Kind::Callable:
      return func().is_macro() ? "Macro" : "function";
    case Kind::Object:
      return object().type_name();
  }
  return "object";
}

// Wording for missing-attribute messages. None stands without "object", and undefined values and
// macros carry their Jinja2 module names, so the messages read as Jinja2's do.
std::string Value::object_type_repr() const {
  switch (kind_) {
    case Kind::None:
      return "None";
    case Kind::String:
      return safe_ ? "markupsafe.Markup object" : "str object";
    case Kind::Undefined:
      return "jinja2.runtime.Undefined object";
    case Kind::Callable:
      return func().is_macro() ? "jinja2.runtime.Macro object" : "builtin_function_or_method object";
    default:
      return type_name() + " object";
  }
}

std::string Value::undefined_message() const {
  // A default-constructed undefined has no info at all and gets the general message below.
  if (kind_ == Kind::Undefined && p_) {
    const auto& info = *static_cast<const UndefInfo*>(p_.get());
    // The lazy case: the text is composed on each call and not stored, since the info is const and
    // may be shared.
    if (info.message.empty() && !info.owner.is_undefined()) return missing_attr_message(info.owner, info.name);
    return info.message;
  }
  return "'Undefined' is undefined";
}

// No result means that the value has no length, which differs from 0 as for undefined. Strings
// count code points, not bytes.
std::optional<size_t> Value::length() const {
  switch (kind_) {
    case Kind::Undefined:
      return 0;
    case Kind::String:
      return text::length(str());
    case Kind::List:
      return list().size();
    case Kind::Dict:
      return dict().size();
    case Kind::Object: {
      auto items = object().items();
      if (items) return items->size();
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Returns a list of its own, so the caller can keep or change it without touching the value. A
// dict yields its keys in insertion order.
List Value::iterate() const {
  switch (kind_) {
    case Kind::Undefined:
      return {};
    case Kind::List:
      return list();
    case Kind::Dict: {
      List keys;
      keys.reserve(dict().size());
      for (const auto& kv : dict()) keys.push_back(kv.first);
      return keys;
    }
    case Kind::String: {
      List chars;
      const std::string& s = str();
      for (size_t i = 0; i < s.size();) {
        // The first byte is taken whatever it is, so the loop moves on even at a stray
        // continuation byte; the bytes that continue it follow.
        size_t start = i++;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        // Iterating a Markup string yields plain strings.
        chars.push_back(Value(s.substr(start, i - start)));
      }
      return chars;
    }
    case Kind::Object: {
      auto items = object().items();
      if (items) return std::move(*items);
      break;
    }
    default:
      break;
  }
  // Reached by none, numbers, callables and objects without items. It has to throw, since no
  // return follows.
  throw_type_error("'" + type_name() + "' object is not iterable");
}

// Looking up an attribute on undefined throws with the message of the first miss: if a has no b,
// a.b is undefined and a.b.c reports the missing b.
Value Value::getattr(std::string_view name) const {
  switch (kind_) {
    case Kind::Undefined:
      throw UndefinedError(undefined_message());
    case Kind::Dict:
      if (const Value* v = dict().find(name)) return *v;
      break;
    case Kind::Object: {
      Value v = object().get_attr(name);
      // Objects report a missing attribute as undefined; it is replaced below by one that names
      // the owner and the attribute.
      if (!v.is_undefined()) return v;
      break;
    }
    case Kind::Callable: {
      Value v = func().attr(name);
      if (!v.is_undefined()) return v;
      break;
    }
    default:
      break;
  }
  return undefined_attr(*this, Value(name));
}

Value Value::getitem(const Value& key) const {
  switch (kind_) {
    case Kind::Undefined:
      throw UndefinedError(undefined_message());
    case Kind::Dict:
      if (const Value* v = dict().find(key)) return *v;
      break;
    case Kind::List:
      // Booleans index as 0 and 1, as in Python.
      if (key.kind_ == Kind::Int || key.kind_ == Kind::Bool) {
        const List& l = list();
        int64_t i = key.kind_ == Kind::Bool ? key.u_.b : key.u_.i;
        // Negative positions count from the end: with 3 items, -1 becomes 2, while -4 becomes -1,
        // fails the range check and ends as undefined instead of an error.
        if (i < 0) i += static_cast<int64_t>(l.size());
        if (i >= 0 && i < static_cast<int64_t>(l.size())) return l[static_cast<size_t>(i)];
      }
      break;
    case Kind::String:
      if (key.kind_ == Kind::Int || key.kind_ == Kind::Bool) {
        const std::string& s = str();
        int64_t i = key.kind_ == Kind::Bool ? key.u_.b : key.u_.i;
        int64_t n = static_cast<int64_t>(text::length(s));
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          size_t b = text::offset_of(s, static_cast<size_t>(i));
          // The end is one code point after b, measured in the rest of the string. For "aéb" and
          // index 1, b is 1 and e is 2 + 1 = 3.
          size_t e = text::offset_of(std::string_view(s).substr(b), 1) + b;
          Value c(s.substr(b, e - b));
          // A character picked from a Markup string stays Markup, unlike those from iterate().
          c.safe_ = safe_;
          return c;
        }
      }
      break;
    case Kind::Object: {
      Value v = object().get_item(key);
      if (!v.is_undefined()) return v;
      break;
    }
    default:
      break;
  }
  if (key.is_string() && kind_ != Kind::Dict && kind_ != Kind::Object) return undefined_attr(*this, key);
  return undefined_attr(*this, key);
}

// The safe and tuple marks are lost: Markup becomes a plain string and a tuple an array. Undefined
// becomes null like none.
nlohmann::ordered_json Value::to_json() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return nullptr;
    case Kind::Bool:
      return u_.b;
    case Kind::Int:
      return u_.i;
    case Kind::Float:
      return u_.f;
    case Kind::String:
      return str();
    case Kind::List: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& v : list()) arr.push_back(v.to_json());
      return arr;
    }
    case Kind::Dict: {
      auto obj = nlohmann::ordered_json::object();
      // JSON keys are text, so the keys 1 and "1" meet in one entry and the later value wins.
      for (const auto& [k, v] : dict()) obj[k.to_string()] = v.to_json();
      return obj;
    }
    default:
      return to_string();
  }
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Numbers compare across kinds, so True, 1 and 1.0 are equal. Beyond this branch, values of
  // different kinds are unequal: "1" is not 1.
  if (a.is_number() && b.is_number()) {
    if (a.kind_ == K::Float || b.kind_ == K::Float) return a.to_double() == b.to_double();
    int64_t x = a.kind_ == K::Bool ? a.u_.b : a.u_.i;
    int64_t y = b.kind_ == K::Bool ? b.u_.b : b.u_.i;
    return x == y;
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::Undefined:
    case K::None:
      return true;
    case K::String:
      // Shared storage settles it without reading the text. The safe mark plays no part.
      return a.p_ == b.p_ || a.str() == b.str();
    case K::List:
      // As in Python, (1,) and [1] differ.
      if (a.tuple_ != b.tuple_) return false;
      return a.p_ == b.p_ || a.list() == b.list();
    case K::Dict: {
      if (a.p_ == b.p_) return true;
      const Dict& x = a.dict();
      const Dict& y = b.dict();
      // With equal sizes and unique keys, finding each entry of x in y is enough; the order of
      // entries does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* o = y.find(k);
        if (!o || !(*o == v)) return false;
      }
      return true;
    }
    default:
      // Callables and objects are equal only when they are the same one.
      return a.p_ == b.p_;
  }
}

// ---- Dict ----

namespace {
// A Dict with fewer entries has no slots and is searched by a plain scan.
constexpr size_t kIndexFrom = 8;

}  // namespace

// Numbers that compare equal (1, 1.0, True) share a hash: an integral value
// hashes by its integer, any other by its bits. Large integers that round
// to the same double only share a slot chain; equality still tells them apart.
size_t Dict::number_hash(const Value& k) noexcept {
  const double d = k.to_double();
  uint64_t h;
  // The range is tested before the cast, because converting a double that does not fit int64_t is
  // undefined. NaN fails the test and hashes by its bits; -0.0 passes and hashes like 0.
  if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
    h = static_cast<uint64_t>(static_cast<int64_t>(d));
  } else {
    std::memcpy(&h, &d, sizeof h);
  }
  h *= 0x9E3779B97F4A7C15ull;
  // Slots are chosen by the low bits, so the high bits of the product are folded into them.
  return static_cast<size_t>(h ^ (h >> 29));
}

// Takes the first free slot from the key's home position on, wrapping at the end. The table must
// exist and have a free slot, or the search would not stop.
void Dict::index_insert(uint32_t pos) {
  size_t mask = slots_.size() - 1;
  const Value& key = entries_[pos].first;
  size_t i = (key.is_string() ? key_hash(key) : number_hash(key)) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  // Slots store the position plus one, as 0 means empty.
  slots_[i] = pos + 1;
}

// Builds the table anew from entries_, which holds the data and its order. The size is a power of
// two and at least twice the entries: 8 entries get 16 slots, 9 get 32. Keys that are not indexed
// get no slot and are found by scanning.
void Dict::rebuild_index() {
  slots_.clear();
  if (entries_.size() < kIndexFrom) return;
  size_t cap = 16;
  while (cap < entries_.size() * 2) cap <<= 1;
  slots_.assign(cap, 0);
  for (uint32_t i = 0; i < entries_.size(); ++i)
    if (indexed(entries_[i].first)) index_insert(i);
}

const Value* Dict::find(std::string_view key, size_t hash) const {
  size_t pos = find_index(key, hash);
  return pos == kMissing ? nullptr : &entries_[pos].second;
}

// hint is written only on a hit, and the position holds only until an erase moves entries.
const Value* Dict::find_and_hint(std::string_view key, size_t hash, uint32_t& hint) const {
  size_t pos = find_index(key, hash);
  if (pos == kMissing) return nullptr;
  hint = static_cast<uint32_t>(pos);
  return &entries_[pos].second;
}

// hash must be hash_key(key), the same function that set() uses for stored keys.
size_t Dict::find_index(std::string_view key, size_t hash) const {
  // Equal hashes almost always mean equal keys: confirm with one compare.
  auto same = [&key](const std::string& k) {
    return k.size() == key.size() && detail::same_bytes(k.data(), key.data(), key.size());
  };
  if (slots_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      if (key_hash(e.first) == hash && e.first.is_string() && same(e.first.str())) return i;
    }
    return kMissing;
  }
  size_t mask = slots_.size() - 1;
  // An empty slot ends the search, which works because slots are never cleared one by one; erase()
  // rebuilds the table.
  for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    uint32_t pos = slots_[i] - 1;
    const auto& e = entries_[pos];
    if (e.first.is_string() && key_hash(e.first) == hash && same(e.first.str())) return pos;
  }
  return kMissing;
}

// Strings and, once there is a table, numbers go by hash; other keys are compared one after
// another.
const Value* Dict::find(const Value& key) const {
  if (key.is_string()) return find(std::string_view(key.str()));
  if (key.is_number() && !slots_.empty()) {
    size_t mask = slots_.size() - 1;
    for (size_t i = number_hash(key) & mask; slots_[i] != 0; i = (i + 1) & mask) {
      const auto& e = entries_[slots_[i] - 1];
      if (e.first.is_number() && e.first == key) return &e.second;
    }
    // Final without a scan, so it relies on each number key having a slot.
    return nullptr;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// An existing key keeps its place and its own form: setting True where 1 is present changes the
// value, and the key stays 1.
void Dict::set(Value key, Value value) {
  size_t h = 0;
  if (key.is_string()) {
    h = hash_key(key.str());
    if (const Value* existing = find(std::string_view(key.str()), h)) {
      const_cast<Value&>(*existing) = std::move(value);
      return;
    }
  } else if (const Value* existing = find(key)) {
    const_cast<Value&>(*existing) = std::move(value);
    return;
  }
  // Asked before the key is moved away below.
  bool is_indexed = indexed(key);
  // A string's characters live in shared storage, so the inline number is free to hold its hash,
  // and lookups need not compute it again.
  if (key.is_string()) key.u_.i = static_cast<int64_t>(h);
  entries_.emplace_back(std::move(key), std::move(value));
  // The table appears with the 8th entry and is rebuilt when more than half full: the 9th entry
  // makes 18 > 16 and leads to 32 slots. A rebuild already includes the new entry, so only the
  // other branch inserts it.
  if (entries_.size() == kIndexFrom || (!slots_.empty() && entries_.size() * 2 > slots_.size())) {
    rebuild_index();
  } else if (!slots_.empty() && is_indexed) {
    index_insert(static_cast<uint32_t>(entries_.size() - 1));
  }
}

bool Dict::erase(const Value& key) {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      // Later entries have moved down by one, which makes their stored positions stale. With fewer
      // than 8 entries left the table is dropped.
      rebuild_index();
      return true;
    }
  return false;
}

// ---- Object ----

Value Object::get_item(const Value& key) const {
  // The default treats a string key as an attribute name. Other keys give undefined, for which
  // Value::getitem() puts in a message with the owner.
  if (key.is_string()) return get_attr(key.str());
  return Value();
}

// The default for objects that cannot be called; callable ones override it.
Value Object::call(const CallArgs&, State*) const {
  throw_type_error("'" + type_name() + "' object is not callable");
}

// ---- printing helpers ----

void append_float_repr(double f, std::string& out) {
  support::append_float_str(out, f);
}

std::string float_repr(double f) {
  std::string out;
  append_float_repr(f, out);
  return out;
}

void append_string_repr(std::string_view s, std::string& out) {
  char quote = '\'';
  // Python's choice of quotes: double only if the text has a single quote and no double one, as in
  // "it's". With both present, single quotes are used and escaped inside.
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
  out += quote;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Other control characters become two hex digits, high half first: 0x1B gives \x1b.
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

}  // namespace jinja

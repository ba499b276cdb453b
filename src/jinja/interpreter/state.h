// Per-render state of the interpreter. Lives on the stack of a render call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jinja/compiler/ast.h"
#include "jinja/environment.h"
#include "jinja/value.h"

namespace jinja {

// Template-level variables of one render (Jinja's Context): the render's
// own variables and globals as parent, top-level assignments in vars.
struct Context : std::enable_shared_from_this<Context> {
  const Environment* env = nullptr;
  std::shared_ptr<const Dict> parent;
  Dict vars;
  std::vector<std::string> exported;  // names of top-level assignments/macros, in order
  // Block chains for inheritance: name -> implementations, child first.
  struct BlockRef {
    const ast::Block* block;
    std::shared_ptr<const TemplateImpl> tmpl;
  };
  std::unordered_map<std::string, std::vector<BlockRef>> blocks;

  const Value* resolve(std::string_view name) const { return resolve(name, Dict::hash_key(name)); }
  const Value* resolve(std::string_view name, size_t hash) const;
  void set_var(const std::string& name, Value v);
};

// A local variable's name (pointing into the syntax tree or a literal) with
// its local_key.
struct LocalName {
  std::string_view text;
  uint64_t key;
  LocalName(std::string_view t) noexcept : text(t), key(local_key(t)) {}  // NOLINT: implicit by design
  LocalName(const std::string& t) noexcept : LocalName(std::string_view(t)) {}
  LocalName(const char* t) noexcept : LocalName(std::string_view(t)) {}
  LocalName(std::string_view t, uint64_t k) noexcept : text(t), key(k) {}
  operator std::string_view() const noexcept { return text; }  // NOLINT
  bool is(std::string_view name, uint64_t k) const noexcept {
    // The key holds the first seven bytes and the low byte of the length.
    return key == k && (name.size() <= 7 || (name.size() == text.size() &&
                                             detail::same_bytes(name.data() + 7, text.data() + 7, name.size() - 7)));
  }
};

// Local variables of a for loop, macro call, with block or block render.
// Names point into the syntax tree (or are literals), which outlives renders.
// Variables are added with add() (or set()), which keeps mask up to date: one
// bit per name key, so a lookup passes a scope without the name with one test
// instead of comparing each of its variables.
struct Scope {
  Scope* parent = nullptr;
  uint64_t mask = 0;
  SmallVector<std::pair<LocalName, Value>, 6> vars;

  static uint64_t bit(uint64_t key) noexcept { return local_bit(key); }
  bool may_hold(uint64_t bit_of_key) const noexcept { return (mask & bit_of_key) != 0; }
  void add(const LocalName& name, Value v) {
    mask |= bit(name.key);
    vars.emplace_back(name, std::move(v));
  }
  // add() with bit(name.key) known (macro parameters).
  void add(const LocalName& name, uint64_t name_bit, Value v) {
    mask |= name_bit;
    vars.emplace_back(name, std::move(v));
  }
  void clear() noexcept {
    vars.clear();
    mask = 0;
  }
  // After variables were copied into vars directly (closures).
  void rebuild_mask() noexcept {
    mask = 0;
    for (const auto& kv : vars) mask |= bit(kv.first.key);
  }
  const Value* find_local(std::string_view name) const { return find_local(name, local_key(name)); }
  const Value* find_local(std::string_view name, uint64_t key) const {
    if (!may_hold(bit(key))) return nullptr;
    return find_unmasked(name, key);
  }
  // The variable without testing the mask first (the caller did).
  const Value* find_unmasked(std::string_view name, uint64_t key) const {
    for (size_t i = vars.size(); i-- > 0;)
      if (vars[i].first.is(name, key)) return &vars[i].second;
    return nullptr;
  }
  void set(std::string_view name, Value v) { set_local(LocalName(name), std::move(v)); }
  // set() with the name's key known.
  void set_local(const LocalName& name, Value v) {
    const uint64_t key = name.key;
    if (may_hold(bit(key)))
      for (auto& kv : vars)
        if (kv.first.is(name.text, key)) {
          kv.second = std::move(v);
          return;
        }
    add(name, std::move(v));
  }
};

// Contexts created during one render. Macros keep their defining context
// alive and contexts hold their macros, so the cycles are broken here when
// the render ends.
struct RenderSession {
  std::vector<std::shared_ptr<Context>> contexts;
  // Loop objects of finished for loops that nothing refers to any more:
  // the next loop of the render takes one instead of allocating its own.
  std::vector<std::shared_ptr<Object>> spare_loops;
  // The same for the bodies of finished call blocks.
  std::vector<std::shared_ptr<Function>> spare_callers;
  RenderSession() = default;
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;
  ~RenderSession() {
    for (auto& c : contexts) {
      c->vars = Dict();
      c->blocks.clear();
    }
  }
};

struct State {
  const Environment* env = nullptr;
  RenderSession* session = nullptr;
  // Plain pointers: the render session keeps every context alive, and the
  // template whose code runs is held by whoever started this state (the
  // render, a macro, a block chain), so calls and blocks need not count
  // references on objects that all threads share.
  Context* ctx = nullptr;
  const TemplateImpl* tmpl = nullptr;  // template whose code runs
  bool autoescape = false;
  std::string* out = nullptr;
  bool discard = false;  // top-level output after {% extends %}
  std::shared_ptr<const TemplateImpl> parent_template;
  int depth = 0;
  // The block being rendered, for super().
  const std::string* block_name = nullptr;
  size_t block_level = 0;
  Scope* block_outer = nullptr;  // variables a scoped block sees
};

// Interpreter entry points (interpreter/render.cpp).
void render_module(State& st, Scope* scope);
Value eval_expr(const ast::Expr& e, State& st, Scope* scope);
// Calls a callable value (function, macro, callable object).
Value call_value(const Value& callee, const CallArgs& args, State& st);
// Applies a filter / test by name (map, select and friends).
Value apply_filter(State& st, std::string_view name, const Value& value, const CallArgs& args);
bool apply_test(State& st, std::string_view name, const Value& value, const CallArgs& args);
// Renders a module for import: returns its exported names as a namespace object.
Value make_module(const std::shared_ptr<const TemplateImpl>& tmpl, const Environment& env,
                  std::shared_ptr<const Dict> parent, int depth, RenderSession* session);

// Operators with Python semantics (interpreter/ops.cpp).
namespace ops {
Value add(const Value& a, const Value& b);
Value sub(const Value& a, const Value& b);
Value mul(const Value& a, const Value& b);
Value div(const Value& a, const Value& b);
Value floordiv(const Value& a, const Value& b);
Value mod(const Value& a, const Value& b);
Value pow(const Value& a, const Value& b);
Value neg(const Value& a);
Value pos(const Value& a);
bool lt(const Value& a, const Value& b);
// a <= b and a >= b (false with a float NaN, as in Python).
bool le(const Value& a, const Value& b);
bool ge(const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
// Python's sort order (TypeError across incomparable types).
int compare(const Value& a, const Value& b);
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);
// Python's "%" string formatting.
std::string percent_format(const Value& fmt, const Value& args);
// The same with a tuple of arguments given as a list.
std::string percent_format_list(const Value& fmt, const ArgList& args);
// str(x) with Markup awareness: appends x escaped when autoescape and not safe.
void write_value(const Value& v, bool autoescape, std::string& out);
// Markup-aware string of a value for concatenation.
Value markup_join(const Value* parts, size_t count);
// "%.Nf" of x for N up to kFixedFastMaxPrecision, correctly rounded as
// Python prints it, without the general conversion. Writes into buf (at
// least 32 bytes) and returns the end, or nullptr for magnitudes beyond
// 64-bit integers.
constexpr int kFixedFastMaxPrecision = 4;
char* fixed_fast(double x, int prec, char* buf);
}  // namespace ops

}  // namespace jinja

// Tree-walking interpreter over the immutable syntax tree.
#include <algorithm>
#include <charconv>
#include <typeinfo>

#include "jinja/error.h"
#include "jinja/interpreter/interpreter.h"
#include "jinja/interpreter/loop.h"
#include "jinja/interpreter/macro.h"
#include "jinja/interpreter/objects.h"
#include "jinja/interpreter/state.h"
#include "jinja/text.h"

namespace jinja {

using namespace ast;
using namespace interpreter;

namespace {

// local_key() of "super": the key of a name of up to seven bytes tells the
// name itself.
constexpr uint64_t kSuperKey = local_key("super");

bool truth(const Expr& e, State& st, Scope* scope);

// d.find(key) starting at the place where a node found key the last time
// (its hint, which the renders of all threads share: only a guess that
// find() checks), remembering the new place when it moved.
inline const Value* find_at_hint(const Dict& d, const detail::KeyText& key, std::atomic<uint32_t>& hint) {
  uint32_t h = hint.load(std::memory_order_relaxed);
  const uint32_t was = h;
  const Value* v = d.find(key, h);
  if (h != was) hint.store(h, std::memory_order_relaxed);
  return v;
}

// find_local for a name of up to seven bytes, whose key is the whole name:
// a walk that calls nothing.
__attribute__((always_inline)) inline const Value* find_short_local(uint64_t key, uint64_t bit, Scope* scope) {
  for (Scope* s = scope; s; s = s->parent) {
    if (!s->may_hold(bit)) continue;
    const auto* vars = s->vars.data();
    for (size_t i = s->vars.size(); i-- > 0;)
      if (vars[i].first.key == key) return &vars[i].second;
  }
  return nullptr;
}

// The local variable nm when its name has up to seven bytes and a scope
// has it; nullptr otherwise (longer names need their bytes compared).
__attribute__((always_inline)) inline const Value* find_short_name(const Name& nm, Scope* scope) {
  return nm.name.size() > 7 ? nullptr : find_short_local(nm.local, nm.local_bit, scope);
}

// A record's member for "c.name" when the record is in a local variable
// with a short name and the member is at the place where the node found it
// the last time (the usual case); nullptr otherwise. Calls nothing.
__attribute__((always_inline)) inline const Value* member_at_hint(const Getattr& n, Scope* scope) {
  if (n.obj->kind != ExprKind::Name || (n.method_name && (n.method_of & Getattr::kDictMethod)) || !n.key.is_short())
    return nullptr;
  const Value* obj = find_short_name(static_cast<const Name&>(*n.obj), scope);
  if (!obj || !obj->is_dict()) return nullptr;
  return obj->dict().at_hint(n.key, n.dict_hint.load(std::memory_order_relaxed));
}

// An operand of a condition read without any call: a constant, a local
// variable with a short name or a member as member_at_hint() finds it;
// nullptr for everything else (which the general evaluation then reads).
__attribute__((always_inline)) inline const Value* quick_operand(const Expr& e, Scope* scope) {
  switch (e.kind) {
    case ExprKind::Const:
      return &static_cast<const Const&>(e).value;
    case ExprKind::Name:
      return find_short_name(static_cast<const Name&>(e), scope);
    case ExprKind::Getattr:
      return member_at_hint(static_cast<const Getattr&>(e), scope);
    default:
      return nullptr;
  }
}

Value render_block(State& st, const std::string& name, size_t level, Scope* scope, std::string* direct_out = nullptr);

// "self.blockname()": renders a block of the current template chain again.
class BlockCaller final : public Object {
 public:
  explicit BlockCaller(std::string name) : name_(std::move(name)) {}
  Value get_attr(std::string_view) const override { return Value(); }
  bool callable() const override { return true; }
  Value call(const CallArgs&, State* st) const override { return render_block(*st, name_, 0, nullptr); }
  std::string type_name() const override { return "BlockReference"; }

 private:
  std::string name_;
};

class SelfObject final : public Object {
 public:
  Value get_attr(std::string_view name) const override {
    return Value(std::shared_ptr<const Object>(std::make_shared<BlockCaller>(std::string(name))));
  }
  std::string type_name() const override { return "TemplateReference"; }
};

Value lookup(State& st, Scope* scope, const std::string& name, size_t hash, uint64_t key) {
  for (Scope* s = scope; s; s = s->parent)
    if (const Value* v = s->find_local(name, key)) return *v;
  if (const Value* v = st.ctx->resolve(name, hash)) return *v;
  if (name == "self") return Value(std::shared_ptr<const Object>(std::make_shared<SelfObject>()));
  return Value::undefined_named(name);
}

Value lookup(State& st, Scope* scope, const std::string& name) {
  return lookup(st, scope, name, Dict::hash_key(name), local_key(name));
}

// Assigns to a variable of the current scope, or the template context at the
// top level (exported unless the name starts with "_").
void assign_name(State& st, Scope* scope, const std::string& name, Value v, bool export_it = true) {
  if (scope) {
    scope->set(name, std::move(v));
    return;
  }
  if (export_it && !name.empty() && name[0] != '_') {
    if (std::find(st.ctx->exported.begin(), st.ctx->exported.end(), name) == st.ctx->exported.end())
      st.ctx->exported.push_back(name);
  }
  st.ctx->set_var(name, std::move(v));
}

void unpack(State& st, Scope* scope, const Target& t, const Value& v);

void assign(State& st, Scope* scope, const Target& t, const Value& v) {
  if (scope && !t.is_tuple && t.attr.empty()) {
    // A variable of a loop, macro or with block: its key is known.
    scope->set_local(LocalName(t.name, t.key), v);
    return;
  }
  if (t.is_tuple) {
    unpack(st, scope, t, v);
  } else if (!t.attr.empty()) {
    Value ns = lookup(st, scope, t.name);
    if (!ns.is_object() || !ns.object().set_attr(t.attr, v))
      throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
  } else {
    assign_name(st, scope, t.name, v);
  }
}

void unpack(State& st, Scope* scope, const Target& t, const Value& v) {
  if (v.is_undefined()) throw UndefinedError(v.undefined_message());
  const List* items;
  List tmp;
  if (v.is_list()) {
    items = &v.list();
  } else {
    tmp = v.iterate();
    items = &tmp;
  }
  if (items->size() < t.items.size())
    throw_value_error("not enough values to unpack (expected " + std::to_string(t.items.size()) + ", got " +
                      std::to_string(items->size()) + ")");
  if (items->size() > t.items.size())
    throw_value_error("too many values to unpack (expected " + std::to_string(t.items.size()) + ")");
  for (size_t i = 0; i < t.items.size(); ++i) assign(st, scope, t.items[i], (*items)[i]);
}

// Dict of everything visible: context parent, context vars and locals.
std::shared_ptr<const Dict> get_all(State& st, Scope* scope) {
  auto d = std::make_shared<Dict>();
  if (st.ctx->parent)
    for (const auto& [k, v] : *st.ctx->parent) d->set(k, v);
  for (const auto& [k, v] : st.ctx->vars) d->set(k, v);
  std::vector<std::pair<std::string_view, Value>> locals;
  snapshot(scope, locals);
  for (auto& [k, v] : locals) d->set(Value(std::string(k)), v);
  return d;
}

}  // namespace

void interpreter::run_for(const For& node, State& st, Scope* scope, const Value& iterable, int depth0) {
  std::shared_ptr<const List> items;
  if (iterable.is_list()) {
    items = iterable.list_ptr();
  } else {
    items = std::make_shared<const List>(iterable.iterate());
  }
  Scope loop_scope;
  loop_scope.parent = scope;
  if (node.filter) {
    List kept;
    kept.reserve(items->size());
    const Target& t = node.target;
    if (!t.is_tuple && t.attr.empty() && !items->empty()) {
      // A plain target: the filter (an expression) sets no variables, so
      // the target stays the scope's only one and just takes each item.
      loop_scope.add(LocalName(t.name, t.key), Value());
      Value& target = loop_scope.vars[0].second;
      for (const auto& item : *items) {
        target = item;
        if (truth(*node.filter, st, &loop_scope)) kept.push_back(item);
      }
    } else {
      for (const auto& item : *items) {
        assign(st, &loop_scope, t, item);
        if (truth(*node.filter, st, &loop_scope)) kept.push_back(item);
      }
    }
    // When the filter keeps every item, the loop goes over the list itself.
    if (kept.size() != items->size()) items = std::make_shared<const List>(std::move(kept));
    loop_scope.clear();
  }
  if (items->empty()) {
    if (!node.else_body.empty()) {
      Scope else_scope;
      else_scope.parent = scope;
      exec_body(node.else_body, st, &else_scope);
    }
    return;
  }
  std::shared_ptr<LoopObject> loop;
  if (st.session && !st.session->spare_loops.empty()) {
    loop = std::static_pointer_cast<LoopObject>(std::move(st.session->spare_loops.back()));
    st.session->spare_loops.pop_back();
  } else {
    loop = std::make_shared<LoopObject>();
  }
  loop->items = std::move(items);  // the loop holds the items from here on
  loop->depth0 = depth0;
  loop->node = &node;
  loop->st = &st;
  loop->outer = scope;
  loop_scope.vars.reserve(4);
  const Target& t = node.target;
  bool simple = !t.is_tuple && t.attr.empty();
  static const LocalName loop_name("loop");
  const LocalName target_name = simple ? LocalName(t.name, t.key) : LocalName(t.name);
  const List& list = *loop->items;
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    // The first read of a record's keys would wait for memory: the next
    // record's entries and the one after it are asked for while this one
    // is rendered (two hints, few instructions).
    if (i + 2 < n) list[i + 2].prefetch();
    if (i + 1 < n && list[i + 1].is_dict()) list[i + 1].dict().prefetch_entries();
    loop->index0 = i;
    // Variables set in the body live for one iteration. The slots of loop
    // and a plain target stay and get their values again (the body may
    // have set either).
    if (simple && i > 0) {
      loop_scope.vars.truncate(2);
      // Mostly the body left loop alone: no count to change then.
      Value& lv = loop_scope.vars[0].second;
      if (!lv.is_object() || &lv.object() != loop.get()) lv = Value(std::shared_ptr<const Object>(loop));
      loop_scope.vars[1].second = list[i];
    } else {
      loop_scope.clear();
      loop_scope.add(loop_name, Value(std::shared_ptr<const Object>(loop)));
      if (simple)
        loop_scope.add(target_name, list[i]);
      else
        assign(st, &loop_scope, t, list[i]);
    }
    exec_body(node.body, st, &loop_scope);
  }
  // Kept for the next loop unless the body stored it somewhere. A loop kept
  // beyond its end can no longer be called: the render state and scope its
  // recursion would run in are gone.
  loop->node = nullptr;
  loop->st = nullptr;
  loop->outer = nullptr;
  loop_scope.clear();
  if (st.session && loop.use_count() == 1) {
    loop->items.reset();
    loop->last_changed = Value();
    loop->has_changed = false;
    st.session->spare_loops.push_back(std::move(loop));
  }
}

namespace {

// ---- calls ----

void eval_args(const Args& a, State& st, Scope* scope, CallArgs& out) {
  out.args.reserve(a.args.size());
  for (const auto& e : a.args) out.args.push_back(eval(*e, st, scope));
  for (const auto& [k, e] : a.kwargs) out.kwargs.emplace_back(k, eval(*e, st, scope));
  if (a.dyn_args) {
    Value v = eval(*a.dyn_args, st, scope);
    for (auto& x : v.iterate()) out.args.push_back(std::move(x));
  }
  if (a.dyn_kwargs) {
    Value v = eval(*a.dyn_kwargs, st, scope);
    if (!v.is_dict()) throw_type_error("argument after ** must be a mapping, not " + v.type_name());
    for (const auto& [k, x] : v.dict()) out.kwargs.emplace_back(k.to_string(), x);
  }
}

// The arguments of a call: the parser's values when all are constants,
// otherwise evaluated into tmp.
inline const CallArgs& call_args(const Args& a, State& st, Scope* scope, CallArgs& tmp) {
  if (a.constant) return *a.constant;
  if (a.empty()) {
    static const CallArgs none;
    return none;
  }
  eval_args(a, st, scope, tmp);
  return tmp;
}

Value call_super(State& st) {
  if (!st.block_name) throw TemplateRuntimeError("super() is only available inside blocks");
  const std::string& name = *st.block_name;
  auto it = st.ctx->blocks.find(name);
  if (it == st.ctx->blocks.end() || st.block_level + 1 >= it->second.size())
    throw TemplateRuntimeError("there is no parent block called '" + name + "'.");
  return render_block(st, name, st.block_level + 1, st.block_outer);
}

// Calls fn; a macro whose result goes straight to the output renders into it.
Value invoke(const Value& fn, const CallArgs& args, State& st, std::string* direct_out, bool& rendered) {
  if (direct_out && fn.kind() == Value::Kind::Callable && fn.func().is_macro()) {
    static_cast<const MacroFunction&>(fn.func()).render_into(args, &st, *direct_out);
    rendered = true;
    return Value();
  }
  return call_value(fn, args, st);
}

// An attribute the object holds itself (macros of an imported template).
// A module's macros are tried first where this call found one the last time.
__attribute__((noinline, flatten)) const Value* module_attr(const Object& obj, const Getattr& ga) {
  if (typeid(obj) == typeid(ModuleObject)) {
    return find_at_hint(static_cast<const ModuleObject&>(obj).attrs, ga.key, ga.dict_hint);
  }
  return obj.attr_ref(ga.attr, ga.hash);
}

uint8_t replace_method() {
  static const uint8_t id = string_method_id("replace");
  return id;
}

// The macro fn is when a call of it with these arguments may bind them
// straight into its variables; nullptr otherwise.
inline const MacroFunction* direct_macro(const Value& fn, const Args& args) {
  if (fn.kind() != Value::Kind::Callable || !fn.func().is_macro()) return nullptr;
  const auto& m = static_cast<const MacroFunction&>(fn.func());
  return m.binds_directly(args) ? &m : nullptr;
}

// A macro call of direct_macro(): into the output when the caller prints
// the result, otherwise into a value as MacroFunction::call makes it.
Value call_direct(const MacroFunction& m, const Args& args, State& st, Scope* scope, std::string* direct_out,
                  bool& rendered) {
  if (direct_out) {
    m.render_direct(args, st, scope, *direct_out);
    rendered = true;
    return Value();
  }
  std::string buf;
  buf.reserve(128);
  m.render_direct(args, st, scope, buf);
  return st.autoescape ? Value::safe(std::move(buf)) : Value(std::move(buf));
}

Value eval_call(const Call& c, State& st, Scope* scope, std::string* direct_out, bool& rendered) {
  // super() inside blocks.
  if (c.callee->kind == ExprKind::Name && static_cast<const Name&>(*c.callee).local == kSuperKey) {
    const auto& n = static_cast<const Name&>(*c.callee).name;
    bool shadowed = false;
    for (Scope* s = scope; s && !shadowed; s = s->parent) shadowed = s->find_local(n) != nullptr;
    if (!shadowed && !st.ctx->resolve(n)) return call_super(st);
  }
  if (c.callee->kind == ExprKind::Getattr) {
    const auto& ga = static_cast<const Getattr&>(*c.callee);
    Value otmp;
    const Value& obj = eval_ref(*ga.obj, st, scope, otmp);
    // Macros of imported templates: no copy of the module or the macro.
    const Value* module_fn = obj.is_object() ? module_attr(obj.object(), ga) : nullptr;
    if (module_fn)
      if (const MacroFunction* m = direct_macro(*module_fn, c.args))
        return call_direct(*m, c.args, st, scope, direct_out, rendered);
    CallArgs tmp_args;
    const CallArgs& args = call_args(c.args, st, scope, tmp_args);
    if (obj.is_object()) {
      if (module_fn) return invoke(*module_fn, args, st, direct_out, rendered);
      if (std::optional<Value> r = obj.object().call_method(ga.attr, args, &st)) return std::move(*r);
    } else if (&obj == &otmp && ga.string_method == replace_method() && args.args.size() == 2 && args.kwargs.empty() &&
               replace_in_place(otmp, args.args[0], args.args[1])) {
      // "x.format(...).replace(',', '.')": in the fresh string itself.
      return otmp;
    } else if (std::optional<Value> r = call_method(obj, ga.attr, ga.string_method, args, st)) {
      return std::move(*r);
    }
    Value fn = obj.getattr(ga.attr);
    return invoke(fn, args, st, direct_out, rendered);
  }
  // The callable where it lives (a macro of the template, a global):
  // calls cannot change the variables the caller sees.
  Value fn_tmp;
  const Value& fn = eval_ref(*c.callee, st, scope, fn_tmp);
  if (const MacroFunction* m = direct_macro(fn, c.args))
    return call_direct(*m, c.args, st, scope, direct_out, rendered);
  CallArgs tmp_args;
  const CallArgs& args = call_args(c.args, st, scope, tmp_args);
  return invoke(fn, args, st, direct_out, rendered);
}

// ---- expressions ----

__attribute__((noinline)) bool compare_true(const Compare& c, State& st, Scope* scope) {
  // Operands by reference where they live already (variables, constants).
  Value ltmp, hold;
  const Value* lp = &eval_ref(*c.first, st, scope, ltmp);
  for (size_t i = 0; i < c.ops.size(); ++i) {
    CmpOp op = c.ops[i].first;
    Value rtmp;
    const Value& right = eval_ref(*c.ops[i].second, st, scope, rtmp);
    const Value& left = *lp;
    // Amounts and counts ("c.orders >= 10", "r.total >= 250") are compared
    // on the spot, as ops::compare would (an int with a float as doubles).
    const bool both_int = left.is_int() && right.is_int();
    const bool both_number = (left.is_int() || left.is_float()) && (right.is_int() || right.is_float());
    bool r;
    switch (op) {
      case CmpOp::Eq:
        r = left == right;
        break;
      case CmpOp::Ne:
        r = !(left == right);
        break;
      case CmpOp::Lt:
        r = both_int      ? left.as_int() < right.as_int()
            : both_number ? left.to_double() < right.to_double()
                          : ops::compare(left, right) < 0;
        break;
      case CmpOp::Le:
        r = both_int      ? left.as_int() <= right.as_int()
            : both_number ? left.to_double() <= right.to_double()
                          : ops::le(left, right);
        break;
      case CmpOp::Gt:
        r = both_int      ? left.as_int() > right.as_int()
            : both_number ? left.to_double() > right.to_double()
                          : ops::compare(left, right) > 0;
        break;
      case CmpOp::Ge:
        r = both_int      ? left.as_int() >= right.as_int()
            : both_number ? left.to_double() >= right.to_double()
                          : ops::ge(left, right);
        break;
      case CmpOp::In:
        r = ops::contains(right, left);
        break;
      case CmpOp::NotIn:
        r = !ops::contains(right, left);
        break;
      default:
        r = false;
    }
    if (!r) return false;
    if (i + 1 < c.ops.size()) {
      hold = right;  // a chain compares it with the next operand
      lp = &hold;
    }
  }
  return true;
}

__attribute__((noinline)) Value eval_compare(const Compare& c, State& st, Scope* scope) {
  return Value(compare_true(c, st, scope));
}

// ---- statements ----

Value capture(const Body& body, State& st, Scope* scope) {
  std::string buf;
  buf.reserve(128);
  std::string* saved = st.out;
  bool saved_discard = st.discard;
  st.out = &buf;
  st.discard = false;
  try {
    exec_body(body, st, scope);
  } catch (...) {
    st.out = saved;
    st.discard = saved_discard;
    throw;
  }
  st.out = saved;
  st.discard = saved_discard;
  return st.autoescape ? Value::safe(std::move(buf)) : Value(std::move(buf));
}

Value apply_filters(const std::vector<std::unique_ptr<Filter>>& filters, Value v, State& st, Scope* scope) {
  for (const auto& f : filters) {
    CallArgs tmp;
    v = f->filter->fn(st, v, call_args(f->args, st, scope, tmp));
  }
  return v;
}

std::vector<std::string> template_names(const Value& v) {
  std::vector<std::string> names;
  if (v.is_list()) {
    for (const auto& x : v.list()) names.push_back(x.to_string());
  } else if (v.is_undefined()) {
    throw UndefinedError(v.undefined_message());
  } else {
    names.push_back(v.to_string());
  }
  return names;
}

std::shared_ptr<const TemplateImpl> load_first(State& st, const Value& name_v, bool ignore_missing) {
  std::vector<std::string> names = template_names(name_v);
  for (const auto& n : names) {
    try {
      return st.env->load(n);
    } catch (const TemplateNotFound&) {
      if (names.size() == 1 && !ignore_missing) throw;
    }
  }
  if (ignore_missing) return nullptr;
  std::string msg;
  for (size_t i = 0; i < names.size(); ++i) msg += (i ? ", " : "") + names[i];
  throw TemplateNotFound(names.empty() ? std::string() : msg);
}

void exec_include(const Include& inc, State& st, Scope* scope) {
  Value name = eval(*inc.name, st, scope);
  auto tmpl = load_first(st, name, inc.ignore_missing);
  if (!tmpl) return;
  auto ctx = std::make_shared<Context>();
  if (st.session) st.session->contexts.push_back(ctx);
  ctx->env = st.env;
  ctx->parent = inc.with_context ? get_all(st, scope) : std::make_shared<const Dict>();
  State sub;
  sub.session = st.session;
  sub.env = st.env;
  sub.ctx = ctx.get();
  sub.tmpl = tmpl.get();
  sub.autoescape = tmpl->autoescape;
  sub.out = st.out;
  sub.depth = st.depth + 1;
  if (sub.depth > kMaxDepth) throw TemplateRuntimeError("RecursionError", "maximum recursion depth exceeded", {}, 0);
  render_module(sub, nullptr);
}

Value import_module(const ExprPtr& name_expr, bool with_context, State& st, Scope* scope) {
  Value name = eval(*name_expr, st, scope);
  auto tmpl = load_first(st, name, false);
  auto parent = with_context ? get_all(st, scope) : std::make_shared<const Dict>();
  return make_module(tmpl, *st.env, parent, st.depth + 1, st.session);
}

// Text into the output, HTML-escaped when `escape`.
__attribute__((always_inline)) inline void put_text(std::string& out, std::string_view text, bool escape) {
  if (escape)
    escape_html(text, out);
  else
    out.append(text);
}

// The format string of "'%.2f'|format(x)" when it is a constant plain
// string, given by position only (Markup and keyword arguments take the
// filter itself); nullptr otherwise.
const Value* plain_format(const Filter& f) {
  if (!f.filter || !f.filter->formats || !f.value || f.value->kind != ExprKind::Const || !f.args.kwargs.empty() ||
      f.args.dyn_args || f.args.dyn_kwargs)
    return nullptr;
  const Value& fmt = static_cast<const Const&>(*f.value).value;
  return fmt.is_string() && !fmt.is_safe() ? &fmt : nullptr;
}

// The value and bounds of a slice, each read where it lives when it can be;
// a bound left out is none.
struct SliceOperands {
  SliceOperands(const Slice& n, State& st, Scope* scope)
      : obj(eval_ref(*n.obj, st, scope, obj_tmp)),
        start(n.start ? eval_ref(*n.start, st, scope, start_tmp) : none()),
        stop(n.stop ? eval_ref(*n.stop, st, scope, stop_tmp) : none()),
        step(n.step ? eval_ref(*n.step, st, scope, step_tmp) : none()) {}
  SliceOperands(const SliceOperands&) = delete;
  SliceOperands& operator=(const SliceOperands&) = delete;
  static const Value& none() {
    static const Value value = Value::none();
    return value;
  }
  Value obj_tmp, start_tmp, stop_tmp, step_tmp;  // before the references: made first
  const Value &obj, &start, &stop, &step;
};

// "{{ iso[5:7] }}": a part of a string counted from the front is printed
// from the string itself (Markup stays Markup); other slices as usual.
__attribute__((noinline)) void print_slice(const Slice& n, State& st, Scope* scope) {
  const SliceOperands operands(n, st, scope);
  const Value &obj = operands.obj, &a = operands.start, &b = operands.stop, &c = operands.step;
  if (obj.is_string() && c.is_none() && (a.is_none() || (a.is_int() && a.as_int() >= 0)) &&
      (b.is_none() || (b.is_int() && b.as_int() >= 0))) {
    const std::string& s = obj.str();
    const int64_t begin = a.is_none() ? 0 : a.as_int();
    const size_t from = begin > 0 ? text::offset_of(s, static_cast<size_t>(begin)) : 0;
    size_t to = s.size();
    if (!b.is_none())
      to = b.as_int() <= begin
               ? from
               : from + text::offset_of(std::string_view(s).substr(from), static_cast<size_t>(b.as_int() - begin));
    put_text(*st.out, std::string_view(s).substr(from, to - from), st.autoescape && !obj.is_safe());
    return;
  }
  ops::write_value(ops::slice(obj, a, b, c), st.autoescape, *st.out);
}

// "{{ x|default(d) }}" from where x or d lives (see exec_output).
__attribute__((noinline)) void print_default(const Filter& f, State& st, Scope* scope) {
  Value tmp;
  const Value& v = eval_ref(*f.value, st, scope, tmp);
  CallArgs tmp_args;
  const Value& r = default_choice(v, call_args(f.args, st, scope, tmp_args));
  if (r.is_string()) {
    put_text(*st.out, r.str(), st.autoescape && !r.is_safe());
    return;
  }
  ops::write_value(r, st.autoescape, *st.out);
}

// Prints what the built-in filter op (lower, upper, capitalize, trim
// without arguments, truncate with args) makes of the string v: Markup stays
// Markup, as the filters keep it. False, with nothing printed, for text that needs the filter
// itself (letters beyond Latin-1).
bool write_text_filter(FilterEntry::TextOp op, const Value& v, const CallArgs& args, State& st) {
  const std::string& s = v.str();
  const bool escape = st.autoescape && !v.is_safe();
  std::string& out = *st.out;
  if (op == FilterEntry::TextOp::Truncate) {
    std::string end_tmp;
    const std::optional<Truncation> t = truncation(s, args, end_tmp);
    put_text(out, t ? t->head : std::string_view(s), escape);
    // The ending is escaped after Markup too (Markup + str).
    if (t) put_text(out, t->end, escape || v.is_safe());
    return true;
  }
  if (op == FilterEntry::TextOp::Trim) {
    put_text(out, text::strip(s), escape);
    return true;
  }
  if (op == FilterEntry::TextOp::Capitalize) {
    put_text(out, text::capitalize(s), escape);
    return true;
  }
  const bool to_upper = op == FilterEntry::TextOp::Upper;
  if (text::case_unchanged(s, to_upper)) {
    put_text(out, s, escape);
    return true;
  }
  const size_t at = out.size();
  if (!text::append_case(s, to_upper, out)) return false;
  // Escaped after the mapping ("&amp;" must not become "&AMP;"); most
  // text has nothing to escape and stays where it was written.
  if (escape && has_html_special(std::string_view(out).substr(at))) {
    std::string mapped(out, at);
    out.resize(at);
    escape_html(mapped, out);
  }
  return true;
}

// Whether evaluating e does nothing but read (a variable, a member, a
// constant, a slice of one with constant bounds): a printing shortcut that
// gives up after reading it may then take the general way, which reads it
// again.
bool reads_only(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Const:
    case ExprKind::Name:
      return true;
    case ExprKind::Getattr:
      return reads_only(*static_cast<const Getattr&>(e).obj);
    case ExprKind::Slice: {
      const auto& n = static_cast<const Slice&>(e);
      return !n.step && (!n.start || n.start->kind == ExprKind::Const) &&
             (!n.stop || n.stop->kind == ExprKind::Const) && reads_only(*n.obj);
    }
    default:
      return false;
  }
}

// The step of a chain of text filters f can be (Filter::kChainText for
// trim, lower and upper without arguments, Filter::kChainReplace for a
// replace of a plain string by another), or 0.
uint16_t chain_step_of(const Filter& f) {
  if (!f.filter || !f.value) return 0;
  const FilterEntry& fe = *f.filter;
  const FilterEntry::TextOp op = fe.text_op;
  if (f.args.empty() &&
      (op == FilterEntry::TextOp::Trim || op == FilterEntry::TextOp::Lower || op == FilterEntry::TextOp::Upper))
    return Filter::kChainText;
  if (fe.replaces && f.args.constant && f.args.constant->args.size() == 2 && f.args.constant->kwargs.empty()) {
    const Value& old = f.args.constant->args[0];
    const Value& repl = f.args.constant->args[1];
    if (old.is_string() && !old.is_safe() && !old.str().empty() && repl.is_string() && !repl.is_safe())
      return Filter::kChainReplace;
  }
  return 0;
}

// Whether e has the form chain_text() takes, told from the tree alone:
// calls that cannot take the shortcut are sent the usual way at once.
bool text_chain_form(const Expr& e) {
  if (e.kind != ExprKind::Filter) return reads_only(e);
  const auto& f = static_cast<const Filter&>(e);
  return chain_step_of(f) && text_chain_form(*f.value);
}

uint16_t print_routes_of(const Filter& f);

// The printing shortcuts and chain step of f (Filter::PrintRoute), worked
// out on its first use and kept in the node.
inline uint16_t routes_of(const Filter& f) {
  uint16_t routes = f.print_routes.load(std::memory_order_relaxed);
  if (!routes) {
    routes = print_routes_of(f);
    f.print_routes.store(routes, std::memory_order_relaxed);
  }
  return routes;
}

// The two buffers a chain of text filters writes its steps into, each
// step reading the other's result, and the value the chain starts from
// when it is not stored anywhere.
struct TextSteps {
  Value hold;
  std::string a, b;
  std::string& other_than(std::string_view v) { return v.data() == a.data() ? b : a; }
};

// The plain text e gives when it is a plain string that reads_only() finds,
// a part of one counted from the front ("word[:1]"), or built-in trim,
// lower, upper or replace (with constant plain strings) of such text, in
// any chain: "tag|trim|lower|replace(' ', '-')" then costs no value and
// no filter call per step. False for anything else (Markup, other values,
// letters beyond Latin-1), after reading no more than reads_only() allows.
bool chain_text(const Expr& e, State& st, Scope* scope, TextSteps& steps, std::string_view& out) {
  if (e.kind == ExprKind::Filter) {
    const auto& f = static_cast<const Filter&>(e);
    // Which step the filter is, from the bits its first use found.
    const uint16_t routes = routes_of(f);
    if (!(routes & (Filter::kChainText | Filter::kChainReplace))) return false;
    const bool replace = routes & Filter::kChainReplace;
    const FilterEntry::TextOp op = f.filter->text_op;
    std::string_view v;
    if (!chain_text(*f.value, st, scope, steps, v)) return false;
    if (replace) {
      const Value& old = f.args.constant->args[0];
      const Value& repl = f.args.constant->args[1];
      if (v.find(old.str()) == std::string_view::npos) {
        out = v;
        return true;
      }
      std::string& to = steps.other_than(v);
      if (equal_length_plain(old, repl)) {
        to.assign(v);
        replace_in_text(to, old, repl);
      } else {
        to = replace_text(std::string(v), old.str(), repl.str(), -1);
      }
      out = to;
      return true;
    }
    if (op == FilterEntry::TextOp::Trim) {
      out = text::strip(v);
      return true;
    }
    const bool to_upper = op == FilterEntry::TextOp::Upper;
    if (text::case_unchanged(v, to_upper)) {
      out = v;
      return true;
    }
    std::string& to = steps.other_than(v);
    to.clear();
    if (!text::append_case(v, to_upper, to)) return false;
    out = to;
    return true;
  }
  // A variable (the usual start of a chain) reads only, told at once.
  if (e.kind != ExprKind::Name && !reads_only(e)) return false;
  if (e.kind == ExprKind::Slice) {
    const auto& n = static_cast<const Slice&>(e);
    static const Value none = Value::none();
    const Value& obj = eval_ref(*n.obj, st, scope, steps.hold);
    const Value& a = n.start ? static_cast<const Const&>(*n.start).value : none;
    const Value& b = n.stop ? static_cast<const Const&>(*n.stop).value : none;
    if (!obj.is_string() || obj.is_safe() || !(a.is_none() || (a.is_int() && a.as_int() >= 0)) ||
        !(b.is_none() || (b.is_int() && b.as_int() >= 0)))
      return false;
    const std::string_view s = obj.str();
    const int64_t begin = a.is_none() ? 0 : a.as_int();
    const size_t from = begin > 0 ? text::offset_of(s, static_cast<size_t>(begin)) : 0;
    size_t to = s.size();
    if (!b.is_none())
      to = b.as_int() <= begin ? from : from + text::offset_of(s.substr(from), static_cast<size_t>(b.as_int() - begin));
    out = s.substr(from, to - from);
    return true;
  }
  const Value& v = eval_ref(e, st, scope, steps.hold);
  if (!v.is_string() || v.is_safe()) return false;
  out = v.str();
  return true;
}

// "{{ tag|trim|lower|replace(' ', '-') }}", "{{ word[:1]|upper }}",
// "{{ email|lower|truncate(28) }}": the filter f over a chain_text()
// printed from the chain's text. False, with nothing printed, when the
// chain needs the filters themselves.
bool print_text_chain(const Filter& f, State& st, Scope* scope) {
  const FilterEntry::TextOp op = f.filter->text_op;
  const bool last_step = op == FilterEntry::TextOp::Truncate || op == FilterEntry::TextOp::Capitalize;
  TextSteps steps;
  std::string_view v;
  if (last_step) {
    if (op == FilterEntry::TextOp::Capitalize && !f.args.empty()) return false;
    if (!chain_text(*f.value, st, scope, steps, v)) return false;
  } else if (!chain_text(f, st, scope, steps, v)) {
    return false;
  }
  std::string& out = *st.out;
  if (op == FilterEntry::TextOp::Truncate) {
    CallArgs tmp_args;
    std::string end_tmp;
    const std::optional<Truncation> t = truncation(v, call_args(f.args, st, scope, tmp_args), end_tmp);
    put_text(out, t ? t->head : v, st.autoescape);
    if (t) put_text(out, t->end, st.autoescape);
    return true;
  }
  if (op == FilterEntry::TextOp::Capitalize) {
    put_text(out, text::capitalize(v), st.autoescape);
    return true;
  }
  put_text(out, v, st.autoescape);
  return true;
}

uint8_t format_method_id() {
  static const uint8_t id = string_method_id("format");
  return id;
}

// "{{ '{:,.2f}'.format(x).replace(',', ' ').replace('.', ',') }}": a
// constant plain string formatted, then characters swapped for others of
// one length, in the formatted text itself and printed from there, without
// a value and a call for each replace. False, with nothing evaluated, for
// other calls.
bool print_format_replace(const Call& c, State& st, Scope* scope) {
  constexpr size_t kMaxSteps = 8;
  const CallArgs* steps[kMaxSteps];
  size_t n = 0;
  const Call* cur = &c;
  while (cur->callee->kind == ExprKind::Getattr) {
    const auto& ga = static_cast<const Getattr&>(*cur->callee);
    if (ga.string_method != replace_method()) break;
    const CallArgs* a = cur->args.constant.get();
    if (!a || a->args.size() != 2 || !a->kwargs.empty() || !equal_length_plain(a->args[0], a->args[1]) ||
        n == kMaxSteps || ga.obj->kind != ExprKind::Call)
      return false;
    steps[n++] = a;
    cur = static_cast<const Call*>(ga.obj.get());
  }
  if (n == 0 || cur->callee->kind != ExprKind::Getattr) return false;
  const auto& fa = static_cast<const Getattr&>(*cur->callee);
  if (fa.string_method != format_method_id() || fa.obj->kind != ExprKind::Const) return false;
  const Value& fmt = static_cast<const Const&>(*fa.obj).value;
  if (!fmt.is_string() || fmt.is_safe()) return false;
  CallArgs tmp_args;
  std::optional<Value> r = call_method(fmt, fa.attr, fa.string_method, call_args(cur->args, st, scope, tmp_args), st);
  // A plain string's format gives a plain string, mostly one made for the
  // result, which is then changed in place.
  std::string copy;
  std::string* text = r ? r->unique_string() : nullptr;
  if (!text) {
    if (r && r->is_string()) copy = r->str();
    text = &copy;
  }
  for (size_t i = n; i-- > 0;) replace_in_text(*text, steps[i]->args[0], steps[i]->args[1]);
  put_text(*st.out, *text, st.autoescape);
  return true;
}

// "{{ email.split('@')[1] }}": one part of a plain string split at a
// constant separator, printed from the string itself without a list of
// the parts. False, having read no more than reads_only() allows, for
// anything else (and for a part that is not there, which takes the
// general way to its undefined value).
bool print_split_part(const Getitem& g, State& st, Scope* scope) {
  static const uint8_t split_id = string_method_id("split");
  if (g.key->kind != ExprKind::Const || g.obj->kind != ExprKind::Call) return false;
  const Value& key = static_cast<const Const&>(*g.key).value;
  const auto& c = static_cast<const Call&>(*g.obj);
  if (!key.is_int() || c.callee->kind != ExprKind::Getattr) return false;
  const auto& ga = static_cast<const Getattr&>(*c.callee);
  const CallArgs* a = c.args.constant.get();
  if (ga.string_method != split_id || ga.attr != "split" || !a || a->args.size() != 1 || !a->kwargs.empty() ||
      !a->args[0].is_string() || a->args[0].str().empty() || !reads_only(*ga.obj))
    return false;
  Value tmp;
  const Value& v = eval_ref(*ga.obj, st, scope, tmp);
  if (!v.is_string() || v.is_safe()) return false;
  const std::string_view s = v.str(), sep = a->args[0].str();
  int64_t want = key.as_int();
  if (want < 0) {
    int64_t parts = 1;
    for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, p + sep.size())) ++parts;
    want += parts;
    if (want < 0) return false;
  }
  size_t start = 0;
  for (int64_t i = 0; i < want; ++i) {
    const size_t p = s.find(sep, start);
    if (p == std::string_view::npos) return false;
    start = p + sep.size();
  }
  const size_t end = std::min(s.find(sep, start), s.size());
  put_text(*st.out, s.substr(start, end - start), st.autoescape);
  return true;
}

// "{{ k.money(x) }}", "{{ initials(c.name) }}": a macro of an imported
// template or a variable whose arguments bind straight into its variables,
// rendered into the output as eval_call would do it, without its general
// steps. False, having read no more than the variables naming the macro,
// for other calls (super() among them).
__attribute__((always_inline)) inline bool print_direct_macro(const Call& c, State& st, Scope* scope) {
  Value otmp;
  const Value* fn;
  if (c.callee->kind == ExprKind::Getattr) {
    const auto& ga = static_cast<const Getattr&>(*c.callee);
    if (ga.obj->kind != ExprKind::Name) return false;
    const Value& obj = eval_name_ref(static_cast<const Name&>(*ga.obj), st, scope, otmp);
    if (!obj.is_object()) return false;
    fn = module_attr(obj.object(), ga);
    if (!fn) return false;
  } else if (c.callee->kind == ExprKind::Name && static_cast<const Name&>(*c.callee).local != kSuperKey) {
    fn = &eval_name_ref(static_cast<const Name&>(*c.callee), st, scope, otmp);
  } else {
    return false;
  }
  const MacroFunction* m = direct_macro(*fn, c.args);
  if (!m) return false;
  m->render_direct(c.args, st, scope, *st.out);
  return true;
}

// The printing shortcuts the form of f allows (Filter::PrintRoute), in the
// order print_expr tries them.
uint16_t print_routes_of(const Filter& f) {
  uint16_t r = Filter::kPrintKnown;
  if (!f.filter || !f.value) return r;
  const FilterEntry& fe = *f.filter;
  r |= chain_step_of(f);
  if (fe.escapes && f.args.args.empty() && f.args.kwargs.empty() && !f.args.dyn_args && !f.args.dyn_kwargs)
    return r | Filter::kPrintEscape;
  if (fe.defaults) return r | Filter::kPrintDefault;
  if ((f.value->kind == ExprKind::Filter || f.value->kind == ExprKind::Slice) &&
      (fe.text_op != FilterEntry::TextOp::None || fe.replaces) && text_chain_form(*f.value))
    r |= Filter::kPrintChain;
  if (fe.text_op != FilterEntry::TextOp::None && (f.args.empty() || fe.text_op == FilterEntry::TextOp::Truncate))
    return r | Filter::kPrintText;
  if (fe.replaces && f.value->kind == ExprKind::Filter && f.args.constant && f.args.constant->args.size() == 2 &&
      f.args.constant->kwargs.empty() && plain_format(static_cast<const Filter&>(*f.value)) &&
      equal_length_plain(f.args.constant->args[0], f.args.constant->args[1]))
    return r | Filter::kPrintFormatReplace;
  if (plain_format(f)) r |= Filter::kPrintFormat;
  return r;
}

// The frequent statements in functions of their own (see eval_expr_node).
// "{{ e }}": prints e.
__attribute__((noinline)) void print_expr(const Expr& e, State& st, Scope* scope) {
  if (e.kind == ExprKind::Call) {
    if (print_direct_macro(static_cast<const Call&>(e), st, scope)) return;
    if (print_format_replace(static_cast<const Call&>(e), st, scope)) return;
    bool rendered = false;
    Value v = eval_call(static_cast<const Call&>(e), st, scope, st.out, rendered);
    if (!rendered) ops::write_value(v, st.autoescape, *st.out);
    return;
  }
  if (e.kind == ExprKind::Concat) {
    // "{{ a ~ ' ' ~ b }}": the parts go to the output one by one. Escaping
    // works character by character, so escaping each part (Markup parts
    // as they are) prints what the joined value would print.
    // Printed one after the other as they are evaluated: nothing a part
    // does reads the output, and an error ends the render anyway.
    const auto& n = static_cast<const Concat&>(e);
    for (const auto& p : n.parts) print_expr(*p, st, scope);
    return;
  }
  if (e.kind == ExprKind::CondExpr) {
    // "{{ 'erste ' if loop.first }}": the branch taken, printed; the
    // undefined value without else prints nothing.
    const auto& n = static_cast<const CondExpr&>(e);
    if (truth(*n.test, st, scope))
      print_expr(*n.then, st, scope);
    else if (n.otherwise)
      print_expr(*n.otherwise, st, scope);
    else
      ops::write_value(n.missing_else, st.autoescape, *st.out);
    return;
  }
  if (e.kind == ExprKind::Filter) {
    const auto& f = static_cast<const Filter&>(e);
    const uint16_t routes = routes_of(f);
    if (routes & Filter::kPrintEscape) {
      // "{{ x|e }}": a string is escaped straight into the output instead
      // of into a Markup value that is then copied there.
      Value tmp;
      const Value& v = eval_ref(*f.value, st, scope, tmp);
      if (v.is_string()) {
        put_text(*st.out, v.str(), !v.is_safe());
        return;
      }
      ops::write_value(f.filter->fn(st, v, CallArgs{}), st.autoescape, *st.out);
      return;
    }
    if (routes & Filter::kPrintDefault) {
      // "{{ o.email|default('-', true) }}": whichever is printed, from
      // where it lives.
      print_default(f, st, scope);
      return;
    }
    if ((routes & Filter::kPrintChain) && print_text_chain(f, st, scope)) return;
    if (routes & Filter::kPrintText) {
      // "{{ x|lower }}", "{{ tag|trim }}": the text of a string goes
      // straight into the output, without a value in between.
      Value tmp;
      const Value& v = eval_ref(*f.value, st, scope, tmp);
      const auto print_with = [&](const CallArgs& args) {
        if (v.is_string() && write_text_filter(f.filter->text_op, v, args, st)) return;
        ops::write_value(f.filter->fn(st, v, args), st.autoescape, *st.out);
      };
      // A list of evaluated arguments only when there are arguments to
      // evaluate ("truncate(n)" mostly has constants, lower none).
      if (f.args.constant) {
        print_with(*f.args.constant);
      } else if (f.args.empty()) {
        static const CallArgs none;
        print_with(none);
      } else {
        CallArgs tmp_args;
        eval_args(f.args, st, scope, tmp_args);
        print_with(tmp_args);
      }
      return;
    }
    if (routes & Filter::kPrintFormatReplace) {
      // "{{ '%.2f'|format(x)|replace('.', ',') }}": formatted, the
      // characters swapped and printed without a value in between.
      const auto& inner = static_cast<const Filter&>(*f.value);
      CallArgs tmp_args;
      std::string text =
          ops::percent_format_list(*plain_format(inner), call_args(inner.args, st, scope, tmp_args).args);
      replace_in_text(text, f.args.constant->args[0], f.args.constant->args[1]);
      put_text(*st.out, text, st.autoescape);
      return;
    }
    if (routes & Filter::kPrintFormat) {
      // "{{ '%.2f'|format(x) }}": a plain format string gives plain text,
      // printed (escaped with autoescape) without a value in between.
      CallArgs tmp_args;
      put_text(*st.out, ops::percent_format_list(*plain_format(f), call_args(f.args, st, scope, tmp_args).args),
               st.autoescape);
      return;
    }
  }
  if (e.kind == ExprKind::Slice) return print_slice(static_cast<const Slice&>(e), st, scope);
  if (e.kind == ExprKind::Getitem && print_split_part(static_cast<const Getitem&>(e), st, scope)) return;
  Value tmp;
  const Value& v = eval_ref(e, st, scope, tmp);
  if (v.is_string()) {
    // Most printed values are strings: escaped (or not) straight from here.
    put_text(*st.out, v.str(), st.autoescape && !v.is_safe());
    return;
  }
  if (v.is_int()) {
    // Ids and counts: digits need no escaping; a single one goes over as
    // a character.
    if (static_cast<uint64_t>(v.as_int()) < 10) {
      st.out->push_back(static_cast<char>('0' + v.as_int()));
      return;
    }
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
    st.out->append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  ops::write_value(v, st.autoescape, *st.out);
}

inline void exec_output(const Stmt& s, State& st, Scope* scope) {
  if (!st.discard) print_expr(*static_cast<const Output&>(s).expr, st, scope);
}

// The body of an if branch. Most are empty (no else) or one piece of text
// ("{% if x %} class=\"a\"{% endif %}"), which need no walk over a body.
inline void exec_branch(const Body& body, State& st, Scope* scope) {
  if (body.empty()) return;
  if (body.size() == 1 && body[0]->kind == StmtKind::Data) {
    if (!st.discard) st.out->append(static_cast<const Data&>(*body[0]).text);
    return;
  }
  exec_body(body, st, scope);
}

__attribute__((always_inline)) inline void exec_if(const Stmt& s, State& st, Scope* scope) {
  const auto& n = static_cast<const If&>(s);
  for (const auto& [test, body] : n.branches) {
    if (truth(*test, st, scope)) {
      exec_branch(body, st, scope);
      return;
    }
  }
  exec_branch(n.else_body, st, scope);
}

__attribute__((noinline)) void exec_for(const Stmt& s, State& st, Scope* scope) {
  const auto& n = static_cast<const For&>(s);
  if (n.iter->kind == ExprKind::Slice) {
    // "for r in rows[:3]": a list with no more items than the slice keeps
    // is walked itself instead of a copy of it.
    const auto& sl = static_cast<const Slice&>(*n.iter);
    const SliceOperands operands(sl, st, scope);
    const Value &obj = operands.obj, &a = operands.start, &b = operands.stop;
    if (obj.is_list() && operands.step.is_none() && (a.is_none() || (a.is_int() && a.as_int() == 0)) && b.is_int() &&
        b.as_int() >= 0 && obj.list().size() <= static_cast<uint64_t>(b.as_int())) {
      run_for(n, st, scope, obj, 0);
      return;
    }
    run_for(n, st, scope, ops::slice(obj, a, b, operands.step), 0);
    return;
  }
  // The iterable where it lives: run_for takes its items before the body
  // runs, which may then assign to the variable it came from.
  Value tmp;
  run_for(n, st, scope, eval_ref(*n.iter, st, scope, tmp), 0);
}

__attribute__((noinline)) void exec_set(const Stmt& s, State& st, Scope* scope) {
  const auto& n = static_cast<const Set&>(s);
  const Target& t = n.target;
  if (scope && !t.is_tuple && t.attr.empty()) {
    // The value goes into the variable without a copy.
    scope->set_local(LocalName(t.name, t.key), eval(*n.value, st, scope));
    return;
  }
  assign(st, scope, t, eval(*n.value, st, scope));
  return;
}

// Statements other than the frequent ones.
__attribute__((noinline)) void exec_stmt_rest(const Stmt& s, State& st, Scope* scope) {
  switch (s.kind) {
    case StmtKind::Data:
      if (!st.discard) st.out->append(static_cast<const Data&>(s).text);
      return;
    case StmtKind::Output:
      exec_output(s, st, scope);
      return;
    case StmtKind::If:
      exec_if(s, st, scope);
      return;
    case StmtKind::For:
      exec_for(s, st, scope);
      return;
    case StmtKind::Set:
      exec_set(s, st, scope);
      return;
    case StmtKind::SetBlock: {
      const auto& n = static_cast<const SetBlock&>(s);
      Value v = capture(n.body, st, scope);
      v = apply_filters(n.filters, std::move(v), st, scope);
      assign(st, scope, n.target, v);
      return;
    }
    case StmtKind::With: {
      const auto& n = static_cast<const With&>(s);
      Scope ws;
      ws.parent = scope;
      std::vector<Value> values;
      for (const auto& [t, e] : n.assignments) values.push_back(eval(*e, st, scope));
      for (size_t i = 0; i < values.size(); ++i) assign(st, &ws, n.assignments[i].first, values[i]);
      exec_body(n.body, st, &ws);
      return;
    }
    case StmtKind::Block: {
      if (st.discard) return;
      const auto& n = static_cast<const Block&>(s);
      render_block(st, n.name, 0, n.scoped ? scope : nullptr, st.out);
      return;
    }
    case StmtKind::Extends: {
      const auto& n = static_cast<const Extends&>(s);
      if (st.parent_template) throw TemplateRuntimeError("extended multiple times");
      Value name = eval(*n.name, st, scope);
      auto parent = load_first(st, name, false);
      for (const Block* b : parent->module->blocks) st.ctx->blocks[b->name].push_back({b, parent});
      st.parent_template = parent;
      st.discard = true;
      return;
    }
    case StmtKind::Include:
      if (st.discard) return;
      exec_include(static_cast<const Include&>(s), st, scope);
      return;
    case StmtKind::Import: {
      const auto& n = static_cast<const Import&>(s);
      Value m = import_module(n.name, n.with_context, st, scope);
      assign_name(st, scope, n.target, std::move(m), false);
      return;
    }
    case StmtKind::FromImport: {
      const auto& n = static_cast<const FromImport&>(s);
      Value m = import_module(n.name, n.with_context, st, scope);
      for (const auto& [name, alias] : n.names) {
        Value v = m.object().get_attr(name);
        if (v.is_undefined()) {
          Value tn = eval(*n.name, st, scope);
          v = make_undefined_hint("the template '" + tn.to_string() + "' (imported on line " + std::to_string(n.line) +
                                  ") does not export the requested name '" + name + "'");
        }
        assign_name(st, scope, alias, std::move(v), false);
      }
      return;
    }
    case StmtKind::Macro: {
      const auto& n = static_cast<const Macro&>(s);
      auto fn = std::make_shared<MacroFunction>(&n, st, scope);
      assign_name(st, scope, n.name, Value(std::shared_ptr<const Function>(fn)));
      return;
    }
    case StmtKind::CallBlock: {
      const auto& n = static_cast<const CallBlock&>(s);
      std::shared_ptr<MacroFunction> body = make_caller(n.caller.get(), st, scope);
      Value caller{std::shared_ptr<const Function>(body)};
      const Call& c = *n.call;
      CallArgs args;
      // The macro by reference where it lives (an imported module).
      Value obj, fn_tmp;
      const Value* fn = nullptr;
      if (c.callee->kind == ExprKind::Getattr) {
        const auto& ga = static_cast<const Getattr&>(*c.callee);
        const Value& o = eval_ref(*ga.obj, st, scope, obj);
        if (o.is_object()) fn = module_attr(o.object(), ga);
        if (!fn) {
          fn_tmp = o.getattr(ga.attr);
          fn = &fn_tmp;
        }
      } else {
        fn = &eval_ref(*c.callee, st, scope, fn_tmp);
      }
      eval_args(c.args, st, scope, args);
      if (!st.discard && fn->kind() == Value::Kind::Callable && fn->func().is_macro()) {
        static_cast<const MacroFunction&>(fn->func()).render_into(args, &st, *st.out, &caller);
        caller = Value();
        spare_caller(st, std::move(body));
        return;
      }
      args.kwargs.emplace_back("caller", std::move(caller));
      bool rendered = false;
      Value v = invoke(*fn, args, st, st.discard ? nullptr : st.out, rendered);
      if (!rendered && !st.discard) ops::write_value(v, st.autoescape, *st.out);
      return;
    }
    case StmtKind::FilterBlock: {
      const auto& n = static_cast<const FilterBlock&>(s);
      Value v = capture(n.body, st, scope);
      v = apply_filters(n.filters, std::move(v), st, scope);
      if (!st.discard) ops::write_value(v, st.autoescape, *st.out);
      return;
    }
    case StmtKind::Autoescape: {
      const auto& n = static_cast<const Autoescape&>(s);
      bool saved = st.autoescape;
      st.autoescape = eval(*n.value, st, scope).truthy();
      try {
        exec_body(n.body, st, scope);
      } catch (...) {
        st.autoescape = saved;
        throw;
      }
      st.autoescape = saved;
      return;
    }
  }
}

void exec_stmt(const Stmt& s, State& st, Scope* scope) {
  switch (s.kind) {
    case StmtKind::Output:
      return exec_output(s, st, scope);
    case StmtKind::If:
      return exec_if(s, st, scope);
    case StmtKind::For:
      return exec_for(s, st, scope);
    case StmtKind::Set:
      return exec_set(s, st, scope);
    default:
      return exec_stmt_rest(s, st, scope);
  }
}

}  // namespace

void interpreter::exec_body(const Body& body, State& st, Scope* scope) {
  for (const auto& s : body) {
    // Template text between tags is the most frequent statement.
    if (s->kind == StmtKind::Data) {
      if (!st.discard) st.out->append(static_cast<const Data&>(*s).text);
      continue;
    }
    try {
      exec_stmt(*s, st, scope);
    } catch (Error& e) {
      e.set_location(st.tmpl->name, s->line);
      throw;
    }
  }
}

namespace {

// The local variable nm (of a loop, macro or block), or nullptr when no
// scope has it.
__attribute__((always_inline)) inline const Value* find_local(const Name& nm, Scope* scope) {
  const uint64_t bit = nm.local_bit, key = nm.local;
  if (nm.name.size() > 7) {
    for (Scope* s = scope; s; s = s->parent)
      if (s->may_hold(bit))
        if (const Value* v = s->find_unmasked(nm.name, key)) return v;
    return nullptr;
  }
  return find_short_local(key, bit, scope);
}

const Value& eval_getattr_general(const Getattr& n, State& st, Scope* scope, Value& tmp);
const Value& eval_getattr_local(const Getattr& n, State& st, Scope* scope, Value& tmp);

// Attribute of a value by reference where it lives in the value (a dict
// member, an attribute of an imported module); otherwise in tmp. The
// usual case, a key of a record in a short local variable ("c.name") found
// where it was found the last time, calls nothing: the function then needs
// no registers of its caller saved. Everything else goes on to
// eval_getattr_local, which starts over.
}  // namespace

__attribute__((noinline)) const Value& interpreter::eval_getattr(const Getattr& n, State& st, Scope* scope,
                                                                 Value& tmp) {
  if (const Value* v = member_at_hint(n, scope)) return *v;
  return eval_getattr_local(n, st, scope, tmp);
}

namespace {

// eval_getattr past its first try: a local variable's member with the
// place of the key looked up, a loop's counters; otherwise the general way.
__attribute__((noinline)) const Value& eval_getattr_local(const Getattr& n, State& st, Scope* scope, Value& tmp) {
  if (n.obj->kind == ExprKind::Name)
    if (const Value* obj = find_local(static_cast<const Name&>(*n.obj), scope)) {
      if (obj->is_dict()) {
        if (!(n.method_name && (n.method_of & Getattr::kDictMethod)))
          if (const Value* v = find_at_hint(obj->dict(), n.key, n.dict_hint)) return *v;
      } else if (n.loop_attr != LoopAttr::None && obj->is_object() && is_loop(obj->object())) {
        tmp = static_cast<const LoopObject&>(obj->object()).number_attr(n.loop_attr);
        return tmp;
      }
    }
  return eval_getattr_general(n, st, scope, tmp);
}

__attribute__((noinline)) const Value& eval_getattr_general(const Getattr& n, State& st, Scope* scope, Value& tmp) {
  Value otmp;
  const Value& obj = eval_ref(*n.obj, st, scope, otmp);
  // has_method(obj, n.attr), from what the parser found.
  bool method = false;
  if (n.method_name) [[unlikely]] {
    switch (obj.kind()) {
      case Value::Kind::Dict:
        method = n.method_of & Getattr::kDictMethod;
        break;
      case Value::Kind::String:
        method = n.method_of & Getattr::kStrMethod;
        break;
      case Value::Kind::List:
        method = n.method_of & (obj.is_tuple() ? Getattr::kTupleMethod : Getattr::kListMethod);
        break;
      default:
        break;
    }
  }
  if (obj.is_dict() && !method) {
    if (const Value* v = find_at_hint(obj.dict(), n.key, n.dict_hint)) {
      if (&obj != &otmp) return *v;
      tmp = *v;
      return tmp;
    }
  }
  if (n.loop_attr != LoopAttr::None && obj.is_object() && is_loop(obj.object())) {
    tmp = static_cast<const LoopObject&>(obj.object()).number_attr(n.loop_attr);
    return tmp;
  }
  if (!method && obj.is_object())
    if (const Value* v = obj.object().attr_ref(n.attr, n.hash)) {
      if (&obj != &otmp) return *v;
      tmp = *v;
      return tmp;
    }
  if (method)
    tmp = bound_method(obj, n.attr);
  else
    tmp = obj.getattr(n.attr);
  return tmp;
}

// A variable by reference where it lives (a scope, the context, a global);
// otherwise (undefined, "self") in tmp.
// The part of a variable lookup past the local scopes: the context, then
// the fallbacks of lookup().
const Value& eval_name_context(const Name& nm, State& st, Value& tmp);

// A template variable (an imported module, a macro, a top-level
// assignment) at the place of the last find calls nothing (see
// eval_getattr); everything else goes on to eval_name_context.
__attribute__((noinline)) const Value& eval_name_outer(const Name& nm, State& st, Value& tmp) {
  if (nm.key.is_short())
    if (const Value* v = st.ctx->vars.at_hint(nm.key, nm.vars_hint.load(std::memory_order_relaxed))) return *v;
  return eval_name_context(nm, st, tmp);
}

__attribute__((noinline, flatten)) const Value& eval_name_context(const Name& nm, State& st, Value& tmp) {
  // Context::resolve, trying the place of the last find in the template's
  // variables first (imported modules, macros, top-level assignments).
  const Context& ctx = *st.ctx;
  if (const Value* v = find_at_hint(ctx.vars, nm.key, nm.vars_hint)) return *v;
  if (ctx.parent)
    if (const Value* p = find_at_hint(*ctx.parent, nm.key, nm.parent_hint)) return *p;
  if (const Value* g = ctx.env->find_global(nm.name, nm.hash)) return *g;
  tmp = lookup(st, nullptr, nm.name, nm.hash, nm.local);
  return tmp;
}

// eval_name_ref for names longer than seven bytes, whose keys alone do not
// tell names apart.
// A variable by reference where it lives (a scope, the context, a global);
// otherwise (undefined, "self") in tmp. Most names are short: their key is
// the whole name, and the walk over the scopes calls nothing (most scopes
// are passed by their mask).
__attribute__((noinline)) const Value& eval_name_long(const Name& nm, State& st, Scope* scope, Value& tmp) {
  if (const Value* v = find_local(nm, scope)) return *v;
  return eval_name_outer(nm, st, tmp);
}

}  // namespace

__attribute__((noinline)) const Value& interpreter::eval_name_ref(const Name& nm, State& st, Scope* scope, Value& tmp) {
  // Short names without any call (see eval_getattr); longer ones compare
  // their bytes past the key.
  if (nm.name.size() > 7) return eval_name_long(nm, st, scope, tmp);
  if (const Value* v = find_short_local(nm.local, nm.local_bit, scope)) return *v;
  return eval_name_outer(nm, st, tmp);
}

__attribute__((noinline)) const Value& interpreter::eval_into(const Expr& e, State& st, Scope* scope, Value& tmp) {
  tmp = eval_expr_node(e, st, scope);
  return tmp;
}

namespace {

Value render_block(State& st, const std::string& name, size_t level, Scope* scope, std::string* direct_out) {
  auto it = st.ctx->blocks.find(name);
  if (it == st.ctx->blocks.end() || level >= it->second.size())
    throw TemplateRuntimeError("there is no parent block called '" + name + "'.");
  const Context::BlockRef& ref = it->second[level];
  if (ref.block->required) throw TemplateRuntimeError("Required block '" + name + "' not found.");
  std::string buf;
  State bs;
  bs.session = st.session;
  bs.env = st.env;
  bs.ctx = st.ctx;
  bs.tmpl = ref.tmpl.get();
  bs.autoescape = ref.tmpl->autoescape;
  bs.out = direct_out ? direct_out : &buf;
  bs.depth = st.depth + 1;
  bs.block_name = &it->first;
  bs.block_level = level;
  bs.block_outer = scope;
  if (bs.depth > kMaxDepth) throw TemplateRuntimeError("RecursionError", "maximum recursion depth exceeded", {}, 0);
  Scope bscope;
  bscope.parent = scope;
  exec_body(ref.block->body, bs, &bscope);
  if (direct_out) return Value();
  return bs.autoescape || st.autoescape ? Value::safe(std::move(buf)) : Value(std::move(buf));
}

}  // namespace

// ---- public entry points ----

const Value* Context::resolve(std::string_view name, size_t hash) const {
  if (const Value* v = vars.find(name, hash)) return v;
  if (parent)
    if (const Value* v = parent->find(name, hash)) return v;
  return env->find_global(name, hash);
}

void Context::set_var(const std::string& name, Value v) {
  vars.set(Value(name), std::move(v));
}

void render_module(State& st, Scope* scope) {
  // Own blocks go first in the chains; parents append theirs at extends.
  for (const Block* b : st.tmpl->module->blocks) {
    auto& chain = st.ctx->blocks[b->name];
    chain.insert(chain.begin(), Context::BlockRef{b, st.tmpl->shared_from_this()});
  }
  exec_body(st.tmpl->module->body, st, scope);
  std::shared_ptr<const TemplateImpl> parent;  // keeps the running parent alive
  while (st.parent_template) {
    parent = std::move(st.parent_template);
    st.parent_template = nullptr;
    st.tmpl = parent.get();
    st.autoescape = parent->autoescape;
    st.discard = false;
    exec_body(parent->module->body, st, scope);
  }
}

Value eval_expr(const Expr& e, State& st, Scope* scope) {
  return eval(e, st, scope);
}

namespace {

// The cases of eval_expr_node, each in a function of its own: the dispatch
// then passes each expression on without a frame of its own, and each case
// saves only the registers it needs.
#define JINJA_NODE __attribute__((noinline)) Value

JINJA_NODE eval_name_node(const Name& nm, State& st, Scope* scope) {
  return lookup(st, scope, nm.name, nm.hash, nm.local);
}

JINJA_NODE eval_seq(const Seq& n, State& st, Scope* scope) {
  List l;
  l.reserve(n.items.size());
  for (const auto& x : n.items) l.push_back(eval(*x, st, scope));
  return n.kind == ExprKind::Tuple ? Value::tuple(std::move(l)) : Value(std::move(l));
}

JINJA_NODE eval_dict_lit(const DictLit& n, State& st, Scope* scope) {
  Dict d;
  for (const auto& [k, v] : n.items) d.set(eval(*k, st, scope), eval(*v, st, scope));
  return Value(std::move(d));
}

JINJA_NODE eval_getattr_value(const Getattr& n, State& st, Scope* scope) {
  Value tmp;
  const Value& r = eval_getattr(n, st, scope, tmp);
  if (&r == &tmp) return tmp;
  return r;
}

JINJA_NODE eval_getitem(const Getitem& n, State& st, Scope* scope) {
  Value otmp, ktmp;
  const Value& obj = eval_ref(*n.obj, st, scope, otmp);
  const Value& key = eval_ref(*n.key, st, scope, ktmp);
  return obj.getitem(key);
}

JINJA_NODE eval_slice(const Slice& n, State& st, Scope* scope) {
  const SliceOperands operands(n, st, scope);
  return ops::slice(operands.obj, operands.start, operands.stop, operands.step);
}

JINJA_NODE eval_call_node(const Call& c, State& st, Scope* scope) {
  bool rendered = false;
  return eval_call(c, st, scope, nullptr, rendered);
}

JINJA_NODE eval_filter(const Filter& n, State& st, Scope* scope) {
  Value tmp;
  eval_filter_ref(n, st, scope, tmp);
  return tmp;
}

// "c.name[:1]|upper": the text of a chain_text() over a slice as a new
// string, without the slice's own value and the filter calls. False,
// having read no more than reads_only() allows, otherwise.
__attribute__((noinline)) bool eval_sliced_text(const Filter& n, State& st, Scope* scope, Value& tmp) {
  TextSteps steps;
  std::string_view v;
  if (!chain_text(n, st, scope, steps, v)) return false;
  tmp = Value(std::string(v));
  return true;
}

// eval_filter into tmp, which first holds the filtered value when that is
// made for the filter: a filter's result goes where the caller wants it
// without a value in between.
}  // namespace

__attribute__((noinline)) const Value& interpreter::eval_filter_ref(const Filter& n, State& st, Scope* scope,
                                                                    Value& tmp) {
  if (n.value && n.value->kind == ExprKind::Slice && n.filter->text_op != FilterEntry::TextOp::None &&
      eval_sliced_text(n, st, scope, tmp))
    return tmp;
  const Value& v = n.value ? eval_ref(*n.value, st, scope, tmp) : tmp;
  if (n.args.empty()) {
    // "x|lower", "x|trim": most filters get no arguments.
    static const CallArgs none;
    tmp = n.filter->fn(st, v, none);  // v (possibly tmp itself) is read before tmp changes
    return tmp;
  }
  if (n.filter->replaces && &v == &tmp && n.args.constant && n.args.constant->args.size() == 2 &&
      n.args.constant->kwargs.empty() && replace_in_place(tmp, n.args.constant->args[0], n.args.constant->args[1]))
    return tmp;  // "x|format(...)|replace('.', ',')": in the fresh string itself
  CallArgs tmp_args;
  tmp = n.filter->fn(st, v, call_args(n.args, st, scope, tmp_args));
  return tmp;
}

namespace {

__attribute__((noinline)) bool test_true(const Test& n, State& st, Scope* scope) {
  Value tmp;
  const Value& v = eval_ref(*n.value, st, scope, tmp);
  CallArgs tmp_args;
  bool r = n.test->fn(st, v, call_args(n.args, st, scope, tmp_args));
  return n.negated ? !r : r;
}

JINJA_NODE eval_test(const Test& n, State& st, Scope* scope) {
  return Value(test_true(n, st, scope));
}

JINJA_NODE eval_not(const Unary& n, State& st, Scope* scope) {
  return Value(!truth(*n.operand, st, scope));
}

JINJA_NODE eval_unary(const Unary& n, State& st, Scope* scope) {
  Value tmp;
  const Value& v = eval_ref(*n.operand, st, scope, tmp);
  return n.kind == ExprKind::Neg ? ops::neg(v) : ops::pos(v);
}

JINJA_NODE eval_binary(const Binary& n, State& st, Scope* scope) {
  Value atmp, btmp;
  const Value& a = eval_ref(*n.left, st, scope, atmp);
  const Value& b = eval_ref(*n.right, st, scope, btmp);
  // Sums and shares of amounts and counts on the spot, as the operators
  // below compute them; overflows, division by zero and other kinds go
  // there.
  if ((a.is_int() || a.is_float()) && (b.is_int() || b.is_float())) {
    if (a.is_int() && b.is_int()) {
      int64_t r;
      if (n.op == BinOp::Add && !__builtin_add_overflow(a.as_int(), b.as_int(), &r)) return Value(r);
      if (n.op == BinOp::Sub && !__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) return Value(r);
      if (n.op == BinOp::Mul && !__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return Value(r);
    } else {
      const double x = a.to_double(), y = b.to_double();
      if (n.op == BinOp::Add) return Value(x + y);
      if (n.op == BinOp::Sub) return Value(x - y);
      if (n.op == BinOp::Mul) return Value(x * y);
    }
    if (n.op == BinOp::Div && b.to_double() != 0.0) return Value(a.to_double() / b.to_double());
  }
  switch (n.op) {
    case BinOp::Add:
      return ops::add(a, b);
    case BinOp::Sub:
      return ops::sub(a, b);
    case BinOp::Mul:
      return ops::mul(a, b);
    case BinOp::Div:
      return ops::div(a, b);
    case BinOp::FloorDiv:
      return ops::floordiv(a, b);
    case BinOp::Mod:
      return ops::mod(a, b);
    case BinOp::Pow:
      return ops::pow(a, b);
  }
  return Value();
}

JINJA_NODE eval_logical(const Logical& n, State& st, Scope* scope) {
  Value a = eval(*n.left, st, scope);
  if (n.kind == ExprKind::And ? !a.truthy() : a.truthy()) return a;
  return eval(*n.right, st, scope);
}

JINJA_NODE eval_cond(const CondExpr& n, State& st, Scope* scope) {
  if (truth(*n.test, st, scope)) return eval(*n.then, st, scope);
  if (n.otherwise) return eval(*n.otherwise, st, scope);
  return n.missing_else;
}

JINJA_NODE eval_concat(const Concat& n, State& st, Scope* scope) {
  SmallVector<Value, 6> parts;
  parts.reserve(n.parts.size());
  for (const auto& p : n.parts) parts.push_back(eval(*p, st, scope));
  if (st.autoescape) return ops::markup_join(parts.data(), parts.size());
  std::string out;
  for (const auto& p : parts) p.append_to(out);
  return Value(std::move(out));
}

#undef JINJA_NODE

}  // namespace

Value interpreter::eval_expr_node(const Expr& e, State& st, Scope* scope) {
  switch (e.kind) {
    case ExprKind::Const:
      return static_cast<const Const&>(e).value;
    case ExprKind::Name:
      return eval_name_node(static_cast<const Name&>(e), st, scope);
    case ExprKind::List:
    case ExprKind::Tuple:
      return eval_seq(static_cast<const Seq&>(e), st, scope);
    case ExprKind::DictLit:
      return eval_dict_lit(static_cast<const DictLit&>(e), st, scope);
    case ExprKind::Getattr:
      return eval_getattr_value(static_cast<const Getattr&>(e), st, scope);
    case ExprKind::Getitem:
      return eval_getitem(static_cast<const Getitem&>(e), st, scope);
    case ExprKind::Slice:
      return eval_slice(static_cast<const Slice&>(e), st, scope);
    case ExprKind::Call:
      return eval_call_node(static_cast<const Call&>(e), st, scope);
    case ExprKind::Filter:
      return eval_filter(static_cast<const Filter&>(e), st, scope);
    case ExprKind::Test:
      return eval_test(static_cast<const Test&>(e), st, scope);
    case ExprKind::Not:
      return eval_not(static_cast<const Unary&>(e), st, scope);
    case ExprKind::Neg:
    case ExprKind::Pos:
      return eval_unary(static_cast<const Unary&>(e), st, scope);
    case ExprKind::Binary:
      return eval_binary(static_cast<const Binary&>(e), st, scope);
    case ExprKind::Compare:
      return eval_compare(static_cast<const Compare&>(e), st, scope);
    case ExprKind::And:
    case ExprKind::Or:
      return eval_logical(static_cast<const Logical&>(e), st, scope);
    case ExprKind::CondExpr:
      return eval_cond(static_cast<const CondExpr&>(e), st, scope);
    case ExprKind::Concat:
      return eval_concat(static_cast<const Concat&>(e), st, scope);
  }
  return Value();
}

namespace {

// Whether a condition holds ("if", "not", inline if), without a Value in
// between for comparisons, tests and their combinations. "a and b" is true
// when both are, "a or b" when one is, with the same short circuit as the
// operators that give the operand itself.
bool truth_rest(const Expr& e, State& st, Scope* scope);

// Bytes of two strings of equal length up to sixteen compared without a
// call, as detail::KeyText does it; -1 for longer strings.
__attribute__((always_inline)) inline int same_short_text(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n > 16) return -1;
  const detail::KeyText k(a, 0);
  return k.matches_short(b.data(), b.size()) ? 1 : 0;
}

// "x op y" for two numbers of one type; -1 for an operator that is not a
// comparison of order or equality. (For floats x != y holds with a NaN, as
// in Python.)
template <class T>
__attribute__((always_inline)) inline int compare_numbers(CmpOp op, T x, T y) {
  switch (op) {
    case CmpOp::Eq:
      return x == y;
    case CmpOp::Ne:
      return x != y;
    case CmpOp::Lt:
      return x < y;
    case CmpOp::Le:
      return x <= y;
    case CmpOp::Gt:
      return x > y;
    case CmpOp::Ge:
      return x >= y;
    default:
      return -1;
  }
}

// The outcome of "a op b" for numbers and (in)equality of short strings as
// compare_true() tells it; -1 for other operands and operators.
__attribute__((always_inline)) inline int quick_compare(CmpOp op, const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return compare_numbers(op, a.as_int(), b.as_int());
  if ((a.is_int() || a.is_float()) && (b.is_int() || b.is_float()))
    return compare_numbers(op, a.to_double(), b.to_double());
  if (a.is_string() && b.is_string() && (op == CmpOp::Eq || op == CmpOp::Ne)) {
    const std::string &x = a.str(), &y = b.str();
    int same = x.size() != y.size() ? 0 : same_short_text(x, y);
    if (same < 0) return -1;
    return op == CmpOp::Eq ? same : !same;
  }
  return -1;
}

// Whether a condition holds. Conditions on a member, a short local variable
// or a constant ("c.email", "loop_var", "c.orders >= 10", "code == 'neu'")
// are told without any call; the rest by truth_rest.
__attribute__((noinline)) bool truth(const Expr& e, State& st, Scope* scope) {
  if (e.kind == ExprKind::Compare) {
    const auto& c = static_cast<const Compare&>(e);
    if (c.ops.size() == 1)
      if (const Value* a = quick_operand(*c.first, scope))
        if (const Value* b = quick_operand(*c.ops[0].second, scope)) {
          const int r = quick_compare(c.ops[0].first, *a, *b);
          if (r >= 0) return r != 0;
        }
  } else if (e.kind == ExprKind::Getattr && static_cast<const Getattr&>(e).loop_attr != LoopAttr::None) {
    // "loop.first", "not loop.last": told from the loop's counters.
    const auto& ga = static_cast<const Getattr&>(e);
    if (ga.obj->kind == ExprKind::Name) {
      const Value* obj = find_short_name(static_cast<const Name&>(*ga.obj), scope);
      if (obj && obj->is_object() && is_loop(obj->object()))
        return static_cast<const LoopObject&>(obj->object()).number_truth(ga.loop_attr);
    }
  } else if (const Value* v = quick_operand(e, scope)) {
    switch (v->kind()) {
      case Value::Kind::Undefined:
      case Value::Kind::None:
        return false;
      case Value::Kind::Bool:
        return v->as_bool();
      case Value::Kind::Int:
        return v->as_int() != 0;
      case Value::Kind::Float:
        return v->as_float() != 0.0;
      case Value::Kind::String:
        return !v->str().empty();
      default:
        break;
    }
  }
  return truth_rest(e, st, scope);
}

__attribute__((noinline)) bool truth_rest(const Expr& e, State& st, Scope* scope) {
  switch (e.kind) {
    case ExprKind::Compare:
      return compare_true(static_cast<const Compare&>(e), st, scope);
    case ExprKind::Test:
      return test_true(static_cast<const Test&>(e), st, scope);
    case ExprKind::Not:
      return !truth(*static_cast<const Unary&>(e).operand, st, scope);
    case ExprKind::And: {
      const auto& n = static_cast<const Logical&>(e);
      return truth(*n.left, st, scope) && truth(*n.right, st, scope);
    }
    case ExprKind::Or: {
      const auto& n = static_cast<const Logical&>(e);
      return truth(*n.left, st, scope) || truth(*n.right, st, scope);
    }
    case ExprKind::Filter: {
      // "for tag in tags if tag|trim": whether the filtered text would be
      // empty, told from the text itself.
      const auto& f = static_cast<const Filter&>(e);
      if (f.filter && f.filter->text_op != FilterEntry::TextOp::None &&
          f.filter->text_op != FilterEntry::TextOp::Truncate && f.value && f.args.empty()) {
        Value tmp;
        const Value& v = eval_ref(*f.value, st, scope, tmp);
        if (v.is_string())
          return f.filter->text_op == FilterEntry::TextOp::Trim ? !text::strip(v.str()).empty() : !v.str().empty();
        static const CallArgs none;
        return f.filter->fn(st, v, none).truthy();
      }
      Value tmp;
      return eval_ref(e, st, scope, tmp).truthy();
    }
    case ExprKind::Getattr: {
      // "not loop.last", "loop.first": told from the loop's counters. A
      // variable of another kind takes the usual way (looked up again,
      // which changes nothing).
      const auto& ga = static_cast<const Getattr&>(e);
      if (ga.loop_attr != LoopAttr::None && ga.obj->kind == ExprKind::Name) {
        Value otmp;
        const Value& obj = eval_name_ref(static_cast<const Name&>(*ga.obj), st, scope, otmp);
        if (obj.is_object() && is_loop(obj.object()))
          return static_cast<const LoopObject&>(obj.object()).number_attr(ga.loop_attr).truthy();
      }
      Value tmp;
      return eval_ref(e, st, scope, tmp).truthy();
    }
    default: {
      Value tmp;
      return eval_ref(e, st, scope, tmp).truthy();
    }
  }
}

}  // namespace

Value call_value(const Value& callee, const CallArgs& args, State& st) {
  switch (callee.kind()) {
    case Value::Kind::Callable:
      return callee.func().call(args, &st);
    case Value::Kind::Object:
      if (callee.object().callable()) return callee.object().call(args, &st);
      break;
    case Value::Kind::Undefined:
      throw UndefinedError(callee.undefined_message());
    default:
      break;
  }
  throw_type_error("'" + callee.type_name() + "' object is not callable");
}

Value apply_filter(State& st, std::string_view name, const Value& value, const CallArgs& args) {
  const FilterEntry* f = st.env->find_filter(name);
  if (!f) throw TemplateRuntimeError("No filter named '" + std::string(name) + "'.");
  return f->fn(st, value, args);
}

bool apply_test(State& st, std::string_view name, const Value& value, const CallArgs& args) {
  const TestEntry* t = st.env->find_test(name);
  if (!t) throw TemplateRuntimeError("No test named '" + std::string(name) + "'.");
  return t->fn(st, value, args);
}

Value make_module(const std::shared_ptr<const TemplateImpl>& tmpl, const Environment& env,
                  std::shared_ptr<const Dict> parent, int depth, RenderSession* session) {
  if (depth > kMaxDepth) throw TemplateRuntimeError("RecursionError", "maximum recursion depth exceeded", {}, 0);
  auto ctx = std::make_shared<Context>();
  if (session) session->contexts.push_back(ctx);
  ctx->env = &env;
  ctx->parent = std::move(parent);
  std::string discard;
  State st;
  st.session = session;
  st.env = &env;
  st.ctx = ctx.get();
  st.tmpl = tmpl.get();
  st.autoescape = tmpl->autoescape;
  st.out = &discard;
  st.depth = depth;
  render_module(st, nullptr);
  auto mod = std::make_shared<ModuleObject>(tmpl->name, std::move(discard));
  for (const auto& name : ctx->exported)
    if (const Value* v = ctx->vars.find(std::string_view(name))) mod->attrs.set(Value(name), *v);
  return Value(std::shared_ptr<const Object>(mod));
}

}  // namespace jinja

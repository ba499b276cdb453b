// A macro as a value: "{% macro %}" and the body of a "{% call %}" block.
// Its calls render the macro's body in the template and context it was
// defined in, with the variables it saw as closure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jinja/error.h"
#include "jinja/interpreter/interpreter.h"
#include "jinja/interpreter/objects.h"

namespace jinja::interpreter {

class MacroFunction final : public Function {
 public:
  MacroFunction(const ast::Macro* node, State& st, Scope* scope)
      : node_(node),
        ctx_(st.ctx->shared_from_this()),
        tmpl_(st.tmpl->shared_from_this()),
        env_(st.env),
        autoescape_(st.autoescape) {
    take_closure(scope);
  }

  // Makes a finished call block's body that nothing refers to any more the
  // body of another one (see RenderSession::spare_callers).
  void rebind(const ast::Macro* node, State& st, Scope* scope) {
    node_ = node;
    if (ctx_.get() != st.ctx) ctx_ = st.ctx->shared_from_this();
    if (tmpl_.get() != st.tmpl) tmpl_ = st.tmpl->shared_from_this();
    env_ = st.env;
    autoescape_ = st.autoescape;
    take_closure(scope);
  }
  // Lets go of the variables it saw, keeping the rest for rebind().
  void release_closure() noexcept { closure_.clear(); }

  std::string name() const override;
  bool is_macro() const override { return true; }
  Value attr(std::string_view n) const override;

  // The state the body renders in: the macro's own template and context,
  // writing into buf.
  State body_state(RenderSession* session, std::string& buf, int depth) const {
    State ms;
    ms.session = session;
    ms.env = env_;
    ms.ctx = ctx_.get();
    ms.tmpl = tmpl_.get();
    ms.autoescape = autoescape_;
    ms.out = &buf;
    ms.depth = depth;
    return ms;
  }

  // A parameter the call did not pass: its default, evaluated in the
  // macro's scope as bound so far, or undefined.
  static void bind_unpassed(const ast::MacroParam& p, State& ms, Scope& sc) {
    if (p.default_value) {
      Value v = eval(*p.default_value, ms, &sc);
      sc.add(LocalName(p.name, p.key), std::move(v));
    } else {
      sc.add(LocalName(p.name, p.key), make_undefined_hint("parameter '" + p.name + "' was not provided"));
    }
  }

  // Whether a call with these arguments may bind them straight into the
  // macro's variables (see render_direct): positional arguments only, no
  // more than the macro takes, and no catch-all names to fill.
  bool binds_directly(const ast::Args& a) const noexcept {
    return a.kwargs.empty() && !a.dyn_args && !a.dyn_kwargs && a.args.size() <= node_->params.size() &&
           !node_->uses_kwargs && !node_->uses_varargs;
  }

  // "{{ macro(x, y) }}" as render_into does it, with the arguments
  // evaluated (in the caller's scope, all before the first default) right
  // into the macro's variables instead of into a list of arguments that is
  // then copied. Only for calls binds_directly() accepts.
  void render_direct(const ast::Args& a, State& caller, Scope* caller_scope, std::string& buf) const {
    const int depth = caller.depth + 1;
    if (depth > kMaxDepth) throw TemplateRuntimeError("RecursionError", "maximum recursion depth exceeded", {}, 0);
    const auto& params = node_->params;
    Scope sc;
    sc.parent = const_cast<Scope*>(&closure_);
    sc.vars.reserve(params.size() + 1);
    const size_t given = a.args.size();
    for (size_t i = 0; i < given; ++i) {
      const ast::MacroParam& p = params[i];
      Value tmp;
      const Value& v = eval_ref(*a.args[i], caller, caller_scope, tmp);
      if (&v == &tmp)
        sc.add(LocalName(p.name, p.key), p.bit, std::move(tmp));
      else
        sc.add(LocalName(p.name, p.key), p.bit, v);
    }
    State ms = body_state(caller.session, buf, depth);
    for (size_t i = given; i < params.size(); ++i) bind_unpassed(params[i], ms, sc);
    if (node_->uses_caller) sc.add("caller", make_undefined_hint("No caller defined"));
    exec_body(node_->body, ms, &sc);
  }

  Value call(const CallArgs& a, State* caller) const override {
    std::string buf;
    buf.reserve(128);
    render_into(a, caller, buf);
    bool escape = caller ? caller->autoescape : autoescape_;
    return escape ? Value::safe(std::move(buf)) : Value(std::move(buf));
  }

  // Renders the body straight into buf. The caller prints the result as it
  // is either way (Markup with autoescape, plain text without), so
  // "{{ macro() }}" can skip the intermediate string.
  //
  // block_caller is the body of a {% call %} block, passed as if it were
  // the keyword argument caller without adding it to the arguments.
  void render_into(const CallArgs& a, State* caller, std::string& buf, const Value* block_caller = nullptr) const {
    if (block_caller && (!a.kwargs.empty() || !node_->uses_caller || caller_param_)) {
      // The rules of keyword arguments decide about caller, too.
      CallArgs with_caller = a;
      with_caller.kwargs.emplace_back("caller", *block_caller);
      render_into(with_caller, caller, buf);
      return;
    }
    int depth = caller ? caller->depth + 1 : 0;
    if (depth > kMaxDepth) throw TemplateRuntimeError("RecursionError", "maximum recursion depth exceeded", {}, 0);
    State ms = body_state(caller ? caller->session : nullptr, buf, depth);
    Scope sc;
    sc.parent = const_cast<Scope*>(&closure_);
    const auto& params = node_->params;
    sc.vars.reserve(params.size() + 2);
    bool explicit_caller = false;
    const bool any_kwargs = !a.kwargs.empty();
    for (size_t i = 0; i < params.size(); ++i) {
      const ast::MacroParam& p = params[i];
      const Value* kw = any_kwargs ? a.kwarg(p.name) : nullptr;
      if (i < a.args.size()) {
        if (kw) throw_type_error("macro '" + node_->name + "' got multiple values for argument '" + p.name + "'");
        sc.add(LocalName(p.name, p.key), a.args[i]);
      } else if (kw) {
        sc.add(LocalName(p.name, p.key), *kw);
        if (p.name == "caller") explicit_caller = true;
      } else {
        bind_unpassed(p, ms, sc);
      }
    }
    bool caller_consumed = explicit_caller;
    if (node_->uses_caller && !explicit_caller) {
      const Value* c = block_caller ? block_caller : a.kwarg("caller");
      sc.add("caller", c ? *c : make_undefined_hint("No caller defined"));
      caller_consumed = true;
    }
    if (!any_kwargs && !node_->uses_kwargs && !node_->uses_varargs) {
      // The common call: positional arguments only, no catch-all names.
      if (a.args.size() > params.size())
        throw_type_error("macro '" + node_->name + "' takes not more than " + std::to_string(params.size()) +
                         " argument(s)");
      exec_body(node_->body, ms, &sc);
      return;
    }
    Dict extra;
    for (const auto& [k, v] : a.kwargs) {
      bool is_param = false;
      for (const auto& p : params)
        if (p.name == k) is_param = true;
      if (is_param || (k == "caller" && caller_consumed)) continue;
      if (!node_->uses_kwargs) {
        if (k == "caller")
          throw_type_error("macro '" + node_->name +
                           "' was invoked with two values for the special caller argument. This is most likely a bug.");
        throw_type_error("macro '" + node_->name + "' takes no keyword argument '" + k + "'");
      }
      extra.set(Value(k), v);
    }
    if (node_->uses_kwargs) sc.add("kwargs", Value(std::move(extra)));
    if (node_->uses_varargs) {
      List rest;
      for (size_t i = params.size(); i < a.args.size(); ++i) rest.push_back(a.args[i]);
      sc.add("varargs", Value::tuple(std::move(rest)));
    } else if (a.args.size() > params.size()) {
      throw_type_error("macro '" + node_->name + "' takes not more than " + std::to_string(params.size()) +
                       " argument(s)");
    }
    exec_body(node_->body, ms, &sc);
  }

 private:
  const ast::Macro* node_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<const TemplateImpl> tmpl_;
  const Environment* env_;
  bool autoescape_;
  Scope closure_;
  bool caller_param_ = false;  // a parameter is named caller

  void take_closure(Scope* scope) {
    closure_.clear();
    snapshot(scope, closure_.vars);
    closure_.rebuild_mask();
    caller_param_ = false;
    for (const auto& p : node_->params)
      if (p.name == "caller") caller_param_ = true;
  }
};

// The body of a call block as a macro: a spare one of the render session
// when there is one.
inline std::shared_ptr<MacroFunction> make_caller(const ast::Macro* node, State& st, Scope* scope) {
  if (st.session && !st.session->spare_callers.empty()) {
    auto fn = std::static_pointer_cast<MacroFunction>(std::move(st.session->spare_callers.back()));
    st.session->spare_callers.pop_back();
    fn->rebind(node, st, scope);
    return fn;
  }
  return std::make_shared<MacroFunction>(node, st, scope);
}

// Keeps the body of a finished call block for the next one unless the
// macro stored it somewhere.
inline void spare_caller(State& st, std::shared_ptr<MacroFunction>&& fn) {
  if (!st.session || fn.use_count() != 1) return;
  fn->release_closure();
  st.session->spare_callers.push_back(std::move(fn));
}

}  // namespace jinja::interpreter

// The interpreter's own entry points that its files share: the
// statements and expressions (render.cpp) that the macro and loop objects
// (macro.h, loop.h) run. Not for use outside the interpreter.
#pragma once

#include "jinja/interpreter/state.h"

namespace jinja::interpreter {

using ast::Body;
using ast::Const;
using ast::Expr;
using ast::ExprKind;
using ast::Filter;
using ast::For;
using ast::Getattr;
using ast::Name;

inline constexpr int kMaxDepth = 200;

void exec_body(const Body& body, State& st, Scope* scope);
Value eval_expr_node(const Expr& e, State& st, Scope* scope);
const Value& eval_name_ref(const Name& nm, State& st, Scope* scope, Value& tmp);
const Value& eval_getattr(const Getattr& n, State& st, Scope* scope, Value& tmp);
const Value& eval_into(const Expr& e, State& st, Scope* scope, Value& tmp);
const Value& eval_filter_ref(const Filter& n, State& st, Scope* scope, Value& tmp);
// Runs a for loop over iterable; depth0 counts the recursion of loop().
void run_for(const For& node, State& st, Scope* scope, const Value& iterable, int depth0);

// Evaluates e without copying when the result already lives somewhere
// (a variable, a dict member, a constant); otherwise the result is put in
// tmp. Expressions cannot change variables, so the reference stays valid
// while the caller evaluates further expressions. Only a dispatch, inlined
// where it is used: a constant costs no call, and the large evaluator's
// entry and exit are paid only by the expressions that need it.
__attribute__((always_inline)) inline const Value& eval_ref(const Expr& e, State& st, Scope* scope, Value& tmp) {
  switch (e.kind) {
    case ExprKind::Const:
      return static_cast<const Const&>(e).value;
    case ExprKind::Name:
      return eval_name_ref(static_cast<const Name&>(e), st, scope, tmp);
    case ExprKind::Getattr:
      return eval_getattr(static_cast<const Getattr&>(e), st, scope, tmp);
    case ExprKind::Filter:
      return eval_filter_ref(static_cast<const Filter&>(e), st, scope, tmp);
    default:
      return eval_into(e, st, scope, tmp);
  }
}

// The value of e; constants and names without entering the large evaluator.
inline Value eval(const Expr& e, State& st, Scope* scope) {
  if (e.kind == ExprKind::Const) return static_cast<const Const&>(e).value;
  if (e.kind == ExprKind::Name) {
    Value tmp;
    const Value& v = eval_name_ref(static_cast<const Name&>(e), st, scope, tmp);
    if (&v == &tmp) return tmp;
    return v;
  }
  return eval_expr_node(e, st, scope);
}

// Local variables visible from scope, innermost last, for closures.
template <typename Out>
void snapshot(Scope* scope, Out& out) {
  if (!scope) return;
  snapshot(scope->parent, out);  // outer scopes first; chains are a few scopes deep
  for (const auto& kv : scope->vars) out.push_back(kv);
}

}  // namespace jinja::interpreter

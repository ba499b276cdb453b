/*
 * Finds names that a page reads from its context while a template it extends sets them at top
 * level. For each page, one syntax tree walk collects the context reads, keeping a stack of the
 * scopes around the current statement and following includes. A second step climbs the `extends`
 * chain and compares the top-level names of each base with those reads. Templates named by a
 * computed expression are not followed, as only constant text yields a name. The result is sorted
 * and free of duplicates.
 */
#include "app/core/template_names.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "jinja/compiler/ast.h"

namespace app {

namespace {

using namespace jinja::ast;
using Names = std::set<std::string, std::less<>>;

// Descends into nested tuples, so a loop over `k, (a, b)` binds k, a and b.
void target_names(const Target& t, Names& out) {
  if (t.is_tuple) {
    for (const Target& item : t.items) target_names(item, out);
  } else if (!t.name.empty() && t.attr.empty()) {  // "ns.attr = …" binds no name
    out.insert(t.name);
  }
}

// The names a body binds where it runs: at a template's top level into the
// template's variables, in a loop, macro, `with` or block into that scope.
// An `if`, a filter block or an autoescape block opens no scope of its own.
void bound_here(const Body& body, Names& out) {
  for (const StmtPtr& s : body) {
    switch (s->kind) {
      case StmtKind::Set:
        target_names(static_cast<const Set&>(*s).target, out);
        break;
      case StmtKind::SetBlock:
        target_names(static_cast<const SetBlock&>(*s).target, out);
        break;
      case StmtKind::Macro:
        out.insert(static_cast<const Macro&>(*s).name);
        break;
      case StmtKind::Import:
        out.insert(static_cast<const Import&>(*s).target);
        break;
      case StmtKind::FromImport:
        // The alias is the name bound: `import a as b` adds b, and a stays a name read from the
        // context.
        for (const auto& [name, alias] : static_cast<const FromImport&>(*s).names) out.insert(alias);
        break;
      case StmtKind::If: {
        const auto& n = static_cast<const If&>(*s);
        for (const auto& [test, branch] : n.branches) bound_here(branch, out);
        bound_here(n.else_body, out);
        break;
      }
      case StmtKind::FilterBlock:
        bound_here(static_cast<const FilterBlock&>(*s).body, out);
        break;
      case StmtKind::Autoescape:
        bound_here(static_cast<const Autoescape&>(*s).body, out);
        break;
      // Loops, `with`, blocks and call blocks bind nothing here: what their bodies set belongs to
      // their own scope, which in_scope collects when the walk reaches them.
      default:
        break;
    }
  }
}

// The template names an `extends` or `include` gives as text: a constant,
// either side of an inline if, each of a list.
void constant_names(const Expr& e, std::vector<std::string>& out) {
  switch (e.kind) {
    case ExprKind::Const: {
      const jinja::Value& v = static_cast<const Const&>(e).value;
      if (v.is_string()) out.push_back(v.str());
      break;
    }
    case ExprKind::CondExpr: {
      const auto& n = static_cast<const CondExpr&>(e);
      constant_names(*n.then, out);
      if (n.otherwise) constant_names(*n.otherwise, out);
      break;
    }
    case ExprKind::List:
    case ExprKind::Tuple:
      for (const ExprPtr& item : static_cast<const Seq&>(e).items) constant_names(*item, out);
      break;
    default:
      break;
  }
}

// The names a template reads from its context: every name read where no
// scope around the read binds it. The template's own top-level names count
// as read from the context too, since a base's top-level names replace them
// in the same place; an included template's own top-level names are its
// own, as it runs with variables of its own over what it was handed.
class ContextReads {
 public:
  // Keeps only a reference, so the environment has to outlive this object.
  explicit ContextReads(const jinja::Environment& env) : env_(env) {}

  // The top level is walked without pushing a scope, unlike every nested body. That is what keeps
  // the page's own top-level names counted as read: a page with `set title` that also prints title
  // reports title, while one that sets it and never reads it does not. Clearing first makes the
  // object reusable, since the previous result was moved out.
  Names of_page(const jinja::TemplateImpl& page) {
    reads_.clear();
    walk(page.module->body);
    return std::move(reads_);
  }

 private:
  const jinja::Environment& env_;
  std::vector<Names> scopes_;
  std::vector<std::string> including_;  // the includes being walked, against a loop
  Names reads_;

  bool is_bound(const std::string& name) const {
    return std::any_of(scopes_.begin(), scopes_.end(), [&](const Names& s) { return s.count(name) > 0; });
  }

  // The names are collected from the whole body before the walk starts, so position does not
  // matter: in a loop body that prints x and sets x further down, x counts as bound for both.
  // `names` brings in what the construct itself binds, such as loop targets or parameters.
  void in_scope(Names names, const Body& body) {
    bound_here(body, names);
    scopes_.push_back(std::move(names));
    walk(body);
    scopes_.pop_back();
  }

  void walk(const Body& body) {
    for (const StmtPtr& s : body) statement(*s);
  }

  void args(const Args& a) {
    for (const ExprPtr& e : a.args) expr(e.get());
    for (const auto& [key, e] : a.kwargs) expr(e.get());
    expr(a.dyn_args.get());
    expr(a.dyn_kwargs.get());
  }

  void macro(const Macro& m, Names bound) {
    for (const MacroParam& p : m.params) expr(p.default_value.get());
    for (const MacroParam& p : m.params) bound.insert(p.name);
    // The engine supplies these three inside a macro, so reading them there is no context read.
    bound.insert({"caller", "varargs", "kwargs"});
    in_scope(std::move(bound), m.body);
  }

  void include(const Include& n) {
    std::vector<std::string> names;
    constant_names(*n.name, names);
    for (const std::string& name : names) {
      // Only includes still being walked are skipped, which ends a recursion such as a including b
      // including a. An include that is finished may be walked again elsewhere, where other scopes
      // surround it and other names may be unbound.
      if (std::find(including_.begin(), including_.end(), name) != including_.end()) continue;
      std::shared_ptr<const jinja::TemplateImpl> included;
      try {
        // Loading comes before the `with_context` test, so a missing template raises its error
        // even for an include that would contribute no reads.
        included = env_.load(name);
      } catch (const jinja::TemplateNotFound&) {
        // Goes on with the next candidate, since the others may exist.
        if (n.ignore_missing) continue;
        throw;
      }
      if (!n.with_context) continue;  // it sees none of the page's variables
      including_.push_back(name);
      // It sees the names of the scopes around the include as well.
      in_scope({}, included->module->body);
      including_.pop_back();
    }
  }

  void statement(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Data:
      case StmtKind::Extends:
      case StmtKind::Import:  // an imported template has variables of its own
      case StmtKind::FromImport:
        return;
      case StmtKind::Output:
        return expr(static_cast<const Output&>(s).expr.get());
      case StmtKind::If: {
        const auto& n = static_cast<const If&>(s);
        for (const auto& [test, branch] : n.branches) {
          expr(test.get());
          walk(branch);
        }
        return walk(n.else_body);
      }
      case StmtKind::For: {
        const auto& n = static_cast<const For&>(s);
        // The iterated expression is evaluated before the target is bound: in `for x in x` the
        // second x is read from outside the loop.
        expr(n.iter.get());
        Names bound{"loop"};
        target_names(n.target, bound);
        // The loop's filter sees the targets and `loop`, but not names set in the body, so it gets
        // a scope of its own that is dropped before the body's is built.
        scopes_.push_back(bound);
        expr(n.filter.get());
        scopes_.pop_back();
        in_scope(std::move(bound), n.body);
        // The else branch runs outside the loop's scope, so a target read there counts as read
        // from around the loop.
        return walk(n.else_body);
      }
      case StmtKind::Set:
        return expr(static_cast<const Set&>(s).value.get());
      case StmtKind::SetBlock: {
        const auto& n = static_cast<const SetBlock&>(s);
        for (const auto& f : n.filters) args(f->args);
        return walk(n.body);
      }
      case StmtKind::With: {
        const auto& n = static_cast<const With&>(s);
        Names bound;
        for (const auto& [target, value] : n.assignments) {
          // Targets are only gathered here and take effect with in_scope. In `with a = 1, b = a`
          // the a on the right is therefore looked up outside the `with`.
          expr(value.get());
          target_names(target, bound);
        }
        return in_scope(std::move(bound), n.body);
      }
      case StmtKind::Block:
        return in_scope({}, static_cast<const Block&>(s).body);
      case StmtKind::Include:
        return include(static_cast<const Include&>(s));
      case StmtKind::Macro:
        return macro(static_cast<const Macro&>(s), {});
      case StmtKind::CallBlock: {
        const auto& n = static_cast<const CallBlock&>(s);
        // The called expression belongs to the surrounding scope; only the block's body runs as a
        // macro with its own parameters.
        expr(n.call.get());
        return macro(*n.caller, {});
      }
      case StmtKind::FilterBlock: {
        const auto& n = static_cast<const FilterBlock&>(s);
        for (const auto& f : n.filters) args(f->args);
        return walk(n.body);
      }
      case StmtKind::Autoescape: {
        const auto& n = static_cast<const Autoescape&>(s);
        expr(n.value.get());
        return walk(n.body);
      }
    }
  }

  // Null stands for an optional part that was left out, such as a loop filter, a parameter
  // default, a slice bound or the else of an inline if, so callers pass such pointers without
  // testing them.
  void expr(const Expr* e) {
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Const:
        return;
      case ExprKind::Name: {
        const std::string& name = static_cast<const Name&>(*e).name;
        if (!is_bound(name)) reads_.insert(name);
        return;
      }
      case ExprKind::List:
      case ExprKind::Tuple:
        for (const ExprPtr& item : static_cast<const Seq&>(*e).items) expr(item.get());
        return;
      case ExprKind::DictLit:
        for (const auto& [key, value] : static_cast<const DictLit&>(*e).items) {
          expr(key.get());
          expr(value.get());
        }
        return;
      case ExprKind::Getattr:
        // Only the object can be a context name: `order.total` reads order, never total.
        return expr(static_cast<const Getattr&>(*e).obj.get());
      case ExprKind::Getitem: {
        const auto& n = static_cast<const Getitem&>(*e);
        expr(n.obj.get());
        return expr(n.key.get());
      }
      case ExprKind::Slice: {
        const auto& n = static_cast<const Slice&>(*e);
        for (const Expr* part : {n.obj.get(), n.start.get(), n.stop.get(), n.step.get()}) expr(part);
        return;
      }
      case ExprKind::Call: {
        const auto& n = static_cast<const Call&>(*e);
        expr(n.callee.get());
        return args(n.args);
      }
      case ExprKind::Filter: {
        const auto& n = static_cast<const Filter&>(*e);
        expr(n.value.get());
        return args(n.args);
      }
      case ExprKind::Test: {
        const auto& n = static_cast<const Test&>(*e);
        expr(n.value.get());
        return args(n.args);
      }
      case ExprKind::Not:
      case ExprKind::Neg:
      case ExprKind::Pos:
        return expr(static_cast<const Unary&>(*e).operand.get());
      case ExprKind::Binary: {
        const auto& n = static_cast<const Binary&>(*e);
        expr(n.left.get());
        return expr(n.right.get());
      }
      case ExprKind::Compare: {
        const auto& n = static_cast<const Compare&>(*e);
        expr(n.first.get());
        for (const auto& [op, operand] : n.ops) expr(operand.get());
        return;
      }
      case ExprKind::And:
      case ExprKind::Or: {
        const auto& n = static_cast<const Logical&>(*e);
        expr(n.left.get());
        return expr(n.right.get());
      }
      case ExprKind::CondExpr: {
        const auto& n = static_cast<const CondExpr&>(*e);
        expr(n.test.get());
        expr(n.then.get());
        return expr(n.otherwise.get());
      }
      case ExprKind::Concat:
        for (const ExprPtr& part : static_cast<const Concat&>(*e).parts) expr(part.get());
        return;
    }
  }
};

// The templates `page` extends, as its top-level `extends` names them.
std::vector<std::string> bases_of(const jinja::TemplateImpl& page) {
  std::vector<std::string> out;
  for (const StmtPtr& s : page.module->body)
    if (s->kind == StmtKind::Extends) constant_names(*static_cast<const Extends&>(*s).name, out);
  return out;
}

}  // namespace

// Reports one entry per page, base and name. Load errors are not caught, so a missing page or base
// ends the whole run.
std::vector<ShadowedName> names_shadowed_by_bases(const jinja::Environment& env,
                                                  const std::vector<std::string>& names) {
  std::vector<ShadowedName> out;
  ContextReads reads(env);
  for (const std::string& name : names) {
    const std::shared_ptr<const jinja::TemplateImpl> page = env.load(name);
    std::vector<std::string> bases = bases_of(*page);
    if (bases.empty()) continue;
    const Names read = reads.of_page(*page);
    // Every template up the chain sets its top-level names into the same
    // variables, after the page's own.
    std::set<std::string> seen;
    while (!bases.empty()) {
      const std::string base_name = bases.back();
      bases.pop_back();
      // A base reached twice is handled once, which also ends a chain that leads back to itself.
      if (!seen.insert(base_name).second) continue;
      const std::shared_ptr<const jinja::TemplateImpl> base = env.load(base_name);
      Names set_there;
      bound_here(base->module->body, set_there);
      for (const std::string& n : set_there)
        if (read.count(n)) out.push_back({name, base_name, n});
      for (std::string& further : bases_of(*base)) bases.push_back(std::move(further));
    }
  }
  std::sort(out.begin(), out.end(), [](const ShadowedName& a, const ShadowedName& b) {
    return std::tie(a.page, a.base, a.name) < std::tie(b.page, b.base, b.name);
  });
  // Needs the sort above, as unique only drops neighbours. Equal entries arise when `names` lists
  // a page twice; within one page the sets already prevent them.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace app

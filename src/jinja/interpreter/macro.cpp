/*
 * Describes a macro from its syntax tree node: its name, its parameter names as a tuple, and flags
 * for whether its body uses kwargs, varargs or caller.
 */
#include "jinja/interpreter/macro.h"

namespace jinja::interpreter {

std::string MacroFunction::name() const {
  return node_->name;
}

Value MacroFunction::attr(std::string_view n) const {
  if (n == "name") return Value(node_->name);
  if (n == "arguments") {
    List l;
    for (const auto& p : node_->params) l.push_back(Value(p.name));
    return Value::tuple(std::move(l));
  }
  if (n == "catch_kwargs") return Value(node_->uses_kwargs);
  if (n == "catch_varargs") return Value(node_->uses_varargs);
  if (n == "caller") return Value(node_->uses_caller);
  return Value();
}

}  // namespace jinja::interpreter

/*
 * Answers the attributes, methods and calls of a running loop from its position and its list of
 * items. Names are tried as numbers first, then as neighbouring items, then as methods;
 * call_method reaches cycle and changed without making a function value. What changed compares
 * with is kept in the object, and call runs the same loop again over new items with the output
 * redirected.
 */
#include "jinja/interpreter/loop.h"

#include "jinja/error.h"

namespace jinja::interpreter {

using ast::loop_attr_of;

std::string LoopObject::to_string() const {
  return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(items->size()) + ">";
}

Value LoopObject::get_attr(std::string_view n) const {
  if (LoopAttr a = loop_attr_of(n); a != LoopAttr::None) return number_attr(a);
  size_t len = items->size();
  // The test comes first because index0 is unsigned and index0 - 1 would wrap on the first item.
  if (n == "previtem") return index0 > 0 ? (*items)[index0 - 1] : make_undefined_hint("there is no previous item");
  if (n == "nextitem") return index0 + 1 < len ? (*items)[index0 + 1] : make_undefined_hint("there is no next item");
  if (n == "cycle" || n == "changed") {
    // The method taken as a value may be kept beyond the loop (in a
    // namespace, say): it holds the loop's state, which then stays.
    std::shared_ptr<const LoopObject> self = shared_from_this();
    const bool is_cycle = n == "cycle";
    return Value::function([self, is_cycle](const CallArgs& a) { return is_cycle ? self->cycle(a) : self->changed(a); },
                           std::string(n));
  }
  return Value();
}

std::optional<Value> LoopObject::call_method(std::string_view n, const CallArgs& a, State*) const {
  if (n == "cycle") return cycle(a);
  if (n == "changed") return changed(a);
  return std::nullopt;
}

// The loop's position picks the item, not a counter: with three arguments and index0 4, 4 % 3
// gives the second. Two calls in one pass agree.
Value LoopObject::cycle(const CallArgs& a) const {
  if (a.args.empty()) throw TemplateRuntimeError("TypeError", "no items for cycling given", {}, 0);
  return a.args[index0 % a.args.size()];
}

Value LoopObject::changed(const CallArgs& a) const {
  // One argument is compared as it is, several as a tuple.
  if (a.args.size() == 1) {
    // has_changed is false until the first call, which is therefore true whatever its argument.
    if (has_changed && last_changed == a.args[0]) return Value(false);
    last_changed = a.args[0];
  } else {
    Value key = Value::tuple(a.args.to_vector());
    if (has_changed && last_changed == key) return Value(false);
    last_changed = std::move(key);
  }
  has_changed = true;
  return Value(true);
}

Value LoopObject::call(const CallArgs& a, State*) const {
  if (!node || !node->recursive)
    throw_type_error("The loop must have the 'recursive' marker to be called recursively.");
  if (a.args.size() != 1) throw_type_error("loop() takes exactly one argument");
  std::string buf;
  // Output goes to buf while the inner loop runs. Both the normal and the throwing way out must
  // restore these two fields, or the state would keep a pointer to a dead string.
  std::string* saved = st->out;
  bool saved_discard = st->discard;
  st->out = &buf;
  st->discard = false;
  try {
    run_for(*node, *st, outer, a.args[0], depth0 + 1);
  } catch (...) {
    st->out = saved;
    st->discard = saved_discard;
    throw;
  }
  st->out = saved;
  st->discard = saved_discard;
  return st->autoescape ? Value::safe(std::move(buf)) : Value(std::move(buf));
}

}  // namespace jinja::interpreter

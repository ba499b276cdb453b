// The variable loop of a for loop (loop.index, loop.cycle(), loop(...) of
// a recursive loop). run_for (render.cpp) keeps one per running loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "jinja/interpreter/interpreter.h"
#include "jinja/interpreter/objects.h"

namespace jinja::interpreter {

using ast::LoopAttr;

class LoopObject final : public Object, public std::enable_shared_from_this<LoopObject> {
 public:
  std::shared_ptr<const List> items;
  size_t index0 = 0;
  int depth0 = 0;
  mutable Value last_changed;
  mutable bool has_changed = false;
  // For recursive loops.
  const For* node = nullptr;
  State* st = nullptr;
  Scope* outer = nullptr;

  std::string type_name() const override { return "LoopContext"; }
  std::string to_string() const override;

  // The attributes that are numbers (loop.index, loop.last ...).
  Value number_attr(LoopAttr a) const {
    const size_t len = items->size();
    switch (a) {
      case LoopAttr::Index:
        return Value(static_cast<int64_t>(index0 + 1));
      case LoopAttr::Index0:
        return Value(static_cast<int64_t>(index0));
      case LoopAttr::First:
        return Value(index0 == 0);
      case LoopAttr::Last:
        return Value(index0 + 1 == len);
      case LoopAttr::Length:
        return Value(static_cast<int64_t>(len));
      case LoopAttr::Revindex:
        return Value(static_cast<int64_t>(len - index0));
      case LoopAttr::Revindex0:
        return Value(static_cast<int64_t>(len - index0 - 1));
      case LoopAttr::Depth:
        return Value(static_cast<int64_t>(depth0 + 1));
      case LoopAttr::Depth0:
        return Value(static_cast<int64_t>(depth0));
      case LoopAttr::None:
        break;
    }
    return Value();
  }

  // Whether number_attr(a) is true, without the value.
  bool number_truth(LoopAttr a) const noexcept {
    const size_t len = items->size();
    switch (a) {
      case LoopAttr::Index0:
        return index0 != 0;
      case LoopAttr::First:
        return index0 == 0;
      case LoopAttr::Last:
        return index0 + 1 == len;
      case LoopAttr::Length:
        return len != 0;
      case LoopAttr::Revindex:
        return len != index0;
      case LoopAttr::Revindex0:
        return len - index0 - 1 != 0;
      case LoopAttr::Depth0:
        return depth0 != 0;
      case LoopAttr::Index:
      case LoopAttr::Depth:
        return true;
      case LoopAttr::None:
        break;
    }
    return false;
  }

  Value get_attr(std::string_view n) const override;
  std::optional<Value> call_method(std::string_view n, const CallArgs& a, State*) const override;
  Value cycle(const CallArgs& a) const;
  Value changed(const CallArgs& a) const;

  bool callable() const override { return node && node->recursive; }
  Value call(const CallArgs& a, State*) const override;
};

// By exact type, which is cheaper than a dynamic_cast: the class is final.
// Taking the object as a parameter keeps the call out of typeid's operand.
inline bool is_loop(const Object& object) {
  return typeid(object) == typeid(LoopObject);
}

}  // namespace jinja::interpreter

// Global functions: range, dict, namespace, cycler, joiner.
#include "jinja/environment.h"
#include "jinja/error.h"
#include "jinja/interpreter/objects.h"
#include "jinja/interpreter/state.h"

namespace jinja {

namespace {

// Turns a range argument into an integer. True counts as 1 and false as 0. An undefined value
// throws UndefinedError with its own message, so the template author sees which name was missing
// instead of a complaint about its type.
int64_t int_arg(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_undefined()) throw UndefinedError(v.undefined_message());
  throw_type_error("'" + v.type_name() + "' object cannot be interpreted as an integer");
}

// Hands out its items in turn. Both the next and reset functions work on this object's position,
// so each place in a template that uses the same cycler moves it on for the others. The list must
// not be empty, because the position is taken modulo its size; the cycler global refuses a call
// without arguments for that reason.
class Cycler final : public Object {
 public:
  explicit Cycler(List items) : items_(std::move(items)) {}
  Value get_attr(std::string_view name) const override {
    if (name == "current") return items_[pos_];
    if (name == "next") {
      return Value::function(
          [this](const CallArgs&) {
            // The item is read before the position moves, so the first call of next gives the
            // first item. With three items and position 2, the third item is returned and (2 + 1)
            // % 3 takes the position back to 0.
            Value v = items_[pos_];
            pos_ = (pos_ + 1) % items_.size();
            return v;
          },
          "next");
    }
    if (name == "reset") {
      return Value::function(
          [this](const CallArgs&) {
            pos_ = 0;
            return Value::none();
          },
          "reset");
    }
    return Value();
  }
  std::string type_name() const override { return "Cycler"; }

 private:
  List items_;
  // Mutable because the functions made in the const get_attr move it.
  mutable size_t pos_ = 0;
};

// Gives the empty string on its first call and the separator on later ones, so calling it before
// each entry puts separators only between entries. The used_ flag is set for good, as nothing here
// clears it.
class Joiner final : public Object {
 public:
  explicit Joiner(std::string sep) : sep_(std::move(sep)) {}
  Value get_attr(std::string_view) const override { return Value(); }
  bool callable() const override { return true; }
  Value call(const CallArgs&, State*) const override {
    if (!used_) {
      used_ = true;
      return Value(std::string());
    }
    return Value(sep_);
  }
  std::string type_name() const override { return "Joiner"; }

 private:
  std::string sep_;
  mutable bool used_ = false;
};

}  // namespace

// Adds the five global functions to env. Each of them is a captureless function, so what a cycler
// or joiner remembers lives in the object returned by the call and not in the global.
void register_builtin_globals(Environment& env) {
  env.add_global("range", Value::function(
                              [](const CallArgs& a) {
                                // With one argument that argument is the end and the start stays
                                // 0; with two or more the first is the start.
                                int64_t start = 0, stop, step = 1;
                                if (a.args.empty()) throw_type_error("range expected at least 1 argument, got 0");
                                if (a.args.size() == 1) {
                                  stop = int_arg(a.args[0]);
                                } else {
                                  start = int_arg(a.args[0]);
                                  stop = int_arg(a.args[1]);
                                  if (a.args.size() > 2) step = int_arg(a.args[2]);
                                }
                                // A step of zero would never reach the end, so it is refused
                                // before the loops.
                                if (step == 0) throw_value_error("range() arg 3 must not be zero");
                                // The numbers are built at once as a list, with stop left out.
                                // range(5, 0, -2) takes the second loop and gives 5, 3, 1; a start
                                // already at or past stop gives an empty list.
                                List out;
                                if (step > 0)
                                  for (int64_t i = start; i < stop; i += step) out.push_back(Value(i));
                                else
                                  for (int64_t i = start; i > stop; i += step) out.push_back(Value(i));
                                return Value(std::move(out));
                              },
                              "range"));
  env.add_global("dict", Value::function(
                             [](const CallArgs& a) {
                               Dict d;
                               if (!a.args.empty()) {
                                 const Value& src = a.args[0];
                                 if (src.is_dict()) {
                                   for (const auto& [k, v] : src.dict()) d.set(k, v);
                                 } else {
                                   // Anything but a dict is read as a sequence of pairs, each of
                                   // which must itself yield exactly a key and a value.
                                   for (const auto& pair : src.iterate()) {
                                     List kv = pair.iterate();
                                     if (kv.size() != 2)
                                       throw_value_error("dictionary update sequence element has wrong length");
                                     d.set(kv[0], kv[1]);
                                   }
                                 }
                               }
                               // Keywords are set after the entries of the source, so for a key
                               // given in both the keyword is the one set last.
                               for (const auto& [k, v] : a.kwargs) d.set(Value(k), v);
                               return Value(std::move(d));
                             },
                             "dict"));
  env.add_global("namespace", Value::function(
                                  [](const CallArgs& a) {
                                    // Held as a non-const pointer while its attributes are filled
                                    // in, then handed out as a const Object.
                                    auto ns = std::make_shared<NamespaceObject>();
                                    if (!a.args.empty() && a.args[0].is_dict())
                                      for (const auto& [k, v] : a.args[0].dict()) ns->attrs.set(k, v);
                                    for (const auto& [k, v] : a.kwargs) ns->attrs.set(Value(k), v);
                                    return Value(std::shared_ptr<const Object>(ns));
                                  },
                                  "namespace"));
  env.add_global("cycler",
                 Value::function(
                     [](const CallArgs& a) {
                       if (a.args.empty())
                         throw TemplateRuntimeError("RuntimeError", "at least one item has to be provided", {}, 0);
                       // The arguments are copied into a list of the cycler's own, since it is
                       // used after this call has ended.
                       return Value(std::shared_ptr<const Object>(std::make_shared<Cycler>(a.args.to_vector())));
                     },
                     "cycler"));
  env.add_global("joiner", Value::function(
                               [](const CallArgs& a) {
                                 std::string sep = ", ";
                                 // A positional separator goes before the keyword sep; with
                                 // neither, the comma and space stay.
                                 if (!a.args.empty())
                                   sep = a.args[0].to_string();
                                 else if (const Value* v = a.kwarg("sep"))
                                   sep = v->to_string();
                                 return Value(std::shared_ptr<const Object>(std::make_shared<Joiner>(sep)));
                               },
                               "joiner"));
}

}  // namespace jinja

// Runtime objects of the interpreter: imported modules, namespaces and the
// methods of the built-in types (dict.items(), str.split() ...).
#pragma once

#include <optional>
#include <string>

#include "jinja/interpreter/state.h"

namespace jinja {

inline Value make_undefined_hint(std::string message) {
  return Value::undefined_hint(std::move(message));
}

// A template imported with {% import %}: its exported names as attributes.
class ModuleObject final : public Object {
 public:
  ModuleObject(std::string name, std::string body) : name_(std::move(name)), body_(std::move(body)) {}
  Dict attrs;
  Value get_attr(std::string_view name) const override {
    if (const Value* v = attrs.find(name)) return *v;
    return Value();
  }
  const Value* attr_ref(std::string_view name, size_t hash) const override { return attrs.find(name, hash); }
  std::string type_name() const override { return "TemplateModule"; }
  std::string to_string() const override { return body_; }

 private:
  std::string name_, body_;
};

// namespace(): the one object templates may change, for values carried out
// of loops. Lives within one render.
class NamespaceObject final : public Object {
 public:
  mutable Dict attrs;
  Value get_attr(std::string_view name) const override {
    if (const Value* v = attrs.find(name)) return *v;
    return Value();
  }
  bool set_attr(std::string_view name, Value v) const override {
    attrs.set(Value(std::string(name)), std::move(v));
    return true;
  }
  std::string type_name() const override { return "Namespace"; }
  std::string to_string() const override;
};

// Whether a built-in value has a method of that name (attribute access
// prefers methods, as Python's getattr does).
bool has_method(const Value& obj, std::string_view name);
// The method as a callable value.
Value bound_method(const Value& obj, const std::string& name);

// Python's str.replace(old, new, count); count < 0 replaces all.
std::string replace_text(const std::string& s, const std::string& old, const std::string& repl, int64_t count);

// Whether old and new are plain strings of one length, which the two
// below replace in place.
bool equal_length_plain(const Value& old, const Value& repl);
// Python's s.replace(old, new) of plain text done in s itself: when s holds
// the only reference to its string (see Value::unique_string) and old and
// new are plain strings of one length (',' for '.'). False leaves s as it
// was for the usual replace.
bool replace_in_place(Value& s, const Value& old, const Value& repl);
// The same in plain text the caller owns (a format's result before it is
// printed); false, leaving text as it was, unless old and new are plain
// strings of one length.
bool replace_in_text(std::string& text, const Value& old, const Value& repl);

// What the default filter gives for v with the filter's arguments a: v
// itself or the default (which may be one of a's values).
const Value& default_choice(const Value& v, const CallArgs& a);

// What the truncate filter keeps of s with the filter's arguments a: all
// of it (nullopt), or head followed by end (which may live in end_tmp).
// Throws for the arguments the filter rejects.
struct Truncation {
  std::string_view head;
  std::string_view end;
};
std::optional<Truncation> truncation(std::string_view s, const CallArgs& a, std::string& end_tmp);

// Methods of built-in values; nullopt when obj has no such method.
std::optional<Value> call_method(const Value& obj, const std::string& name, const CallArgs& args, State& st);
// The number of a string method the engine implements, 0 for none; names
// in templates get theirs once, when the template is read.
uint8_t string_method_id(std::string_view name);
// call_method with the method's string_method_id known.
std::optional<Value> call_method(const Value& obj, const std::string& name, uint8_t string_id, const CallArgs& args,
                                 State& st);

}  // namespace jinja

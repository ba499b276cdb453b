#pragma once
// What a module hands back when it may refuse a request: either its result or
// the finished German messages that say why not, in the order they are shown.
// Only the view decides how to show them (flash, form errors or JSON).

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace support {

template <class T = std::monostate>
class Outcome {
 public:
  // No default argument: with one, `outcome.ok()` could mean this factory as
  // well as the test below and would not compile. `Outcome<>::ok({})` for
  // an outcome without a value.
  static Outcome ok(T value) { return Outcome(std::move(value)); }
  static Outcome refused(std::string message) {
    std::vector<std::string> messages;
    messages.push_back(std::move(message));
    return refused(std::move(messages));
  }
  static Outcome refused(std::vector<std::string> messages) {
    Outcome outcome;
    outcome.errors_ = std::move(messages);
    return outcome;
  }
  // A refusal of what was typed into one form field, named by the field's
  // name. It is all a refusal says besides its messages: where the user goes
  // back to is the view's to decide, and a view whose action refuses both
  // typed values and the record's state sends a refused value back to its
  // form.
  static Outcome refused_field(std::string field, std::string message) {
    Outcome outcome = refused(std::move(message));
    outcome.field_ = std::move(field);
    return outcome;
  }
  // The refusal of `other`, its messages and field, handed on as an outcome
  // of this type; `other` must be refused.
  template <class U>
  static Outcome refused_as(const Outcome<U>& other) {
    Outcome outcome = refused(other.errors());
    outcome.field_ = other.field();
    return outcome;
  }

  bool ok() const { return !refused_; }
  explicit operator bool() const { return !refused_; }

  // The result; only meaningful when ok().
  const T& value() const { return value_; }
  T& value() { return value_; }
  // The refusal messages; empty when ok().
  const std::vector<std::string>& errors() const { return errors_; }
  // The first refusal message, or "" when ok().
  std::string error() const { return errors_.empty() ? std::string() : errors_.front(); }
  // The form field a refusal is about (refused_field); "" for any other
  // outcome.
  const std::string& field() const { return field_; }

 private:
  Outcome() : refused_(true) {}
  explicit Outcome(T value) : value_(std::move(value)) {}

  bool refused_ = false;
  T value_{};
  std::vector<std::string> errors_;
  std::string field_;
};

}  // namespace support

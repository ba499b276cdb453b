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

  bool ok() const { return !refused_; }
  explicit operator bool() const { return !refused_; }

  // The result; only meaningful when ok().
  const T& value() const { return value_; }
  T& value() { return value_; }
  // The refusal messages; empty when ok().
  const std::vector<std::string>& errors() const { return errors_; }
  // The first refusal message, or "" when ok().
  std::string error() const { return errors_.empty() ? std::string() : errors_.front(); }

 private:
  Outcome() : refused_(true) {}
  explicit Outcome(T value) : value_(std::move(value)) {}

  bool refused_ = false;
  T value_{};
  std::vector<std::string> errors_;
};

}  // namespace support

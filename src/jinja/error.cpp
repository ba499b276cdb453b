/*
 * Composes the text that what() returns from message and location, again when a location is filled
 * in later, and throws the errors named after Python's classes.
 */
#include "jinja/error.h"

namespace jinja {

namespace {
std::string full_text(const std::string& message, const std::string& name, int line) {
  if (name.empty() && line <= 0) return message;
  std::string out = message + " (";
  out += name.empty() ? std::string("<template>") : "template '" + name + "'";
  if (line > 0) out += ", line " + std::to_string(line);
  out += ")";
  return out;
}
}  // namespace

// full_ is built from the members, since the parameters are moved from by then; it must stay
// declared after them.
Error::Error(std::string kind, std::string message, std::string template_name, int line)
    : std::runtime_error(message),
      kind_(std::move(kind)),
      message_(std::move(message)),
      template_name_(std::move(template_name)),
      line_(line),
      full_(full_text(message_, template_name_, line_)) {}

void Error::set_location(const std::string& template_name, int line) {
  // A known line wins, so outer handlers cannot overwrite the innermost location.
  if (line_ > 0) return;
  template_name_ = template_name;
  line_ = line;
  full_ = full_text(message_, template_name_, line_);
}

void throw_type_error(std::string message) {
  throw TemplateRuntimeError("TypeError", std::move(message), {}, 0);
}

void throw_value_error(std::string message) {
  throw TemplateRuntimeError("ValueError", std::move(message), {}, 0);
}

}  // namespace jinja

// Errors of the template engine. Every error names the template and the line
// it happened on (when known); what() gives message and location.
#pragma once

#include <stdexcept>
#include <string>

namespace jinja {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, std::string message, std::string template_name = {}, int line = 0);
  const std::string& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& template_name() const noexcept { return template_name_; }
  int line() const noexcept { return line_; }
  // Fills in the location when it is not known yet.
  void set_location(const std::string& template_name, int line);

 private:
  std::string kind_, message_, template_name_;
  int line_;
  std::string full_;

 public:
  const char* what() const noexcept override { return full_.c_str(); }
};

class TemplateSyntaxError : public Error {
 public:
  TemplateSyntaxError(std::string message, std::string template_name = {}, int line = 0)
      : Error("TemplateSyntaxError", std::move(message), std::move(template_name), line) {}
};

class UndefinedError : public Error {
 public:
  UndefinedError(std::string message, std::string template_name = {}, int line = 0)
      : Error("UndefinedError", std::move(message), std::move(template_name), line) {}
};

class TemplateRuntimeError : public Error {
 public:
  TemplateRuntimeError(std::string message, std::string template_name = {}, int line = 0)
      : Error("TemplateRuntimeError", std::move(message), std::move(template_name), line) {}
  // Errors Python raises itself (TypeError, ZeroDivisionError...) keep
  // Python's class name as their kind.
  TemplateRuntimeError(std::string kind, std::string message, std::string template_name, int line)
      : Error(std::move(kind), std::move(message), std::move(template_name), line) {}
};

class TemplateNotFound : public Error {
 public:
  explicit TemplateNotFound(std::string name, std::string template_name = {}, int line = 0)
      : Error("TemplateNotFound", name, std::move(template_name), line), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// Helpers for the Python error classes.
[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_value_error(std::string message);

}  // namespace jinja

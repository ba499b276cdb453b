// Parser: tokens to the syntax tree, with Jinja's grammar and precedence.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "jinja/compiler/ast.h"

namespace jinja::compiler {

struct ParseEnv {
  std::function<const FilterEntry*(std::string_view)> find_filter;
  std::function<const TestEntry*(std::string_view)> find_test;
};

// Throws TemplateSyntaxError naming the template and line.
std::unique_ptr<ast::Module> parse(std::string_view source, const std::string& name, const ParseEnv& env);

}  // namespace jinja::compiler

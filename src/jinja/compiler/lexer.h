// Tokenizer for template source with Jinja's default delimiters and
// whitespace control.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jinja::compiler {

enum class Tok : uint8_t {
  Data,
  VarBegin,
  VarEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Int,
  Float,
  Op,
  Eof,
};

struct Token {
  Tok type;
  int line;
  std::string value;  // data text, name, decoded string, number text or operator

  bool is_op(std::string_view op) const { return type == Tok::Op && value == op; }
  bool is_name(std::string_view name) const { return type == Tok::Name && value == name; }
};

// Newlines normalised to "\n" and the final newline dropped, as Jinja does
// with keep_trailing_newline off.
std::string normalize_source(std::string_view source);

// Throws TemplateSyntaxError (with template name and line) on bad input.
std::vector<Token> tokenize(std::string_view source, const std::string& template_name);

}  // namespace jinja::compiler

/*
 * Builds the syntax tree of a template from its token list by recursive descent. Statements call
 * each other through the body parser, which reads until one of the end tags its caller named;
 * expressions run down a ladder of methods, one per precedence level, each calling the next
 * tighter one. All methods share one token index and move it past what they used. Filters and
 * tests are looked up while parsing, and constant sequences and arguments are evaluated once, so
 * renders need not repeat that work. The first error throws and abandons the tree.
 */
#include "jinja/compiler/parser.h"

#include <charconv>
#include <set>

#include "jinja/compiler/lexer.h"
#include "jinja/interpreter/objects.h"
#include "jinja/error.h"

namespace jinja::compiler {

using namespace ast;

namespace {

// Wording of a token for error messages; names, literals and operators show their own text.
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Data:
      return "template data / text";
    case Tok::VarBegin:
      return "begin of print statement";
    case Tok::VarEnd:
      return "end of print statement";
    case Tok::BlockBegin:
      return "begin of statement block";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::Eof:
      return "end of template";
    default:
      return t.value;
  }
}

// One parser serves one template: run() is called once, and the stacks and the block name set
// describe the place reached in that template.
class Parser {
 public:
  // The token list must not be empty, since cur() indexes it unchecked; tokenize guarantees this
  // by ending with Eof. The name and the environment are kept by reference and must outlive the
  // parser.
  Parser(std::vector<Token> tokens, const std::string& name, const ParseEnv& env)
      : toks_(std::move(tokens)), name_(name), env_(env) {}

  std::unique_ptr<Module> run() {
    auto mod = std::make_unique<Module>();
    mod->name = name_;
    // Lets parse_block and parse_extends record their findings in the module while its body is
    // still being built.
    module_ = mod.get();
    mod->body = subparse({});
    if (cur().type != Tok::Eof) fail("unexpected '" + describe(cur()) + "'");
    return mod;
  }

 private:
  std::vector<Token> toks_;
  size_t i_ = 0;
  const std::string& name_;
  const ParseEnv& env_;
  Module* module_ = nullptr;
  // Keywords of the statements being parsed, outermost first; read only for error messages.
  std::vector<std::string> tag_stack_;
  // Macros and call blocks whose bodies are being parsed. note_name marks the innermost one.
  std::vector<Macro*> macro_stack_;
  std::set<std::string> block_names_;

  const Token& cur() const { return toks_[i_]; }
  // Clamped to the last token, so looking past the end yields Eof.
  const Token& look(size_t n = 1) const { return toks_[std::min(i_ + n, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = toks_[i_];
    // The index stays on the last token, so cur() remains valid however often this is called at
    // the end. The returned reference stays good after further calls, because the token list is
    // not changed while parsing.
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }

  [[noreturn]] void fail(const std::string& msg, int line = 0) const {
    throw TemplateSyntaxError(msg, name_, line ? line : cur().line);
  }

  [[noreturn]] void fail_eof(const std::vector<std::string>& end_tokens) const {
    std::string msg = "Unexpected end of template.";
    if (!end_tokens.empty()) {
      msg += " Jinja was looking for the following tags: ";
      // For an open "if" this gives: 'elif' or 'else' or 'endif'.
      for (size_t k = 0; k < end_tokens.size(); ++k) msg += (k ? " or '" : "'") + end_tokens[k] + "'";
      msg += ".";
    }
    if (!tag_stack_.empty()) msg += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    fail(msg);
  }

  bool skip_op(std::string_view op) {
    if (cur().is_op(op)) {
      next();
      return true;
    }
    return false;
  }
  bool skip_name(std::string_view n) {
    if (cur().is_name(n)) {
      next();
      return true;
    }
    return false;
  }
  void expect_op(std::string_view op) {
    if (!cur().is_op(op)) {
      if (cur().type == Tok::Eof) fail("unexpected end of template, expected '" + std::string(op) + "'.");
      fail("expected token '" + std::string(op) + "', got '" + describe(cur()) + "'");
    }
    next();
  }
  void expect(Tok t, const char* what) {
    if (cur().type != t) {
      if (cur().type == Tok::Eof) fail(std::string("unexpected end of template, expected '") + what + "'.");
      fail(std::string("expected token '") + what + "', got '" + describe(cur()) + "'");
    }
    next();
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) {
      if (cur().type == Tok::Eof) fail("unexpected end of template, expected 'name'.");
      fail("expected token 'name', got '" + describe(cur()) + "'");
    }
    return next().value;
  }
  void expect_name(std::string_view n) {
    // Keywords are ordinary Name tokens, so "in", "as" and "import" are told apart by their text
    // alone.
    if (!cur().is_name(n)) fail("expected token '" + std::string(n) + "', got '" + describe(cur()) + "'");
    next();
  }

  // ---- statements ----

  // Parses until a block tag whose name is one of end_tokens (not consumed).
  Body subparse(const std::vector<std::string>& end_tokens) {
    Body body;
    while (cur().type != Tok::Eof) {
      const Token& t = cur();
      if (t.type == Tok::Data) {
        body.push_back(std::make_unique<Data>(t.value, t.line));
        next();
      } else if (t.type == Tok::VarBegin) {
        int line = t.line;
        next();
        // Parsed as a tuple without parentheses, so "{{ a, b }}" prints one tuple, and an empty
        // "{{ }}" is an error.
        auto e = parse_tuple(true, {}, false);
        expect(Tok::VarEnd, "end of print statement");
        body.push_back(std::make_unique<Output>(std::move(e), line));
      } else if (t.type == Tok::BlockBegin) {
        next();
        // End tags are checked before parse_statement, which would reject them as unknown. On
        // return the "{%" is consumed and the end tag's name is the current token; the caller
        // decides what to do with it.
        if (!end_tokens.empty() && cur().type == Tok::Name) {
          for (const auto& e : end_tokens)
            if (cur().value == e) return body;
        }
        parse_statement(body);
        // Also takes the "%}" of the end tag, as the statement methods stop right after its name.
        expect(Tok::BlockEnd, "end of statement block");
      } else {
        fail("internal parser error");
      }
    }
    return body;
  }

  Body parse_statements(const std::vector<std::string>& end_tokens, bool drop_needle) {
    // Starts behind the header of the opening tag, whose optional colon and "%}" it takes. A colon
    // is thus accepted after "else" as well.
    skip_op(":");
    expect(Tok::BlockEnd, "end of statement block");
    Body body = subparse(end_tokens);
    // A body ends at a wanted end tag or at Eof, so Eof here means that the tag was never closed.
    if (cur().type == Tok::Eof) fail_eof(end_tokens);
    // With drop_needle the end tag's name is consumed. Callers with several possible end tags pass
    // false and read the name themselves to see which one it was.
    if (drop_needle) next();
    return body;
  }

  void parse_statement(Body& out) {
    const Token& t = cur();
    if (t.type != Tok::Name) fail("tag name expected");
    std::string kw = t.value;
    // A new tag needs an entry here and a branch below: a keyword listed here without a branch
    // would fall into the last else and be parsed as a filter block.
    static const std::set<std::string> keywords = {"for",   "if",         "block", "extends", "print",
                                                   "macro", "include",    "from",  "import",  "set",
                                                   "with",  "autoescape", "call",  "filter"};
    if (!keywords.count(kw)) {
      fail_unknown_tag(kw);
    }
    // Pushed after the keyword check, so the message for an unknown tag names the statement around
    // it. A stray "endif" inside a for loop is reported with 'for' as the innermost open block.
    tag_stack_.push_back(kw);
    StmtPtr s;
    if (kw == "for")
      s = parse_for();
    else if (kw == "if")
      s = parse_if();
    else if (kw == "block")
      s = parse_block();
    else if (kw == "extends")
      s = parse_extends();
    else if (kw == "print")
      s = parse_print();
    else if (kw == "macro")
      s = parse_macro();
    else if (kw == "include")
      s = parse_include();
    else if (kw == "from")
      s = parse_from();
    else if (kw == "import")
      s = parse_import();
    else if (kw == "set")
      s = parse_set();
    else if (kw == "with")
      s = parse_with();
    else if (kw == "autoescape")
      s = parse_autoescape();
    else if (kw == "call")
      s = parse_call_block();
    else
      s = parse_filter_block();
    tag_stack_.pop_back();
    out.push_back(std::move(s));
  }

  [[noreturn]] void fail_unknown_tag(const std::string& name) {
    std::string msg = "Encountered unknown tag '" + name + "'.";
    if (!tag_stack_.empty()) {
      msg += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    }
    fail(msg);
  }

  StmtPtr parse_for() {
    auto node = std::make_unique<For>(next().line);
    // "in" ends the target list, so a trailing comma works: "for x, in rows" unpacks tuples of
    // one.
    node->target = parse_assign_target(true, {"in"}, false);
    expect_name("in");
    // Conditional expressions are off here; otherwise the "if" of "for x in xs if x" would be
    // taken as part of the iterable and not as the loop's filter.
    node->iter = parse_tuple(false, {"recursive"}, false);
    if (skip_name("if")) node->filter = parse_expression(true);
    node->recursive = skip_name("recursive");
    node->body = parse_statements({"endfor", "else"}, false);
    // The body stopped at "endfor" or "else", and this reads which. After "else" a second body
    // follows, which only "endfor" can end.
    if (next().value == "endfor") return node;
    node->else_body = parse_statements({"endfor"}, true);
    return node;
  }

  StmtPtr parse_if() {
    auto node = std::make_unique<If>(next().line);
    while (true) {
      auto test = parse_tuple(true, {}, false);
      Body body = parse_statements({"elif", "else", "endif"}, false);
      node->branches.emplace_back(std::move(test), std::move(body));
      std::string tok = next().value;
      // The next round parses the new condition and adds a branch, so branches keep their source
      // order.
      if (tok == "elif") continue;
      if (tok == "else") node->else_body = parse_statements({"endif"}, true);
      break;
    }
    return node;
  }

  StmtPtr parse_block() {
    auto node = std::make_unique<Block>(next().line);
    node->name = expect_name();
    node->scoped = skip_name("scoped");
    node->required = skip_name("required");
    if (cur().is_op("-"))
      fail(
          "Block names in Jinja have to be valid Python identifiers and may not contain hyphens, use an underscore "
          "instead.");
    // The name is entered before the body is parsed, so a block nested in one of the same name is
    // caught too.
    if (!block_names_.insert(node->name).second) fail("block '" + node->name + "' defined twice");
    node->body = parse_statements({"endblock"}, true);
    // The end tag may repeat the name, as in "endblock title", and must then match.
    if (cur().type == Tok::Name) {
      if (cur().value != node->name) fail("expected token '" + node->name + "', got '" + cur().value + "'");
      next();
    }
    // A plain pointer into the tree: it stays good when the owning pointer moves, and lasts as
    // long as the module. It is added after the body, so a nested block comes before the one
    // around it.
    module_->blocks.push_back(node.get());
    return node;
  }

  StmtPtr parse_extends() {
    auto node = std::make_unique<Extends>(next().line);
    node->name = parse_expression(true);
    module_->has_extends = true;
    return node;
  }

  StmtPtr parse_print() {
    int line = next().line;
    return std::make_unique<Output>(parse_tuple(true, {}, false), line);
  }

  void parse_context(bool& with_context, bool dflt) {
    with_context = dflt;
    // Needs both words before consuming either, so a "with" or "without" followed by anything else
    // is left for the caller.
    if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) {
      with_context = next().value == "with";
      next();
    }
  }

  StmtPtr parse_include() {
    auto node = std::make_unique<Include>(next().line);
    node->name = parse_expression(true);
    if (cur().is_name("ignore") && look().is_name("missing")) {
      node->ignore_missing = true;
      next();
      next();
    }
    // Includes see the context unless told "without context"; imports have the opposite default.
    parse_context(node->with_context, true);
    return node;
  }

  StmtPtr parse_import() {
    auto node = std::make_unique<Import>(next().line);
    node->name = parse_expression(true);
    expect_name("as");
    node->target = expect_name();
    parse_context(node->with_context, false);
    return node;
  }

  StmtPtr parse_from() {
    auto node = std::make_unique<FromImport>(next().line);
    node->name = parse_expression(true);
    expect_name("import");
    node->with_context = false;
    while (true) {
      // The loop goes round again only if a comma is next, so this matters for consuming it rather
      // than for the error.
      if (!node->names.empty()) expect_op(",");
      if (cur().type == Tok::Name) {
        // Handles "import a, with context", where the comma is followed by the context words and
        // not by another name. The same test after a name covers the form without a comma.
        if ((cur().value == "with" || cur().value == "without") && look().is_name("context")) {
          node->with_context = next().value == "with";
          next();
          break;
        }
        std::string n = expect_name();
        // Applies to the name in the imported template; an alias may start with an underscore.
        if (!n.empty() && n[0] == '_') fail("names starting with an underline can not be imported");
        std::string alias = n;
        if (skip_name("as")) alias = expect_name();
        node->names.emplace_back(n, alias);
        if ((cur().is_name("with") || cur().is_name("without")) && look().is_name("context")) {
          node->with_context = next().value == "with";
          next();
          break;
        }
        if (!cur().is_op(",")) break;
      } else {
        // A comma after the last name is allowed, but at least one name is required.
        if (node->names.empty()) fail("expected name");
        break;
      }
    }
    if (node->names.empty()) fail("expected name");
    return node;
  }

  StmtPtr parse_set() {
    int line = next().line;
    Target target = parse_assign_target(true, {}, true);
    // The "=" decides between the two forms: with it the value is an expression, which may be a
    // bare tuple as in "set a, b = 1, 2"; without it the body up to "endset" is the value, after
    // optional filters.
    if (skip_op("=")) {
      auto node = std::make_unique<Set>(line);
      node->target = std::move(target);
      node->value = parse_tuple(true, {}, false);
      return node;
    }
    auto node = std::make_unique<SetBlock>(line);
    node->target = std::move(target);
    if (cur().is_op("|")) {
      next();
      parse_filter_chain(node->filters);
    }
    node->body = parse_statements({"endset"}, true);
    return node;
  }

  StmtPtr parse_with() {
    auto node = std::make_unique<With>(next().line);
    while (cur().type != Tok::BlockEnd) {
      if (!node->assignments.empty()) expect_op(",");
      Target t = parse_assign_target(true, {}, false);
      expect_op("=");
      // A single expression, not a tuple, because the comma separates assignments: "with a = 1, b
      // = 2" makes two of them.
      node->assignments.emplace_back(std::move(t), parse_expression(true));
    }
    node->body = parse_statements({"endwith"}, true);
    return node;
  }

  StmtPtr parse_autoescape() {
    auto node = std::make_unique<Autoescape>(next().line);
    node->value = parse_expression(true);
    node->body = parse_statements({"endautoescape"}, true);
    return node;
  }

  void parse_signature(Macro& m) {
    expect_op("(");
    bool has_default = false;
    while (!cur().is_op(")")) {
      if (!m.params.empty()) expect_op(",");
      // Reached after a trailing comma, which is allowed.
      if (cur().is_op(")")) break;
      MacroParam p;
      p.name = expect_name();
      // Computed once here, so binding arguments needs no work on the name.
      p.key = local_key(p.name);
      p.bit = local_bit(p.key);
      if (skip_op("=")) {
        p.default_value = parse_expression(true);
        has_default = true;
      } else if (has_default) {
        fail("non-default argument follows default argument");
      } else if (p.name == "caller") {
        fail(
            "When defining macros or call blocks the special \"caller\" argument must be omitted or be given a "
            "default.");
      }
      m.params.push_back(std::move(p));
    }
    expect_op(")");
  }

  StmtPtr parse_macro() {
    auto node = std::make_unique<Macro>(next().line);
    node->name = expect_name();
    parse_signature(*node);
    // Pushed after the signature, so names in default values are not counted as uses by this
    // macro's body.
    macro_stack_.push_back(node.get());
    node->body = parse_statements({"endmacro"}, true);
    macro_stack_.pop_back();
    return node;
  }

  StmtPtr parse_call_block() {
    auto node = std::make_unique<CallBlock>(next().line);
    node->caller = std::make_unique<Macro>(node->line);
    node->caller->name = "caller";
    if (cur().is_op("(")) parse_signature(*node->caller);
    auto call = parse_expression(true);
    // Checked before the cast below. A call with a filter behind it is a Filter node and is
    // refused as well. The line is that of the tag, since the parser already stands behind the
    // expression.
    if (call->kind != ExprKind::Call) fail("expected call", node->line);
    node->call.reset(static_cast<Call*>(call.release()));
    // The call expression was parsed before this, so a "caller" used in it counts for the macro
    // around the block, while one in the body counts for the block's own macro.
    macro_stack_.push_back(node->caller.get());
    node->caller->body = parse_statements({"endcall"}, true);
    macro_stack_.pop_back();
    return node;
  }

  StmtPtr parse_filter_block() {
    auto node = std::make_unique<FilterBlock>(next().line);
    parse_filter_chain(node->filters);
    node->body = parse_statements({"endfilter"}, true);
    return node;
  }

  // name(args) | name ... (the first name is the current token).
  void parse_filter_chain(std::vector<std::unique_ptr<Filter>>& out) {
    while (true) {
      // The null value marks a filter whose input is the text of the block and not an expression.
      out.push_back(parse_filter_node(nullptr));
      if (!skip_op("|")) break;
    }
  }

  Target parse_assign_target(bool with_tuple, const std::vector<std::string>& extra_end, bool with_namespace) {
    Target t;
    // "ns.attr" is recognised by looking one token ahead. Its key stays 0, as it names no new
    // local variable.
    if (with_namespace && look().is_op(".") && cur().type == Tok::Name) {
      t.name = next().value;
      next();
      t.attr = expect_name();
      return t;
    }
    if (!with_tuple) {
      t.name = expect_name();
      check_assignable(t.name);
      t.key = local_key(t.name);
      return t;
    }
    // Tuple of names (possibly parenthesised).
    std::vector<Target> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      // Tested after the comma, so "a, = pair" and "(a, ) = pair" both end the list with one item.
      if (is_tuple_end(extra_end)) break;
      if (cur().is_op("=")) break;
      Target item;
      if (cur().is_op("(")) {
        next();
        // Recursion gives nested targets: "a, (b, c)" becomes a tuple of a and a tuple of b and c.
        // Attributes are not allowed inside.
        item = parse_assign_target(true, {}, false);
        expect_op(")");
      } else {
        item.name = expect_name();
        check_assignable(item.name);
        item.key = local_key(item.name);
      }
      items.push_back(std::move(item));
      if (cur().is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple) {
      if (items.empty()) fail("expected name");
      // Without a comma there is no tuple, so "(a)" is the same target as "a" and does no
      // unpacking.
      return std::move(items[0]);
    }
    t.is_tuple = true;
    t.items = std::move(items);
    return t;
  }

  void check_assignable(const std::string& n) {
    if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None")
      fail("can't assign to '" + n + "'");
  }

  bool is_tuple_end(const std::vector<std::string>& extra_end) const {
    const Token& t = cur();
    // Tokens that can close a bare tuple wherever it stands; extra_end adds the keywords that
    // close it in one statement only, such as "recursive".
    if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.is_op(")")) return true;
    if (t.type == Tok::Name)
      for (const auto& e : extra_end)
        if (t.value == e) return true;
    return false;
  }

  // ---- expressions ----

  ExprPtr parse_tuple(bool with_condexpr, const std::vector<std::string>& extra_end, bool explicit_parens) {
    int line = cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      items.push_back(parse_expression(with_condexpr));
      if (cur().is_op(",")) {
        // The comma makes the tuple, not the parentheses: "(a)" is just a, "(a,)" a tuple of one.
        is_tuple = true;
      } else {
        break;
      }
      line = cur().line;
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      // Having no items is allowed only inside parentheses, where "()" is the empty tuple.
      if (!explicit_parens) fail("Expected an expression, got '" + describe(cur()) + "'");
    }
    auto t = std::make_unique<Seq>(ExprKind::Tuple, line);
    t->items = std::move(items);
    return fold(std::move(t));
  }

  // The switch reaches only the top level: inside parentheses or brackets conditional expressions
  // are allowed again.
  ExprPtr parse_expression(bool with_condexpr) { return with_condexpr ? parse_condexpr() : parse_or(); }

  ExprPtr parse_condexpr() {
    int line = cur().line;
    ExprPtr e1 = parse_or();
    while (skip_name("if")) {
      ExprPtr e2 = parse_or();
      ExprPtr e3;
      // The else part recurses, so "1 if a else 2 if b else 3" nests the second condition in the
      // else of the first. Without "else" the pointer stays null, which marks the missing section.
      if (skip_name("else")) e3 = parse_condexpr();
      auto c = std::make_unique<CondExpr>(line);
      c->test = std::move(e2);
      c->then = std::move(e1);
      c->otherwise = std::move(e3);
      e1 = std::move(c);
      line = cur().line;
    }
    return e1;
  }

  ExprPtr parse_or() {
    int line = cur().line;
    ExprPtr left = parse_and();
    while (skip_name("or")) {
      ExprPtr right = parse_and();
      // The tree so far becomes the left side of the new node, so "a or b or c" groups as (a or b)
      // or c. The other binary levels build their trees in the same way.
      left = std::make_unique<Logical>(ExprKind::Or, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_and() {
    int line = cur().line;
    ExprPtr left = parse_not();
    while (skip_name("and")) {
      ExprPtr right = parse_not();
      left = std::make_unique<Logical>(ExprKind::And, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_not() {
    if (cur().is_name("not")) {
      int line = next().line;
      // Calls itself for the operand, which allows "not not x". As comparisons bind tighter, "not
      // a == b" negates the whole comparison.
      return std::make_unique<Unary>(ExprKind::Not, parse_not(), line);
    }
    return parse_compare();
  }

  ExprPtr parse_compare() {
    int line = cur().line;
    ExprPtr expr = parse_math1();
    std::unique_ptr<Compare> cmp;
    while (true) {
      CmpOp op;
      const Token& t = cur();
      if (t.is_op("=="))
        op = CmpOp::Eq;
      else if (t.is_op("!="))
        op = CmpOp::Ne;
      else if (t.is_op("<"))
        op = CmpOp::Lt;
      else if (t.is_op("<="))
        op = CmpOp::Le;
      else if (t.is_op(">"))
        op = CmpOp::Gt;
      else if (t.is_op(">="))
        op = CmpOp::Ge;
      else if (t.is_name("in"))
        op = CmpOp::In;
      else if (t.is_name("not") && look().is_name("in")) {
        next();
        op = CmpOp::NotIn;
      } else
        break;
      next();
      if (!cmp) {
        cmp = std::make_unique<Compare>(line);
        // The node is made at the first operator and collects the whole chain: "1 < x < 5" has 1
        // as first and the pairs (Lt, x) and (Lt, 5), so x appears once in the tree.
        cmp->first = std::move(expr);
      }
      cmp->ops.emplace_back(op, parse_math1());
      line = cur().line;
    }
    if (cmp) return cmp;
    return expr;
  }

  ExprPtr parse_math1() {
    int line = cur().line;
    ExprPtr left = parse_concat();
    while (cur().is_op("+") || cur().is_op("-")) {
      BinOp op = next().value == "+" ? BinOp::Add : BinOp::Sub;
      ExprPtr right = parse_concat();
      left = std::make_unique<Binary>(op, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_concat() {
    int line = cur().line;
    ExprPtr first = parse_math2();
    // Without a "~" the operand is passed up with no node around it. Concatenation binds tighter
    // than "+": "a + b ~ c" is a + (b ~ c).
    if (!cur().is_op("~")) return first;
    auto c = std::make_unique<Concat>(line);
    c->parts.push_back(std::move(first));
    while (skip_op("~")) c->parts.push_back(parse_math2());
    return c;
  }

  ExprPtr parse_math2() {
    int line = cur().line;
    ExprPtr left = parse_pow();
    while (cur().is_op("*") || cur().is_op("/") || cur().is_op("//") || cur().is_op("%")) {
      std::string o = next().value;
      BinOp op = o == "*" ? BinOp::Mul : o == "/" ? BinOp::Div : o == "//" ? BinOp::FloorDiv : BinOp::Mod;
      ExprPtr right = parse_pow();
      left = std::make_unique<Binary>(op, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_pow() {
    int line = cur().line;
    ExprPtr left = parse_unary(true);
    while (skip_op("**")) {
      // Groups to the left as well: "2 ** 3 ** 2" is (2 ** 3) ** 2.
      ExprPtr right = parse_unary(true);
      left = std::make_unique<Binary>(BinOp::Pow, std::move(left), std::move(right), line);
      line = cur().line;
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    int line = cur().line;
    ExprPtr node;
    if (cur().is_op("-")) {
      next();
      // The operand is parsed without filters, so that they apply to the signed value: "-x|abs"
      // filters -x, while the postfix in "-x.y" belongs to x.
      node = std::make_unique<Unary>(ExprKind::Neg, parse_unary(false), line);
    } else if (cur().is_op("+")) {
      next();
      node = std::make_unique<Unary>(ExprKind::Pos, parse_unary(false), line);
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        std::string n = next().value;
        if (n == "true" || n == "True") return std::make_unique<Const>(Value(true), line);
        if (n == "false" || n == "False") return std::make_unique<Const>(Value(false), line);
        if (n == "none" || n == "None") return std::make_unique<Const>(Value::none(), line);
        // Reached only for real variables, as the literal names have returned above.
        note_name(n);
        return std::make_unique<Name>(std::move(n), line);
      }
      case Tok::String: {
        std::string s = next().value;
        while (cur().type == Tok::String) s += next().value;
        return std::make_unique<Const>(Value(std::move(s)), line);
      }
      case Tok::Int: {
        std::string s = next().value;
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        // An integer beyond 64 bits becomes a floating point constant: 9223372036854775808, one
        // above the largest int64_t, is stored as a double.
        if (r.ec != std::errc()) return std::make_unique<Const>(Value(std::stod(s)), line);
        return std::make_unique<Const>(Value(v), line);
      }
      case Tok::Float: {
        std::string s = next().value;
        return std::make_unique<Const>(Value(std::strtod(s.c_str(), nullptr)), line);
      }
      case Tok::Op:
        if (t.value == "(") {
          next();
          // Here alone an empty tuple is allowed, so "()" is a value.
          auto e = parse_tuple(true, {}, true);
          expect_op(")");
          return e;
        }
        if (t.value == "[") return parse_list();
        if (t.value == "{") return parse_dict();
        break;
      default:
        break;
    }
    if (t.type == Tok::Eof || t.type == Tok::VarEnd || t.type == Tok::BlockEnd)
      fail("Expected an expression, got '" + describe(t) + "'");
    fail("unexpected '" + describe(t) + "'");
  }

  void note_name(const std::string& n) {
    if (macro_stack_.empty()) return;
    // Only the innermost macro is marked; a use inside a nested macro does not count for the outer
    // one.
    Macro* m = macro_stack_.back();
    if (n == "caller")
      m->uses_caller = true;
    else if (n == "varargs")
      m->uses_varargs = true;
    else if (n == "kwargs")
      m->uses_kwargs = true;
  }

  ExprPtr parse_list() {
    int line = next().line;
    auto node = std::make_unique<Seq>(ExprKind::List, line);
    while (!cur().is_op("]")) {
      if (!node->items.empty()) expect_op(",");
      if (cur().is_op("]")) break;
      node->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return fold(std::move(node));
  }

  // A list or tuple of constants is itself a constant (values are immutable).
  static ExprPtr fold(std::unique_ptr<Seq> node) {
    List items;
    for (const auto& e : node->items) {
      // The first item that is not constant hands the node back as it was. Inner lists are folded
      // before outer ones, so "[1, [2, 3]]" ends as one constant; "[-1]" does not, because the
      // minus is a Unary node.
      if (e->kind != ExprKind::Const) return node;
      items.push_back(static_cast<const Const&>(*e).value);
    }
    Value v = node->kind == ExprKind::Tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
    return std::make_unique<Const>(std::move(v), node->line);
  }

  ExprPtr parse_dict() {
    int line = next().line;
    auto node = std::make_unique<DictLit>(line);
    while (!cur().is_op("}")) {
      if (!node->items.empty()) expect_op(",");
      if (cur().is_op("}")) break;
      auto k = parse_expression(true);
      expect_op(":");
      auto v = parse_expression(true);
      node->items.emplace_back(std::move(k), std::move(v));
    }
    expect_op("}");
    return node;
  }

  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      // Each round wraps the node so far, so "a.b[0](x)" calls the item 0 of a.b.
      if (cur().is_op(".") || cur().is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (cur().is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (cur().is_op("|")) {
        next();
        auto f = parse_filter_node(std::move(node));
        node = std::move(f);
      } else if (cur().is_name("is")) {
        node = parse_test(std::move(node));
      } else if (cur().is_op("(")) {
        // The arguments of a filter or test are already consumed by its own parser, so a "(" here
        // calls the result.
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  ExprPtr parse_subscript(ExprPtr node) {
    const Token& t = next();
    int line = t.line;
    if (t.value == ".") {
      const Token& a = cur();
      if (a.type == Tok::Name) {
        std::string attr = next().value;
        // Asks a sample value of each type whether it has the method and packs the answers into
        // bits: a name found on lists and tuples alone gives 4 | 8 = 12. This comes before attr is
        // moved into the node.
        uint8_t method_of = (has_method(Value(Dict()), attr) ? Getattr::kDictMethod : 0) |
                            (has_method(Value(std::string("ab")), attr) ? Getattr::kStrMethod : 0) |
                            (has_method(Value(List()), attr) ? Getattr::kListMethod : 0) |
                            (has_method(Value::tuple(List()), attr) ? Getattr::kTupleMethod : 0);
        auto ga = std::make_unique<Getattr>(std::move(node), std::move(attr), line, method_of != 0);
        ga->string_method = string_method_id(ga->attr);
        ga->method_of = method_of;
        return ga;
      }
      if (a.type != Tok::Int) fail("expected name or number", a.line);
      // "x.0" means the same as "x[0]". The lexer keeps the digits after a dot apart, so "x.0.1"
      // arrives here twice.
      int64_t v = std::stoll(next().value);
      return std::make_unique<Getitem>(std::move(node), std::make_unique<Const>(Value(v), line), line);
    }
    // '['
    std::vector<ExprPtr> args;
    while (!cur().is_op("]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed(node, args.empty()));
    }
    expect_op("]");
    if (args.size() == 1) {
      ExprPtr a = std::move(args[0]);
      // A slice without an object was made for this very subscript and gets it now. In "a[b[1:2]]"
      // the index is a finished slice of b, which must keep its object and serve as a plain key.
      if (a->kind == ExprKind::Slice && !static_cast<Slice*>(a.get())->obj) {
        static_cast<Slice*>(a.get())->obj = std::move(node);
        return a;
      }
      return std::make_unique<Getitem>(std::move(node), std::move(a), line);
    }
    // Several subscripts form one tuple key: "m[1, 2]" looks up the tuple (1, 2).
    auto tup = std::make_unique<Seq>(ExprKind::Tuple, line);
    tup->items = std::move(args);
    return std::make_unique<Getitem>(std::move(node), std::move(tup), line);
  }

  ExprPtr parse_subscribed(const ExprPtr&, bool) {
    int line = cur().line;
    auto sl = std::make_unique<Slice>(line);
    if (cur().is_op(":")) {
      next();
    } else {
      auto e = parse_expression(true);
      // Without a colon this is an ordinary index and the prepared slice is dropped.
      if (!cur().is_op(":")) return e;
      next();
      sl->start = std::move(e);
    }
    // Each part may be missing and then stays null: "x[::2]" has only a step. The object is filled
    // in by parse_subscript.
    if (!cur().is_op(":") && !cur().is_op("]") && !cur().is_op(",")) sl->stop = parse_expression(true);
    if (cur().is_op(":")) {
      next();
      if (!cur().is_op("]") && !cur().is_op(",")) sl->step = parse_expression(true);
    }
    return sl;
  }

  void parse_call_args(Args& a) {
    int line = cur().line;
    expect_op("(");
    bool require_comma = false;
    // Reports the line of the opening parenthesis, which may lie far above the argument at fault.
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (!cur().is_op(")")) {
      if (require_comma) {
        expect_op(",");
        if (cur().is_op(")")) break;
      }
      if (cur().is_op("*")) {
        // At most one "*" argument, and nothing after "**". A "*" may follow keyword arguments,
        // and keyword arguments may follow it.
        ensure(!a.dyn_args && !a.dyn_kwargs);
        next();
        a.dyn_args = parse_expression(true);
      } else if (cur().is_op("**")) {
        ensure(!a.dyn_kwargs);
        next();
        a.dyn_kwargs = parse_expression(true);
      } else if (cur().type == Tok::Name && look().is_op("=")) {
        ensure(!a.dyn_kwargs);
        std::string key = next().value;
        next();
        a.kwargs.emplace_back(std::move(key), parse_expression(true));
      } else {
        // Positional arguments come first: none may follow a keyword, "*" or "**" argument.
        ensure(!a.dyn_args && !a.dyn_kwargs && a.kwargs.empty());
        a.args.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
    seal_args(a);
  }

  // Keeps the values of arguments that are all constants (see Args::constant).
  static void seal_args(Args& a) {
    // Unpacked arguments are known only at render time.
    if (a.dyn_args || a.dyn_kwargs) return;
    for (const auto& e : a.args)
      if (e->kind != ExprKind::Const) return;
    for (const auto& kv : a.kwargs)
      if (kv.second->kind != ExprKind::Const) return;
    // Made only after every argument has passed, so the stored set is complete or absent. Empty
    // parentheses give an empty set, while a filter or test without any leaves constant null,
    // which users of it must allow for.
    auto c = std::make_unique<CallArgs>();
    for (const auto& e : a.args) c->args.push_back(static_cast<const Const&>(*e).value);
    for (const auto& [k, e] : a.kwargs) c->kwargs.emplace_back(k, static_cast<const Const&>(*e).value);
    a.constant = std::move(c);
  }

  ExprPtr parse_call(ExprPtr node) {
    auto c = std::make_unique<Call>(cur().line);
    parse_call_args(c->args);
    c->callee = std::move(node);
    return c;
  }

  std::unique_ptr<Filter> parse_filter_node(ExprPtr value) {
    int line = cur().line;
    std::string name = expect_name();
    while (cur().is_op(".")) {
      next();
      // Dots belong to the filter's name, so "x|first.name" looks for a filter called
      // "first.name"; reading an attribute of the result takes "(x|first).name".
      name += "." + expect_name();
    }
    auto f = std::make_unique<Filter>(line);
    f->value = std::move(value);
    f->name = name;
    f->filter = env_.find_filter(name);
    // An unknown filter fails the parse, even in a branch that would not be rendered.
    if (!f->filter) fail("No filter named '" + name + "'.", line);
    if (cur().is_op("(")) parse_call_args(f->args);
    return f;
  }

  ExprPtr parse_test(ExprPtr node) {
    // The current token is "is", consumed here.
    int line = next().line;  // 'is'
    auto t = std::make_unique<Test>(line);
    t->negated = skip_name("not");
    std::string name = expect_name();
    while (cur().is_op(".")) {
      next();
      name += "." + expect_name();
    }
    t->name = name;
    t->test = env_.find_test(name);
    if (!t->test) fail("No test named '" + name + "'.", line);
    t->value = std::move(node);
    const Token& c = cur();
    if (c.is_op("(")) {
      // With parentheses a test takes arguments like a call, so the one argument of the short form
      // is handled apart.
      parse_call_args(t->args);
    } else if ((c.type == Tok::Name || c.type == Tok::String || c.type == Tok::Int || c.type == Tok::Float ||
                c.is_op("[") || c.is_op("{")) &&
               !c.is_name("else") && !c.is_name("or") && !c.is_name("and")) {
      // Needed because "is" is a Name token and would otherwise be read as the argument of the
      // test before it.
      if (c.is_name("is")) fail("You cannot chain multiple tests with is");
      // The short form "x is divisibleby 3" takes one primary with its postfixes, so operators
      // after it apply to the result of the test. "and", "or" and "else" are excluded above
      // because they continue the expression around it.
      ExprPtr arg = parse_postfix(parse_primary());
      t->args.args.push_back(std::move(arg));
      seal_args(t->args);
    }
    return t;
  }
};

}  // namespace

std::unique_ptr<Module> parse(std::string_view source, const std::string& name, const ParseEnv& env) {
  std::string normalized = normalize_source(source);
  // The whole source is tokenized first, so a lexical error near the end is reported before a
  // syntax error near the start. Tokens own their text, so nothing in the tree points into the
  // normalized copy.
  Parser p(tokenize(normalized, name), name, env);
  return p.run();
}

}  // namespace jinja::compiler

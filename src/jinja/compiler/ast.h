// Syntax tree of a compiled template. Immutable after parsing; shared by
// every render of the template.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "jinja/value.h"

namespace jinja {
struct FilterEntry;
struct TestEntry;
}  // namespace jinja

namespace jinja {
// Key of a local variable name for scope lookups: its length and first
// seven bytes in one word. Equal keys of names up to seven bytes mean equal
// names, so most lookups compare one word per variable instead of strings.
constexpr uint64_t local_key(std::string_view s) noexcept {
  uint64_t k = s.size() & 0xff;
  size_t n = s.size() < 7 ? s.size() : 7;
  for (size_t i = 0; i < n; ++i) k |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * (i + 1));
  return k;
}
// One of 64 bits for a local_key: scopes keep the bits of their names, so a
// lookup passes most scopes with one test.
inline uint64_t local_bit(uint64_t key) noexcept {
  return uint64_t{1} << ((key * 0x9E3779B97F4A7C15ull) >> 58);
}
}  // namespace jinja

namespace jinja::ast {

enum class ExprKind : uint8_t {
  Const,
  Name,
  List,
  Tuple,
  DictLit,
  Getattr,
  Getitem,
  Slice,
  Call,
  Filter,
  Test,
  Not,
  Neg,
  Pos,
  Binary,
  Compare,
  And,
  Or,
  CondExpr,
  Concat,
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
  ExprKind kind;
  int line;
  Expr(ExprKind k, int l) : kind(k), line(l) {}
  virtual ~Expr() = default;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Const : Expr {
  Value value;
  Const(Value v, int l) : Expr(ExprKind::Const, l), value(std::move(v)) {}
};

struct Name : Expr {
  std::string name;
  size_t hash;         // Dict::hash_key(name)
  uint64_t local;      // local_key(name), for scope lookups
  uint64_t local_bit;  // Scope::bit(local)
  // Where the name was found in the template's variables the last time
  // (Dict::find's hint); shared by all renders like Getattr::dict_hint.
  mutable std::atomic<uint32_t> vars_hint{0};
  mutable std::atomic<uint32_t> parent_hint{0};  // the same for the render's own variables
  detail::KeyText key;                           // name for lookups in the template's variables
  Name(std::string n, int l)
      : Expr(ExprKind::Name, l),
        name(std::move(n)),
        hash(Dict::hash_key(name)),
        local(local_key(name)),
        local_bit(jinja::local_bit(local)),
        key(name, hash) {}
};

struct Seq : Expr {  // List and Tuple
  std::vector<ExprPtr> items;
  Seq(ExprKind k, int l) : Expr(k, l) {}
};

struct DictLit : Expr {
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
  explicit DictLit(int l) : Expr(ExprKind::DictLit, l) {}
};

// The number attributes of a for loop's "loop" variable, by number, so
// that "loop.index" needs no comparison of names.
enum class LoopAttr : uint8_t { None, Index, Index0, First, Last, Length, Revindex, Revindex0, Depth, Depth0 };
inline LoopAttr loop_attr_of(std::string_view a) noexcept {
  if (a == "index") return LoopAttr::Index;
  if (a == "index0") return LoopAttr::Index0;
  if (a == "first") return LoopAttr::First;
  if (a == "last") return LoopAttr::Last;
  if (a == "length") return LoopAttr::Length;
  if (a == "revindex") return LoopAttr::Revindex;
  if (a == "revindex0") return LoopAttr::Revindex0;
  if (a == "depth") return LoopAttr::Depth;
  if (a == "depth0") return LoopAttr::Depth0;
  return LoopAttr::None;
}

struct Getattr : Expr {
  ExprPtr obj;
  std::string attr;
  size_t hash;                // Dict::hash_key(attr)
  bool method_name;           // a method of some built-in type (items, upper ...)
  uint8_t string_method = 0;  // string_method_id(attr), set by the parser
  // The built-in types with a method of that name, set by the parser: each
  // lookup then knows without searching the method names.
  enum MethodOf : uint8_t { kDictMethod = 1, kStrMethod = 2, kListMethod = 4, kTupleMethod = 8 };
  uint8_t method_of = 0;
  LoopAttr loop_attr;  // loop_attr_of(attr)
  // Where attr was found in the last dict (Dict::find's hint). Renders on
  // several threads share it; any value is only a guess that is checked.
  mutable std::atomic<uint32_t> dict_hint{0};
  detail::KeyText key;  // attr for dict lookups
  Getattr(ExprPtr o, std::string a, int l, bool method)
      : Expr(ExprKind::Getattr, l),
        obj(std::move(o)),
        attr(std::move(a)),
        hash(Dict::hash_key(attr)),
        method_name(method),
        loop_attr(loop_attr_of(attr)),
        key(attr, hash) {}
};

struct Getitem : Expr {
  ExprPtr obj;
  ExprPtr key;
  Getitem(ExprPtr o, ExprPtr k, int l) : Expr(ExprKind::Getitem, l), obj(std::move(o)), key(std::move(k)) {}
};

struct Slice : Expr {
  ExprPtr obj, start, stop, step;  // any of start/stop/step may be null
  explicit Slice(int l) : Expr(ExprKind::Slice, l) {}
};

struct Args {
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  ExprPtr dyn_args;    // *args
  ExprPtr dyn_kwargs;  // **kwargs
  // The evaluated arguments when all are constants ("replace(',', '.')",
  // "truncate(30)"), made once by the parser: calls then pass them on
  // without evaluating and copying each value again.
  std::unique_ptr<const CallArgs> constant;
  bool empty() const noexcept { return args.empty() && kwargs.empty() && !dyn_args && !dyn_kwargs; }
};

struct Call : Expr {
  ExprPtr callee;
  Args args;
  explicit Call(int l) : Expr(ExprKind::Call, l) {}
};

struct Filter : Expr {
  ExprPtr value;  // null inside a filter block / block set
  std::string name;
  const FilterEntry* filter = nullptr;
  Args args;
  // Which printing shortcuts the form of "{{ x|f(...) }}" allows and which
  // step of a chain of text filters the filter is, told from the tree once,
  // on its first use (kPrintKnown set): each use then tests bits instead of
  // the node's fields. Renders on several threads find the same bits, so
  // any of them may store them.
  enum PrintRoute : uint16_t {
    kPrintKnown = 1,
    kPrintEscape = 2,
    kPrintDefault = 4,
    kPrintChain = 8,
    kPrintText = 16,
    kPrintFormatReplace = 32,
    kPrintFormat = 64,
    // The step this filter is in a chain of text filters (see chain_text).
    kChainText = 128,
    kChainReplace = 256,
  };
  mutable std::atomic<uint16_t> print_routes{0};
  explicit Filter(int l) : Expr(ExprKind::Filter, l) {}
};

struct Test : Expr {
  ExprPtr value;
  std::string name;
  const TestEntry* test = nullptr;
  bool negated = false;
  Args args;
  explicit Test(int l) : Expr(ExprKind::Test, l) {}
};

struct Unary : Expr {
  ExprPtr operand;
  Unary(ExprKind k, ExprPtr o, int l) : Expr(k, l), operand(std::move(o)) {}
};

struct Binary : Expr {
  BinOp op;
  ExprPtr left, right;
  Binary(BinOp o, ExprPtr a, ExprPtr b, int l)
      : Expr(ExprKind::Binary, l), op(o), left(std::move(a)), right(std::move(b)) {}
};

struct Logical : Expr {  // And / Or
  ExprPtr left, right;
  Logical(ExprKind k, ExprPtr a, ExprPtr b, int l) : Expr(k, l), left(std::move(a)), right(std::move(b)) {}
};

struct Compare : Expr {
  ExprPtr first;
  std::vector<std::pair<CmpOp, ExprPtr>> ops;
  explicit Compare(int l) : Expr(ExprKind::Compare, l) {}
};

struct CondExpr : Expr {
  ExprPtr test, then, otherwise;  // otherwise may be null
  // The value without else section, made once: templates such as
  // "{{ 'first' if loop.first }}" take it on most iterations.
  Value missing_else;
  explicit CondExpr(int l)
      : Expr(ExprKind::CondExpr, l),
        missing_else(Value::undefined_hint("the inline if-expression on line " + std::to_string(l) +
                                           " evaluated to false and no else section was defined.")) {}
};

struct Concat : Expr {
  std::vector<ExprPtr> parts;
  explicit Concat(int l) : Expr(ExprKind::Concat, l) {}
};

// ---- statements ----

enum class StmtKind : uint8_t {
  Data,
  Output,
  If,
  For,
  Set,
  SetBlock,
  With,
  Block,
  Extends,
  Include,
  Import,
  FromImport,
  Macro,
  CallBlock,
  FilterBlock,
  Autoescape,
};

struct Stmt {
  StmtKind kind;
  int line;
  Stmt(StmtKind k, int l) : kind(k), line(l) {}
  virtual ~Stmt() = default;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Data : Stmt {
  std::string text;
  Data(std::string t, int l) : Stmt(StmtKind::Data, l), text(std::move(t)) {}
};

struct Output : Stmt {
  ExprPtr expr;
  Output(ExprPtr e, int l) : Stmt(StmtKind::Output, l), expr(std::move(e)) {}
};

struct If : Stmt {
  std::vector<std::pair<ExprPtr, Body>> branches;  // if + elifs
  Body else_body;
  explicit If(int l) : Stmt(StmtKind::If, l) {}
};

// Assignment target: a name, a tuple of targets, or a namespace attribute.
struct Target {
  std::string name;           // plain name
  uint64_t key = 0;           // local_key(name), set by the parser for plain names
  std::string attr;           // with name: namespace attribute ns.attr
  std::vector<Target> items;  // tuple unpacking when non-empty
  bool is_tuple = false;
};

struct For : Stmt {
  Target target;
  ExprPtr iter;
  ExprPtr filter;  // may be null
  Body body;
  Body else_body;
  bool recursive = false;
  explicit For(int l) : Stmt(StmtKind::For, l) {}
};

struct Set : Stmt {
  Target target;
  ExprPtr value;
  explicit Set(int l) : Stmt(StmtKind::Set, l) {}
};

struct SetBlock : Stmt {
  Target target;
  std::vector<std::unique_ptr<Filter>> filters;
  Body body;
  explicit SetBlock(int l) : Stmt(StmtKind::SetBlock, l) {}
};

struct With : Stmt {
  std::vector<std::pair<Target, ExprPtr>> assignments;
  Body body;
  explicit With(int l) : Stmt(StmtKind::With, l) {}
};

struct Block : Stmt {
  std::string name;
  Body body;
  bool scoped = false;
  bool required = false;
  explicit Block(int l) : Stmt(StmtKind::Block, l) {}
};

struct Extends : Stmt {
  ExprPtr name;
  explicit Extends(int l) : Stmt(StmtKind::Extends, l) {}
};

struct Include : Stmt {
  ExprPtr name;
  bool ignore_missing = false;
  bool with_context = true;
  explicit Include(int l) : Stmt(StmtKind::Include, l) {}
};

struct Import : Stmt {
  ExprPtr name;
  std::string target;
  bool with_context = false;
  explicit Import(int l) : Stmt(StmtKind::Import, l) {}
};

struct FromImport : Stmt {
  ExprPtr name;
  std::vector<std::pair<std::string, std::string>> names;  // imported name, alias
  bool with_context = false;
  explicit FromImport(int l) : Stmt(StmtKind::FromImport, l) {}
};

struct MacroParam {
  std::string name;
  uint64_t key = 0;       // local_key(name), set by the parser
  uint64_t bit = 0;       // local_bit(key), set by the parser
  ExprPtr default_value;  // may be null
};

struct Macro : Stmt {
  std::string name;
  std::vector<MacroParam> params;
  Body body;
  bool uses_caller = false;
  bool uses_varargs = false;
  bool uses_kwargs = false;
  explicit Macro(int l) : Stmt(StmtKind::Macro, l) {}
};

struct CallBlock : Stmt {
  std::unique_ptr<Macro> caller;  // the body as an anonymous macro "caller"
  std::unique_ptr<Call> call;
  explicit CallBlock(int l) : Stmt(StmtKind::CallBlock, l) {}
};

struct FilterBlock : Stmt {
  std::vector<std::unique_ptr<Filter>> filters;  // applied in order
  Body body;
  explicit FilterBlock(int l) : Stmt(StmtKind::FilterBlock, l) {}
};

struct Autoescape : Stmt {
  ExprPtr value;
  Body body;
  explicit Autoescape(int l) : Stmt(StmtKind::Autoescape, l) {}
};

// A parsed template.
struct Module {
  std::string name;
  Body body;
  std::vector<const Block*> blocks;  // every block of the template, by definition order
  bool has_extends = false;
};

}  // namespace jinja::ast

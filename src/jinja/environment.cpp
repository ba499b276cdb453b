/*
 * Turns template names or texts into compiled templates and renders them against a context.
 * get_template goes through load, which tries the cache, then the loader, then compile;
 * from_string calls compile directly and leaves the cache alone. The parser is handed lookups into
 * the filter and test tables, so register those before the first template is compiled. A render
 * builds its own session, context and output string, and shares the compiled template, its size
 * hint and the environment with other renders. The mutex guards the cache and nothing else.
 */
#include "jinja/environment.h"

#include <fstream>
#include <sstream>

#include "jinja/compiler/ast.h"
#include "jinja/compiler/parser.h"
#include "jinja/interpreter/state.h"

namespace jinja {

namespace {

// Lowers ASCII letters of s but not of suffix, so the suffix must be given in lower case: "A.HTML"
// matches ".html".
bool ends_with(const std::string& s, const char* suffix) {
  std::string_view x(suffix);
  if (s.size() < x.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    char c = s[s.size() - x.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != x[i]) return false;
  }
  return true;
}

}  // namespace

// Defined here because the header only declares ast::Module, and unique_ptr needs the complete
// type to delete it.
TemplateImpl::~TemplateImpl() = default;

// ---- loaders ----

FileSystemLoader::FileSystemLoader(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::string> FileSystemLoader::get_source(const std::string& name) {
  // Split on "/" like Jinja: ".." or a piece containing a separator would
  // leave the folder and is refused; "" and "." pieces are skipped.
  std::filesystem::path p = folder_;
  size_t start = 0;
  // The "<=" admits one last empty piece after a trailing slash. An empty name leaves the folder
  // itself, which is no regular file and so is not found.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string piece = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") return std::nullopt;
    if (piece.find('\\') != std::string::npos || piece.find('\0') != std::string::npos) return std::nullopt;
    if (!piece.empty() && piece != ".") p /= piece;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // With an error_code a failing check counts as "no file" instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> DictLoader::get_source(const std::string& name) {
  auto it = sources_.find(name);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

// ---- environment ----

Environment::Environment() {
  autoescape_ = [](const std::string& name) {
    return ends_with(name, ".html") || ends_with(name, ".htm") || ends_with(name, ".xml");
  };
  // Registration must come before the flags: it assigns whole entries with all flags off.
  // Replacing a filter later clears its flags in the same way.
  register_builtin_filters(*this);
  filters_["e"].escapes = true;
  filters_["escape"].escapes = true;
  filters_["format"].formats = true;
  filters_["replace"].replaces = true;
  filters_["lower"].text_op = FilterEntry::TextOp::Lower;
  filters_["upper"].text_op = FilterEntry::TextOp::Upper;
  filters_["trim"].text_op = FilterEntry::TextOp::Trim;
  filters_["capitalize"].text_op = FilterEntry::TextOp::Capitalize;
  filters_["truncate"].text_op = FilterEntry::TextOp::Truncate;
  filters_["default"].defaults = true;
  filters_["d"].defaults = true;
  register_builtin_tests(*this);
  register_builtin_globals(*this);
}

void Environment::add_filter(const std::string& name, Filter filter) {
  filters_[name] = FilterEntry{[f = std::move(filter)](State&, const Value& v, const CallArgs& a) { return f(v, a); }};
}

void Environment::add_test(const std::string& name, Test test) {
  tests_[name].fn = [t = std::move(test)](State&, const Value& v, const CallArgs& a) { return t(v, a); };
}

void Environment::add_filter_with_state(const std::string& name,
                                        std::function<Value(State&, const Value&, const CallArgs&)> fn) {
  filters_[name] = FilterEntry{std::move(fn)};
}

void Environment::add_test_with_state(const std::string& name,
                                      std::function<bool(State&, const Value&, const CallArgs&)> fn) {
  tests_[name].fn = std::move(fn);
}

void Environment::add_global(const std::string& name, Value value) {
  globals_.set(Value(name), std::move(value));
}

void Environment::add_context_processor(ContextProcessor processor) {
  processors_.push_back(std::move(processor));
}

// Cached templates came from the old loader, so they are dropped with it.
void Environment::set_loader(std::shared_ptr<Loader> loader) {
  loader_ = std::move(loader);
  clear_cache();
}

// compile stores the rule's answer in the template, so a new rule does not reach templates that
// are already cached.
void Environment::set_autoescape(AutoescapeRule rule) {
  autoescape_ = std::move(rule);
}

bool Environment::autoescape_for(const std::string& name) const {
  return autoescape_ && autoescape_(name);
}

// The pointer stays valid when other filters are added, since unordered_map does not move its
// elements.
const FilterEntry* Environment::find_filter(std::string_view name) const {
  auto it = filters_.find(std::string(name));
  return it == filters_.end() ? nullptr : &it->second;
}

const TestEntry* Environment::find_test(std::string_view name) const {
  auto it = tests_.find(std::string(name));
  return it == tests_.end() ? nullptr : &it->second;
}

const Value* Environment::find_global(std::string_view name) const {
  return globals_.find(name);
}

// The result holds a plain pointer to this environment, which must therefore outlive its
// templates. It is returned non-const so that from_string can still set autoescape before sharing
// it.
std::shared_ptr<TemplateImpl> Environment::compile(const std::string& source, const std::string& name) const {
  compiler::ParseEnv penv;
  penv.find_filter = [this](std::string_view n) { return find_filter(n); };
  penv.find_test = [this](std::string_view n) { return find_test(n); };
  auto impl = std::make_shared<TemplateImpl>();
  impl->name = name;
  impl->module = compiler::parse(source, name, penv);
  impl->autoescape = autoescape_for(name);
  impl->env = this;
  return impl;
}

// The lock is not held while loading and compiling, so a slow loader does not block cache hits.
// The loader may therefore be called from several threads at once.
std::shared_ptr<const TemplateImpl> Environment::load(const std::string& name) const {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  if (!loader_) throw TemplateNotFound(name);
  std::optional<std::string> source = loader_->get_source(name);
  if (!source) throw TemplateNotFound(name);
  std::shared_ptr<const TemplateImpl> impl = compile(*source, name);
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Another thread may have compiled it meanwhile; keep the first.
  auto [it, inserted] = cache_.emplace(name, impl);
  return it->second;
}

Template Environment::get_template(const std::string& name) const {
  return Template(load(name));
}

Template Environment::from_string(const std::string& source, const std::string& name) const {
  auto impl = compile(source, name);
  if (name.empty()) impl->autoescape = false;
  return Template(impl);
}

Template Environment::from_string(const std::string& source, const std::string& name, bool autoescape) const {
  auto impl = compile(source, name);
  impl->autoescape = autoescape;
  return Template(impl);
}

// Template handles already given out stay usable, as each shares ownership of its compiled
// template.
void Environment::clear_cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.clear();
}

// Later entries win: processors in the order they were added, then the caller's context.
// Processors run on the rendering thread at each render.
Dict Environment::make_context(const Value& context) const {
  Dict d;
  for (const auto& p : processors_)
    for (const auto& [k, v] : p()) d.set(k, v);
  if (context.is_dict())
    for (const auto& [k, v] : context.dict()) d.set(k, v);
  return d;
}

// ---- template ----

std::string Template::render(const Value& context) const {
  if (!context.is_undefined() && !context.is_none() && !context.is_dict())
    throw TemplateRuntimeError("TypeError", "the render context must be a mapping", impl_->name, 0);
  RenderSession session;
  auto ctx = std::make_shared<Context>();
  // The session keeps the context alive for the raw pointer in st.ctx.
  session.contexts.push_back(ctx);
  ctx->env = impl_->env;
  ctx->parent = std::make_shared<const Dict>(impl_->env->make_context(context));
  std::string out;
  out.reserve(impl_->output_hint.load(std::memory_order_relaxed));
  State st;
  st.session = &session;
  st.env = impl_->env;
  st.ctx = ctx.get();
  st.tmpl = impl_.get();
  st.autoescape = impl_->autoescape;
  st.out = &out;
  try {
    render_module(st, nullptr);
  } catch (Error& e) {
    // Adds the template name to errors that carry no line yet; the others keep their location.
    e.set_location(impl_->name, 0);
    throw;
  }
  // Renders of one template from many threads would otherwise write the
  // same cache line every time: store the hint only when it is off.
  size_t hint = impl_->output_hint.load(std::memory_order_relaxed);
  // A 1000 byte output against the initial hint of 256 stores 1125. After that, sizes from 900 to
  // 1125 cause no further write.
  if (out.size() > hint || out.size() + out.size() / 4 < hint)
    impl_->output_hint.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

std::string Template::render(const nlohmann::ordered_json& context) const {
  return render(Value(context));
}

std::string Template::render(const Dict& context) const {
  return render(Value(context));
}

}  // namespace jinja

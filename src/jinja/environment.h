// Environment, templates and loaders: the public face of the engine.
//
// Set an Environment up once (loader, filters, tests, globals, context
// processors), then render from any number of threads. Compiled templates are
// immutable; each render keeps its own state on the stack.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jinja/error.h"
#include "jinja/value.h"

namespace jinja {

namespace ast {
struct Module;
}

struct State;
class Environment;

// Built-in and custom filters receive the render state (autoescape flag,
// environment) besides value and arguments.
struct FilterEntry {
  std::function<Value(State&, const Value&, const CallArgs&)> fn;
  // The built-in escape filter (e, escape): "{{ x|e }}" of a string may be
  // escaped straight into the output. Cleared when the filter is replaced.
  bool escapes = false;
  // The built-in format filter: "{{ '%d'|format(n) }}" may be formatted
  // straight into the output. Cleared when the filter is replaced.
  bool formats = false;
  // The built-in replace filter: replacing in a string that only the
  // filter's input holds may change it in place. Cleared when replaced.
  bool replaces = false;
  // The built-in lower, upper, capitalize, trim and truncate filters: "{{ x|lower }}"
  // of a string may write its result straight into the output. None when
  // replaced.
  enum class TextOp : uint8_t { None, Lower, Upper, Capitalize, Trim, Truncate };
  TextOp text_op = TextOp::None;
  // The built-in default filter: "{{ x|default('-') }}" prints x or the
  // default where it lives. Cleared when replaced.
  bool defaults = false;
};
struct TestEntry {
  std::function<bool(State&, const Value&, const CallArgs&)> fn;
};

// Source of template texts, asked for every name a template refers to
// (extends, include, import) exactly as written.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual std::optional<std::string> get_source(const std::string& name) = 0;
};

// Loads "<folder>/<name>"; refuses names that would leave the folder.
class FileSystemLoader : public Loader {
 public:
  explicit FileSystemLoader(std::filesystem::path folder);
  std::optional<std::string> get_source(const std::string& name) override;

 private:
  std::filesystem::path folder_;
};

// Templates held in memory (tests, built-in texts).
class DictLoader : public Loader {
 public:
  explicit DictLoader(std::unordered_map<std::string, std::string> sources) : sources_(std::move(sources)) {}
  std::optional<std::string> get_source(const std::string& name) override;

 private:
  std::unordered_map<std::string, std::string> sources_;
};

// Compiled template: shared, immutable, thread-safe to render.
struct TemplateImpl : std::enable_shared_from_this<TemplateImpl> {
  std::string name;
  std::unique_ptr<ast::Module> module;
  bool autoescape = false;
  const Environment* env = nullptr;
  // Size of the last output, to reserve the next one in one go.
  mutable std::atomic<size_t> output_hint{256};
  ~TemplateImpl();
};

class Template {
 public:
  explicit Template(std::shared_ptr<const TemplateImpl> impl) : impl_(std::move(impl)) {}
  // Context: a dict Value, JSON object or Dict. Throws jinja::Error.
  std::string render(const Value& context = Value()) const;
  std::string render(const nlohmann::ordered_json& context) const;
  std::string render(const Dict& context) const;
  const std::string& name() const { return impl_->name; }
  const std::shared_ptr<const TemplateImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const TemplateImpl> impl_;
};

class Environment {
 public:
  using Filter = std::function<Value(const Value& value, const CallArgs& args)>;
  using Test = std::function<bool(const Value& value, const CallArgs& args)>;
  using ContextProcessor = std::function<Dict()>;
  using AutoescapeRule = std::function<bool(const std::string& template_name)>;

  Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Configuration: call before rendering starts (not synchronised with renders).
  void add_filter(const std::string& name, Filter filter);
  void add_test(const std::string& name, Test test);
  void add_global(const std::string& name, Value value);
  void add_context_processor(ContextProcessor processor);
  void set_loader(std::shared_ptr<Loader> loader);
  // Default: names ending ".html", ".htm" or ".xml" are autoescaped; templates
  // from strings are not, unless the rule says so for their name.
  void set_autoescape(AutoescapeRule rule);
  // Internal variant of add_filter/add_test with access to the render state.
  void add_filter_with_state(const std::string& name, std::function<Value(State&, const Value&, const CallArgs&)> fn);
  void add_test_with_state(const std::string& name, std::function<bool(State&, const Value&, const CallArgs&)> fn);

  // Loads and compiles a template through the loader, cached for the life
  // of the environment; failed loads are not cached. Throws TemplateNotFound
  // or TemplateSyntaxError.
  Template get_template(const std::string& name) const;
  // Compiles a template from text (not cached). Autoescape follows the
  // rule for the name; an unnamed template is not autoescaped.
  Template from_string(const std::string& source, const std::string& name = "") const;
  // The same with autoescape decided by the caller (HTML mail bodies).
  Template from_string(const std::string& source, const std::string& name, bool autoescape) const;
  // Drops cached templates (development reloads).
  void clear_cache() const;

  // Used by the renderer.
  std::shared_ptr<const TemplateImpl> load(const std::string& name) const;
  const FilterEntry* find_filter(std::string_view name) const;
  const TestEntry* find_test(std::string_view name) const;
  const Value* find_global(std::string_view name) const;
  const Value* find_global(std::string_view name, size_t hash) const { return globals_.find(name, hash); }
  Dict make_context(const Value& context) const;
  bool autoescape_for(const std::string& name) const;

 private:
  std::shared_ptr<TemplateImpl> compile(const std::string& source, const std::string& name) const;

  std::unordered_map<std::string, FilterEntry> filters_;
  std::unordered_map<std::string, TestEntry> tests_;
  Dict globals_;
  std::vector<ContextProcessor> processors_;
  std::shared_ptr<Loader> loader_;
  AutoescapeRule autoescape_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const TemplateImpl>> cache_;
};

// Registration of the built-ins (environment constructor).
void register_builtin_filters(Environment& env);
void register_builtin_tests(Environment& env);
void register_builtin_globals(Environment& env);

}  // namespace jinja

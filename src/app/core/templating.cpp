/*
 * Builds the one template environment an application renders with, and turns requests, rows and
 * records into values its templates can read. setup_templating has to run first: it puts a shared
 * TemplatingState into the application's config, where state_of finds it again. Loader and filters
 * gather in that state until the first jinja_env call builds the environment from them; changing
 * either afterwards throws. render_template merges request values, context processors and the
 * caller's context, while render_mail uses the same environment with the caller's values alone.
 * Database data enters through template_value and template_row, or through template_record, whose
 * records share one RecordKeys.
 */
#include "app/core/templating.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "app/core/nav.h"
#include "sql/row.h"
#include "sql/value.h"
#include "web/app.h"
#include "web/context.h"
#include "web/request.h"
#include "web/session.h"

namespace app {

namespace {

constexpr const char* STATE_KEY = "_templating";

// The answers of the `is page` test by path. The layout asks it for every
// link of the navigation on every page, and each answer walks all rules of
// the URL map; the rules are fixed once the application serves, and the
// answers are dropped should a rule come later. Paths with ids would let it
// grow without end, so it starts afresh at a bound.
class PageAnswers {
 public:
  // The number of rules serves as the version of the stored answers: an answer counts only while
  // rules_ equals the present number. The lock is released while the URL map is walked, so two
  // threads may work out the same path at once; both reach their own result and emplace keeps the
  // first one stored.
  bool answers_get(const web::Application& app, const std::string& path) {
    const std::size_t rules = app.url_map().rules().size();
    {
      std::lock_guard lock(mutex_);
      if (rules_ == rules)
        if (auto it = answers_.find(path); it != answers_.end()) return it->second;
    }
    const bool get = app.url_map().allowed_methods(path).count("GET") != 0;
    std::lock_guard lock(mutex_);
    // The number read before the walk is what gets stored. Should a rule arrive during the walk,
    // the next call sees a different number and drops the answer. At 4096 paths the whole map is
    // emptied and this answer becomes its first entry.
    if (rules_ != rules || answers_.size() >= kMaxPaths) {
      answers_.clear();
      rules_ = rules;
    }
    answers_.emplace(path, get);
    return get;
  }

 private:
  static constexpr std::size_t kMaxPaths = 4096;
  std::mutex mutex_;
  std::size_t rules_ = 0;
  std::unordered_map<std::string, bool> answers_;
};

// Held through a shared_ptr because std::any needs a copyable value, and the once_flag here and
// the mutex in `pages` can't be copied. A non-null `env` marks the end of registration: `loader`
// and `filters` are read just once, when it is built.
struct TemplatingState {
  std::filesystem::path folder;
  std::shared_ptr<jinja::Loader> loader;
  std::vector<std::pair<std::string, jinja::Environment::Filter>> filters;
  std::once_flag once;
  std::unique_ptr<jinja::Environment> env;
  PageAnswers pages;
};

// The cast has to name exactly the type setup_templating stored, shared_ptr<TemplatingState>;
// another pointer type would throw bad_any_cast. The state stays changeable through a const
// application, since the pointer's constness doesn't reach what it points to.
TemplatingState& state_of(const web::Application& app) {
  auto it = app.config().values.find(STATE_KEY);
  if (it == app.config().values.end()) throw std::logic_error("Vorlagen sind fuer diese Anwendung nicht eingerichtet");
  return *std::any_cast<const std::shared_ptr<TemplatingState>&>(it->second);
}

// `request.args`: first value by key, `.get(key, default)`.
class ArgsObject : public jinja::Object {
 public:
  explicit ArgsObject(web::MultiDict args) : args_(std::move(args)) {}
  jinja::Value get_attr(std::string_view name) const override {
    if (name == "get") {
      // The function captures a copy of the arguments, not `this`, so a template may keep it in a
      // variable after this object is gone.
      auto args = args_;
      return jinja::Value::function(
          [args](const jinja::CallArgs& call) -> jinja::Value {
            if (call.args.empty()) return jinja::Value::none();
            const auto value = args.get(call.args[0].to_string());
            if (value) return jinja::Value(*value);
            // A second positional argument wins over the keyword `default`; with neither, a
            // missing key gives none.
            if (call.args.size() > 1) return call.args[1];
            if (const auto* d = call.kwarg("default")) return *d;
            return jinja::Value::none();
          },
          "get");
    }
    if (name == "getlist") {
      auto args = args_;
      return jinja::Value::function(
          [args](const jinja::CallArgs& call) -> jinja::Value {
            jinja::List out;
            if (!call.args.empty())
              for (auto& v : args.getlist(call.args[0].to_string())) out.emplace_back(v);
            return jinja::Value(std::move(out));
          },
          "getlist");
    }
    return jinja::Value::undefined();
  }
  // A missing key is undefined here, whereas `.get` gives none for it.
  jinja::Value get_item(const jinja::Value& key) const override {
    const auto value = args_.get(key.to_string());
    return value ? jinja::Value(*value) : jinja::Value::undefined();
  }
  // Iterating yields keys, not pairs, and a repeated key once: `a=1&b=2&a=3` gives just a and b.
  // The values of a repeated key are reached through `getlist`.
  std::optional<jinja::List> items() const override {
    jinja::List keys;
    for (const auto& [k, v] : args_)
      if (std::find(keys.begin(), keys.end(), jinja::Value(k)) == keys.end()) keys.emplace_back(k);
    return keys;
  }
  bool truthy() const override { return !args_.empty(); }
  std::string type_name() const override { return "ImmutableMultiDict"; }

 private:
  web::MultiDict args_;
};

// `request` in templates: the values of the request being answered.
class RequestObject : public jinja::Object {
 public:
  // Keeps a reference, not a copy, so the object must not outlive the request it was made for.
  explicit RequestObject(const web::Request& request) : request_(request) {}
  jinja::Value get_attr(std::string_view name) const override {
    if (name == "path") return jinja::Value(request_.path);
    // The question mark is there even without a query: path `/kunden` with an empty query string
    // gives `/kunden?`.
    if (name == "full_path") return jinja::Value(request_.path + "?" + request_.query_string);
    if (name == "query_string") return jinja::Value(request_.query_string);
    if (name == "method") return jinja::Value(request_.method);
    if (name == "endpoint") return request_.endpoint ? jinja::Value(*request_.endpoint) : jinja::Value::none();
    if (name == "blueprint") {
      const auto bp = request_.blueprint();
      return bp ? jinja::Value(*bp) : jinja::Value::none();
    }
    if (name == "url") return jinja::Value(request_.url());
    if (name == "base_url") return jinja::Value(request_.base_url());
    if (name == "host") return jinja::Value(request_.host());
    if (name == "host_url") return jinja::Value(request_.host_url());
    if (name == "remote_addr") return jinja::Value(request_.remote_addr);
    if (name == "args") return jinja::Value(std::make_shared<const ArgsObject>(request_.args));
    if (name == "form") return jinja::Value(std::make_shared<const ArgsObject>(request_.form));
    if (name == "view_args") {
      jinja::Dict d;
      for (const auto& [k, v] : request_.view_args) d.set(k, jinja::Value(v));
      return jinja::Value(std::move(d));
    }
    return jinja::Value::undefined();
  }
  std::string type_name() const override { return "Request"; }

 private:
  const web::Request& request_;
};

// Keyword arguments become the URL values, except `_anchor`, which is held back and appended as
// the fragment after the URL is built. A list adds its key once per item, so `id=[1, 2]` adds `id`
// twice.
jinja::Value url_for_function() {
  return jinja::Value::function(
      [](const jinja::CallArgs& call) -> jinja::Value {
        if (call.args.empty()) throw std::runtime_error("url_for() braucht einen Endpunkt");
        web::UrlValues values;
        std::string anchor;
        for (const auto& [key, value] : call.kwargs) {
          if (key == "_anchor") {
            anchor = value.to_string();
            continue;
          }
          // Leaving out none and undefined lets a template pass an optional value straight through
          // without the word for "nothing" landing in the URL.
          if (value.is_none() || value.is_undefined()) continue;
          if (value.is_list()) {
            for (const auto& item : value.list()) values.add(key, item.to_string());
          } else {
            values.add(key, value.to_string());
          }
        }
        std::string url = web::url_for(call.args[0].to_string(), values);
        if (!anchor.empty()) url += "#" + web::percent_encode(anchor, "");
        return jinja::Value(std::move(url));
      },
      "url_for");
}

jinja::Value flashed_messages_function() {
  return jinja::Value::function(
      [](const jinja::CallArgs& call) -> jinja::Value {
        bool with_categories = false;
        std::vector<std::string> filter;
        if (!call.args.empty()) with_categories = call.args[0].truthy();
        // The keyword is read after the positional argument and overrides it. For the category
        // filter it is the other way round: the keyword is looked at only when there is no second
        // positional argument.
        if (const auto* w = call.kwarg("with_categories")) with_categories = w->truthy();
        const jinja::Value* f = call.args.size() > 1 ? &call.args[1] : call.kwarg("category_filter");
        if (f && !f->is_undefined() && !f->is_none())
          for (const auto& item : f->iterate()) filter.push_back(item.to_string());
        jinja::List out;
        // Outside a request there is no session to take messages from, so a template rendered by a
        // worker sees an empty list instead of an error.
        if (!web::has_request_context()) return jinja::Value(std::move(out));
        for (const auto& m : web::get_flashed_messages(filter)) {
          if (with_categories)
            out.push_back(jinja::Value::tuple(jinja::List{jinja::Value(m.category), jinja::Value(m.message)}));
          else
            out.emplace_back(m.message);
        }
        return jinja::Value(std::move(out));
      },
      "get_flashed_messages");
}

// Called once per state, from jinja_env. The `page` test captures `app` and `state` by reference:
// the state owns the environment and so outlives the test, and a shared_ptr captured here would
// make the two keep each other alive.
std::unique_ptr<jinja::Environment> make_environment(web::Application& app, TemplatingState& state) {
  auto env = std::make_unique<jinja::Environment>();
  env->set_loader(state.loader);
  for (const auto& [name, filter] : state.filters) env->add_filter(name, filter);
  env->add_global("url_for", url_for_function());
  env->add_global("get_flashed_messages", flashed_messages_function());
  // `"/kunden/" is page`: whether the application serves a page at that path
  // with GET, so that navigation, cards, buttons and links show only pages that
  // exist in this build. A query or fragment after the path does not count.
  env->add_test("page", [&app, &state](const jinja::Value& value, const jinja::CallArgs&) {
    // A rule of the path that answers GET is what matching the path with
    // GET would find, so the methods of the path decide alone.
    if (!value.is_string()) return false;
    const std::string& text = value.str();
    // For `/kunden/?seite=2` the question mark is at position 8, which leaves `/kunden/`. Without
    // a query or fragment the search gives npos and substr keeps the whole text.
    return state.pages.answers_get(app, text.substr(0, text.find_first_of("?#")));
  });
  // A global arrives as std::any and must hold exactly a jinja::Value or a std::function of this
  // signature. A bare lambda matches neither cast and ends in the exception, which names the
  // global.
  for (const auto& [name, value] : app.template_globals()) {
    if (const auto* v = std::any_cast<jinja::Value>(&value)) {
      env->add_global(name, *v);
    } else if (const auto* fn = std::any_cast<std::function<jinja::Value(const jinja::CallArgs&)>>(&value)) {
      env->add_global(name, jinja::Value::function(*fn, name));
    } else {
      throw std::logic_error("Vorlagen-Global '" + name + "' hat keinen Vorlagenwert");
    }
  }
  return env;
}

}  // namespace

void setup_templating(web::Application& app, const std::filesystem::path& templates_folder) {
  auto state = std::make_shared<TemplatingState>();
  state->folder = templates_folder;
  state->loader = std::make_shared<jinja::FileSystemLoader>(templates_folder);
  app.config().values[STATE_KEY] = state;
  // The renderer gets its context as std::any: an empty one means no values, and anything but a
  // jinja::Dict makes the cast throw. It holds `app` by reference, so the application must stay at
  // its address.
  app.set_template_renderer([&app](const std::string& name, const std::any& context) {
    if (!context.has_value()) return render_template(app, name);
    return render_template(app, name, std::any_cast<const jinja::Dict&>(context));
  });
}

void set_template_loader(web::Application& app, std::shared_ptr<jinja::Loader> loader) {
  TemplatingState& state = state_of(app);
  if (state.env) throw std::logic_error("Vorlagenlader nach dem ersten Rendern gesetzt");
  state.loader = std::move(loader);
}

std::shared_ptr<jinja::Loader> template_loader(const web::Application& app) {
  return state_of(app).loader;
}

const std::filesystem::path& templates_folder(const web::Application& app) {
  return state_of(app).folder;
}

void add_template_filter(web::Application& app, const std::string& name, jinja::Environment::Filter filter) {
  TemplatingState& state = state_of(app);
  if (state.env) throw std::logic_error("Vorlagenfilter nach dem ersten Rendern registriert");
  state.filters.emplace_back(name, std::move(filter));
}

// Wrapped as a jinja::Value, the form make_environment looks for. The globals are read there once,
// so one added after the first render doesn't reach the environment.
void add_template_global(web::Application& app, const std::string& name, jinja::Value value) {
  app.add_template_global(name, std::any(std::move(value)));
}

void add_context_processor(web::Application& app, std::function<jinja::Dict()> processor) {
  // The dict is wrapped in std::any because render_template casts each processor's result back to
  // jinja::Dict and passes over results of another type.
  app.context_processor([processor = std::move(processor)]() -> std::any { return processor(); });
}

jinja::Environment& jinja_env(web::Application& app) {
  TemplatingState& state = state_of(app);
  // Concurrent first renders wait here until one of them has built the environment. If
  // make_environment throws, the flag stays open and the next call tries again.
  std::call_once(state.once, [&] { state.env = make_environment(app, state); });
  return *state.env;
}

std::string render_mail(const std::string& name, const jinja::Dict& values) {
  return render_mail(web::current_app(), name, values);
}

// Shares the environment with the pages, so filters and globals work in mails too, but skips the
// merging in render_template: `request`, `session` and processor values are not set.
std::string render_mail(web::Application& app, const std::string& name, const jinja::Dict& values) {
  return jinja_env(app).get_template(name).render(values);
}

std::string render_template(web::Application& app, const std::string& name, const jinja::Dict& context) {
  jinja::Environment& env = jinja_env(app);
  jinja::Dict merged;
  if (web::has_request_context()) {
    const web::Request& request = web::request();
    merged.set(std::string("request"), jinja::Value(std::make_shared<const RequestObject>(request)));
    merged.set(std::string("session"), jinja::Value(web::session().data()));
  }
  // The order decides who wins: processors run after `request` and `session` are set and may
  // replace them, and the caller's context comes last, over everything.
  for (const auto& processor : app.context_processors()) {
    const std::any values = processor();
    if (const auto* dict = std::any_cast<jinja::Dict>(&values))
      for (const auto& [key, value] : *dict) merged.set(key, value);
  }
  for (const auto& [key, value] : context) merged.set(key, value);
  return env.get_template(name).render(merged);
}

std::string render_template(const std::string& name, const jinja::Dict& context) {
  return render_template(web::current_app(), name, context);
}

jinja::Value template_value(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Null:
      return jinja::Value::none();
    case sql::Value::Type::Integer:
      return jinja::Value(static_cast<long long>(v.as_int()));
    case sql::Value::Type::Real:
      return jinja::Value(v.as_double());
    case sql::Value::Type::Text:
      return jinja::Value(v.as_text());
    case sql::Value::Type::Blob:
      return jinja::Value::none();
  }
  return jinja::Value::none();
}

jinja::Value template_row(const sql::Row& row) {
  jinja::Dict d;
  const auto& keys = row.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) d.set(keys[i], template_value(row[i]));
  return jinja::Value(std::move(d));
}

RecordKeys::RecordKeys(std::vector<std::string> field_names) : names(std::move(field_names)) {
  hashes.reserve(names.size());
  for (const std::string& name : names) hashes.push_back(jinja::Dict::hash_key(name));
  // At most half the slots taken, so that a name is mostly found at once.
  std::size_t size = 4;
  while (size < 2 * names.size()) size *= 2;
  // The size is a power of two, so `hash & (size - 1)` is a valid slot: three names need at least
  // 6 slots and get 8, and hash 13 starts at slot 5. No names still gives four empty slots.
  slots.assign(size, -1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (find(names[i], hashes[i]) >= 0) continue;  // the first of equal names counts
    std::size_t slot = hashes[i] & (size - 1);
    while (slots[slot] >= 0) slot = (slot + 1) & (size - 1);
    slots[slot] = static_cast<int>(i);
  }
}

// Walks on from the hash's own slot, wrapping at the end, until the name or an empty slot turns
// up. It ends because at least half the slots stay empty; filling the table further could make an
// unknown name loop forever.
int RecordKeys::find(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const int i = slots[slot];
    if (i < 0) return -1;
    if (hashes[static_cast<std::size_t>(i)] == hash && names[static_cast<std::size_t>(i)] == name) return i;
  }
}

namespace {

class Record : public jinja::Object {
 public:
  Record(std::shared_ptr<const RecordKeys> keys, std::vector<jinja::Value> values)
      : keys_(std::move(keys)), values_(std::move(values)) {}
  // The pointer leads into values_, which doesn't change after construction, so it holds as long
  // as the record does. A record with fewer values than names reports the surplus names as
  // unknown.
  const jinja::Value* attr_ref(std::string_view name, std::size_t hash) const override {
    const int i = keys_->find(name, hash);
    return i >= 0 && static_cast<std::size_t>(i) < values_.size() ? &values_[static_cast<std::size_t>(i)] : nullptr;
  }
  jinja::Value get_attr(std::string_view name) const override {
    if (const jinja::Value* value = attr_ref(name, jinja::Dict::hash_key(name))) return *value;
    return jinja::Value::undefined_named(std::string(name));
  }
  std::string type_name() const override { return "record"; }

 private:
  std::shared_ptr<const RecordKeys> keys_;
  std::vector<jinja::Value> values_;
};

}  // namespace

jinja::Value template_record(std::shared_ptr<const RecordKeys> keys, std::vector<jinja::Value> values) {
  return jinja::Value(std::make_shared<const Record>(std::move(keys), std::move(values)));
}

web::Response render_page(const std::string& name, const jinja::Dict& context, int status) {
  return web::html(render_template(name, context), status);
}

}  // namespace app

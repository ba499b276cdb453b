/*
 * Collects routes, hooks and other setup work under one name, to be applied to an Application
 * later. Routes, application-wide hooks, template globals and recorded work become closures in
 * deferred_ and touch no application until those run. Hooks for the blueprint's own endpoints are
 * kept in two separate lists.
 */
#include "web/blueprint.h"

#include <stdexcept>

#include "web/app.h"

namespace web {

Blueprint::Blueprint(std::string name, std::string url_prefix)
    : name_(std::move(name)), url_prefix_(std::move(url_prefix)) {
  // The dot separates blueprint from function in an endpoint, so a dot inside the name would make
  // "a.b.c" ambiguous.
  if (name_.empty() || name_.find('.') != std::string::npos)
    throw std::invalid_argument("blueprint name must be non-empty and without '.'");
}

Blueprint& Blueprint::route(const std::string& rule, const std::string& function_name, View view,
                            std::set<std::string> methods) {
  // The closure holds this and reads prefix and name when it runs, so the blueprint must still
  // exist at the same address then.
  deferred_.push_back(
      [this, rule, function_name, view = std::move(view), methods = std::move(methods)](Application& app) {
        std::string full = rule;
        if (!url_prefix_.empty()) {
          std::string prefix = url_prefix_;
          while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
          std::string rest = rule;
          while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
          // An empty rule yields the prefix as written. Otherwise one slash joins the two:
          // "/blog/" and "/posts" give "/blog/posts".
          full = rule.empty() ? url_prefix_ : prefix + "/" + rest;
        }
        app.add_url_rule(full, name_ + "." + function_name, view, methods);
      });
  return *this;
}

Blueprint& Blueprint::before_request(BeforeRequestHook hook) {
  before_hooks_.push_back(std::move(hook));
  return *this;
}

Blueprint& Blueprint::after_request(AfterRequestHook hook) {
  after_hooks_.push_back(std::move(hook));
  return *this;
}

Blueprint& Blueprint::before_app_request(BeforeRequestHook hook) {
  deferred_.push_back([hook = std::move(hook)](Application& app) { app.before_request(hook); });
  return *this;
}

Blueprint& Blueprint::app_template_global(const std::string& name, std::any value) {
  deferred_.push_back([name, value = std::move(value)](Application& app) { app.add_template_global(name, value); });
  return *this;
}

Blueprint& Blueprint::record(std::function<void(Application&)> deferred) {
  deferred_.push_back(std::move(deferred));
  return *this;
}

}  // namespace web

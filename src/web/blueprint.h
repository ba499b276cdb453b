// Blueprints: a named group of routes under a URL prefix, with hooks that
// run only for its own endpoints ("name.function"), and registrations it
// makes on the application when it is registered (application-wide hooks,
// template globals) in the order they were declared.
#pragma once

#include <any>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "web/hooks.h"

namespace web {

class Blueprint {
 public:
  Blueprint(std::string name, std::string url_prefix = {});

  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return url_prefix_; }

  // Adds a route; its endpoint is "<blueprint>.<function_name>".
  Blueprint& route(const std::string& rule, const std::string& function_name, View view,
                   std::set<std::string> methods = kGet);
  // Hooks for this blueprint's endpoints only.
  Blueprint& before_request(BeforeRequestHook hook);
  Blueprint& after_request(AfterRequestHook hook);
  // Application-wide hooks and globals, installed when registered.
  Blueprint& before_app_request(BeforeRequestHook hook);
  Blueprint& app_template_global(const std::string& name, std::any value);
  // Any other registration work, run on the application at registration.
  Blueprint& record(std::function<void(Application& app)> deferred);

 private:
  friend class Application;
  std::string name_;
  std::string url_prefix_;
  std::vector<std::function<void(Application&)>> deferred_;
  std::vector<BeforeRequestHook> before_hooks_;
  std::vector<AfterRequestHook> after_hooks_;
};

}  // namespace web

// Application and request contexts.
//
// An application context is the scope in which code may use per-context
// resources such as the database connection. Every request runs inside its
// own application context; background workers open one around each pass:
//
//     web::AppContext ctx(app);        // opens, becomes current on this thread
//     auto db = web::g().get_or_create<Db>("db", [] { return open_db(); });
//     ...                              // leaving the scope runs the teardowns
//
// Teardown functions are registered on the Application
// (`Application::teardown_appcontext`) and run when any context ends, in
// reverse order of registration, also when the context ends by an exception;
// they receive the error (or nullptr) so that they can roll back.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace web {

// One flashed message.
struct FlashedMessage {
  std::string category;
  std::string message;
  bool operator==(const FlashedMessage&) const = default;
};

class Application;
class Request;
class Session;

// The per-context store (`g`): named slots holding any value. Objects that
// need cleaning up keep it in their destructor or in a teardown function.
class Globals {
 public:
  bool has(const std::string& name) const { return slots_.count(name) != 0; }

  // Stores a value under a name, replacing an earlier one.
  template <class T>
  void set(const std::string& name, T value) {
    slots_[name] = std::make_any<T>(std::move(value));
  }

  // The value stored under a name, or nullptr when there is none or it
  // has another type.
  template <class T>
  T* get(const std::string& name) {
    auto it = slots_.find(name);
    if (it == slots_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
  template <class T>
  const T* get(const std::string& name) const {
    auto it = slots_.find(name);
    if (it == slots_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

  // The value under a name, created by `make` when missing.
  template <class T, class Make>
  T& get_or_create(const std::string& name, Make&& make) {
    auto it = slots_.find(name);
    if (it == slots_.end()) it = slots_.emplace(name, std::make_any<T>(make())).first;
    T* value = std::any_cast<T>(&it->second);
    if (!value) throw std::logic_error("g: slot '" + name + "' holds another type");
    return *value;
  }

  // Removes a slot and hands back its value (empty when there was none).
  std::any pop(const std::string& name);

  void clear() { slots_.clear(); }

 private:
  std::map<std::string, std::any> slots_;
};

using TeardownFunction = std::function<void(std::exception_ptr error)>;

// An application context: opened by constructing it, current on this thread
// until it is closed (explicitly or by its destructor). Contexts nest.
class AppContext {
 public:
  explicit AppContext(Application& app);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  Application& app() const { return app_; }
  Globals& g() { return g_; }

  // Ends the context now: runs the teardown functions with `error` and
  // stops being current. Later calls do nothing. The destructor calls it
  // with an error when the scope is left by an exception.
  void close(std::exception_ptr error = nullptr);
  bool closed() const { return closed_; }

 private:
  Application& app_;
  Globals g_;
  bool closed_ = false;
  int uncaught_at_open_;
};

// Whether an application context is open on this thread.
bool has_app_context();
// The innermost application context on this thread; throws
// std::logic_error ("working outside of application context") without one.
AppContext& current_app_context();
Application& current_app();
// The store of the current application context.
Globals& g();

// Request context: the request being answered and its session, current on
// the answering thread while the application handles it. It opens its own
// application context. Made by the Application; code reads it through
// `has_request_context()`, `request()` and `session()`.
class RequestContext {
 public:
  RequestContext(Application& app, Request& request);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  Application& app() const { return app_ctx_.app(); }
  Request& request() const { return request_; }
  AppContext& app_context() { return app_ctx_; }
  Session& session();
  void set_session(std::shared_ptr<Session> session) { session_ = std::move(session); }
  // The flashed messages taken out of the session in this request.
  std::optional<std::vector<FlashedMessage>>& flashes() { return flashes_; }

  // Ends the request: closes its application context with `error`.
  void close(std::exception_ptr error = nullptr);

 private:
  AppContext app_ctx_;
  Request& request_;
  std::shared_ptr<Session> session_;
  std::optional<std::vector<FlashedMessage>> flashes_;
  RequestContext* previous_;
};

bool has_request_context();
// The current request context; throws std::logic_error without one.
RequestContext& current_request_context();
Request& request();
Session& session();

}  // namespace web

/*
 * Tracks which application and request contexts are current on each thread. Opening an application
 * context pushes it on a thread-local stack; closing it runs the teardowns, empties its store and
 * takes it off again. A request context contains an application context, so both open and close
 * together, and it remembers the request it displaced.
 */
#include "web/context.h"

#include <vector>

#include "web/app.h"

namespace web {

namespace {

thread_local std::vector<AppContext*> app_stack;
thread_local RequestContext* current_request = nullptr;

}  // namespace

std::any Globals::pop(const std::string& name) {
  auto it = slots_.find(name);
  if (it == slots_.end()) return {};
  std::any value = std::move(it->second);
  slots_.erase(it);
  return value;
}

AppContext::AppContext(Application& app) : app_(app), uncaught_at_open_(std::uncaught_exceptions()) {
  app_stack.push_back(this);
}

AppContext::~AppContext() {
  if (closed_) return;
  std::exception_ptr error;
  // Comparing with the count at opening lets a context opened while an exception is already
  // unwinding (1 then, 1 now) end without an error.
  if (std::uncaught_exceptions() > uncaught_at_open_)
    error = std::make_exception_ptr(std::runtime_error("context left by an exception"));
  close(error);
}

void AppContext::close(std::exception_ptr error) {
  if (closed_) return;
  // Set before the teardowns run, so a close called from inside one returns at once.
  closed_ = true;
  // Teardowns still see this context as current (they may use g()).
  app_.do_teardown_appcontext(error);
  g_.clear();
  // Contexts end in the reverse order of opening; tolerate a stray order
  // by removing this one wherever it sits.
  for (auto it = app_stack.rbegin(); it != app_stack.rend(); ++it) {
    if (*it == this) {
      // The base of a reverse iterator lies one element past it, so the base of the next one is
      // this very element.
      app_stack.erase(std::next(it).base());
      break;
    }
  }
}

bool has_app_context() {
  return !app_stack.empty();
}

AppContext& current_app_context() {
  if (app_stack.empty()) throw std::logic_error("working outside of application context");
  return *app_stack.back();
}

Application& current_app() {
  return current_app_context().app();
}

Globals& g() {
  return current_app_context().g();
}

RequestContext::RequestContext(Application& app, Request& request)
    : app_ctx_(app), request_(request), previous_(current_request) {
  current_request = this;
}

RequestContext::~RequestContext() {
  if (std::uncaught_exceptions() > 0 && !app_ctx_.closed())
    close(std::make_exception_ptr(std::runtime_error("request left by an exception")));
  else
    close();
}

void RequestContext::close(std::exception_ptr error) {
  // The displaced request becomes current before the teardowns run, so during them request() no
  // longer finds this one.
  if (current_request == this) current_request = previous_;
  app_ctx_.close(error);
}

Session& RequestContext::session() {
  if (!session_) throw std::logic_error("session is not available in this context");
  return *session_;
}

bool has_request_context() {
  return current_request != nullptr;
}

RequestContext& current_request_context() {
  if (!current_request) throw std::logic_error("working outside of request context");
  return *current_request;
}

Request& request() {
  return current_request_context().request();
}

Session& session() {
  return current_request_context().session();
}

}  // namespace web

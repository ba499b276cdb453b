// The web application: routes, hooks, error handlers and the request
// pipeline.
//
// One request, in order:
//  1. The URL is matched; a routing failure (404, 405, trailing-slash
//     redirect) is kept and raised only after the before-request hooks,
//     which then see `request.endpoint` unset.
//  2. Application before-request hooks in registration order, then those of
//     the endpoint's blueprint; the first hook that answers ends the chain.
//  3. An unreadable request (the server's status), the routing failure, a
//     too-large body (413), an unreadable body (400), or the view. Faults
//     of the request itself go to the request fault handler first.
//  4. Errors of hooks and the view go to the error handlers: HTTP errors to
//     the handler of their status, else to the handler of all HTTP errors,
//     else the plain default answer; other exceptions to the exception
//     handler, else a logged 500 (through the 500 / HTTP handler).
//  5. After-request hooks for every response (hook answers and error pages
//     too): the blueprint's in reverse order, then the application's in
//     reverse order of registration. Then the session is saved.
//  6. The request's application context ends: teardown functions run with
//     the unexpected error of the request, if any.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/log.h"
#include "web/blueprint.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/hooks.h"
#include "web/request.h"
#include "web/response.h"
#include "web/routing.h"
#include "web/session.h"

namespace web {

// Which of the server's lanes a heavy view waits in: the pages that hold a
// whole table, or the documents made on request (archives, CSV exports,
// PDFs printed anew), which a burst of downloads must not put in front of
// the pages.
enum class HeavyKind { page, document };

// The place a heavy view (Application::set_endpoint_cost) holds while its
// answer is made and until it has been sent.
class HeavyPlace {
 public:
  virtual ~HeavyPlace() = default;
  // The view will hold `bytes` in all (never less than it was admitted
  // by): waits, as the admission does, until the memory allows that much.
  virtual void hold(std::uint64_t bytes) = 0;
};

// A heavy view whose memory grows with what it finds (its rows, their
// values and text) tells, once it knows how much that is and before it
// holds it, the `bytes` it will hold in all; it may wait there until the
// memory allows it. Nothing happens outside a heavy view's request, or where
// nothing admits heavy views (the test client).
void hold_memory(std::uint64_t bytes);

class TestClient;

struct Config {
  // Signs the session cookie; without it sessions cannot be saved.
  std::string secret_key;
  // Largest accepted request body in bytes; nullopt: no limit.
  std::optional<std::uint64_t> max_content_length;
  // Largest part of a body that is kept in memory, in bytes: a body that is
  // no multipart upload (a form, JSON), and the text fields of a multipart
  // one together (its files go to temporary files and count only against
  // max_content_length). A larger one is refused like a too large body
  // (413) before more of it is read. nullopt: no limit of its own.
  std::optional<std::uint64_t> max_form_memory_size;
  SessionConfig session;
  // Further settings of the program, by name.
  std::map<std::string, std::any> values;
};

// Renders a template by name with a context the template engine glue
// understands (the web layer does not look into it).
using TemplateRenderer = std::function<std::string(const std::string& name, const std::any& context)>;
// A context processor gives extra template values (engine glue's type).
using ContextProcessor = std::function<std::any()>;

class Application {
 public:
  explicit Application(std::string import_name = "app");
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::string& import_name() const { return import_name_; }
  Config& config() { return config_; }
  const Config& config() const { return config_; }
  support::log::Logger& logger() { return logger_; }

  // ---- routes ----
  // Adds a rule; a further rule for an endpoint that has a view is added
  // with an empty view (two views for one endpoint are an error).
  void add_url_rule(const std::string& rule, const std::string& endpoint, View view,
                    std::set<std::string> methods = kGet);
  // Serves files of `folder` under `url_path` + "/<path:filename>" (endpoint "static").
  void set_static_folder(const std::filesystem::path& folder, const std::string& url_path = "/static");
  const std::optional<std::filesystem::path>& static_folder() const { return static_folder_; }
  void register_blueprint(Blueprint& blueprint);
  const std::map<std::string, std::string>& blueprints() const { return blueprint_prefixes_; }
  const Map& url_map() const { return url_map_; }
  // Builds the path of an endpoint; see Map::build.
  std::string url_for(const std::string& endpoint, const UrlValues& values = {}) const;

  // ---- hooks ----
  void before_request(BeforeRequestHook hook) { before_hooks_.push_back(std::move(hook)); }
  // A check that the server runs on a request's head before any of its body
  // is read; one of the before-request hooks must give the same refusal.
  void before_body(HeadCheck check) { head_checks_.push_back(std::move(check)); }
  void after_request(AfterRequestHook hook) { after_hooks_.push_back(std::move(hook)); }
  // Runs when any application context ends (requests and workers alike),
  // also after an error; in reverse order of registration.
  void teardown_appcontext(TeardownFunction fn) { teardown_functions_.push_back(std::move(fn)); }
  // Runs the teardown functions; an exception in one is swallowed and does
  // not stop the others: closing a context cannot fail.
  void do_teardown_appcontext(std::exception_ptr error) noexcept;

  // ---- errors ----
  void register_http_error_handler(HttpErrorHandler handler) { http_handler_ = std::move(handler); }
  void register_exception_handler(ExceptionHandler handler) { exception_handler_ = std::move(handler); }
  // Handler of the errors the server finds in the request itself before a
  // view could run (a body over the limit, an unreadable body or head, ...):
  // it goes first; nullopt passes the error on to the handlers above.
  void register_request_fault_handler(HttpErrorHandler handler) { request_fault_handler_ = std::move(handler); }

  // ---- templates ----
  void add_template_global(const std::string& name, std::any value) { template_globals_[name] = std::move(value); }
  const std::map<std::string, std::any>& template_globals() const { return template_globals_; }
  void context_processor(ContextProcessor processor) { context_processors_.push_back(std::move(processor)); }
  const std::vector<ContextProcessor>& context_processors() const { return context_processors_; }
  void set_template_renderer(TemplateRenderer renderer) { renderer_ = std::move(renderer); }
  // Throws std::logic_error when no renderer is connected.
  std::string render_template(const std::string& name, const std::any& context = {}) const;

  // ---- session and flashes ----
  // Receivers of every flashed message; returns the receiver's id.
  int connect_message_flashed(FlashReceiver receiver);
  // Raises the flash signal (called by flash()).
  void message_flashed(const std::string& message, const std::string& category);

  // ---- requests ----
  // Answers one request through the whole pipeline; never throws for
  // errors of hooks, views or handlers.
  Response handle(Request& request);

  // ---- request bodies ----
  // The largest body a request to `endpoint` may send, for the routes that
  // take files; every other body is bounded by max_form_memory_size, and
  // every body by max_content_length.
  void set_body_limit(const std::string& endpoint, std::uint64_t bytes);
  // What the server may read of a request's body, decided from its head
  // alone: nothing (`refused`) when a head check refuses it or its URL and
  // method match no route, else at most `limit` bytes (nullopt: no bound).
  // A body that is kept in memory (no multipart upload) is also bounded by
  // max_form_memory_size.
  struct BodyAllowance {
    bool refused = false;
    std::optional<std::uint64_t> limit;
  };
  BodyAllowance body_allowance(const Request& request, bool multipart) const;

  // ---- memory of heavy views ----
  // The memory a view of `endpoint` holds at most while its answer is made
  // (its rows, template values and text), for views that hold much more
  // than most (a whole table); 0 or unset: a light view.
  void set_endpoint_cost(const std::string& endpoint, std::uint64_t bytes, HeavyKind kind = HeavyKind::page);
  // Called before a view with a cost runs (before the request hooks) and
  // held until its answer has been sent: the server waits there until the
  // memory allows it. The view may raise its cost on the place (see
  // web::hold_memory). nullptr: the server has no room for it now; the
  // request is answered with 503 (a request fault) and its view never runs.
  // Unset (the test client): heavy views run at once.
  using Admission = std::function<std::shared_ptr<HeavyPlace>(std::uint64_t bytes, HeavyKind kind)>;
  void set_admission(Admission admission) { admission_ = std::move(admission); }

  // ---- test client ----
  using TestClientFactory = std::function<std::unique_ptr<TestClient>(Application&)>;
  void set_test_client_factory(TestClientFactory factory) { test_client_factory_ = std::move(factory); }
  std::unique_ptr<TestClient> test_client();

 private:
  struct Endpoint {
    View view;
    std::uint64_t cost = 0;
    HeavyKind kind = HeavyKind::page;
    std::optional<std::uint64_t> body_limit;
  };
  Response full_dispatch(Request& request, std::exception_ptr& unexpected);
  std::optional<Response> preprocess(Request& request);
  Response dispatch(Request& request);
  Response handle_http_exception(const HTTPException& error);
  Response handle_request_fault(const HTTPException& error);
  Response handle_exception(std::exception_ptr error, Request& request);
  Response finalize(Response response, bool from_error_handler, Request& request, std::exception_ptr& unexpected);
  void process_response(Response& response, Request& request);
  void open_session(RequestContext& ctx, Request& request);
  void save_session(RequestContext& ctx, Response& response);

  std::string import_name_;
  Config config_;
  support::log::Logger logger_;
  Map url_map_;
  std::map<std::string, Endpoint> endpoints_;
  std::optional<std::filesystem::path> static_folder_;
  std::map<std::string, std::string> blueprint_prefixes_;
  std::vector<BeforeRequestHook> before_hooks_;
  std::vector<HeadCheck> head_checks_;
  std::vector<AfterRequestHook> after_hooks_;
  std::map<std::string, std::vector<BeforeRequestHook>> blueprint_before_;
  std::map<std::string, std::vector<AfterRequestHook>> blueprint_after_;
  std::vector<TeardownFunction> teardown_functions_;
  HttpErrorHandler http_handler_;
  ExceptionHandler exception_handler_;
  HttpErrorHandler request_fault_handler_;
  Admission admission_;
  std::map<std::string, std::any> template_globals_;
  std::vector<ContextProcessor> context_processors_;
  TemplateRenderer renderer_;
  std::unique_ptr<SessionStore> session_store_;
  std::mutex flash_mutex_;
  std::map<int, FlashReceiver> flash_receivers_;
  int next_receiver_id_ = 1;
  TestClientFactory test_client_factory_;
};

// Builds a URL for the current application; an endpoint starting with "."
// is taken relative to the current request's blueprint.
std::string url_for(const std::string& endpoint, const UrlValues& values = {});

// A readable text of an exception: its message, or its type for others.
std::string describe_exception(std::exception_ptr error);

}  // namespace web

/*
 * Registers routes, hooks and handlers, then carries a request from URL matching to a finished
 * response. Setup calls fill the route map, the hook lists and an endpoint table whose entries
 * join a view with its cost and body limit. `handle` opens the context and session,
 * `full_dispatch` picks the answer, and `finalize` runs the after hooks and saves the session. An
 * exception caught on the way is kept in `unexpected`, which reaches teardown when the context
 * closes. The endpoint table and hook lists are read without a lock, so registration belongs
 * before requests are served on several threads.
 */
#include "web/app.h"

#include <cxxabi.h>

#include <algorithm>

#include "web/static_files.h"
#include "web/testing.h"

namespace web {

Application::Application(std::string import_name)
    : import_name_(std::move(import_name)), logger_(import_name_), session_store_(std::make_unique<SessionStore>()) {}

Application::~Application() = default;

// ---- routes ----

void Application::add_url_rule(const std::string& rule, const std::string& endpoint, View view,
                               std::set<std::string> methods) {
  // An entry may already exist without a view, because `set_endpoint_cost` creates one. The
  // conflict is checked before the rule is added, so a rejected call leaves the route map
  // unchanged.
  auto existing = endpoints_.find(endpoint);
  if (existing != endpoints_.end() && existing->second.view && view)
    throw std::logic_error("endpoint already has a view (add further rules without one): " + endpoint);
  url_map_.add(Rule(rule, endpoint, std::move(methods)));
  // Assigns the view alone, so a cost set earlier survives. An empty view leaves the entry as it
  // was.
  if (view) endpoints_[endpoint].view = std::move(view);
}

void Application::set_endpoint_cost(const std::string& endpoint, std::uint64_t bytes, HeavyKind kind) {
  // Creates the entry when missing, so a cost may be set before its view is added;
  // `set_body_limit` instead demands that the view exists.
  endpoints_[endpoint].cost = bytes;
  endpoints_[endpoint].kind = kind;
}

void Application::set_body_limit(const std::string& endpoint, std::uint64_t bytes) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end() || !it->second.view) throw std::logic_error("no view for a body limit: " + endpoint);
  it->second.body_limit = bytes;
}

Application::BodyAllowance Application::body_allowance(const Request& request, bool multipart) const {
  BodyAllowance allowance;
  for (const auto& check : head_checks_) {
    if (!check(request)) {
      allowance.refused = true;
      return allowance;
    }
  }
  const Endpoint* endpoint = nullptr;
  try {
    // Uses the same arguments as the match in `full_dispatch`, so the decision about the body and
    // the later dispatch agree on the route.
    MatchResult match =
        url_map_.match(request.path, request.method, request.query_string, request.scheme + "://" + request.host());
    auto it = endpoints_.find(match.rule->endpoint());
    if (it != endpoints_.end()) endpoint = &it->second;
  } catch (const HTTPException&) {
    // Not found, method not allowed or a redirect: nothing to read.
    allowance.refused = true;
    return allowance;
  }
  // With a form limit of 500, an endpoint limit of 5000 and a content limit of 2000, a form may
  // send 500 bytes and a multipart upload min(5000, 2000) = 2000. A multipart body to an endpoint
  // without its own limit keeps the form limit.
  std::optional<std::uint64_t> limit = config_.max_form_memory_size;
  if (multipart && endpoint && endpoint->body_limit) limit = endpoint->body_limit;
  if (config_.max_content_length)
    limit = limit ? std::min(*limit, *config_.max_content_length) : config_.max_content_length;
  allowance.limit = limit;
  return allowance;
}

void Application::set_static_folder(const std::filesystem::path& folder, const std::string& url_path) {
  static_folder_ = folder;
  // The view captures `this` and reads the folder at request time; this holds because an
  // Application can be neither copied nor moved.
  add_url_rule(url_path + "/<path:filename>", "static",
               [this](Request& request) { return send_static_file(*static_folder_, request.view_arg("filename")); });
}

void Application::register_blueprint(Blueprint& blueprint) {
  if (blueprint_prefixes_.count(blueprint.name()))
    throw std::logic_error("blueprint registered twice: " + blueprint.name());
  blueprint_prefixes_[blueprint.name()] = blueprint.url_prefix();
  // Hooks are copied into lists under the blueprint's name, where `preprocess` and
  // `process_response` look them up per request.
  auto& before = blueprint_before_[blueprint.name()];
  before.insert(before.end(), blueprint.before_hooks_.begin(), blueprint.before_hooks_.end());
  auto& after = blueprint_after_[blueprint.name()];
  after.insert(after.end(), blueprint.after_hooks_.begin(), blueprint.after_hooks_.end());
  // Deferred steps run last, when the blueprint's prefix and hooks are already recorded here.
  for (const auto& deferred : blueprint.deferred_) deferred(*this);
}

std::string Application::url_for(const std::string& endpoint, const UrlValues& values) const {
  return url_map_.build(endpoint, values);
}

std::string url_for(const std::string& endpoint, const UrlValues& values) {
  std::string name = endpoint;
  // In blueprint "jobs", ".detail" becomes "jobs.detail"; without a request or a blueprint the dot
  // is dropped, giving "detail".
  if (!name.empty() && name[0] == '.') {
    std::optional<std::string> blueprint;
    if (has_request_context()) blueprint = request().blueprint();
    name = blueprint ? *blueprint + name : name.substr(1);
  }
  return current_app().url_for(name, values);
}

// ---- teardown ----

void Application::do_teardown_appcontext(std::exception_ptr error) noexcept {
  for (auto it = teardown_functions_.rbegin(); it != teardown_functions_.rend(); ++it) {
    try {
      (*it)(error);
    } catch (...) {
    }
  }
}

// ---- templates ----

std::string Application::render_template(const std::string& name, const std::any& context) const {
  if (!renderer_) throw std::logic_error("no template renderer connected");
  return renderer_(name, context);
}

// ---- flashes ----

int Application::connect_message_flashed(FlashReceiver receiver) {
  std::lock_guard lock(flash_mutex_);
  int id = next_receiver_id_++;
  flash_receivers_[id] = std::move(receiver);
  return id;
}

void Application::message_flashed(const std::string& message, const std::string& category) {
  // Receivers are copied under the lock and called after it is released, so one may connect
  // another receiver without deadlocking on the mutex.
  std::vector<FlashReceiver> receivers;
  {
    std::lock_guard lock(flash_mutex_);
    for (const auto& [id, r] : flash_receivers_) receivers.push_back(r);
  }
  for (const auto& r : receivers) r(*this, message, category);
}

// ---- test client ----

std::unique_ptr<TestClient> Application::test_client() {
  if (test_client_factory_) return test_client_factory_(*this);
  return std::make_unique<TestClient>(*this);
}

// ---- the pipeline ----

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    // The demangled name is allocated with malloc, so it is copied into `type` and then freed; on
    // failure the raw type name is used and freeing null does nothing.
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    return type + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Response Application::handle(Request& request) {
  RequestContext ctx(*this, request);
  std::exception_ptr unexpected;
  Response response;
  try {
    // The session must be in the context before hooks and views run, and `save_session` relies on
    // it afterwards.
    open_session(ctx, request);
    response = full_dispatch(request, unexpected);
  } catch (...) {
    // Only reached when the default answers themselves fail.
    unexpected = std::current_exception();
    response = InternalServerError().get_response();
  }
  // Stays null after an HTTP error that was answered normally, so teardown can tell such a request
  // from one that failed unexpectedly.
  ctx.close(unexpected);
  return response;
}

// Takes up a stored session when the cookie is present, its signature holds and the store still
// has the id. Otherwise the request gets a new session with an empty id, which `save_session`
// reads as not yet stored.
void Application::open_session(RequestContext& ctx, Request& request) {
  auto cookie = request.cookies.find(config_.session.cookie_name);
  if (cookie != request.cookies.end()) {
    if (auto id = unsign_session_id(config_.secret_key, cookie->second)) {
      if (auto data = session_store_->load(*id)) {
        ctx.set_session(std::make_shared<Session>(*id, std::move(*data)));
        return;
      }
    }
  }
  ctx.set_session(std::make_shared<Session>());
}

void Application::save_session(RequestContext& ctx, Response& response) {
  Session& session = ctx.session();
  if (!session.modified()) return;
  // A session emptied during the request is removed from the store along with its cookie; one that
  // was never stored needs neither step.
  if (session.empty()) {
    if (!session.id().empty()) {
      session_store_->remove(session.id());
      response.delete_cookie(config_.session.cookie_name, config_.session.cookie_path);
    }
    session.mark_saved();
    return;
  }
  // Throwing here makes `finalize` build a 500 answer. The session is still modified, so the
  // second pass throws again, and that answer is then returned as it stands.
  if (config_.secret_key.empty()) throw std::runtime_error("The session is unavailable because no secret key was set.");
  // Must be read before `set_id` fills the id. A known session keeps the cookie the browser
  // already sent, so a cookie is set for new ids alone.
  bool fresh = session.id().empty();
  if (fresh) session.set_id(new_session_id());
  session_store_->save(session.id(), session.data());
  session.mark_saved();
  if (fresh) {
    CookieOptions options;
    options.path = config_.session.cookie_path;
    options.secure = config_.session.cookie_secure;
    response.set_cookie(config_.session.cookie_name, sign_session_id(config_.secret_key, session.id()), options);
  }
}

namespace {

// The place of the heavy view being made on this thread: views run on the
// thread that dispatches them.
thread_local HeavyPlace* t_heavy_place = nullptr;

// Restores the previous place on leaving, even by exception, so a request dispatched from within a
// view on the same thread gives the outer view its place back.
struct HeldPlace {
  explicit HeldPlace(HeavyPlace* place) : previous(t_heavy_place) { t_heavy_place = place; }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;
  ~HeldPlace() { t_heavy_place = previous; }
  HeavyPlace* const previous;
};

}  // namespace

void hold_memory(std::uint64_t bytes) {
  if (t_heavy_place) t_heavy_place->hold(bytes);
}

Response Application::full_dispatch(Request& request, std::exception_ptr& unexpected) {
  std::exception_ptr routing_error;
  try {
    MatchResult match =
        url_map_.match(request.path, request.method, request.query_string, request.scheme + "://" + request.host());
    request.endpoint = match.rule->endpoint();
    request.url_rule = match.rule->rule();
    request.view_args = std::move(match.args);
  } catch (const HTTPException&) {
    routing_error = std::current_exception();
  }
  // A heavy view waits for its place before the hooks run: they open the
  // request's database connection, and hundreds of requests waiting with
  // one each held more memory than the views that were being made.
  std::shared_ptr<HeavyPlace> admitted;
  // `routing_error` is tested first because `request.endpoint` is unset after a failed match.
  // OPTIONS is answered without the view and needs no place.
  if (!routing_error && admission_ && request.method != "OPTIONS") {
    auto it = endpoints_.find(*request.endpoint);
    if (it != endpoints_.end() && it->second.cost > 0 && it->second.view) {
      admitted = admission_(it->second.cost, it->second.kind);
      // No room now: the hooks still run (a foreign host is told so), the
      // view does not, and the request ends as one the server could not take.
      if (!admitted && !request.server_error) request.server_error = 503;
    }
  }
  // The view may raise its cost once it knows what it holds.
  const HeldPlace held(admitted.get());

  Response response;
  bool from_error_handler = false;
  bool request_fault = false;
  try {
    auto answer = preprocess(request);
    if (answer) {
      response = std::move(*answer);
    } else {
      // The head's own fault comes first: its path may not even be one.
      request_fault = request.server_error.has_value();
      if (request_fault) abort(*request.server_error);
      if (routing_error) std::rethrow_exception(routing_error);
      request_fault = request.content_too_large || request.malformed_body;
      if (request.content_too_large) throw RequestEntityTooLarge();
      if (request.malformed_body) throw BadRequest();
      response = dispatch(request);
    }
  } catch (const HTTPException& e) {
    try {
      response = request_fault ? handle_request_fault(e) : handle_http_exception(e);
    } catch (...) {
      unexpected = std::current_exception();
      response = handle_exception(unexpected, request);
      from_error_handler = true;
    }
  } catch (...) {
    unexpected = std::current_exception();
    bool handled = false;
    if (exception_handler_) {
      try {
        response = exception_handler_(unexpected);
        handled = true;
      } catch (...) {
        // The handler's own exception replaces the first one, so the log and teardown see the
        // later error.
        unexpected = std::current_exception();
      }
    }
    if (!handled) {
      response = handle_exception(unexpected, request);
      from_error_handler = true;
    }
  }
  response = finalize(std::move(response), from_error_handler, request, unexpected);
  // Handing the place to the response keeps it held after this method returns; otherwise it would
  // be let go before the answer is sent.
  if (admitted) response.held_until_sent = std::move(admitted);
  return response;
}

std::optional<Response> Application::preprocess(Request& request) {
  for (const auto& hook : before_hooks_)
    if (auto answer = hook(request)) return answer;
  if (auto blueprint = request.blueprint()) {
    auto it = blueprint_before_.find(*blueprint);
    if (it != blueprint_before_.end())
      for (const auto& hook : it->second)
        if (auto answer = hook(request)) return answer;
  }
  return std::nullopt;
}

Response Application::dispatch(Request& request) {
  if (request.method == "OPTIONS") {
    Response response("", 200);
    std::string allow;
    // Methods GET and POST give "GET, POST".
    for (const auto& m : url_map_.allowed_methods(request.path)) allow += (allow.empty() ? "" : ", ") + m;
    response.headers.set("Allow", allow);
    return response;
  }
  auto it = endpoints_.find(*request.endpoint);
  if (it == endpoints_.end() || !it->second.view) throw NotFound();
  return it->second.view(request);
}

Response Application::handle_http_exception(const HTTPException& error) {
  // The routing's redirect is an answer, not an error.
  if (dynamic_cast<const RequestRedirect*>(&error)) return error.get_response();
  // A handler that returns nothing leaves the error's own default response in use.
  if (http_handler_)
    if (auto answer = http_handler_(error)) return *answer;
  return error.get_response();
}

Response Application::handle_request_fault(const HTTPException& error) {
  if (request_fault_handler_)
    if (auto answer = request_fault_handler_(error)) return *answer;
  return handle_http_exception(error);
}

Response Application::handle_exception(std::exception_ptr error, Request& request) {
  logger_.error("Exception on " + request.path + " [" + request.method + "]\n" + describe_exception(error));
  InternalServerError server_error;
  try {
    return handle_http_exception(server_error);
  } catch (...) {
    logger_.error("Error handler failed: " + describe_exception(std::current_exception()));
    return server_error.get_response();
  }
}

// Recurses once at most: the second call passes true for `from_error_handler`, so another failure
// is logged and the response returned. After hooks may therefore run twice for one request.
Response Application::finalize(Response response, bool from_error_handler, Request& request,
                               std::exception_ptr& unexpected) {
  try {
    process_response(response, request);
    return response;
  } catch (...) {
    if (from_error_handler) {
      logger_.error("Request finalizing failed with an error while handling an error: " +
                    describe_exception(std::current_exception()));
      return response;
    }
    unexpected = std::current_exception();
    return finalize(handle_exception(unexpected, request), true, request, unexpected);
  }
}

void Application::process_response(Response& response, Request& request) {
  if (auto blueprint = request.blueprint()) {
    auto it = blueprint_after_.find(*blueprint);
    if (it != blueprint_after_.end())
      for (auto hook = it->second.rbegin(); hook != it->second.rend(); ++hook) (*hook)(response);
  }
  for (auto hook = after_hooks_.rbegin(); hook != after_hooks_.rend(); ++hook) (*hook)(response);
  // Saved last so that changes made by after hooks are stored too; a hook that throws skips this
  // step.
  save_session(current_request_context(), response);
}

}  // namespace web

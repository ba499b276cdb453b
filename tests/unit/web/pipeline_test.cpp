// The request pipeline: hook order, error handlers, sessions and flashes,
// response helpers, static files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "web/app.h"
#include "web/testing.h"

namespace {

using Log = std::vector<std::string>;

// An application whose hooks, views and teardown all write to one log, so a test can compare the
// whole course of a request as a list of strings. Three blueprints cover a nested URL prefix and a
// hook that applies to the whole application.
struct HookApp : ::testing::Test {
  web::Application app;
  web::Blueprint settings{"settings", "/einstellungen"};
  web::Blueprint update{"update", "/einstellungen/update"};
  web::Blueprint lock{"instance_lock", "/instanz"};
  Log log;
  // Empty means that no hook answers, since every hook has a name.
  std::string answer_at;  // the before-hook that answers
  std::unique_ptr<web::TestClient> client;

  // Builds a hook that logs its name with the endpoint, such as "guard(settings.index)". Returning
  // nullopt lets the request go on; returning a response ends the before-hooks and skips the view.
  // The 423 is a status that nothing else in this fixture gives, so it marks a hook's answer.
  web::BeforeRequestHook before(const std::string& name) {
    return [this, name](web::Request& r) -> std::optional<web::Response> {
      log.push_back(name + "(" + r.endpoint.value_or("none") + ")");
      if (answer_at == name) return web::text("answer of " + name, 423);
      return std::nullopt;
    };
  }
  // Logs the status the response has when the hook sees it, such as "keep_back:200".
  web::AfterRequestHook after(const std::string& name) {
    return [this, name](web::Response& response) { log.push_back(name + ":" + std::to_string(response.status)); };
  }

  // The order of registration is what the tests measure. Before-hooks of the application run in
  // the order they were added, after-hooks in the reverse order. The hooks of a blueprint lie
  // closer to the view: its before-hooks run after those of the application, its after-hooks ahead
  // of them.
  void SetUp() override {
    app.before_request(before("check_request"));
    app.after_request(after("add_headers"));
    settings.route("/", "index", [this](web::Request&) {
      log.push_back("view");
      return web::text("settings");
    });
    // The view logs before it throws, so the log tells a failing view from one that was never
    // reached.
    settings.route("/fehler", "fail", [this](web::Request&) -> web::Response {
      log.push_back("view");
      throw std::runtime_error("kaputt");
    });
    settings.before_request(before("wizard_start"));
    settings.after_request(after("wizard_redirect"));
    update.route("/", "index", [this](web::Request&) {
      log.push_back("view");
      return web::text("update");
    });
    // Declared on a blueprint without routes but run for requests to the whole application, even
    // those that match no route.
    lock.before_app_request(before("guard"));
    app.register_blueprint(settings);
    app.register_blueprint(update);
    app.register_blueprint(lock);
    // Added after the blueprints were registered, so it runs after "guard", which joined the
    // application's hooks with its blueprint.
    app.before_request(before("remember_flash_count"));
    app.after_request(after("log_flashes"));
    app.after_request(after("keep_back"));
    app.teardown_appcontext([this](std::exception_ptr e) { log.push_back(e ? "teardown(error)" : "teardown"); });
    client = app.test_client();
  }
};

TEST_F(HookApp, OrderOfHooks) {
  struct Case {
    std::string path, answer_at;
    Log expected;
    int status;
  };
  const Log app_after = {"keep_back:", "log_flashes:", "add_headers:"};
  // Completes the entries that end in a colon: with 423, "keep_back:" becomes "keep_back:423",
  // while "view" stays as it is. The log is taken by value, so the caller's list is not changed.
  auto with_status = [](Log l, int status) {
    for (auto& e : l)
      if (e.back() == ':') e += std::to_string(status);
    return l;
  };
  std::vector<Case> cases = {
      {"/einstellungen/", "",
       with_status({"check_request(settings.index)", "guard(settings.index)", "remember_flash_count(settings.index)",
                    "wizard_start(settings.index)", "view",
                    "wizard_redirect:", "keep_back:", "log_flashes:", "add_headers:", "teardown"},
                   200),
       200},
      // The update blueprint lies under the settings prefix but is not settings.
      {"/einstellungen/update/", "",
       with_status({"check_request(update.index)", "guard(update.index)", "remember_flash_count(update.index)", "view",
                    "keep_back:", "log_flashes:", "add_headers:", "teardown"},
                   200),
       200},
      // First answer wins; the after-hooks run for it.
      {"/einstellungen/", "guard",
       with_status({"check_request(settings.index)", "guard(settings.index)",
                    "wizard_redirect:", "keep_back:", "log_flashes:", "add_headers:", "teardown"},
                   423),
       423},
      {"/einstellungen/", "wizard_start",
       with_status({"check_request(settings.index)", "guard(settings.index)", "remember_flash_count(settings.index)",
                    "wizard_start(settings.index)",
                    "wizard_redirect:", "keep_back:", "log_flashes:", "add_headers:", "teardown"},
                   423),
       423},
      // No route: the hooks run with no endpoint, then the 404.
      {"/nirgends", "",
       with_status({"check_request(none)", "guard(none)", "remember_flash_count(none)",
                    "keep_back:", "log_flashes:", "add_headers:", "teardown"},
                   404),
       404},
      // ...and a hook's answer beats the 404.
      {"/nirgends", "check_request",
       with_status({"check_request(none)", "keep_back:", "log_flashes:", "add_headers:", "teardown"}, 423), 423},
      // An error in the view: the error page also passes the after-hooks.
      {"/einstellungen/fehler", "",
       with_status({"check_request(settings.fail)", "guard(settings.fail)", "remember_flash_count(settings.fail)",
                    "wizard_start(settings.fail)", "view",
                    "wizard_redirect:", "keep_back:", "log_flashes:", "add_headers:", "teardown(error)"},
                   500),
       500},
  };
  // All cases use the same application and client, so the log has to be emptied and answer_at set
  // anew before each request.
  for (const auto& c : cases) {
    log.clear();
    answer_at = c.answer_at;
    auto response = client->get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.answer_at;
    // Comparing the whole list also catches a hook that runs twice or one that should not have run
    // at all.
    EXPECT_EQ(log, c.expected) << c.path << " " << c.answer_at;
  }
}

// The path exists for GET only. A wrong method leaves the request without an endpoint, so the
// hooks log "none" although the path is known, and the 405 comes only when none of them has
// answered.
TEST_F(HookApp, MethodNotAllowedIsRaisedAfterTheHooks) {
  auto response = client->post("/einstellungen/");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(log.front(), "check_request(none)");
}

// Routes that fail in three ways: an HTTP error of a chosen code, a standard exception and a
// thrown value that is no exception class. The list of handled errors shows which of the two
// handlers was called.
struct ErrorApp : ::testing::Test {
  web::Application app;
  std::unique_ptr<web::TestClient> client;
  Log handled;
  void SetUp() override {
    // The code comes from the path, so /abort/413 raises a 413 without a route of its own.
    app.add_url_rule("/abort/<int:code>", "abort",
                     [](web::Request& r) -> web::Response { web::abort(static_cast<int>(r.view_arg_int("code"))); });
    app.add_url_rule("/boom", "boom", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); });
    // An int carries no message and no class to name, so its description can only be the general
    // "unknown exception".
    app.add_url_rule("/int", "int", [](web::Request&) -> web::Response { throw 42; });
    // Answers 404, 405 and 500 with its own page. For other codes, such as 400, it records the
    // call and returns nullopt, which leads to the built-in page.
    app.register_http_error_handler([this](const web::HTTPException& e) -> std::optional<web::Response> {
      handled.push_back("http " + std::to_string(e.code()));
      if (e.code() == 404 || e.code() == 405 || e.code() == 500)
        return web::html("Seite " + std::to_string(e.code()), e.code());
      return std::nullopt;  // the plain default answer
    });
    // Takes what is not an HTTP error. An abort(500) goes to the handler above instead, so the two
    // kinds of 500 can be told apart by their bodies.
    app.register_exception_handler([this](std::exception_ptr e) {
      handled.push_back("exception " + web::describe_exception(e));
      return web::html("Fehlerseite", 500);
    });
    client = app.test_client();
  }
};

TEST_F(ErrorApp, HandlersByKind) {
  struct Case {
    std::string path;
    int status;
    std::string body_start;
    std::string handled;
  };
  const Case cases[] = {
      {"/nirgends", 404, "Seite 404", "http 404"},
      {"/abort/404", 404, "Seite 404", "http 404"},
      {"/abort/400", 400, "<!doctype html>\n<html lang=en>\n<title>400 Bad Request</title>", "http 400"},
      {"/abort/413", 413, "<!doctype html>\n<html lang=en>\n<title>413 Request Entity Too Large</title>", "http 413"},
      {"/abort/500", 500, "Seite 500", "http 500"},
      {"/boom", 500, "Fehlerseite", "exception std::runtime_error: boom"},
      {"/int", 500, "Fehlerseite", "exception unknown exception"},
  };
  for (const auto& c : cases) {
    handled.clear();
    auto r = client->get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Only the start is compared, as the built-in pages go on after the title.
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << c.path;
    // Exactly one entry is expected: an error must not pass through both handlers.
    EXPECT_EQ(handled, Log{c.handled}) << c.path;
  }
  handled.clear();
  // The route takes GET only, so the view never throws and only the 405 is handled.
  EXPECT_EQ(client->post("/boom").status, 405);
  EXPECT_EQ(handled, Log{"http 405"});
}

TEST(Errors, WithoutHandlersUnexpectedErrorsGiveA500AndLog) {
  web::Application app;
  int after_calls = 0;
  // Counts the after-hooks; one call is expected, for the error page.
  app.after_request([&](web::Response&) { ++after_calls; });
  app.add_url_rule("/boom", "boom", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); });
  std::vector<std::string> records;
  int sink = support::log::add_sink([&](const std::string& r) { records.push_back(r); });
  auto r = app.test_client()->get("/boom");
  // The sink refers to the local list of records, so it is removed before that list goes out of
  // scope.
  support::log::remove_sink(sink);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("500 Internal Server Error"), std::string::npos);
  EXPECT_EQ(after_calls, 1);
  ASSERT_FALSE(records.empty());
  // The record must name the path and the method, so that a failure can be traced to its request.
  EXPECT_NE(records[0].find("Exception on /boom [GET]"), std::string::npos);
}

TEST(Errors, FailingAfterHookOnAnErrorPageKeepsThePage) {
  web::Application app;
  // Throws for the view's 200, then lets the 500 page pass and marks it. The header in the result
  // proves that the hook ran a second time for the error page; a hook that failed there too would
  // not have set it.
  app.after_request([](web::Response& r) {
    if (r.status == 200) throw std::runtime_error("after");
    r.headers.set("X-After", "1");
  });
  app.add_url_rule("/", "index", [](web::Request&) { return web::text("ok"); });
  int sink = support::log::add_sink([](const std::string&) {});
  auto r = app.test_client()->get("/");
  support::log::remove_sink(sink);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers.get("X-After", ""), "1");
}

TEST(Errors, BodyOverTheLimitGets413AfterTheHooks) {
  web::Application app;
  // The limit counts the bytes of the encoded body, field name and equals sign included.
  app.config().max_content_length = 10;
  bool hook_ran = false, view_ran = false;
  app.before_request([&](web::Request&) -> std::optional<web::Response> {
    hook_ran = true;
    return std::nullopt;
  });
  app.add_url_rule("/up", "up",
                   [&](web::Request&) {
                     view_ran = true;
                     return web::text("ok");
                   },
                   {"POST"});
  auto client = app.test_client();
  EXPECT_EQ(client->post("/up", {{"a", "1234567"}}).status, 200);  // "a=1234567" is 9 bytes
  // The first request has set this flag, so it is cleared to show that the second one does not
  // reach the view.
  view_ran = false;
  // "a=12345678901" is 13 bytes, over the limit of 10.
  auto r = client->post("/up", {{"a", "12345678901"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(view_ran);
}

// Faults of the request itself (found by the server before a view runs) go
// to the request fault handler first; the same status raised by a view does
// not, and a fault the handler leaves alone goes on to the usual handlers.
TEST(Errors, FaultsOfTheRequestGoToTheRequestFaultHandler) {
  // Each of the two handlers starts its body with its own word, "fault" or "http", so the body
  // tells which one answered. The fault handler passes on 414 to show the way to the second
  // handler.
  web::Application app;
  app.config().max_content_length = 10;
  app.register_request_fault_handler([](const web::HTTPException& e) -> std::optional<web::Response> {
    if (e.code() == 414) return std::nullopt;
    return web::text("fault " + std::to_string(e.code()), e.code());
  });
  app.register_http_error_handler([](const web::HTTPException& e) -> std::optional<web::Response> {
    return web::text("http " + std::to_string(e.code()), e.code());
  });
  app.add_url_rule("/up", "up",
                   [](web::Request& r) -> web::Response {
                     if (r.form.contains("fail")) web::abort(400);
                     return web::text("ok");
                   },
                   {"POST"});
  auto client = app.test_client();
  // The body of 13 bytes exceeds the limit, which is a fault of the request itself.
  EXPECT_EQ(client->post("/up", {{"a", "12345678901"}}).body, "fault 413");
  // "fail=1" is 6 bytes and passes the limit, so the view runs and raises the 400 itself; the
  // fault handler must not see it.
  EXPECT_EQ(client->post("/up", {{"fail", "1"}}).body, "http 400");

  struct Case {
    std::string path;
    bool malformed_body;
    std::optional<int> server_error;
    std::string body;
  };
  const Case cases[] = {
      {"/up", true, std::nullopt, "fault 400"},
      {"/nirgends", false, 400, "fault 400"},  // before the routing's 404
      {"/up", false, 414, "http 414"},
      {"/up", false, 501, "fault 501"},
  };
  // These requests are built by hand and given to handle() directly, because the two fault fields
  // describe what the server found while reading and an ordinary client call would not set them.
  for (const auto& c : cases) {
    web::Request request;
    request.method = "POST";
    request.path = c.path;
    request.malformed_body = c.malformed_body;
    request.server_error = c.server_error;
    EXPECT_EQ(app.handle(request).body, c.body) << c.path;
  }
}

// ---- sessions and flashes ----

struct SessionApp : ::testing::Test {
  web::Application app;
  std::unique_ptr<web::TestClient> client;
  std::vector<std::pair<std::string, std::string>> signalled;
  // One route writes to the session, one reads it, and two more set and show flashes. The client
  // keeps its cookies between calls, so a value set in one request can be read in the next.
  void SetUp() override {
    app.config().secret_key = "0123456789abcdef0123456789abcdef";
    app.add_url_rule("/set/<value>", "set", [](web::Request& r) {
      web::session().set("value", r.view_arg("value"));
      return web::text("ok");
    });
    // The default "none" makes a missing or refused session visible in the body.
    app.add_url_rule("/get", "get",
                     [](web::Request&) { return web::text(web::session().get("value", "none").get<std::string>()); });
    app.add_url_rule("/flash", "flash", [](web::Request&) {
      web::flash("Gespeichert.", "success");
      web::flash("Fehler \xC3\xA4", "error");
      // Without a category the message is filed under "message".
      web::flash("Hinweis");
      return web::redirect("/show");
    });
    app.add_url_rule("/show", "show", [](web::Request& r) {
      std::string out;
      // Each c in the query adds a category; with no c the filter is empty and all messages are
      // shown.
      auto filter = r.args.getlist("c");
      for (const auto& m : web::get_flashed_messages(filter)) out += m.category + ":" + m.message + ";";
      // A second call in the same request gives the same messages.
      out += std::to_string(web::get_flashed_messages().size());
      return web::text(out);
    });
    // Stored with the category first, the reverse of the order in which the arguments arrive.
    app.connect_message_flashed(
        [this](web::Application&, const std::string& m, const std::string& c) { signalled.emplace_back(c, m); });
    client = app.test_client();
  }
};

TEST_F(SessionApp, CookieCarriesOnlyASignedId) {
  // The path holds a non-ASCII value in percent-encoding, so the test also covers its decoding and
  // its way through the store.
  auto r = client->get("/set/gr%C3%BCn");
  auto cookie = r.headers.get("Set-Cookie").value_or("");
  EXPECT_NE(cookie.find("session="), std::string::npos);
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  // The value itself never travels in the cookie, neither raw nor percent-encoded.
  EXPECT_EQ(cookie.find("gr\xC3\xBCn"), std::string::npos);
  EXPECT_EQ(cookie.find("gr%C3%BCn"), std::string::npos);
  // The value comes back although the cookie does not hold it: the cookie names the session and
  // the store keeps its contents.
  EXPECT_EQ(client->get("/get").body, "gr\xC3\xBCn");
  // No new cookie while the session id stays.
  EXPECT_FALSE(client->get("/set/blau").headers.contains("Set-Cookie"));
  EXPECT_EQ(client->get("/get").body, "blau");

  // The cookie value has two parts joined by a dot, the session id and its signature.
  std::string value = client->cookies()["session"];
  // In order: a longer signature, a changed first character of the id, no signature, an empty
  // signature, the right id signed with another key, an empty value and a lone dot. The second
  // picks "B" when the id starts with "A", so the value differs in every case.
  const std::vector<std::string> tampered = {
      value + "x",
      std::string(value[0] == 'A' ? "B" : "A") + value.substr(1),
      value.substr(0, value.find('.')),
      value.substr(0, value.find('.') + 1),
      web::sign_session_id("another key of enough length 12345", value.substr(0, value.find('.'))),
      "",
      "."};
  for (const auto& t : tampered) {
    client->cookies()["session"] = t;
    // A refused cookie acts like no cookie: the request succeeds with an empty session instead of
    // ending in an error.
    EXPECT_EQ(client->get("/get").body, "none") << t;
  }
  client->cookies()["session"] = value;
  // The original cookie still works, so the refused attempts did not remove the stored session.
  EXPECT_EQ(client->get("/get").body, "blau");
}

TEST_F(SessionApp, SessionsAreSeparatePerClient) {
  client->get("/set/eins");
  // A second client for the same application starts without cookies, so both share the store but
  // not a session.
  auto other = app.test_client();
  EXPECT_EQ(other->get("/get").body, "none");
  other->get("/set/zwei");
  EXPECT_EQ(client->get("/get").body, "eins");
}

TEST_F(SessionApp, FlashesPopAndSignal) {
  // The client does not follow the redirect, so the messages are still waiting when /show is
  // called below.
  auto r = client->get("/flash");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(signalled, (std::vector<std::pair<std::string, std::string>>{
                           {"success", "Gespeichert."}, {"error", "Fehler \xC3\xA4"}, {"message", "Hinweis"}}));
  // The output follows the order of flashing, not that of the query, so success comes before
  // error. The 3 at the end counts the unfiltered messages, including the one that the filter left
  // out.
  EXPECT_EQ(client->get("/show?c=error&c=success").body, "success:Gespeichert.;error:Fehler \xC3\xA4;3");
  // The filtered display took out all three messages, also the one it did not show.
  EXPECT_EQ(client->get("/show").body, "0");  // taken out by the first display
}

TEST(SessionStore, BoundedAndExpiring) {
  // Room for two sessions, each kept for 60 seconds.
  web::SessionStore store(2, std::chrono::seconds(60));
  auto now = std::chrono::steady_clock::now();
  // The store reads the time through this reference, so moving now forward below replaces a real
  // wait.
  store.set_clock([&] { return now; });
  store.save("a", 1);
  store.save("b", 2);
  // Loading counts as use. Without this line a would be the oldest entry and would be dropped in
  // place of b.
  EXPECT_TRUE(store.load("a"));  // a is now the most recent
  store.save("c", 3);            // drops b
  EXPECT_FALSE(store.load("b"));
  EXPECT_EQ(*store.load("a"), 1);
  // One second past the lifetime for a and c alike.
  now += std::chrono::seconds(61);
  EXPECT_FALSE(store.load("a"));
  // c has expired too and must be gone, although nothing has asked for it.
  EXPECT_EQ(store.size(), 0u);
}

// A view that writes to the session while no key is set ends in a 500, and no cookie is sent, so a
// missing key shows at once instead of as sessions that get lost.
TEST(Session, NoSecretKeyMeansNoSessionSaved) {
  web::Application app;
  app.add_url_rule("/", "index", [](web::Request&) {
    web::session().set("a", 1);
    return web::text("ok");
  });
  int sink = support::log::add_sink([](const std::string&) {});
  auto r = app.test_client()->get("/");
  support::log::remove_sink(sink);
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.headers.contains("Set-Cookie"));
}

// ---- responses ----

TEST(Responses, JsonKeepsNonAsciiAndSortsKeys) {
  auto r = web::jsonify({{"z", 1}, {"error", "Seite nicht gefunden \xE2\x80\x93 \xC3\xA4"}, {"f", 120.0}});
  EXPECT_EQ(r.body, "{\"error\":\"Seite nicht gefunden \xE2\x80\x93 \xC3\xA4\",\"f\":120.0,\"z\":1}\n");
  EXPECT_EQ(r.content_type(), "application/json");
}

TEST(Responses, ContentDisposition) {
  struct Case {
    bool attachment;
    std::string name, expected;
  };
  // A plain name stands bare, and one with a space or a quote is quoted, the quote escaped by a
  // backslash. A non-ASCII name gets two forms: an ASCII fallback and the full name
  // percent-encoded as UTF-8. The fallback keeps the base letter, so the third name turns into
  // "Marz", and drops what has none, so the euro sign leaves just ".pdf".
  const Case cases[] = {
      {true, "Rechnung.pdf", "attachment; filename=Rechnung.pdf"},
      {false, "a b.pdf", "inline; filename=\"a b.pdf\""},
      {true, "Rechnung M\xC3\xA4rz 2025.pdf",
       "attachment; filename=\"Rechnung Marz 2025.pdf\"; filename*=UTF-8''Rechnung%20M%C3%A4rz%202025.pdf"},
      {true, "\xE2\x82\xAC.pdf", "attachment; filename=.pdf; filename*=UTF-8''%E2%82%AC.pdf"},
      {true, "a\"b.txt", "attachment; filename=\"a\\\"b.txt\""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::content_disposition(c.attachment, c.name), c.expected) << c.name;
}

TEST(Responses, Redirect) {
  auto r = web::redirect("/x?a=1&b=2");
  EXPECT_EQ(r.status, 302);
  // The header carries the target unchanged, while the link in the body has its ampersand escaped
  // for HTML.
  EXPECT_EQ(r.location().value_or(""), "/x?a=1&b=2");
  EXPECT_NE(r.body.find("<a href=\"/x?a=1&amp;b=2\">"), std::string::npos);
}

// A folder of small files, one for each content type to be checked, and one file just outside it
// that must never be served.
struct StaticApp : ::testing::Test {
  std::filesystem::path dir;
  web::Application app;
  void SetUp() override {
    // The process id keeps test programs that run at the same time from sharing this folder.
    dir = std::filesystem::temp_directory_path() / ("norvelka-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "fonts");
    for (const char* name : {"app.css", "mod.mjs", "fonts/Geist.woff2", "logo.svg", "app.ico", "data.bin"})
      std::ofstream(dir / name) << "content of " << name;
    // Lies one level above the static folder, exactly where the paths with ".." in the test lead.
    std::ofstream(dir.parent_path() / "secret.txt") << "secret";
    app.set_static_folder(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    std::filesystem::remove(dir.parent_path() / "secret.txt");
  }
};

TEST_F(StaticApp, ServesTypesAndRefusesEscapes) {
  auto client = app.test_client();
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // A directory gives 404 like a missing file. The two escapes also end in 404: the plain one goes
  // up one level, the encoded one goes down into fonts and then up two, so it would reach the same
  // file if the dots were decoded and followed.
  const Case cases[] = {
      {"/static/app.css", 200, "text/css; charset=utf-8"},
      {"/static/mod.mjs", 200, "text/javascript; charset=utf-8"},
      {"/static/fonts/Geist.woff2", 200, "font/woff2"},
      {"/static/logo.svg", 200, "image/svg+xml; charset=utf-8"},
      {"/static/app.ico", 200, "image/vnd.microsoft.icon"},
      {"/static/data.bin", 200, "application/octet-stream"},
      {"/static/missing.css", 404, ""},
      {"/static/fonts", 404, ""},
      {"/static/../secret.txt", 404, ""},
      {"/static/fonts/%2E%2E/%2E%2E/secret.txt", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = client->get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.content_type(), c.type) << c.path;
      // Every file starts with the same 11 characters, which shows that the file itself was sent
      // and not just a fitting header.
      EXPECT_EQ(r.data().substr(0, 11), "content of ") << c.path;
    }
  }
  EXPECT_EQ(app.url_for("static", {{"filename", "app.css"}}), "/static/app.css");
  auto first = client->get("/static/app.css");
  // Sending back the ETag of the first answer must give 304, as the file has not changed in
  // between.
  auto again = client->get("/static/app.css", {{"If-None-Match", first.headers.get("ETag", "")}});
  EXPECT_EQ(again.status, 304);
}

}  // namespace

namespace {

// A replaceable test client: every request passes through open().
class OriginClient : public web::TestClient {
 public:
  using web::TestClient::TestClient;
  web::Response open(web::TestRequest request) override {
    // Sets the header only where the caller gave none. The request arrives by value, so the
    // addition stays in this copy.
    request.headers.setdefault("Origin", "http://localhost");
    return web::TestClient::open(std::move(request));
  }
};

TEST(TestClient, ReplaceableClassOriginAndRemoteAddress) {
  web::Application app;
  // Echoes origin, client address, host and content type in one line, with "-" for a missing
  // header, so one comparison covers all four.
  app.add_url_rule("/", "index",
                   [](web::Request& r) {
                     return web::text(r.headers.get("Origin", "-") + " " + r.remote_addr + " " + r.host() + " " +
                                      r.headers.get("Content-Type", "-"));
                   },
                   {"GET", "POST"});
  app.add_url_rule("/files", "files",
                   [](web::Request& r) {
                     std::string out;
                     for (const auto* f : r.getlist_files("f")) out += f->filename() + "=" + f->read() + ";";
                     return web::text(out + r.form.get("x", "-"));
                   },
                   {"POST"});
  // From here on test_client() builds its client through this factory, so tests written against
  // the base class get the replacement.
  app.set_test_client_factory([](web::Application& a) { return std::make_unique<OriginClient>(a); });
  auto client = app.test_client();
  // The post has no body and therefore no content type, hence the "-" at the end.
  EXPECT_EQ(client->post("/").body, "http://localhost 127.0.0.1 localhost -");
  web::Headers mine = {{"Origin", "http://evil.example"}};
  // An origin given by the caller wins over the default; the 19 characters are its full length.
  EXPECT_EQ(client->post("/", {}, mine).body.substr(0, 19), "http://evil.example");
  // The caller's own headers must not have grown by what the client added.
  EXPECT_EQ(mine.size(), 1u);
  // Set on the client, not on a request, and used for the requests that follow.
  client->remote_addr = "192.168.1.20";
  EXPECT_EQ(client->get("/").body, "http://localhost 192.168.1.20 localhost -");
  web::TestRequest upload;
  upload.method = "POST";
  upload.path = "/files";
  upload.form = {{"x", "1"}};
  // Two files under the same field name must both arrive, in the order given, next to the ordinary
  // form field.
  upload.files = {{"f", "a.txt", "eins"}, {"f", "b.txt", "zwei"}};
  EXPECT_EQ(client->open(upload).body, "a.txt=eins;b.txt=zwei;1");
}

}  // namespace

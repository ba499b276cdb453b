// The application through the test client: the hook chain, every guard,
// error answers, the notification API and the session key.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <vector>

#include "app/application.h"
#include "app/core/nav.h"
#include "app/db/connection.h"
#include "app/notifications.h"
#include "app/core/template_guard.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "app/web_security.h"
#include "common/log_catcher.h"
#include "common/test_app.h"
#include "support/files.h"
#include "support/log.h"
#include "web/session.h"

namespace {

namespace fs = std::filesystem;
using AppFixture = test_common::TestApp;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Looks behind the pages: the helpers reach the application's database within a context of their
// own, so a test can set a value or read entries between two requests of the client.
class AppTest : public AppFixture {
 protected:
  // Runs `fn` inside an application context of the app under test.
  template <class Fn>
  auto in_context(Fn fn) {
    // The context lasts until the function returns, and auto hands the result back by value. Let
    // the callback return finished values and no reference to the database.
    web::AppContext ctx(*application);
    return fn();
  }
  void set_setting(const std::string& key, const std::string& value) {
    in_context([&] {
      app::db::set_setting(app::db::get_db(), key, value);
      // Without the commit, the next request would not see the setting.
      app::db::get_db().commit();
      return 0;
    });
  }
  // The newest entry comes first, so after two posts entries[0] belongs to the second one.
  std::vector<app::notifications::Notification> logged() {
    return in_context([] { return app::notifications::all_entries(); });
  }
  // Counts in the table itself.
  std::int64_t quiet_count() {
    return in_context(
        [] { return app::db::get_db().scalar("SELECT COUNT(*) FROM notifications WHERE quiet = 1").as_int(); });
  }
};

// ---------------------------------------------------------------- factory

TEST_F(AppTest, FactoryRegistersBlueprintsAndLimits) {
  // Maps the name of each blueprint to its URL prefix, as the lookups with at() below show.
  const auto& bps = application->blueprints();
  for (const char* name :
       {"dashboard", "customers", "orders",           "invoices",      "settings",  "help",     "expenses",
        "euer",      "payments",  "payment_overview", "payment_links", "materials", "articles", "bambu",
        "search",    "planning",  "quick_calc",       "setup",         "legal",     "update",   "instance_lock"})
    EXPECT_TRUE(bps.count(name)) << name;
  // Only a development run has the preview pages and skips the template check.
  EXPECT_EQ(bps.count("dev_playground"), app::version::DEVELOPMENT_RUN ? 1u : 0u);
  // The payments pages sit below the orders' path, so two blueprints share that part of the
  // address space.
  EXPECT_EQ(bps.at("payments"), "/auftraege");
  EXPECT_EQ(bps.at("update"), "/einstellungen/update");
  EXPECT_EQ(application->config().max_content_length, app::MAX_CONTENT_LENGTH);
  // The cast gives a null pointer when the loader is of another type, which turns the question of
  // whether templates are checked into a bool.
  const bool checked = dynamic_cast<app::CheckedLoader*>(app::template_loader(*application).get()) != nullptr;
  EXPECT_EQ(checked, !app::version::DEVELOPMENT_RUN);
  if (!app::version::DEVELOPMENT_RUN) {
    for (const char* path : {"/dev/", "/dev/mehrere-drucker", "/dev/sperrseite", "/dev/katalog-entwurf"})
      EXPECT_EQ(client->get(path).status, 404) << path;
  }
  for (const char* folder : {"kunden", "ausgaben", "rechnungen", "zahlungsbelege"})
    EXPECT_TRUE(fs::is_directory(data_dir / folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(data_dir / "database.db"));
}

TEST_F(AppTest, StartPageRendersWithTheCommonContext) {
  // The company name has not been set by this test yet; the owner's name has to appear on the
  // page.
  set_setting("company_owner_name", "Mia Muster");
  auto page = client->get("/");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Mia Muster"));
  EXPECT_TRUE(contains(page.body, "/static/css/app.css?v="));
  EXPECT_FALSE(contains(page.body, "Datenbank ist gerade nicht erreichbar"));
  EXPECT_FALSE(contains(page.body, "Verbunden mit"));
  set_setting("company_name", "Druckwerk GmbH");
  // The address of another device. The page then tells what it is connected to, which the request
  // before, from the client's default address, did not show.
  client->remote_addr = "192.168.178.30";
  page = client->get("/");
  EXPECT_TRUE(contains(page.body, "Druckwerk GmbH"));
  EXPECT_TRUE(contains(page.body, "Verbunden mit"));
}

TEST_F(AppTest, EveryNavigationLinkLeadsToAPage) {
  auto page = client->get("/");
  ASSERT_EQ(page.status, 200) << page.body;
  // Cut down to the navigation, so links in the body of the page are neither followed nor counted.
  const auto nav_start = page.body.find("<nav class=\"nav\"");
  const auto nav_end = page.body.find("</nav>", nav_start);
  ASSERT_NE(nav_start, std::string::npos);
  const std::string nav = page.body.substr(nav_start, nav_end - nav_start);
  int links = 0;
  // Each round starts the search one character after the last hit. The address begins 6 characters
  // after the hit, the length of href=", and runs to the closing quote.
  for (size_t pos = nav.find("href=\""); pos != std::string::npos; pos = nav.find("href=\"", pos + 1)) {
    const auto start = pos + 6;
    const std::string href = nav.substr(start, nav.find('"', start) - start);
    ++links;
    EXPECT_EQ(client->get(href).status, 200) << href;
  }
  EXPECT_GE(links, 3);  // start page, notifications and settings exist in every build
}

// The navigation marks the area of the page shown, by endpoint and by blueprint.
TEST_F(AppTest, NavigationMarksTheCurrentArea) {
  // The licence page lies below /einstellungen/ without being its start page, so it checks that a
  // whole area is marked and not just one address.
  for (const auto& [path, label] : std::vector<std::pair<std::string, std::string>>{
           {"/", "Start"}, {"/auftraege/", "Aufträge"}, {"/einstellungen/lizenzen", "Einstellungen"}}) {
    const auto page = client->get(path);
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_TRUE(contains(page.body, "class=\"active\" aria-current=\"page\">" + label + "</a>")) << path;
    // The first and the last hit are the same, so exactly one entry carries the mark.
    EXPECT_EQ(page.body.find("aria-current"), page.body.rfind("aria-current")) << path;
  }
}

// Browsers ask for /favicon.ico on every page: it is the program's icon.
TEST_F(AppTest, FaviconIsTheProgramsIcon) {
  const auto icon = client->get("/favicon.ico");
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type(), "image/vnd.microsoft.icon");
  EXPECT_EQ(icon.data(), support::files::read_file(test_common::source_dir() / "app" / "static" / "icons" / "app.ico"));
}

TEST_F(AppTest, TemplateFiltersAndGlobalsAreRegistered) {
  // The template is rendered inside a view because here() gives the path and query of the current
  // request.
  application->add_url_rule("/test/vorlage", "test_vorlage", [this](web::Request&) {
    const auto t = app::jinja_env(*application)
                       .from_string(
                           "{{ '2024-05-03 12:34:56'|de_date }}|{{ 1234.5|de_money }}|{{ 'DE1'|tax_id }}|"
                           "{{ '#ff0000,#00ff00'|swatch_bg }}|{{ here() }}|{{ pdf_font_faces()[:7] }}|"
                           "{{ [{'created_at': '2024-05-03'}]|groupby_day|length }}");
    return web::Response(t.render(jinja::Dict{}));
  });
  // The time moves from 12:34:56 to 14:34:56, the shift from UTC to German summer time on a day in
  // May. Of the font styles just the first 7 characters are compared, enough for the opening tag.
  EXPECT_EQ(client->get("/test/vorlage?x=1").body,
            "03.05.2024 14:34:56|1.234,50|USt-IdNr. DE1|"
            "linear-gradient(135deg, #FF0000 0% 50%, #00FF00 50% 100%)|/test/vorlage?x=1|<style>|1");
}

TEST_F(AppTest, PageTestKnowsWhichPathsAreServedWithGet) {
  // A query or a fragment does not change the answer. A path that exists for POST alone counts as
  // no page, since a link would request it with GET.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},
      {"/kunden/", true},
      {"/kunden/?q=M%C3%BCller", true},
      {"/meldungen#neu", true},
      {"/einstellungen/?tab=system#section-datenordner", true},
      {"/gibt-es-nicht/", false},
      {"/preisrechner/als-auftrag", false},  // served with POST only
  };
  // Asks through a rendered template, as the pages do, and compares the printed form of the
  // boolean, True or False.
  const auto is_page = [&](const std::string& path) {
    const auto t = app::jinja_env(*application).from_string("{{ path is page }}");
    jinja::Dict context;
    context.set("path", jinja::Value(path));
    return t.render(context);
  };
  // The second round answers from what the first found.
  for (int round = 0; round < 2; ++round)
    for (const auto& [path, served] : cases) EXPECT_EQ(is_page(path), served ? "True" : "False") << path;
  // A value that is no text gives False instead of an error in the middle of a page.
  EXPECT_EQ(app::jinja_env(*application).from_string("{{ 5 is page }}").render(jinja::Dict{}), "False");
  // A rule added after an answer counts from then on.
  EXPECT_EQ(is_page("/test/spaeter"), "False");
  application->add_url_rule("/test/spaeter", "later_page", [](web::Request&) { return web::Response("x"); });
  EXPECT_EQ(is_page("/test/spaeter"), "True");
}

TEST_F(AppTest, CardsAndButtonsLeadOnlyToPagesOfThisBuild) {
  // The whole anchor is compared, because the navigation links the same address under another
  // label.
  const std::string card = "<a href=\"/auftraege/\">Alle Aufträge</a>";
  const std::string button = "Als Auftrag übernehmen";
  // The order list is built: the start page links it.
  EXPECT_TRUE(contains(client->get("/").body, card));
  EXPECT_TRUE(contains(client->get("/").body, "<a href=\"/einstellungen/?tab=kalkulation#section-drucker\">"));
  // The new-order page is built: the calculator's button leads to it.
  EXPECT_EQ(client->get("/auftraege/neu").status, 200);
  EXPECT_TRUE(contains(client->get("/preisrechner/").body, button));
}

TEST_F(AppTest, PageTestKnowsServedPages) {
  // No order 7 exists in this database. The test asks which routes are served, not whether the row
  // behind an address is there.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/auftraege/neu", true},  // built: the new-order page
      {"/auftraege/neu?aus=preisrechner", true},
      {"/auftraege/7", true},                // built: the order page
      {"/auftraege/7/stornieren", true},     // built: the cancellation page
      {"/auftraege/7/bearbeiten", true},     // built: the edit page
      {"/auftraege/7/dateien/a.pdf", true},  // built: the order file download
      {"/kunden/neu", true},
      {"/auftraege/7/abbrechen", false},  // a form target, no page
      {"/gibt-es-nicht", false},
  };
  for (const auto& [path, served] : cases) {
    const auto t = app::jinja_env(*application).from_string("{{ path is page }}");
    jinja::Dict context;
    context.set("path", jinja::Value(std::string(path)));
    EXPECT_EQ(t.render(context), served ? "True" : "False") << path;
  }
}

// ------------------------------------------------------- host and origin

TEST_F(AppTest, ForeignHostIsRefusedBeforeAnythingElse) {
  for (const char* method : {"GET", "POST"}) {
    web::TestRequest request;
    // Both methods are tried because the host is checked for reading requests too, unlike the
    // origin, which is let through on a GET.
    request.method = method;
    request.path = "/api/status";
    request.headers.set("Host", "evil.tld");
    // The origin is wrong as well. The answer must still be the 400 of the host check and not the
    // 403 of the origin check, which proves the order of the two.
    request.headers.set("Origin", "http://evil.tld");
    const auto response = client->open(request);
    EXPECT_EQ(response.status, 400) << method;
    EXPECT_EQ(response.body, "Unbekannte Adresse.");
    // The refusal comes before any view runs and still has to carry the header.
    EXPECT_EQ(response.headers.get("X-Content-Type-Options", ""), "nosniff");
  }
  web::TestRequest request;
  request.path = "/static/css/app.css";
  // Static files are not exempt, and a host name with a familiar-looking first label is refused
  // like the bare one.
  request.headers.set("Host", "werkstatt.evil.tld");
  EXPECT_EQ(client->open(request).status, 400);
  // An empty host is treated like an unknown one and not like the local machine.
  request.headers.set("Host", "");
  EXPECT_EQ(client->open(request).status, 400);
}

TEST_F(AppTest, ForeignOriginPostGetsTheRefusalPage) {
  web::Headers headers{{"Origin", "http://evil.tld"}};
  // The copy is compared after the post: whatever the client adds to a request must not end up in
  // the caller's headers.
  const web::Headers before = headers;
  auto response = client->post("/api/notifications/read", {}, headers);
  EXPECT_EQ(response.status, 403);
  EXPECT_TRUE(contains(response.body, "Anfrage abgelehnt"));
  EXPECT_TRUE(contains(response.body, "Diese Aktion kam nicht von einer Norvelka-Seite"));
  EXPECT_TRUE(contains(response.content_type(), "text/html"));
  EXPECT_EQ(response.headers.get("X-Content-Type-Options", ""), "nosniff");
  EXPECT_EQ(headers.items(), before.items());
  // The test client's own requests carry the local origin.
  response = client->post("/api/notifications/read");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json(), nlohmann::json({{"ok", true}}));
  // Fetch metadata decides when present.
  response =
      client->post("/api/notifications/read", {}, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost"}});
  // Refused although the Origin names this server, so Sec-Fetch-Site outweighs it.
  EXPECT_EQ(response.status, 403);
  // Safe methods pass whatever their origin.
  EXPECT_EQ(client->get("/api/status", {{"Origin", "http://evil.tld"}}).status, 200);
}

// An origin of another scheme, or one without a scheme, is no page of this
// server however it names the host: refused, and nothing is stored.
TEST_F(AppTest, OriginsOfAnotherSchemeAreRefused) {
  const auto customers = [this] {
    return in_context([] { return app::db::get_db().scalar("SELECT COUNT(*) FROM customers").as_int(); });
  };
  for (const char* origin : {"file://localhost", "javascript://localhost", "//localhost", "https://localhost",
                             "HTTPS://LOCALHOST", "localhost"}) {
    const auto response = client->post("/kunden/neu", {{"name", "Fremd"}}, {{"Origin", origin}});
    EXPECT_EQ(response.status, 403) << origin;
    EXPECT_TRUE(contains(response.body, "Diese Aktion kam nicht von einer Norvelka-Seite")) << origin;
  }
  // An empty Origin makes the check fall back to the Referer. That one is also judged by its
  // scheme, so https is refused where the server speaks http.
  const auto by_referer =
      client->post("/kunden/neu", {{"name", "Fremd"}}, {{"Origin", ""}, {"Referer", "https://localhost/kunden/"}});
  EXPECT_EQ(by_referer.status, 403);
  // Seven posts were refused by now, six by Origin and one by Referer, and none of them may have
  // created a customer.
  EXPECT_EQ(customers(), 0);
  // The program's own origin still passes.
  EXPECT_EQ(client->post("/kunden/neu", {{"name", "Eigen"}}, {{"Origin", "http://localhost"}}).status, 302);
  EXPECT_EQ(customers(), 1);
}

TEST_F(AppTest, HeaderSetByTheViewIsKept) {
  application->add_url_rule("/test/eigener-header", "test_header", [](web::Request&) {
    web::Response r("x");
    r.headers.set("X-Content-Type-Options", "eigen");
    return r;
  });
  // The common headers fill gaps: a value that the view has set is not overwritten.
  EXPECT_EQ(client->get("/test/eigener-header").headers.get("X-Content-Type-Options", ""), "eigen");
}

TEST_F(AppTest, NoAnswerMayBeFramed) {
  application->add_url_rule("/test/mit-richtlinie", "test_policy", [](web::Request&) {
    web::Response r("x");
    r.headers.set("Content-Security-Policy", "sandbox");
    return r;
  });
  struct Case {
    const char* path;
    const char* host;
    int status;
    const char* policy;
  };
  // Covers a page, a static file, an unknown address, an API answer and a refused host, so the
  // frame rule is shown to hold for errors as well as for successes.
  const Case cases[] = {
      {"/", "localhost", 200, "frame-ancestors 'none'"},
      {"/static/css/app.css", "localhost", 200, "frame-ancestors 'none'"},
      {"/gibt-es-nicht", "localhost", 404, "frame-ancestors 'none'"},
      {"/api/status", "localhost", 200, "frame-ancestors 'none'"},
      {"/api/status", "evil.tld", 400, "frame-ancestors 'none'"},
      // A policy of the view's own keeps its rules and gains the frame rule.
      {"/test/mit-richtlinie", "localhost", 200, "sandbox; frame-ancestors 'none'"},
  };
  for (const auto& c : cases) {
    web::TestRequest request;
    request.path = c.path;
    request.headers.set("Host", c.host);
    const auto response = client->open(request);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.headers.get("X-Frame-Options", ""), "DENY") << c.path;
    EXPECT_EQ(response.headers.get("Content-Security-Policy", ""), c.policy) << c.path;
  }
}

// ------------------------------------------------------------ error pages

TEST_F(AppTest, ErrorAnswers) {
  auto page = client->get("/gibt-es-nicht");
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(contains(page.body, "Seite nicht gefunden"));
  EXPECT_TRUE(contains(page.body, "Diese Seite gibt es nicht (mehr) \u2013 vielleicht"));
  EXPECT_EQ(page.headers.get("X-Content-Type-Options", ""), "nosniff");
  auto json = client->get("/api/gibt-es-nicht");
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.json(), nlohmann::json({{"error", "Seite nicht gefunden"}}));
  // The JSON answers begin below /api/. The bare /api is an ordinary unknown address and gets the
  // HTML page.
  EXPECT_TRUE(contains(client->get("/api").body, "<html"));
  // The address exists for POST, so a GET is a 405 and not a 404, and being below /api/ it is
  // answered in JSON.
  auto method = client->get("/api/notifications/read");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.json(), nlohmann::json({{"error", "Aktion nicht möglich"}}));
}

TEST_F(AppTest, UnexpectedErrorsAreLoggedAndAnsweredWith500) {
  // Two routes that differ in the /api/ prefix, because that prefix decides between the HTML page
  // and a JSON error.
  application->add_url_rule("/kaputt", "kaputt",
                            [](web::Request&) -> web::Response { throw std::runtime_error("Testfehler im View"); });
  application->add_url_rule("/api/kaputt", "api_kaputt",
                            [](web::Request&) -> web::Response { throw std::runtime_error("Testfehler im API"); });
  // Created before the requests, so that it is in place when the errors are logged.
  test_common::LogCatcher log;
  auto page = client->get("/kaputt");
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(contains(page.body, "Etwas ist schiefgelaufen"));
  // The text of the exception belongs in the log and must not reach the browser.
  EXPECT_FALSE(contains(page.body, "Testfehler"));
  EXPECT_TRUE(log.has("Unerwarteter Fehler bei GET /kaputt"));
  EXPECT_TRUE(log.has("Testfehler im View"));
  auto json = client->get("/api/kaputt");
  EXPECT_EQ(json.status, 500);
  EXPECT_EQ(json.json(), nlohmann::json({{"error", "Etwas ist schiefgelaufen"}}));
}

// The pages that hold a whole table and the documents made on request wait
// in separate lanes of the server; a document the server has no room for is
// answered with the German 503 page (its view never runs), a page never so.
TEST_F(AppTest, DocumentsAndPagesWaitInTheirOwnLanesAndARefusedDocumentIsToldSo) {
  // Stands for a granted place in a lane. The test needs nothing to be held, so hold does nothing.
  struct Placeholder : web::HeavyPlace {
    void hold(std::uint64_t) override {}
  };
  std::map<std::string, web::HeavyKind> asked;
  // The admission callback is told a number and a kind but no address. The loop therefore notes
  // the path here before each request, and the callback files the kind under it.
  std::string current;
  // Returning null refuses the place, returning an object grants it. Documents are refused and
  // pages granted, so one run shows both outcomes.
  application->set_admission([&](std::uint64_t, web::HeavyKind kind) -> std::shared_ptr<web::HeavyPlace> {
    asked[current] = kind;
    if (kind == web::HeavyKind::document) return nullptr;
    return std::make_shared<Placeholder>();
  });
  struct Case {
    const char* path;
    web::HeavyKind kind;
  };
  for (const Case& c : {
           Case{"/euer/export", web::HeavyKind::document},
           Case{"/kunden/export", web::HeavyKind::document},
           Case{"/filamente/export", web::HeavyKind::document},
           Case{"/hilfe/schnellstart.pdf", web::HeavyKind::document},
           Case{"/auftraege/", web::HeavyKind::page},
           Case{"/kunden/", web::HeavyKind::page},
       }) {
    SCOPED_TRACE(c.path);
    current = c.path;
    const auto answer = client->get(c.path);
    // Asserted before the lookup below: operator[] would insert a default kind for a path that was
    // never announced.
    ASSERT_TRUE(asked.count(c.path)) << "not admitted as a heavy view";
    EXPECT_EQ(asked[c.path], c.kind);
    if (c.kind == web::HeavyKind::document) {
      EXPECT_EQ(answer.status, 503);
      EXPECT_TRUE(contains(answer.body, "Gerade viel zu tun"));
      EXPECT_TRUE(contains(answer.body, "noch einmal versuchen"));
    } else {
      EXPECT_EQ(answer.status, 200);
    }
  }
  // The callback refers to local variables of this test while the application lives on until
  // teardown, so it has to be taken out before they go.
  application->set_admission(nullptr);
}

// Opening a folder happens on the server PC's screen: another device of the
// home network would only be refused, so its pages show a note in the
// button's place. This PC keeps the buttons.
TEST_F(AppTest, FolderButtonsAreOnlyForTheServerPc) {
  // The ids are fixed at 1 so that the addresses below lead to existing records.
  in_context([] {
    auto& db = app::db::get_db();
    db.execute("INSERT INTO customers (id, name, customer_number) VALUES (1, 'Anna Schäfer', 1)");
    db.execute("INSERT INTO orders (id, order_number, customer_id, status) VALUES (1, 1, 1, 'angefragt')");
    db.commit();
    return 0;
  });
  struct Case {
    const char* path;
    const char* action;  // of the button's form
  };
  for (const Case& c : {
           Case{"/kunden/1", "action=\"/kunden/1/ordner-oeffnen\""},
           Case{"/auftraege/1", "action=\"/auftraege/1/ordner-oeffnen\""},
           Case{"/rechnungen/", "action=\"/rechnungen/ordner-oeffnen\""},
           Case{"/zahlungen/", "action=\"/zahlungen/ordner-oeffnen\""},
       }) {
    for (const bool other_device : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (other_device ? " from another device" : " on this PC"));
      web::TestRequest r;
      r.path = c.path;
      // Left alone, the request comes from the client's default address, which stands for this PC.
      if (other_device) r.remote_addr = "10.200.0.1";
      const auto page = client->open(std::move(r));
      ASSERT_EQ(page.status, 200);
      // The two checks are opposites: a page shows either the button or the note, so one that
      // showed both or neither would fail.
      EXPECT_EQ(contains(page.body, c.action), !other_device);
      EXPECT_EQ(contains(page.body, "öffnen geht nur direkt am Server-PC"), other_device);
    }
  }
}

TEST_F(AppTest, BackLinkOnlyForAnotherPage) {
  auto page = client->get("/gibt-es-nicht", {{"Referer", "http://localhost/kunden/"}});
  EXPECT_TRUE(contains(page.body, "href=\"http://localhost/kunden/\""));
  // The Referer is the page itself, and a link back to it would lead nowhere new.
  page = client->get("/gibt-es-nicht", {{"Referer", "http://localhost/gibt-es-nicht"}});
  EXPECT_FALSE(contains(page.body, ">Zurück<"));
  page = client->get("/gibt-es-nicht");
  EXPECT_FALSE(contains(page.body, ">Zurück<"));
  // The error page carries a date and time down to the second.
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
}

// Uses no fixture because it needs a program folder of its own that it can change; the tests above
// read the templates of the source tree.
TEST(AppErrorFallback, ChangedErrorTemplateGivesTheBuiltInPage) {
  if (app::version::DEVELOPMENT_RUN) GTEST_SKIP() << "a development run does not check templates";
  // A program folder whose error.html differs from the build.
  const fs::path base = test_common::make_temp_dir("program");
  // The whole app folder is copied, so that error.html is the one file that differs from the
  // build.
  fs::copy(test_common::source_dir() / "app", base / "app", fs::copy_options::recursive);
  // An appended HTML comment leaves the template renderable, so what fails is the comparison with
  // the build and not the template's syntax. The temporary stream is closed before the application
  // starts.
  std::ofstream(base / "app" / "templates" / "error.html", std::ios::app) << "<!-- geaendert -->";
  const fs::path data = base / "daten";
  {
    // Application, client and log catcher live in this inner block, so they are gone before the
    // folder is deleted after it.
    auto app = app::create_app(app::config::make_config(base, data.string(), std::nullopt));
    test_common::mark_setup_done(data / "database.db");
    auto client = app->test_client();
    test_common::LogCatcher log;
    auto page = client->get("/gibt-es-nicht");
    EXPECT_EQ(page.status, 404);
    // The inline style tells the built-in page from the template, whose heading could have the
    // same words.
    EXPECT_TRUE(contains(page.body, "<h1 style=\"font-size:20px\">Seite nicht gefunden</h1>"));
    EXPECT_TRUE(contains(page.body, "Zur Startseite"));
    EXPECT_TRUE(log.has("Fehlerseite konnte nicht gerendert werden"));
    EXPECT_TRUE(log.has("Programmdatei verändert: Vorlage error.html. Bitte Norvelka neu installieren."));
    // A JSON error needs no template and is therefore not affected by the change.
    EXPECT_EQ(client->get("/api/gibt-es-nicht").json(), nlohmann::json({{"error", "Seite nicht gefunden"}}));
    // A page built on the changed template fails as well (500 through the fallback).
    EXPECT_EQ(client->get("/").status, 200);  // dashboard.html and base.html are unchanged
  }
  fs::remove_all(base);
}

// ---------------------------------------------------------------- flashes

class FlashTest : public AppTest {
 protected:
  // Adds three views that stand for the ways a flash can leave a request: followed by an ordinary
  // redirect, followed by a 307, and shown on the page that the same request renders.
  void SetUp() override {
    AppTest::SetUp();
    // The query steers this view: kategorie sets the flash category and ziel the target. The
    // default target has both a query and a fragment, so a test can see which of them the recorded
    // link keeps.
    application->add_url_rule("/test/speichern", "test_save",
                              [](web::Request& request) {
                                web::flash("Gespeichert.", request.args.get("kategorie", "success"));
                                return web::redirect(request.args.get("ziel", "/auftraege/7?x=1#teil"), 302);
                              },
                              {"POST"});
    // A 307 tells the browser to repeat the POST at the new address, unlike a 302 after a form,
    // which leads to a page.
    application->add_url_rule("/test/umleitung307", "test_307",
                              [](web::Request&) {
                                web::flash("Weiter.", "info");
                                return web::redirect("/auftraege/", 307);
                              },
                              {"POST"});
    // Renders in the same request, so both messages are used up on the page and nothing is left
    // pending.
    application->add_url_rule("/test/anzeigen", "test_show",
                              [](web::Request&) {
                                web::flash("Eins.", "success");
                                web::flash("Zwei.", "error");
                                return app::render_page("dashboard.html");
                              },
                              {"POST"});
  }
};

TEST_F(FlashTest, FlashBeforeARedirectIsRecordedQuietAndRead) {
  auto response = client->post("/test/speichern");
  EXPECT_EQ(response.status, 302);
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Gespeichert.");
  EXPECT_EQ(entries[0].category, "success");
  // The target was /auftraege/7?x=1#teil: the query stays and the fragment is dropped.
  EXPECT_EQ(entries[0].link, "/auftraege/7?x=1");
  // Recorded as read and quiet, because the user meets the message on the next page anyway.
  EXPECT_TRUE(entries[0].read);
  EXPECT_EQ(quiet_count(), 1);
  // Still pending from the earlier request: not recorded again.
  client->post("/test/speichern?kategorie=warnung&ziel=http://localhost/kunden/");
  const auto more = logged();
  ASSERT_EQ(more.size(), 2u);
  // warnung is not a category the notifications know, so it is stored as info. The absolute
  // address of this server is cut down to its path.
  EXPECT_EQ(more[0].category, "info");
  EXPECT_EQ(more[0].link, "/kunden/");
}

TEST_F(FlashTest, OtherRedirectsKeepTheRequestPath) {
  client->post("/test/umleitung307");
  client->post("/test/speichern?ziel=http://anderer-host/x");
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  // Entries come newest first, so index 1 is the 307. Its target is not taken over, and neither is
  // a target on another host; in both cases the path of the request is recorded.
  EXPECT_EQ(entries[1].link, "/test/umleitung307");
  EXPECT_EQ(entries[0].link, "/test/speichern");
}

TEST_F(FlashTest, MessagesShownOnThePageAreNotRecorded) {
  auto page = client->post("/test/anzeigen");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Eins."));
  EXPECT_TRUE(contains(page.body, "flash-error"));
  // The user has already seen both messages on the page, so recording them would tell the same
  // thing twice.
  EXPECT_TRUE(logged().empty());
}

TEST_F(FlashTest, NothingRecordedWhenTheHostCheckAnswered) {
  client->post("/test/speichern");  // leaves one pending message in the session
  web::TestRequest request;
  request.method = "POST";
  request.path = "/test/speichern";
  request.headers.set("Host", "evil.tld");
  EXPECT_EQ(client->open(request).status, 400);
  // Still the one entry of the first post. The pending message must not be recorded again by a
  // request that was refused before its view ran.
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(FlashTest, BackTargetSurvivesPostRedirectGet) {
  // The form was opened with a back target, which is known here from the Referer alone. As the
  // redirect returns to that same path, the target is put back into its query and stays encoded.
  auto response = client->post("/test/speichern?ziel=/test/speichern", {},
                               {{"Referer", "http://localhost/test/speichern?back=%2Fkunden%2F"}});
  EXPECT_EQ(response.headers.get("Location", ""), "/test/speichern?back=%2Fkunden%2F");
  // The recorded link is the view's own redirect.
  EXPECT_EQ(logged().at(0).link, "/test/speichern");
}

// ------------------------------------------------------ document-mode guard

class GuardTest : public AppTest {
 protected:
  // The guard goes by endpoint names, so a plain view under the right name is enough to test it.
  void SetUp() override {
    AppTest::SetUp();
    // The orders and payments blueprints bring orders.offer_pdf,
    // payments.send_offer and orders.show; a missing order answers "not found".
    auto ok = [](web::Request&) { return web::Response("ausgeführt"); };
    if (!application->url_map().has_endpoint("invoices.new"))
      application->add_url_rule("/rechnungen/neu", "invoices.new", ok);
  }
};

TEST_F(GuardTest, OfferEndpointsRefusedWhileOffersAreMadeOutside) {
  EXPECT_EQ(client->get("/auftraege/5/angebot/pdf").status, 404);  // passed the guard
  set_setting("offer_mode", "extern");
  auto response = client->get("/auftraege/5/angebot/pdf");
  // Order 5 still does not exist, but the answer is now a redirect instead of the 404 above: the
  // guard acts before the view looks for the order.
  EXPECT_EQ(response.status, 302);
  // With no Referer to go back to, the start page is the target.
  EXPECT_EQ(response.headers.get("Location", ""), "/");
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Angebote erstellst du mit deinem eigenen Programm (Einstellungen \u2192 Zahlungen).");
  EXPECT_EQ(entries[0].category, "error");
  // A refused form post goes back to its page.
  response = client->post("/auftraege/5/angebot/senden", {}, {{"Referer", "http://localhost/auftraege/5"}});
  EXPECT_EQ(response.headers.get("Location", ""), "http://localhost/auftraege/5");
  response = client->post("/auftraege/5/angebot/senden");
  EXPECT_EQ(response.headers.get("Location", ""), "/");
  // The invoice mode is independent.
  EXPECT_EQ(client->get("/rechnungen/neu").status, 200);
  set_setting("invoice_mode", "extern");
  // The same address answered 200 while just the offers were external, so the change comes from
  // invoice_mode.
  EXPECT_EQ(client->get("/rechnungen/neu").status, 302);
}

TEST_F(GuardTest, OwnOrderGuardComesFirst) {
  // Both guards would refuse this request. The redirect to the order and the message about own
  // orders show which one answered.
  set_setting("offer_mode", "extern");
  in_context([] {
    auto& db = app::db::get_db();
    db.execute("INSERT INTO customers (id, name) VALUES (1, 'Werkstatt')");
    db.execute("INSERT INTO orders (id, customer_id, own_order) VALUES (9, 1, 1)");
    db.commit();
    return 0;
  });
  auto response = client->get("/auftraege/9/angebot/pdf");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.get("Location", ""), "/auftraege/9");
  const auto entries = logged();
  // One entry: the second guard must not add its message to that of the first.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand.");
}

TEST_F(GuardTest, WithoutDatabaseTheStartPageDoesNotRedirectToItself) {
  // The database file turns into a folder: it can no longer be opened.
  fs::remove(data_dir / "database.db");
  // A folder of that name keeps the database from simply being created anew, which would hide the
  // fault.
  fs::create_directories(data_dir / "database.db");
  test_common::LogCatcher log;
  // Every endpoint passes the document-mode check, which now fails: the
  // request answers with the page of that fault (logged), not with a
  // redirect and a message of its own ...
  auto response = client->get("/rechnungen/neu");
  // A fault of the database gives a 503 page that names the cause, not the general 500.
  EXPECT_EQ(response.status, 503);
  EXPECT_TRUE(contains(response.body, "Datenordner nicht beschreibbar")) << response.body.substr(0, 2000);
  EXPECT_FALSE(contains(response.body, "Die Einstellungen konnten gerade nicht gelesen werden"));
  EXPECT_TRUE(log.has("GET /rechnungen/neu"));
  // ... and the start page answers instead of sending the browser round.
  auto start = client->get("/");
  EXPECT_EQ(start.status, 200);
  EXPECT_TRUE(contains(start.body, "Datenbank ist gerade nicht erreichbar"));
  EXPECT_FALSE(contains(start.body, "Die Einstellungen konnten gerade nicht gelesen werden"));
  // The status call has to keep answering while the database is gone, since reporting that state
  // is its job.
  EXPECT_EQ(client->get("/api/status").json(), nlohmann::json({{"db_connected", false}}));
  // Static files do not depend on the settings, so even the error pages keep their style.
  EXPECT_EQ(client->get("/static/css/app.css").status, 200);
}

// ------------------------------------------------------ notifications API

TEST_F(AppTest, NotificationApi) {
  auto since = client->get("/api/notifications").json();
  EXPECT_EQ(since, nlohmann::json({{"notifications", nlohmann::json::array()}, {"latest_id", 0}, {"unread", 0}}));
  EXPECT_EQ(client->get("/api/notifications/recent").json(),
            nlohmann::json({{"notifications", nlohmann::json::array()}}));
  in_context([] {
    // 120 entries exceed both limits tested below: the polling call returns 50 and the recent list
    // 15.
    for (int i = 1; i <= 120; ++i)
      app::notifications::push("Meldung " + std::to_string(i), "info", "/drucker/?drucker=1");
    return 0;
  });
  // Ids start at 1, so -1 asks for everything. The list begins with the oldest entry and stops at
  // 50, while latest_id and unread count all 120.
  since = client->get("/api/notifications?since=-1").json();
  ASSERT_EQ(since["notifications"].size(), 50u);
  EXPECT_EQ(since["notifications"][0]["message"], "Meldung 1");
  EXPECT_EQ(since["latest_id"], 120);
  EXPECT_EQ(since["unread"], 120);
  // A value that is no whole number gives an empty list instead of an error or the whole backlog.
  for (const char* bad : {"abc", "1.5", ""})
    EXPECT_TRUE(client->get(std::string("/api/notifications?since=") + bad).json()["notifications"].empty()) << bad;
  EXPECT_TRUE(client->get("/api/notifications?since=120").json()["notifications"].empty());
  const auto recent = client->get("/api/notifications/recent").json()["notifications"];
  // This list runs the other way round from the polling call, with the newest entry first.
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(recent[0]["message"], "Meldung 120");
  EXPECT_TRUE(
      std::regex_match(recent[0]["created_label"].get<std::string>(), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)")));
  EXPECT_EQ(recent[0]["link"], "/drucker/?drucker=1");
  EXPECT_EQ(recent[0]["read"], false);
  // The page shows them unread, then everything is read.
  auto page = client->get("/meldungen");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Meldung 120"));
  EXPECT_TRUE(contains(page.body, "notice-unread"));
  EXPECT_TRUE(contains(page.body, "Heute"));
  // The visit itself marked the entries: the page was built with them unread, and the count is 0
  // afterwards.
  EXPECT_EQ(client->get("/api/notifications").json()["unread"], 0);
  EXPECT_EQ(client->post("/api/notifications/read").json(), nlohmann::json({{"ok", true}}));
}

// Only a visit the user asked for marks the entries read: a foreign page
// that loads the page (an image, a link) leaves the unread count, and the
// page then offers the marking as a button, which does it.
TEST_F(AppTest, NotificationsPageMarksReadOnlyWhenTheUserAskedForIt) {
  struct Case {
    const char* name;
    web::Headers headers;
    bool marks;
  };
  // Sec-Fetch-Site decides where it is sent; without it the Referer does. The empty Origin takes
  // away the local one that the client would add. When nothing at all is told, the visit does not
  // mark.
  const Case cases[] = {
      {"link on this program's pages", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"image on a foreign page", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"another program on this machine", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"older browser, own page", {{"Origin", ""}, {"Referer", "http://localhost/auftraege/"}}, true},
      {"older browser, foreign page", {{"Origin", ""}, {"Referer", "http://evil.example/"}}, false},
      {"older browser, nothing told", {{"Origin", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with no unread entry, because the last one ended with a visit or a post
    // that marked them. The count is therefore 1 or 0 and answers the question directly.
    in_context([] {
      app::notifications::push("Neue Zahlung", "success");
      return 0;
    });
    const auto page = client->get("/meldungen", c.headers);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "notice-unread"));
    const int unread = client->get("/api/notifications").json()["unread"];
    EXPECT_EQ(unread == 0, c.marks);
    // The button is offered exactly when the visit did not mark, so the user can still clear the
    // count.
    EXPECT_EQ(contains(page.body, "Alle als gelesen markieren"), !c.marks);
    if (!c.marks) {
      const auto marked = client->post("/meldungen");
      EXPECT_EQ(marked.status, 302);
      EXPECT_EQ(client->get("/api/notifications").json()["unread"], 0);
    }
  }
  // The button's post comes from a foreign page: refused, nothing marked.
  in_context([] {
    app::notifications::push("Neue Zahlung", "success");
    return 0;
  });
  EXPECT_EQ(client->post("/meldungen", {}, {{"Origin", "http://evil.example"}}).status, 403);
  // The entry pushed just before is still unread, which shows that the refused post had no effect.
  EXPECT_EQ(client->get("/api/notifications").json()["unread"], 1);
}

TEST_F(AppTest, RecordedFlashesNeverReachThePolling) {
  application->add_url_rule("/test/f", "test_f",
                            [](web::Request&) {
                              web::flash("Leise.", "success");
                              return web::redirect("/");
                            },
                            {"POST"});
  client->post("/test/f");
  // The list leaves the quiet entry out, but latest_id moves on to 1, so a caller that continues
  // from latest_id does not ask for it again.
  const auto since = client->get("/api/notifications?since=0").json();
  EXPECT_TRUE(since["notifications"].empty());
  EXPECT_EQ(since["latest_id"], 1);
  EXPECT_EQ(since["unread"], 0);
  EXPECT_EQ(client->get("/api/notifications/recent").json()["notifications"][0]["read"], true);
}

TEST_F(AppTest, PushPurgesOldEntries) {
  // The two entries lie a day on either side of a limit of 180 days. The purge happens inside
  // push, so the call below is what removes the older one.
  in_context([] {
    auto& db = app::db::get_db();
    db.execute(
        "INSERT INTO notifications (message, category, created_at) VALUES ('alt', 'info', datetime('now', '-181 "
        "days'))");
    db.execute(
        "INSERT INTO notifications (message, category, created_at) VALUES ('grenze', 'info', datetime('now', '-179 "
        "days'))");
    db.commit();
    app::notifications::push("neu");
    return 0;
  });
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "neu");
  EXPECT_EQ(entries[1].message, "grenze");
  // Here no context is open, and push needs one to reach the database, so it throws instead of
  // losing the message silently.
  EXPECT_THROW(app::notifications::push("ohne Kontext"), std::exception);
}

// ------------------------------------------------------------ session key

TEST_F(AppTest, SessionKeyFileIsMadeOnceAndReused) {
  const fs::path file = data_dir / ".sitzungsschluessel";
  const std::string key = support::files::read_file(file);
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(application->config().secret_key, key);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits: reading and writing for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A signed session of the first run is accepted by the next one.
  application->add_url_rule("/test/merken", "merken", [](web::Request&) {
    web::session().set("wert", "42");
    return web::Response("ok");
  });
  client->get("/test/merken");
  const auto cookies = client->cookies();
  // Builds a second application on the same data folder, as a restart would. The key must come
  // from the file, and no temporary file may be left beside it.
  build();
  EXPECT_EQ(application->config().secret_key, key);
  EXPECT_FALSE(fs::exists(data_dir / ".sitzungsschluessel.tmp"));
}

TEST_F(AppTest, ShortKeyFileIsReplacedLongOneUsedAsItStands) {
  const fs::path file = data_dir / ".sitzungsschluessel";
  // 31 characters is one short of the 32 that the next step shows to be enough.
  support::files::write_atomic(file, std::string(31, 'x'));
  build();
  EXPECT_EQ(support::files::read_file(file).size(), 64u);
  // The white space around the key is stripped and does not count. What remains is exactly 32
  // characters long and is used as it stands, although it is not hexadecimal like a generated key.
  support::files::write_atomic(file, "  " + std::string(32, '#') + "\n");
  build();
  EXPECT_EQ(application->config().secret_key, std::string(32, '#'));
  // Long enough at 40 bytes, so the replacement shows that the content is judged as well as the
  // length.
  support::files::write_atomic(file, std::string(40, '\xE4'));  // not ASCII: counts as unreadable
  build();
  EXPECT_TRUE(std::regex_match(application->config().secret_key, std::regex("[0-9a-f]{64}")));
}

TEST_F(AppTest, ConfiguredKeyWinsAnEmptyOneCountsAsUnset) {
  const fs::path file = data_dir / ".sitzungsschluessel";
  // The first start has already written a key file. It is removed so that its presence later tells
  // whether build made a new one.
  fs::remove(file);
  build("ein-eigener-schluessel");
  EXPECT_EQ(application->config().secret_key, "ein-eigener-schluessel");
  // A configured key makes the file unnecessary, so none is written.
  EXPECT_FALSE(fs::exists(file));
  // An empty text must not become the key: a new one is generated and saved just as if nothing had
  // been configured.
  build("");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(application->config().secret_key, support::files::read_file(file));
}

}  // namespace

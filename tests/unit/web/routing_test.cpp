// Routing through the test client: converters, ordering, trailing slash,
// HEAD/OPTIONS, 404/405 and URL building.
#include <gtest/gtest.h>

#include "web/app.h"
#include "web/testing.h"

namespace {

// Answers with the matched endpoint followed by " name=value" for each converted view argument, so
// a test can read from the body alone which rule won and what its converters produced. The order
// is that of iterating view_args: the expected bodies name filename before order_id although the
// rule has them the other way round.
web::Response echo(web::Request& r) {
  std::string text = *r.endpoint;
  for (const auto& [k, v] : r.view_args) text += " " + k + "=" + v;
  return web::text(text);
}

// orders and payments share one prefix but keep their own endpoint names, so rules of both have to
// be matched side by side under /auftraege. dashboard has no prefix, which puts its index at the
// site root.
struct RoutingApp : ::testing::Test {
  web::Application app;
  web::Blueprint orders{"orders", "/auftraege"};
  web::Blueprint payments{"payments", "/auftraege"};
  web::Blueprint dashboard{"dashboard"};
  web::Blueprint help{"help", "/hilfe"};
  std::unique_ptr<web::TestClient> client;

  void SetUp() override {
    dashboard.route("/", "index", echo);
    orders.route("/", "index", echo);
    orders.route("/neu", "new", echo, {"GET", "POST"});
    // The int converter takes plain digits that fit its range. "-3" and a number of twenty nines
    // do not, and the table below expects them to fall through to by_kind instead of giving 404.
    orders.route("/<int:order_id>", "show", echo);
    orders.route("/<int:order_id>/dateien/<path:filename>", "file", echo);
    // Accepts POST only. A GET of /auftraege/5/dateien/x/loeschen therefore lands on the file rule
    // above, whose path converter takes slashes and yields filename "x/loeschen".
    orders.route("/<int:order_id>/dateien/<path:filename>/loeschen", "delete_file", echo, {"POST"});
    // Also fits /auftraege/neu and /auftraege/17, so it must lose to the static and the int rule.
    orders.route("/<kind>", "by_kind", echo);
    payments.route("/<int:order_id>/zahlung", "record", echo, {"POST"});
    help.route("/", "index", echo);
    help.route("/<path:page>", "page", echo);
    app.register_blueprint(dashboard);
    app.register_blueprint(orders);
    app.register_blueprint(payments);
    app.register_blueprint(help);
    app.add_url_rule("/api/read", "api_read", echo, {"POST"});
    client = app.test_client();
  }
};

TEST_F(RoutingApp, MatchesRulesLikeWerkzeug) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "dashboard.index"},
      {"GET", "/auftraege/", 200, "orders.index"},
      {"GET", "/auftraege/neu", 200, "orders.new"},  // static before <kind>
      {"POST", "/auftraege/neu", 200, "orders.new"},
      {"GET", "/auftraege/17", 200, "orders.show order_id=17"},  // int before string
      {"GET", "/auftraege/007", 200, "orders.show order_id=7"},
      {"GET", "/auftraege/abc", 200, "orders.by_kind kind=abc"},
      {"GET", "/auftraege/-3", 200, "orders.by_kind kind=-3"},
      {"GET", "/auftraege/%C3%A4%20x", 200, "orders.by_kind kind=\xC3\xA4 x"},
      {"GET", "/auftraege/5/dateien/a/b.stl", 200, "orders.file filename=a/b.stl order_id=5"},
      {"POST", "/auftraege/5/dateien/a/b.stl/loeschen", 200, "orders.delete_file filename=a/b.stl order_id=5"},
      {"GET", "/auftraege/5/dateien/x/loeschen", 200, "orders.file filename=x/loeschen order_id=5"},
      {"POST", "/auftraege/5/zahlung", 200, "payments.record order_id=5"},  // shared prefix
      {"GET", "/hilfe/", 200, "help.index"},
      {"GET", "/hilfe/a/b", 200, "help.page page=a/b"},
      {"GET", "/nirgends", 404, ""},
      {"GET", "/auftraege/5/", 404, ""},  // no slash on the rule: no match
      {"GET", "/auftraege/5/dateien/", 404, ""},
      {"GET", "/auftraege/99999999999999999999", 200, "orders.by_kind kind=99999999999999999999"},
      {"POST", "/auftraege/5", 405, ""},
      {"GET", "/api/read", 405, ""},
  };
  for (const auto& c : cases) {
    web::TestRequest r;
    r.method = c.method;
    r.path = c.path;
    auto response = client->open(r);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // An empty expected body means it is not compared; the 404 and 405 rows check the status
    // alone.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST_F(RoutingApp, TrailingSlashRedirectsKeepingTheQuery) {
  // The rule ends in a slash and the request does not, which redirects. The reverse, /auftraege/5/
  // against a rule without the slash, is a 404 in the table above. The query has to come back
  // still percent-encoded, not decoded and encoded anew.
  auto r = client->get("/hilfe?a=1&b=%C3%A4");
  EXPECT_EQ(r.status, 308);
  EXPECT_EQ(r.location().value_or(""), "http://localhost/hilfe/?a=1&b=%C3%A4");
  EXPECT_NE(r.body.find("Redirecting..."), std::string::npos);
}

TEST_F(RoutingApp, HeadAndOptions) {
  auto head = client->head("/auftraege/3");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  auto options = client->options("/auftraege/neu");
  EXPECT_EQ(options.status, 200);
  // HEAD and OPTIONS are listed although the rule named only GET and POST, and the names come in
  // alphabetical order.
  EXPECT_EQ(options.headers.get("Allow", ""), "GET, HEAD, OPTIONS, POST");
  auto not_allowed = client->post("/auftraege/3");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.headers.get("Allow", ""), "GET, HEAD, OPTIONS");
  EXPECT_NE(not_allowed.body.find("<title>405 Method Not Allowed</title>"), std::string::npos);
  auto missing = client->get("/nirgends");
  EXPECT_EQ(missing.body,
            "<!doctype html>\n<html lang=en>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n<p>The requested URL "
            "was not found on the server. If you entered the URL manually please check your spelling and try "
            "again.</p>\n");
  EXPECT_EQ(missing.content_type(), "text/html; charset=utf-8");
}

TEST_F(RoutingApp, BuildsUrls) {
  struct Case {
    std::string endpoint;
    web::UrlValues values;
    std::string expected;
  };
  // Values the rule has no variable for go to the query in the order given, a repeated key staying
  // repeated, while _anchor becomes the fragment. Escaping differs by place: a space is %20 in the
  // path but + in the query, and a slash stays literal in a path variable but turns into %2F in
  // the query. The text "007" passes through the int converter and comes out as 7.
  const Case cases[] = {
      {"dashboard.index", {}, "/"},
      {"orders.index", {}, "/auftraege/"},
      {"orders.show", {{"order_id", 5}}, "/auftraege/5"},
      {"orders.show", {{"order_id", "007"}}, "/auftraege/7"},
      {"orders.show",
       {{"order_id", 5}, {"q", "\xC3\xA4 b&c=/?"}, {"z", "1"}, {"z", "2"}},
       "/auftraege/5?q=%C3%A4+b%26c%3D%2F%3F&z=1&z=2"},
      {"orders.file",
       {{"order_id", 1}, {"filename", "a b/\xC3\xBC/c#d?e:f;g@h!$&'()*+,="}},
       "/auftraege/1/dateien/a%20b/%C3%BC/c%23d%3Fe:f;g%40h!$%26'()*+,%3D"},
      {"orders.by_kind", {{"kind", "x y~.-_%"}}, "/auftraege/x%20y~.-_%25"},
      {"orders.by_kind", {{"kind", "x"}, {"_anchor", "a b#c"}}, "/auftraege/x#a%20b%23c"},
      {"payments.record", {{"order_id", 2}}, "/auftraege/2/zahlung"},
      {"help.index", {}, "/hilfe/"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.url_for(c.endpoint, c.values), c.expected) << c.endpoint;
  // Building fails for a missing variable, for a value its converter does not accept and for an
  // unknown endpoint.
  EXPECT_THROW(app.url_for("orders.show"), web::BuildError);
  EXPECT_THROW(app.url_for("orders.show", {{"order_id", "abc"}}), web::BuildError);
  EXPECT_THROW(app.url_for("unknown"), web::BuildError);
}

TEST_F(RoutingApp, RelativeEndpointUsesTheRequestBlueprint) {
  web::Blueprint bp("rel", "/rel");
  // The leading dot is resolved against the blueprint of the request being handled, so ".b" means
  // rel.b here. That needs a running request, hence the call from inside a view. x is no variable
  // of /b and ends up in the query.
  bp.route("/a", "a", [](web::Request&) { return web::text(web::url_for(".b", {{"x", 1}})); });
  bp.route("/b", "b", echo);
  app.register_blueprint(bp);
  EXPECT_EQ(client->get("/rel/a").body, "/rel/b?x=1");
}

// In turn: no leading slash, text after a variable in the same segment, an unknown converter, and
// one variable name used twice. Each is refused when the rule is constructed.
TEST(Routing, RejectsMalformedRules) {
  EXPECT_THROW(web::Rule("nope", "e", {}), std::invalid_argument);
  EXPECT_THROW(web::Rule("/<int:a>.pdf", "e", {}), std::invalid_argument);
  EXPECT_THROW(web::Rule("/<float:a>", "e", {}), std::invalid_argument);
  EXPECT_THROW(web::Rule("/<a>/<a>", "e", {}), std::invalid_argument);
}

TEST(Routing, GetlistAndQueryParsing) {
  web::Application app;
  app.add_url_rule("/q", "q",
                   [](web::Request& r) {
                     std::string out;
                     for (const auto& v : r.args.getlist("a")) out += v + "|";
                     out += r.args.get("b", "-") + "|" + r.form.get("f", "-") + "|";
                     for (const auto& v : r.form.getlist("m")) out += v + ",";
                     return web::text(out);
                   },
                   {"GET", "POST"});
  auto client = app.test_client();
  // The bare "a" at the end counts as a third, empty value, and "b=" is present but empty, so it
  // does not take the default "-". That gives "1|", "ä x|", "|" for a, "|" for b and "-|" for the
  // missing f.
  EXPECT_EQ(client->get("/q?a=1&a=%C3%A4+x&b=&a").body, "1|\xC3\xA4 x|||-|");
  EXPECT_EQ(client->post("/q?a=2", {{"f", "x y"}, {"m", "1"}, {"m", "2"}}).body, "2|-|x y|1,2,");
}

// Values are UTF-8 text with one U+FFFD per maximal invalid sequence; form values lose NUL characters.
TEST(Routing, QueryAndFormValuesAreDecodedAsUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  // The literal for "Größe" is split before its "e" because a hex escape would swallow that letter
  // as another digit. The NUL case passes a length, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"M%FCller", "M" + r + "ller"},
      {"Gr%C3%B6%C3%9Fe",
       "Gr\xC3\xB6\xC3\x9F"
       "e"},
      {"%E2%82x", r + "x"},                  // truncated sequence: one replacement
      {"%ED%A0%80", r + r + r},              // surrogate
      {"%C0%AF", r + r},                     // overlong
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},  // outside the BMP
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& [raw, text] : cases) {
    // The name carries an invalid byte too, so names and values are both checked. NUL survives at
    // this level; only the form parsing further down drops it.
    auto parsed = web::parse_urlencoded("k%FF=" + raw);
    // Fatal on purpose, as the checks below index the first item.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.items()[0].first, "k" + r);
    EXPECT_EQ(parsed.items()[0].second, text) << raw;
  }
  web::Request request;
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = "name=Vor%00Nach&name=M%FCller%00";
  request.parse_form_body();
  EXPECT_EQ(request.form.getlist("name"), (std::vector<std::string>{"VorNach", "M" + r + "ller"}));

  // The test client gives the views what the server would.
  web::Application app;
  app.add_url_rule("/f", "f", [](web::Request& req) { return web::text(req.form.get("n", "-")); }, {"POST"});
  // The explicit length of 3 carries the NUL and the lone 0xFC into the form: the first is
  // dropped, the second becomes one replacement character.
  EXPECT_EQ(app.test_client()->post("/f", {{"n", std::string("a\0\xFC", 3)}}).body, "a" + r);
}

}  // namespace

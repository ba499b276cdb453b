// Engine behaviour beyond byte-for-byte output (which the differential test
// against Jinja2 covers): errors with locations, loading and caching,
// concurrency, undefined values, the extension points and native values.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "jinja/jinja.h"

namespace {

using jinja::CallArgs;
using jinja::Dict;
using jinja::Environment;
using jinja::Value;
using json = nlohmann::ordered_json;

// Loader over a map that records every name it is asked for.
class RecordingLoader : public jinja::Loader {
 public:
  // Tests fill this map directly, without the lock, so they may do so only while no other thread
  // is loading.
  std::map<std::string, std::string> sources;
  std::vector<std::string> asked;
  std::mutex mutex;

  std::optional<std::string> get_source(const std::string& name) override {
    // Several render threads may load at once, and asked grows with each call.
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the lookup, so that requests for missing templates count too;
    // FailedLoadsAreNotCached relies on it.
    asked.push_back(name);
    auto it = sources.find(name);
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(asked.begin(), asked.end(), name));
  }
};

struct Fixture : ::testing::Test {
  // Each test gets its own environment, so cached templates, filters and globals do not leak into
  // the next one.
  Environment env;
  // The fixture keeps a share of the loader it hands to the environment, so a test can still
  // change sources and read the counts afterwards.
  std::shared_ptr<RecordingLoader> loader = std::make_shared<RecordingLoader>();
  void SetUp() override { env.set_loader(loader); }
  // Goes through get_template and so through the cache: a source changed after a successful render
  // is not picked up by the next one.
  std::string render(const std::string& name, const json& ctx = json::object()) {
    return env.get_template(name).render(ctx);
  }
};

// ---- errors name template and line ----

struct ErrorCase {
  // Also becomes the last part of the gtest name, so it must be unique and consist of letters,
  // digits and underscores.
  const char* label;
  std::map<std::string, std::string> files;
  // The template that is rendered. The error may belong to another one it pulls in.
  const char* main;
  const char* kind;
  // Where the error is expected: error_inside_include renders a.html but must report b.html.
  const char* template_name;
  // Counted from 1, within template_name and not within main.
  int line;
};

// gtest finds this by argument lookup and prints the label for a failing case instead of the raw
// bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.label;
}

// Fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ErrorLocation : public Fixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorLocation, NamesTemplateAndLine) {
  const ErrorCase& c = GetParam();
  loader->sources.insert(c.files.begin(), c.files.end());
  try {
    // One context serves all cases: d is an empty dict for the missing attributes, and n is 0 for
    // the division in b.html.
    render(c.main, json{{"d", json::object()}, {"n", 0}});
    FAIL() << "no error raised";
  } catch (const jinja::Error& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_EQ(e.template_name(), c.template_name) << e.what();
    EXPECT_EQ(e.line(), c.line) << e.what();
    // The text of what() has to carry the template name as well, since that is what reaches a log
    // when nobody asks the error for its parts.
    EXPECT_NE(std::string(e.what()).find(c.template_name), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jinja, ErrorLocation,
    ::testing::Values(
        ErrorCase{"syntax_unclosed_if",
                  {{"a.html", "x\n\n{% if true %}\nno end"}},
                  "a.html",
                  "TemplateSyntaxError",
                  "a.html",
                  4},
        ErrorCase{
            "syntax_unknown_tag", {{"a.html", "1\n{% frobnicate %}"}}, "a.html", "TemplateSyntaxError", "a.html", 2},
        ErrorCase{
            "syntax_unknown_filter", {{"a.txt", "\n{{ x|nosuchfilter }}"}}, "a.txt", "TemplateSyntaxError", "a.txt", 2},
        ErrorCase{"syntax_bad_expression", {{"a.txt", "{{ 1 + }}"}}, "a.txt", "TemplateSyntaxError", "a.txt", 1},
        ErrorCase{"undefined_attribute_chain",
                  {{"a.txt", "ok\n{{ d.missing.deeper }}"}},
                  "a.txt",
                  "UndefinedError",
                  "a.txt",
                  2},
        ErrorCase{"undefined_in_loop_body",
                  {{"a.txt", "{% for i in [1] %}\n\n{{ nothing.x }}{% endfor %}"}},
                  "a.txt",
                  "UndefinedError",
                  "a.txt",
                  3},
        ErrorCase{"error_inside_include",
                  {{"a.html", "{% include 'b.html' %}"}, {"b.html", "\n\n{{ 1 // n }}"}},
                  "a.html",
                  "ZeroDivisionError",
                  "b.html",
                  3},
        ErrorCase{
            "error_inside_macro",
            {{"a.txt", "{% import 'm.txt' as m %}{{ m.f() }}"}, {"m.txt", "{% macro f() %}\n{{ u.v }}{% endmacro %}"}},
            "a.txt",
            "UndefinedError",
            "m.txt",
            2},
        ErrorCase{"syntax_error_in_parent",
                  {{"a.txt", "{% extends 'p.txt' %}"}, {"p.txt", "\n{% block x %}"}},
                  "a.txt",
                  "TemplateSyntaxError",
                  "p.txt",
                  2},
        ErrorCase{
            "missing_include", {{"a.txt", "\n{% include 'gone.txt' %}"}}, "a.txt", "TemplateNotFound", "a.txt", 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Fixture, ErrorsShareOneBaseClass) {
  loader->sources["a.txt"] = "{{ x.y }}";
  EXPECT_THROW(render("a.txt"), jinja::UndefinedError);
  EXPECT_THROW(render("missing.txt"), jinja::TemplateNotFound);
  // A syntax error already comes out of from_string, so no render is needed here. The doubled
  // extends in the next check is well-formed syntax and is expected as a runtime error instead.
  EXPECT_THROW(env.from_string("{% if %}"), jinja::TemplateSyntaxError);
  EXPECT_THROW(env.from_string("{% extends 'a.txt' %}{% extends 'a.txt' %}").render(), jinja::TemplateRuntimeError);
  try {
    render("other.txt");
  } catch (const jinja::Error& e) {
    EXPECT_EQ(e.kind(), "TemplateNotFound");
  }
}

// ---- loading ----

TEST_F(Fixture, LoaderIsAskedForExactNamesAndResultsAreCached) {
  // The sources are stored under the names exactly as the templates write them. If the engine
  // turned ./m.html into m.html, or resolved names against the folder of the caller, the lookup
  // would fail.
  loader->sources = {{"page.html",
                      "{% extends 'base/layout.html' %}{% import './m.html' as m %}{% block b %}{{ m.x() }}{% include "
                      "\"inc.html\" %}{% endblock %}"},
                     {"base/layout.html", "[{% block b %}{% endblock %}]"},
                     {"./m.html", "{% macro x() %}M{% endmacro %}"},
                     {"inc.html", "I"}};
  // The parent gives the brackets, the imported macro M and the include I. The second render has
  // to come from the cache, which the counts below prove.
  EXPECT_EQ(render("page.html"), "[MI]");
  EXPECT_EQ(render("page.html"), "[MI]");
  for (const char* name : {"page.html", "base/layout.html", "./m.html", "inc.html"})
    EXPECT_EQ(loader->count(name), 1) << name;
}

TEST_F(Fixture, FailedLoadsAreNotCached) {
  // Three attempts at one name: missing, then broken, then good. Had the first failure been kept,
  // the second attempt would throw TemplateNotFound again instead of a syntax error.
  EXPECT_THROW(render("late.txt"), jinja::TemplateNotFound);
  loader->sources["late.txt"] = "{% if %}";
  EXPECT_THROW(render("late.txt"), jinja::TemplateSyntaxError);
  loader->sources["late.txt"] = "now {{ 1 + 1 }}";
  EXPECT_EQ(render("late.txt"), "now 2");
  // One request per attempt, the two failed ones included.
  EXPECT_EQ(loader->count("late.txt"), 3);
}

TEST_F(Fixture, NotFoundNamesTheTemplate) {
  try {
    render("nope/x.html");
    FAIL();
  } catch (const jinja::TemplateNotFound& e) {
    EXPECT_EQ(e.name(), "nope/x.html");
  }
  // With ignore missing, a list in which no name exists renders as nothing, and the text after it
  // still appears.
  loader->sources["a.txt"] = "{% include ['x.txt', 'y.txt'] ignore missing %}ok";
  EXPECT_EQ(render("a.txt"), "ok");
}

TEST(JinjaFileSystemLoader, StaysInsideItsFolder) {
  // The process id keeps test runs that happen at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("jinja_fsl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "root" / "sub");
  // Lies beside root, so a loader that followed the parent steps in the names below would find it.
  std::ofstream(dir / "secret.txt") << "secret";
  std::ofstream(dir / "root" / "sub" / "a.txt") << "A\n";
  jinja::FileSystemLoader fsl(dir / "root");
  EXPECT_EQ(fsl.get_source("sub/a.txt"), std::optional<std::string>("A\n"));
  // Single dots and doubled slashes are accepted and lead to the same file.
  EXPECT_EQ(fsl.get_source("./sub//a.txt"), std::optional<std::string>("A\n"));
  // A parent step is refused even where the path would end inside the folder again, as in
  // sub/../sub/a.txt. Backslashes do not get around this, and a folder counts as not found just
  // like a missing file.
  for (const char* bad :
       {"../secret.txt", "sub/../../secret.txt", "sub/../sub/a.txt", "sub\\..\\..\\secret.txt", "sub", "missing.txt"})
    EXPECT_FALSE(fsl.get_source(bad).has_value()) << bad;
  // The checks above are EXPECT and not ASSERT, so a failed one still reaches this clean-up.
  std::filesystem::remove_all(dir);
}

// ---- concurrency ----

TEST_F(Fixture, ConcurrentRendersOfSharedTemplatesAgree) {
  // The page combines what a render keeps state for: inheritance with super, an imported macro,
  // the loop counter and a namespace that adds up across iterations.
  loader->sources = {
      {"base.html", "<title>{% block t %}B{% endblock %}</title>{% block body %}{% endblock %}"},
      {"m.html", "{% macro row(r) %}<td>{{ r.name|upper }}:{{ '%.2f'|format(r.v) }}</td>{% endmacro %}"},
      {"page.html",
       "{% extends 'base.html' %}{% from 'm.html' import row %}{% block t %}{{ title }} {{ super() }}{% endblock %}"
       "{% block body %}{% set ns = namespace(sum=0) %}{% for r in rows %}{{ loop.index }}{{ row(r) }}"
       "{% set ns.sum = ns.sum + r.v %}{% endfor %}={{ ns.sum }}{% endblock %}"}};
  json rows = json::array();
  // The names contain a character that needs escaping, and each row has its own number, so
  // mixed-up rows would change the text. The 50 values add up to 1225 * 1.5 = 1837.5.
  for (int i = 0; i < 50; ++i) rows.push_back(json{{"name", "n<" + std::to_string(i)}, {"v", i * 1.5}});
  const json ctx{{"title", "T&"}, {"rows", rows}};
  // Rendered on one thread before the others start. This also fills the cache, so the threads
  // below share templates that are already compiled.
  const std::string expected = render("page.html", ctx);
  ASSERT_NE(expected.find("<title>T&amp; B</title>"), std::string::npos);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference is fine because the threads are joined before the locals go out of
    // scope.
    threads.emplace_back([&] {
      // Each thread converts the JSON once and reuses its own context for all its renders.
      Value context(ctx);
      for (int i = 0; i < 100; ++i)
        if (env.get_template("page.html").render(context) != expected) ++mismatches;
    });
  }
  // Only after the joins is the count final; the threads count mismatches instead of asserting
  // themselves.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 801 renders, 1 load: the first render's template served all the others.
  EXPECT_EQ(loader->count("page.html"), 1);
}

// Attribute lookups remember where a key was found in the previous record;
// records of other shapes (key order, size, missing keys) on many threads at
// once must still find their own values.
TEST_F(Fixture, ConcurrentRendersOfRecordsOfDifferentShapesAgree) {
  loader->sources = {
      {"rows.html", "{% for r in rows %}{{ r.a }},{{ r.b|default('-') }},{{ r.z|default('') }};{% endfor %}"}};
  std::vector<json> contexts;
  std::vector<std::string> expected;
  for (int t = 0; t < 8; ++t) {
    json rows = json::array();
    for (int i = 0; i < 40; ++i) {
      // The filler keys come first, so the place of a moves from row to row. For t = 0 and i = 5
      // there are five fillers, then b since 5 % 3 is not 0, so a is at index 6 and z follows it.
      json r = json::object();
      // A different order and number of keys per thread and row.
      for (int k = 0; k < (i + t) % 12; ++k) r["k" + std::to_string((k + t) % 12)] = k;
      if ((i + t) % 3) r["b"] = "b" + std::to_string(i);
      // i stays below 40, so no two threads share a value of a, and one taken from another
      // thread's record would show.
      r["a"] = t * 100 + i;
      if (i % 2) r["z"] = "z";
      rows.push_back(r);
    }
    contexts.push_back(json{{"rows", rows}});
    expected.push_back(render("rows.html", contexts.back()));
    // Checks the reference itself before it is trusted: the last row has i = 39, so for t = 2 the
    // text 239 with a comma must appear.
    ASSERT_NE(expected.back().find(std::to_string(t * 100 + 39) + ","), std::string::npos);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // shared vectors are only read from here on.
    threads.emplace_back([&, t] {
      Value context(contexts[static_cast<size_t>(t)]);
      for (int i = 0; i < 200; ++i)
        if (env.get_template("rows.html").render(context) != expected[static_cast<size_t>(t)]) ++mismatches;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- undefined values ----

TEST_F(Fixture, UndefinedBehavesLikeJinjaDefaultUndefined) {
  struct Case {
    const char* tmpl;
    const char* out;
  } cases[] = {
      {"[{{ missing }}]", "[]"},
      {"{% for x in missing %}x{% else %}empty{% endfor %}", "empty"},
      {"{{ 'yes' if missing else 'no' }}", "no"},
      {"{{ missing is defined }} {{ missing is undefined }}", "False True"},
      {"{{ missing|default('d') }} {{ d.none_here|default('e') }}", "d e"},
      {"[{{ d.none_here }}]", "[]"},
      {"{{ missing|length }} {{ missing|list }}", "0 []"},
      {"{{ missing == missing }}", "True"},
  };
  // d exists but is empty, so missing is an unknown name while d.none_here is a missing key of a
  // known dict. Both must behave alike.
  for (const auto& c : cases) EXPECT_EQ(env.from_string(c.tmpl).render(json{{"d", json::object()}}), c.out) << c.tmpl;
  // Printing, looping and testing an undefined value are allowed above; reaching into it, adding
  // to it or calling it is an error. In d.x.y the first step still succeeds and the second one
  // throws.
  for (const char* bad :
       {"{{ missing.attr }}", "{{ missing + 1 }}", "{{ missing() }}", "{{ d.x.y }}", "{{ missing['k'] }}"}) {
    try {
      env.from_string(bad).render(json{{"d", json::object()}});
      // ADD_FAILURE lets the loop go on to the remaining templates, where FAIL would leave the
      // test.
      ADD_FAILURE() << bad;
    } catch (const jinja::UndefinedError& e) {
      // The wording depends on the origin: an unknown name is undefined, while a missing key is
      // reported as an attribute the dict does not have.
      EXPECT_TRUE(std::string(e.message()).find("is undefined") != std::string::npos ||
                  std::string(e.message()).find("has no attribute") != std::string::npos)
          << e.message();
    }
  }
}

// ---- extension points ----

TEST_F(Fixture, CustomFiltersTestsGlobalsAndContextProcessors) {
  // Formats with a dot first and then swaps it: 12.5 becomes 12.50 and then 12,50.
  env.add_filter("de_money", [](const Value& v, const CallArgs&) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v.to_double());
    std::string s = buf;
    for (char& c : s)
      if (c == '.') c = ',';
    return Value(s);
  });
  env.add_filter("wrap", [](const Value& v, const CallArgs& a) {
    // The keyword wins over the positional argument, and without either a star is used: the
    // template's three calls give *x*, -y- and +z+.
    const Value* with = a.kwarg("with");
    std::string w = with ? with->to_string() : (a.args.empty() ? "*" : a.args[0].to_string());
    return Value(w + v.to_string() + w);
  });
  // The type is checked before the conversion, so a text is simply not positive.
  env.add_test("positive", [](const Value& v, const CallArgs&) { return v.is_number() && v.to_double() > 0; });
  // The same name is set by the processor below and by the second render's own context, which
  // shows the precedence: global, then processor, then render context.
  env.add_global("shop", Value("Druckerei"));
  env.add_global("greet", Value::function(
                              [](const CallArgs& a) {
                                std::string who = a.args.empty() ? "niemand" : a.args[0].to_string();
                                const Value* p = a.kwarg("punct");
                                return Value("Hallo " + who + (p ? p->to_string() : "."));
                              },
                              "greet"));
  int processor_calls = 0;
  // Runs once for a render, not once for a lookup, although p.txt reads both names it supplies.
  env.add_context_processor([&] {
    ++processor_calls;
    Dict d;
    d.set("user", Value("anna"));
    d.set("shop", Value("vom Prozessor"));
    return d;
  });
  loader->sources["p.txt"] =
      "{{ 12.5|de_money }} {{ 'x'|wrap }}{{ 'y'|wrap('-') }}{{ 'z'|wrap(with='+') }} "
      "{{ 3 is positive }}{{ -1 is positive }} {{ shop }} {{ greet(user, punct='!') }} {{ greet() }}";
  EXPECT_EQ(render("p.txt"), "12,50 *x*-y-+z+ TrueFalse vom Prozessor Hallo anna! Hallo niemand.");
  // The render context wins over processors; processors run for string templates too.
  EXPECT_EQ(env.from_string("{{ user }}/{{ shop }}").render(json{{"shop", "eigen"}}), "anna/eigen");
  // One call for each of the two renders above.
  EXPECT_EQ(processor_calls, 2);
}

// A native object as the app would expose one.
class Order : public jinja::Object {
 public:
  // An unknown name gives an undefined value instead of an error, so order.nothing prints as empty
  // between its brackets.
  Value get_attr(std::string_view name) const override {
    if (name == "number") return Value(7);
    if (name == "label") return Value("A-0007 <neu>");
    if (name == "lines") return Value(jinja::List{Value("a"), Value("b")});
    return Value();
  }
  std::string type_name() const override { return "Order"; }
  // Makes the object iterable. It is unrelated to the lines attribute: order|list gives [1, 2],
  // while order.lines gives a and b.
  std::optional<jinja::List> items() const override { return jinja::List{Value(1), Value(2)}; }
};

TEST_F(Fixture, NativeObjectsAndCallables) {
  Dict ctx;
  // The context holds the object through a pointer to const, so templates can read it but not
  // change it.
  ctx.set("order", Value(std::shared_ptr<const jinja::Object>(std::make_shared<Order>())));
  // Throws a plain C++ exception, to check that render lets it out to the caller.
  ctx.set("fail", Value::function([](const CallArgs&) -> Value { throw std::runtime_error("boom"); }));
  // Sees positional arguments after unpacking: sum(1, 2, *[3, 4]) arrives as four values and gives
  // 10.
  ctx.set("sum", Value::function([](const CallArgs& a) {
            int64_t s = 0;
            for (const auto& v : a.args) s += v.as_int();
            return Value(s);
          }));
  loader->sources["o.html"] =
      "{{ order.number }} {{ order.label }} {{ order['label'] }} {{ order.lines|join(',') }} "
      "{{ order|list }} [{{ order.nothing }}] {{ sum(1, 2, *[3, 4]) }}";
  // The label is a plain string, so it is escaped in an html template, and the subscript form
  // reaches the same attribute as the dotted one.
  EXPECT_EQ(env.get_template("o.html").render(ctx), "7 A-0007 &lt;neu&gt; A-0007 &lt;neu&gt; a,b [1, 2] [] 10");
  loader->sources["f.txt"] = "{{ fail() }}";
  EXPECT_THROW(env.get_template("f.txt").render(ctx), std::runtime_error);
}

// A deferred list is made only when a template reads it, once for all its
// copies and readers, and reads like the list it makes; a failed making
// reaches the render and is tried again by the next.
TEST_F(Fixture, DeferredListsAreMadeOnTheirFirstRead) {
  // Both variables are captured by reference, so the test can count the makings and switch the
  // failure off between renders.
  int made = 0;
  bool fail = true;
  Dict ctx;
  ctx.set("rows", Value::deferred_list([&] {
            ++made;
            if (fail) throw std::runtime_error("db");
            return jinja::List{Value(3), Value("b"), Value(1)};
          }));
  ctx.set("n", Value(1));
  loader->sources["none.txt"] = "{{ n }}";
  EXPECT_EQ(env.get_template("none.txt").render(ctx), "1");
  // The list was in the context during the render, but nothing read it.
  EXPECT_EQ(made, 0);

  // Reads the list in many ways within one render. The select keeps 3 and 1, so the sum is 4, and
  // sameas checks that both reads see one list and not two equal ones.
  loader->sources["all.txt"] =
      "{{ rows|length }} {{ rows }} {{ rows[1] }} {{ rows|last }} {{ rows|tojson }} "
      "{% for r in rows %}{{ loop.index }}={{ r }};{% endfor %} {{ rows|select('number')|sum }} "
      "{{ rows is sameas rows }} {{ 'x' if rows else 'leer' }} {{ rows == [3, 'b', 1] }}";
  // The first read already throws, which brings made to 1. The failure must not be stored as the
  // list's content.
  EXPECT_THROW(env.get_template("all.txt").render(ctx), std::runtime_error);
  fail = false;
  const std::string expected = "3 [3, 'b', 1] b 1 [3, \"b\", 1] 1=3;2=b;3=1; 4 True x True";
  EXPECT_EQ(env.get_template("all.txt").render(ctx), expected);
  EXPECT_EQ(env.get_template("all.txt").render(ctx), expected);
  // One failed making and one successful one; the second good render reuses the list of the first.
  EXPECT_EQ(made, 2);

  Dict empty;
  // A list that turns out empty has to take the else branch of the loop, so its size must be known
  // before the loop decides.
  empty.set("rows", Value::deferred_list([] { return jinja::List{}; }));
  loader->sources["empty.txt"] = "{{ rows|length }}{% for r in rows %}x{% else %} leer{% endfor %}";
  EXPECT_EQ(env.get_template("empty.txt").render(empty), "0 leer");
}

// tojson writes the keys of every dict sorted, also along a list of records
// that share their key strings (as a list made from JSON does) in changing
// orders and numbers, with dicts inside them, and for objects whose items
// are made for the one call only.
class MadeItems : public jinja::Object {
 public:
  explicit MadeItems(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  // Builds a new dict on every call, with the position of each key as its value: yy and xx give yy
  // 0 and xx 1. The keys stay in the given order, so any sorting in the output comes from tojson.
  std::optional<jinja::List> items() const override {
    Dict d;
    for (std::size_t i = 0; i < keys_.size(); ++i) d.set(keys_[i], Value(static_cast<int>(i)));
    return jinja::List{Value(std::move(d))};
  }
  Value get_attr(std::string_view) const override { return Value(); }

 private:
  std::vector<std::string> keys_;
};

TEST_F(Fixture, TojsonSortsTheKeysOfEveryRecord) {
  Dict ctx;
  // Neighbouring records differ in order, number and kind: the second swaps a and b, the third
  // adds e, the fourth lacks a, and some hold a dict under a. A key order worked out for one
  // record must not be applied to the next.
  ctx.set("rows", Value(json::parse(R"([{"b": 1, "a": {"d": 1, "c": "<x>"}}, {"a": {"c": 3, "d": 4}, "b": 2},
      {"b": 3, "a": 4, "e": 5}, {"b": 5}, {"b": 6, "a": 7}, {"b": 8, "a": {"d": 2, "c": 1}}, {"a": 9, "b": 10}])")));
  ctx.set(
      "first",
      Value(std::shared_ptr<const jinja::Object>(std::make_shared<MadeItems>(std::vector<std::string>{"yy", "xx"}))));
  ctx.set(
      "second",
      Value(std::shared_ptr<const jinja::Object>(std::make_shared<MadeItems>(std::vector<std::string>{"qq", "pp"}))));
  // first, second, first: the dicts have the same size but different keys and live for the call
  // only, so an order remembered from one would be wrong for the next.
  loader->sources["j.txt"] = "{{ rows|tojson }} {{ [first, second, first]|tojson }} {{ rows[0]|tojson(indent=1) }}";
  // The raw string pieces hold the unicode escapes literally. The last piece is an ordinary string
  // because it needs real line breaks, so its backslashes are doubled. indent=1 adds one blank per
  // level.
  EXPECT_EQ(
      env.get_template("j.txt").render(ctx),
      R"([{"a": {"c": "\u003cx\u003e", "d": 1}, "b": 1}, {"a": {"c": 3, "d": 4}, "b": 2}, )"
      R"({"a": 4, "b": 3, "e": 5}, {"b": 5}, {"a": 7, "b": 6}, {"a": {"c": 1, "d": 2}, "b": 8}, {"a": 9, "b": 10}] )"
      R"([[{"xx": 1, "yy": 0}], [{"pp": 1, "qq": 0}], [{"xx": 1, "yy": 0}]] )"
      "{\n \"a\": {\n  \"c\": \"\\u003cx\\u003e\",\n  \"d\": 1\n },\n \"b\": 1\n}");
}

// Compiled templates, environment globals, filters and context processor
// results are shared by every render; each thread's renders copy (and so
// count references to) the same constants, macro defaults and globals.
TEST_F(Fixture, ManyThreadsShareConstantsMacrosGlobalsAndFilters) {
  // Captured by copy in both filters and in pick below, so all of them refer to one value. It is
  // not marked safe, so it appears escaped in the html output.
  const Value shared_suffix("</s>");
  env.add_filter("suffix", [shared_suffix](const Value& v, const CallArgs&) {
    Value copy = shared_suffix;  // a count change on a value every thread shares
    return Value(v.to_string() + copy.str());
  });
  // Ignores its input and returns the shared value itself, where suffix builds a new string from
  // it.
  env.add_filter("same", [shared_suffix](const Value&, const CallArgs&) { return shared_suffix; });
  env.add_global("shop", Value("Druckerei"));
  env.add_global("sizes", Value(jinja::List{Value("S"), Value("M"), Value("L")}));
  env.add_global("labels", Value(json::parse(R"({"open": "offen", "done": "fertig"})")));
  // Without an argument it returns the shared value, otherwise the caller's own, so both kinds
  // pass through one global.
  env.add_global(
      "pick", Value::function([shared_suffix](const CallArgs& a) { return a.args.empty() ? shared_suffix : a.args[0]; },
                              "pick"));
  env.add_global("order", Value(std::shared_ptr<const jinja::Object>(std::make_shared<Order>())));
  // Built once and captured by the processor, so every render gets a copy of the same dict instead
  // of a newly made one.
  Dict processed;
  processed.set("currency", Value("EUR"));
  processed.set("rates", Value(jinja::List{Value(0.07), Value(0.19)}));
  env.add_context_processor([processed] { return processed; });
  // The templates lean on what is stored with the compiled code: macro defaults that are lists and
  // dicts, constant tuples, and a macro module imported in two ways.
  loader->sources = {
      {"m.html",
       "{% macro card(title, tags=['neu', 'heiß'], extra={'k': 'v'}, sep=' | ', n=none) -%}"
       "<div>{{ title }}{{ sep }}{{ tags|join(sep) }}{{ sep }}{{ extra.k }}{{ n|default('–') }}"
       "{% if caller is defined %}{{ caller() }}{% endif %}</div>"
       "{%- endmacro %}"
       "{% set m_const = ('a', 1, 2.5) %}"},
      {"base.html", "<h1>{% block title %}{{ shop }}{% endblock %}</h1>{% block body %}{% endblock %}"},
      {"row.html", "<i>{{ r.name|upper|suffix }}{{ sizes[loop_index % 3] }}</i>"},
      {"page.html",
       "{% extends 'base.html' %}{% from 'm.html' import card %}{% import 'm.html' as mm %}"
       "{% block title %}{{ super() }} {{ title|default('ohne Titel') }}{% endblock %}"
       "{% block body %}{% set consts = ['x', 'y', ('z', 3)] %}{% set ns = namespace(total=0) %}"
       "{% for r in rows %}{% set loop_index = loop.index %}<tr class=\"{{ loop.cycle('odd', 'even') }}\">"
       "{{ card(r.name) }}{{ card(r.name, n=r.v, sep=', ') }}"
       "{% call card('c') %}{{ consts[loop.index0 % 3]|string }}{{ mm.m_const|join('/') }}{% endcall %}"
       "{% include 'row.html' %}{{ labels[r.state] }}{{ pick() }}{{ pick(r.name) }}{{ 'k'|same }}"
       "{{ [r.v, 1, 'eins']|tojson }}{{ {'a': 1, 'b': [r.v]}|dictsort|list }}{{ '%s-%05.1f'|format(r.name, r.v) }}"
       "{{ sizes|map('lower')|join }}{{ order.label }}{{ currency }}{{ rates|sum }}"
       "{% set ns.total = ns.total + r.v %}</tr>{% endfor %}={{ ns.total }}{% endblock %}"}};
  constexpr int kThreads = 16;
  constexpr int kRenders = 200;
  // Each thread renders its own data so that a mixed-up value would show.
  std::vector<json> contexts;
  std::vector<std::string> expected;
  // The references are rendered one after another on this thread. Names and numbers carry the
  // thread's number t, and the names a character to escape.
  for (int t = 0; t < kThreads; ++t) {
    json rows = json::array();
    for (int i = 0; i < 12; ++i)
      rows.push_back(json{{"name", "t" + std::to_string(t) + "<" + std::to_string(i)},
                          {"v", t * 100 + i},
                          {"state", i % 2 ? "open" : "done"}});
    contexts.push_back(json{{"title", "T" + std::to_string(t)}, {"rows", rows}});
    // For t = 3 the values run from 300 to 311 and add up to 3600 + 66 = 3666, the total the spot
    // checks look for. In its third row loop_index is 3, so 3 % 3 picks size S.
    expected.push_back(render("page.html", contexts.back()));
  }
  // Spot checks (the whole text was compared with Jinja2's once).
  for (const char* part :
       {"<h1>Druckerei T3</h1><tr class=\"odd\"><div>t3&lt;0 | neu | heiß | vNone</div><div>t3&lt;0, neu, heiß, "
        "v300</div>",
        "<div>c | neu | heiß | vNone(&#39;z&#39;, "
        "3)a/1/2.5</div><i>T3&lt;2&lt;/s&gt;S</i>fertig&lt;/s&gt;t3&lt;2&lt;/s&gt;",
        "[302, 1, \"eins\"][(&#39;a&#39;, 1), (&#39;b&#39;, [302])]t3&lt;2-302.0smlA-0007 &lt;neu&gt;EUR0.26</tr>",
        "</tr>=3666"})
    ASSERT_NE(expected[3].find(part), std::string::npos) << part << "\n" << expected[3];

  // The references were rendered with a filled cache; emptying it makes the first renders of the
  // threads load and compile at the same time.
  env.clear_cache();  // the threads race to compile and cache the templates, too
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; everything else is read only or
    // atomic.
    threads.emplace_back([&, t] {
      Value context(contexts[t]);
      for (int i = 0; i < kRenders; ++i) {
        if (env.get_template("page.html").render(context) != expected[t]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The shared values survive all renders intact.
  EXPECT_EQ(render("page.html", contexts[0]), expected[0]);
  // Copies made and dropped on all the threads must balance, or the value could have been freed
  // while the test still holds it.
  EXPECT_EQ(shared_suffix.str(), "</s>");
}

TEST_F(Fixture, AutoescapeFollowsTheTemplateName) {
  // The ending decides, and its case does not matter: a.HTML is escaped like a.html.
  for (const char* name : {"a.html", "a.htm", "a.xml", "a.HTML"}) loader->sources[name] = "{{ x }}{{ y }}";
  loader->sources["a.txt"] = "{{ x }}{{ y }}";
  Dict ctx;
  ctx.set("x", Value("<b>"));
  // A safe value is printed as it is even where autoescaping is on, which the same templates show
  // beside x.
  ctx.set("y", Value::safe("<i>"));
  for (const char* name : {"a.html", "a.htm", "a.xml", "a.HTML"})
    EXPECT_EQ(env.get_template(name).render(ctx), "&lt;b&gt;<i>") << name;
  EXPECT_EQ(env.get_template("a.txt").render(ctx), "<b><i>");
  // A string template without a name is not escaped by default; the third argument in the next
  // check turns escaping on explicitly.
  EXPECT_EQ(env.from_string("{{ x }}").render(ctx), "<b>");
  EXPECT_EQ(env.from_string("{{ x }}", "body", true).render(ctx), "&lt;b&gt;");
  // Replaces the rule by name. The template below gives a name without an ending and no third
  // argument, so the new rule alone decides.
  env.set_autoescape([](const std::string&) { return true; });
  EXPECT_EQ(env.from_string("{{ x }}", "mail").render(ctx), "&lt;b&gt;");
}

// ---- values ----

TEST(JinjaValue, PrintsLikePython) {
  // Python prints fixed notation from 1e-4 up to below 1e16, hence 0.0001 but 1.5e-05, and
  // 4000000000000000.0 but 1e+16. The digits are the fewest that read back as the same double:
  // 3e12 + 0.001953125 prints as .002. An undefined value prints as nothing, and a tuple of one
  // keeps its comma.
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(1.0), "1.0"},
      {Value(1e-07), "1e-07"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e16), "1e+16"},
      {Value(123456789.125), "123456789.125"},
      {Value(-0.0), "-0.0"},
      {Value(0.0001), "0.0001"},
      {Value(14.066666666666666), "14.066666666666666"},
      {Value(-27.333333333333332), "-27.333333333333332"},
      {Value(0.00012345678901234), "0.00012345678901234"},
      {Value(1.5e-05), "1.5e-05"},
      {Value(-2.5e+300), "-2.5e+300"},
      {Value(1.2345678901234567e+15), "1234567890123456.8"},
      {Value(123456789012.5), "123456789012.5"},
      {Value(3e12 + 0.001953125), "3000000000000.002"},
      {Value(4.0e15), "4000000000000000.0"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(int64_t{-42}), "-42"},
      {Value(true), "True"},
      {Value::none(), "None"},
      {Value(), ""},
      {Value(json::parse(R"({"a": [1, 2.5, "x'y", null, true]})")), R"({'a': [1, 2.5, "x'y", None, True]})"},
      {Value::tuple({Value(1)}), "(1,)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text);
}

// Keys as Python compares them (1 == 1.0 == True, "1" apart), in a dict
// small enough to be searched in order and in one large enough to be hashed.
TEST(JinjaDict, NumberAndTextKeysAtAnySize) {
  // With 0 the dict holds just the 5 keys set below; with 5000 there are 10005.
  for (const int filler : {0, 5000}) {
    SCOPED_TRACE(filler);
    Dict d;
    for (int i = 0; i < filler; ++i) {
      // These keys start at 1000, so they do not collide with the small numbers looked up later.
      d.set(Value(static_cast<int64_t>(1000 + i)), Value(i));
      d.set(Value("k" + std::to_string(i)), Value(-i));
    }
    d.set(Value(int64_t{1}), Value("int"));
    d.set(Value(2.5), Value("float"));
    d.set(Value("1"), Value("text"));
    d.set(Value::none(), Value("none"));
    // Above 2 to the power of 53 a double cannot hold every integer. The key one higher, looked up
    // below, would round to this one if both were compared as doubles, so it must be reported as
    // missing.
    d.set(Value(int64_t{1} << 53), Value("big"));
    // Taken before key 1 is set a second time, to show that replacing adds no entry.
    const std::size_t size = d.size();

    struct Case {
      Value key;
      const char* found;  // nullptr: missing
    } cases[] = {
        {Value(int64_t{1}), "int"},
        {Value(1.0), "int"},
        {Value(true), "int"},
        {Value(2.5), "float"},
        {Value("1"), "text"},
        {Value::none(), "none"},
        {Value(int64_t{2}), nullptr},
        {Value(false), nullptr},
        {Value(std::nan("")), nullptr},
        {Value(static_cast<double>(int64_t{1} << 53)), "big"},
        {Value((int64_t{1} << 53) + 1), nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key.to_string());
      // Equal numbers have to be found across types, so in the hashed dict 1, 1.0 and True must
      // also hash alike. NaN equals nothing and is missing.
      const Value* value = d.find(c.key);
      if (!c.found) {
        EXPECT_EQ(value, nullptr);
      } else {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->str(), c.found);
      }
    }
    // Samples the fillers in steps of 997, from 0 to 4985, and looks them up as doubles although
    // they were stored as integers.
    for (int i = 0; i < filler; i += 997) {
      ASSERT_NE(d.find(Value(static_cast<double>(1000 + i))), nullptr);
      EXPECT_EQ(d.find(Value(static_cast<double>(1000 + i)))->to_string(), std::to_string(i));
    }
    // An equal number replaces the value and keeps the first key and its place.
    d.set(Value(true), Value("bool"));
    EXPECT_EQ(d.size(), size);
    EXPECT_EQ(d.find(Value(1.0))->str(), "bool");
    // Each filler round adds two entries, so key 1 sits at index 2 * filler. It must still be the
    // integer, not the boolean that replaced its value.
    EXPECT_TRUE(d.entries()[2 * filler].first.is_int());
    // Erasing by an equal number of another type removes the entry, while the text key 1 stays.
    EXPECT_TRUE(d.erase(Value(1.0)));
    EXPECT_EQ(d.find(Value(int64_t{1})), nullptr);
    EXPECT_EQ(d.find(Value("1"))->str(), "text");
  }
}

// Attribute names of templates are compared with a dict's keys through words
// loaded once: each byte of a key of any length must count.
TEST(JinjaDict, KnownKeysMatchOnlyTheirOwnBytes) {
  // Starts at the empty key and goes up by single bytes, so a comparison in larger steps meets
  // every remainder.
  for (std::size_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name.push_back(static_cast<char>('a' + i));
    const jinja::detail::KeyText key(name, Dict::hash_key(name));
    const std::string same = name;  // other storage, equal bytes
    EXPECT_TRUE(key.matches(same.data(), same.size()));
    // The same beginning with one more byte must not match: the length counts as well.
    EXPECT_FALSE(key.matches((same + "x").data(), n + 1));
    for (std::size_t i = 0; i < n; ++i) {
      // Changes one byte at a time. The name has lower-case letters only, so Z always makes a
      // difference.
      std::string other = name;
      other[i] = 'Z';
      EXPECT_FALSE(key.matches(other.data(), n)) << "byte " << i;
    }
    // Through a dict, from a right and a wrong hint: found, and the hint
    // then points at the key.
    Dict d;
    // Takes index 0, so that the wanted key sits at index 1.
    d.set(Value("zz-other"), Value(0));
    d.set(Value(name), Value(static_cast<int64_t>(n)));
    // Hint 0 points at another key, 1 is right and 7 lies past the end. All three must find the
    // value and leave the hint at 1.
    for (uint32_t start : {0u, 1u, 7u}) {
      uint32_t hint = start;
      const Value* v = d.find(key, hint);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->as_int(), static_cast<int64_t>(n));
      EXPECT_EQ(hint, 1u);
    }
    // An empty dict has no entry at this hint, so the lookup must check the size before it reads.
    uint32_t hint = 1;
    EXPECT_EQ(Dict().find(key, hint), nullptr);
    // The first try of attribute lookups: the entry at the hint only.
    if (key.is_short()) {
      // at_hint does not search: index 0 holds the other key and index 2 is past the end, and both
      // give null although the key is in the dict.
      ASSERT_NE(d.at_hint(key, 1), nullptr);
      EXPECT_EQ(d.at_hint(key, 1)->as_int(), static_cast<int64_t>(n));
      EXPECT_EQ(d.at_hint(key, 0), nullptr);
      EXPECT_EQ(d.at_hint(key, 2), nullptr);
    }
  }
}

// Values keep their storage in blocks that threads reuse: a value must stay
// whole after the thread that made it has ended, and may be dropped on any
// other thread, whose later values then reuse the block.
TEST(JinjaValue, ValuesOutliveAndMoveBetweenThreads) {
  // Filled by one thread and used by others, but never by two at once, as each thread is joined
  // before the next step.
  std::vector<Value> made;
  std::thread([&] {
    for (int i = 0; i < 2000; ++i) {
      made.push_back(Value("Kunde Nummer " + std::to_string(i)));
      made.push_back(Value(jinja::List{Value(i), Value("x")}));
    }
    // Some freed here stay in this thread's stock when it ends.
    made.resize(3000);
  }).join();
  // Two values per round put the string of round i at index 2 * i and its list right after it.
  // 3000 remaining values therefore end with round 1499.
  ASSERT_EQ(made.size(), 3000u);
  EXPECT_EQ(made[2998].str(), "Kunde Nummer 1499");
  EXPECT_EQ(made[2999].list()[0].as_int(), 1499);
  // A second thread drops 2000 values it did not make.
  std::thread([&] { made.resize(1000); }).join();
  // New values are made while 1000 old ones are alive. If a block still in use were handed out
  // again, the texts compared below would be damaged.
  std::vector<Value> again;
  for (int i = 0; i < 2000; ++i) again.push_back(Value("Auftrag " + std::to_string(i)));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(made[2 * i].str(), "Kunde Nummer " + std::to_string(i));
  EXPECT_EQ(again[1999].str(), "Auftrag 1999");
}

TEST(JinjaValue, JsonRoundTripKeepsOrder) {
  // json is ordered_json in this file, so z stays in front of a; the default nlohmann type would
  // sort the keys and hide a lost order.
  json j = json::parse(R"({"z": 1, "a": {"y": [1, 2.5, "ü"], "b": null}, "m": true})");
  Value v(j);
  EXPECT_EQ(v.to_json().dump(), j.dump());
  // Checks the order in the value itself, not only in the JSON made from it.
  EXPECT_EQ(v.dict().entries().front().first.str(), "z");
}

}  // namespace

namespace {

class Probe : public jinja::Object {
 public:
  // Any attribute gives p, so each macro call that reached its object leaves one letter in the
  // output.
  Value get_attr(std::string_view) const override { return Value("p"); }
};

// Macros keep their context alive and the context holds the macros; a
// render must still free everything it created.
TEST_F(Fixture, RendersWithMacrosReleaseTheirValues) {
  // The test keeps its own reference, so use_count tells at the end who else still holds the
  // object.
  auto probe = std::make_shared<Probe>();
  // The macro reads a variable set outside it, so it has to hold on to the template's context,
  // which in turn holds the macro.
  loader->sources["m.txt"] = "{% set kept = probe %}{% macro inner() %}{{ kept.x }}{% endmacro %}";
  // Uses m.txt in three ways: as a module, by a single name and as an include. The include prints
  // nothing, so the three calls give ppp.
  loader->sources["t.txt"] =
      "{% set held = probe %}{% macro m() %}{{ held.x }}{% endmacro %}"
      "{% import 'm.txt' as mod with context %}{% from 'm.txt' import inner with context %}"
      "{{ m() }}{{ mod.inner() }}{{ inner() }}{% include 'm.txt' %}";
  Dict ctx;
  ctx.set("probe", Value(std::shared_ptr<const jinja::Object>(probe)));
  EXPECT_EQ(env.get_template("t.txt").render(ctx), "ppp");
  // The context holds a reference of its own, which must go before counting.
  ctx = Dict();
  // Only the test's pointer may be left. A cycle between a macro and its context would keep the
  // count above 1.
  EXPECT_EQ(probe.use_count(), 1);
}

}  // namespace

// '%.Nf' with few decimals takes a shortcut past the general conversion; it
// must round exactly like C's printf (correctly rounded, ties to even on the
// exact binary value), including ties, negative zero and huge values.
TEST(JinjaFormat, FixedDecimalsRoundLikePrintf) {
  Environment env;
  // 0.5, 1.5 and 2.5 are exact in binary, so without decimals they are ties and print as 0, 2 and
  // 2. 2.675 only looks like one: the nearest double is slightly lower, so two decimals give 2.67.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                -2.5,
                                0.125,
                                0.375,
                                2.675,
                                1.005,
                                1.115,
                                -1.115,
                                0.045,
                                123456.785,
                                1e-300,
                                -1e-7,
                                4.35,
                                9.995,
                                99.995,
                                0.00005,
                                0.00015,
                                1e15 + 0.5,
                                4503599627370495.5,
                                9.2e18,
                                -9.3e18,
                                1e300,
                                5e-324};
  // A fixed seed gives the same values in every run, so a failure can be repeated. The
  // multiplication wraps, which is defined for unsigned types.
  uint64_t seed = 4711;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Gives a power of ten from 1e-4 to 1e9, so the values spread over many sizes.
    double mag = std::pow(10.0, static_cast<double>((seed >> 33) % 14) - 4.0);
    // The shift leaves 53 bits, as many as a double holds exactly; dividing by 2 to the power of
    // 53 gives a number from 0 to below 1.
    double x = static_cast<double>(seed >> 11) / 9007199254740992.0 * mag;
    // Values on exact ties of the last printed digit.
    if (i % 4 == 0) x = std::round(x * 1000.0) / 1000.0 + 0.0005;
    values.push_back(i % 2 ? -x : x);
  }
  json ctx = json::object();
  ctx["xs"] = values;
  for (int prec = 0; prec <= 5; ++prec) {
    std::string fmt = "%." + std::to_string(prec) + "f";
    // The format filter and str.format print the same digits.
    for (const std::string& expr : {"'" + fmt + "'|format(x)", "'{:." + std::to_string(prec) + "f}'.format(x)"}) {
      // Prints one value per line, so the lines can be read back in step with the vector.
      std::string got = env.from_string("{% for x in xs %}{{ " + expr + " }}\n{% endfor %}").render(ctx);
      std::istringstream lines(got);
      std::string line;
      // Large enough for 1e300, which needs 301 digits before the dot and up to 5 after it.
      char buf[512];
      for (double x : values) {
        std::getline(lines, line);
        std::snprintf(buf, sizeof buf, fmt.c_str(), x);
        // ASSERT stops at the first difference instead of reporting thousands; hexfloat shows the
        // exact double, which a decimal print could hide.
        ASSERT_EQ(line, buf) << expr << " of " << std::hexfloat << x;
      }
    }
  }
}

// Floats print as Python's repr: the shortest decimal that reads back as the
// same double. Short decimals take a shortcut; the general conversion
// (shortest fixed notation, ".0" for whole numbers) is the reference here.
TEST(JinjaValue, FloatReprIsTheShortestRoundTrip) {
  std::vector<double> values = {0.1,   0.2,  0.3,     0.1 + 0.2,      342.02,   1.005,
                                2.675, 1e-4, 0.00011, 99999999999.99, 1e11 - 1, 123456789.1234,
                                0.5,   1.0,  7.0,     33.333,         12.5,     4503.599627370496};
  uint64_t seed = 99;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // 0 to 6 decimals, so that the rounding below yields short decimals of different lengths.
    int places = static_cast<int>((seed >> 60) % 7);
    double mag = std::pow(10.0, static_cast<double>((seed >> 40) % 12) - 3.0);
    // Scales up, rounds to a whole number and scales back, which leaves the double nearest to a
    // decimal with that many places.
    double x = std::round(static_cast<double>(seed >> 11) / 9007199254740992.0 * mag * std::pow(10.0, places)) /
               std::pow(10.0, places);
    // Every third value is replaced by one put together from raw bits, whose digits are usually
    // long. memcpy moves the bits into the double without breaking the aliasing rules.
    if (i % 3 == 0) {
      uint64_t bits = (seed >> 1) | 0x3f00000000000000ULL;
      bits &= 0x41ffffffffffffffULL;
      std::memcpy(&x, &bits, sizeof x);
    }
    values.push_back(i % 2 ? -x : x);
  }
  for (double x : values) {
    // Outside this range the text has an exponent, which the fixed notation used as reference
    // cannot show.
    if (!(std::fabs(x) >= 1e-4 && std::fabs(x) < 1e16)) continue;
    char buf[64];
    // Without a precision argument to_chars writes the fewest digits that read back as the same
    // double.
    char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed).ptr;
    std::string expected(buf, end);
    // to_chars writes 7 for 7.0, where Python's repr keeps the fraction.
    if (expected.find('.') == std::string::npos) expected += ".0";
    ASSERT_EQ(jinja::float_repr(x), expected) << std::hexfloat << x;
  }
}

// "{{ x|e }}" escapes strings straight into the output; a replaced e filter
// must still be called.
TEST(JinjaFilters, ReplacedEscapeFilterIsCalled) {
  Environment env;
  // Both names are used because a replacement of e must leave escape alone. The template has no
  // name and is not autoescaped, so all escaping seen here comes from the filters.
  std::string tmpl = "{{ x|e }}|{{ x|escape }}";
  json ctx = {{"x", "<a&b>"}};
  EXPECT_EQ(env.from_string(tmpl).render(ctx), "&lt;a&amp;b&gt;|&lt;a&amp;b&gt;");
  env.add_filter("e", [](const Value& v, const CallArgs&) { return Value("[" + v.to_string() + "]"); });
  // The same source is compiled again after the change. The first half now shows the new filter's
  // brackets around the unescaped text, the second half is as before.
  EXPECT_EQ(env.from_string(tmpl).render(ctx), "[<a&b>]|&lt;a&amp;b&gt;");
}

// The message of a missing attribute or item is written only when an error
// needs it; it must still read as Jinja2's.
TEST(JinjaUndefined, MissingAttributeMessagesReadLikeJinja) {
  Environment env;
  // The message must name the first step that failed: d.x.y complains about x, not y. In the last
  // case the undefined value has passed through a variable and a list and still has to know where
  // it came from.
  struct Case {
    const char* tmpl;
    const char* message;
  } cases[] = {
      {"{{ d.x.y }}", "'dict object' has no attribute 'x'"},
      {"{{ d['k'].z }}", "'dict object' has no attribute 'k'"},
      {"{{ s.nope.z }}", "'str object' has no attribute 'nope'"},
      {"{% set v = d.x %}{% set w = [v] %}{{ w[0].y }}", "'dict object' has no attribute 'x'"},
  };
  // An empty dict and a string, so that the type named in the message differs between the cases.
  json ctx = {{"d", json::object()}, {"s", "abc"}};
  for (const auto& c : cases) {
    try {
      env.from_string(c.tmpl).render(ctx);
      ADD_FAILURE() << c.tmpl;
    } catch (const jinja::UndefinedError& e) {
      // Compares the whole text, unlike the check for parts of it in
      // UndefinedBehavesLikeJinjaDefaultUndefined.
      EXPECT_EQ(std::string(e.message()), c.message) << c.tmpl;
    }
  }
}

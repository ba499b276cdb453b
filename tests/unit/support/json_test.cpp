/*
 * Pins down the exact text that JSON values are written as, and what the parser accepts, refuses
 * and reports. Writing is checked against fixed texts for each option and, where Python is
 * available, against json.dumps on one shared sample record. Parsing is checked for syntax errors
 * and for a bound on nesting, which must hold for the throwing and the non-throwing functions and
 * for both value types they can build.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "support/json.h"
#include "support/json_depth.h"

using support::json::DumpOptions;
using support::json::dumps;
using support::json::Value;

namespace {

// Builds the value as reading its JSON text would, keeping floats as floats.
Value sample_record() {
  Value v = Value::object();
  v["manufacturer"] = "Prusa";
  v["material"] = "PLA";
  v["color"] = "Grün \"hell\"";
  v["color_hex"] = nullptr;
  // A double, so it must be written as 20.0 and never as 20.
  v["grams"] = 20.0;
  v["price_per_kg"] = 24.9;
  // Mixes booleans, integers, floats large and small enough to be written with an exponent, and
  // empty containers, which are the places where number and layout rules differ most easily.
  v["flags"] = Value::array({true, false, 1, -2, 0.1, 1e16, 1e-7, Value::object(), Value::array()});
  v["emoji"] = "\U0001F600 \u20ac \u00e9";
  v["ctrl"] = std::string("\x01\x1f\x7f\t\n\r\b\f\\/\0", 11);  // the eleven characters, with a NUL
  return v;
}

}  // namespace

TEST(JsonDumps, DefaultsAndOptions) {
  Value v = Value::object();
  v["b"] = 20.0;
  v["a"] = Value::array({1, 2.5, nullptr, "ä"});
  // Keys keep the order of insertion, "b" before "a", unless sort_keys is set. An indent of 0
  // still breaks lines, which sets it apart from the one-line default.
  const struct {
    DumpOptions options;
    const char* text;
  } cases[] = {
      {DumpOptions{}, R"({"b": 20.0, "a": [1, 2.5, null, "\u00e4"]})"},
      {DumpOptions::unicode(), "{\"b\": 20.0, \"a\": [1, 2.5, null, \"ä\"]}"},
      {DumpOptions::compact(), R"({"b":20.0,"a":[1,2.5,null,"\u00e4"]})"},
      {DumpOptions::indented(2), "{\n  \"b\": 20.0,\n  \"a\": [\n    1,\n    2.5,\n    null,\n    \"\\u00e4\"\n  ]\n}"},
      {DumpOptions::indented(0), "{\n\"b\": 20.0,\n\"a\": [\n1,\n2.5,\nnull,\n\"\\u00e4\"\n]\n}"},
      {[] {
         DumpOptions o;
         o.sort_keys = true;
         return o;
       }(),
       R"({"a": [1, 2.5, null, "\u00e4"], "b": 20.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(v, c.options), c.text);
}

TEST(JsonDumps, ScalarsAndEscapes) {
  const struct {
    Value v;
    const char* ascii;
    const char* unicode;
  } cases[] = {
      {Value(12.0), "12.0", "12.0"},
      {Value(0.1), "0.1", "0.1"},
      {Value(1e-7), "1e-07", "1e-07"},
      {Value(std::numeric_limits<double>::infinity()), "Infinity", "Infinity"},
      {Value(-std::numeric_limits<double>::infinity()), "-Infinity", "-Infinity"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN", "NaN"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
      {Value("\U0001F600"), R"("\ud83d\ude00")", "\"\U0001F600\""},
      {Value("\u2028\x7f"), R"("\u2028\u007f")", "\"\u2028\x7f\""},
      {Value("a\"b\\c/d\te\n"), R"("a\"b\\c/d\te\n")", R"("a\"b\\c/d\te\n")"},
      {Value(std::string("\0\x1b", 2)), R"("\u0000\u001b")", R"("\u0000\u001b")"},
      {Value("\xff"), R"("\ufffd")", "\"\ufffd\""},
      {Value::object(), "{}", "{}"},
      {Value::array(), "[]", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(c.v), c.ascii);
    EXPECT_EQ(dumps(c.v, DumpOptions::unicode()), c.unicode);
  }
  DumpOptions strict;
  // By default NaN and the infinities are written as bare words, which standard JSON does not
  // know; with this off, writing them throws.
  strict.allow_nan = false;
  EXPECT_THROW(dumps(Value(std::nan("")), strict), std::domain_error);
}

TEST(JsonParse, ValuesAndErrors) {
  // A repeated key keeps its first place but takes the last value: "z" stays in front and becomes
  // 2.
  const Value v = support::json::parse(R"({"z": 1, "a": [1.0, "\u00e4\ud83d\ude00"], "z": 2})");
  EXPECT_EQ(dumps(v, DumpOptions::unicode()), "{\"z\": 2, \"a\": [1.0, \"ä\U0001F600\"]}");
  // The last text holds a byte that is not valid UTF-8. Reading refuses it, although dumps
  // replaces such a byte.
  for (const char* bad : {"", "{", "[1,]", "{'a': 1}", "nul", "[1] x", "\"\xff\""}) {
    EXPECT_THROW(support::json::parse(bad), support::json::ParseError) << bad;
  }
}

// Nesting is counted over arrays and objects alike; text nested beyond the
// bound is refused before a value is built, by every form of the parse.
TEST(JsonParse, NestingIsBounded) {
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The innermost 1 adds no level: objects(2) is {"a":{"a":1}}, two deep.
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
  };
  // Even levels open an array and odd ones an object, while each closer goes in front of the
  // earlier ones: mixed(2) is [{"k":0}]. A count kept separately for each kind would reach only
  // half the depth and miss the bound.
  const auto mixed = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += i % 2 ? "{\"k\":" : "[";
      close.insert(0, i % 2 ? "}" : "]");
    }
    return open + "0" + close;
  };
  // Many siblings and only two levels: wide(3) is [0,{},{}]. It passes a bound of 2 only if the
  // count goes down again at each closing bracket.
  const auto wide = [](std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",{}";
    return text + "]";
  };
  constexpr std::size_t bound = support::json::MAX_DEPTH;
  struct Case {
    const char* label;
    std::string text;
    std::size_t max_depth;
    bool accepted;
  };
  // The text that is cut off has a syntax error as well, but the depth is exceeded long before its
  // end, so TooDeep is expected. Brackets inside a string do not count.
  const std::vector<Case> cases = {
      {"scalar", "17", bound, true},
      {"arrays at the bound", arrays(bound), bound, true},
      {"arrays one over", arrays(bound + 1), bound, false},
      {"objects at the bound", objects(bound), bound, true},
      {"objects one over", objects(bound + 1), bound, false},
      {"mixed at the bound", mixed(bound), bound, true},
      {"mixed one over", mixed(bound + 1), bound, false},
      {"wide but flat", wide(20000), 2, true},
      {"a smaller bound", arrays(3), 2, false},
      {"100,000 deep", arrays(100000), bound, false},
      {"100,000 deep and cut off", std::string(100000, '['), bound, false},
      {"deep inside a string is text", "[\"" + std::string(100000, '[') + "\"]", bound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.accepted) {
      EXPECT_NO_THROW(support::json::parse_as(c.text, c.max_depth));
      // A discarded value is how the non-throwing form reports a refusal, so it must not appear
      // for accepted text.
      EXPECT_FALSE(support::json::parse_or_discarded(c.text, c.max_depth).is_discarded());
      EXPECT_FALSE(support::json::parse_or_discarded<nlohmann::json>(c.text, c.max_depth).is_discarded());
    } else {
      EXPECT_THROW(support::json::parse_as(c.text, c.max_depth), support::json::TooDeep);
      EXPECT_THROW(support::json::parse_as<nlohmann::json>(c.text, c.max_depth), support::json::TooDeep);
      EXPECT_TRUE(support::json::parse_or_discarded(c.text, c.max_depth).is_discarded());
      EXPECT_TRUE(support::json::parse_or_discarded<nlohmann::json>(c.text, c.max_depth).is_discarded());
    }
  }
  // The plain parse takes the same bound.
  EXPECT_NO_THROW(support::json::parse(arrays(bound)));
  EXPECT_THROW(support::json::parse(arrays(bound + 1)), support::json::TooDeep);
  // A plain syntax error stays a ParseError, not TooDeep.
  try {
    // Only two levels deep, so the trailing comma is the sole reason to refuse it. The handler for
    // TooDeep stands first, so that it would be caught there even if it also matched ParseError.
    support::json::parse("[[1,]]");
    ADD_FAILURE() << "no error";
  } catch (const support::json::TooDeep&) {
    ADD_FAILURE() << "reported as too deep";
  } catch (const support::json::ParseError&) {
  }
  EXPECT_TRUE(support::json::parse_or_discarded("{").is_discarded());
}

TEST(JsonAgainstPython, SameTextForEveryOption) {
  SKIP_WITHOUT_PYTHON();
  const Value record = sample_record();
  // Python receives the value as JSON text and writes it back under each option.
  const auto out = oracle::run(R"(
res = []
for opts in [{}, {'ensure_ascii': False}, {'separators': (',', ':')}, {'indent': 2}, {'indent': 4, 'ensure_ascii': False},
             {'sort_keys': True}, {'indent': 0, 'sort_keys': True}]:
    res.append(json.dumps(cases, **opts))
print(json.dumps(res))
)",
                               record);
  // The order must match the list of options in the Python script, because results are compared by
  // index. Entry 0 keeps the defaults, like the empty {} there.
  std::vector<DumpOptions> options(7);
  options[1].ensure_ascii = false;
  options[2] = DumpOptions::compact();
  options[3] = DumpOptions::indented(2);
  // The second argument turns off ensure_ascii, to match the fifth entry of the Python list.
  options[4] = DumpOptions::indented(4, false);
  options[5].sort_keys = true;
  options[6] = DumpOptions::indented(0);
  options[6].sort_keys = true;
  // Ends the test on a different count, before the loop indexes both lists.
  ASSERT_EQ(out.size(), options.size());
  for (std::size_t i = 0; i < options.size(); ++i) EXPECT_EQ(dumps(record, options[i]), out[i].get<std::string>()) << i;
}

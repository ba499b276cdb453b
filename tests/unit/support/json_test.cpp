#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "python_oracle.h"
#include "support/json.h"

using support::json::DumpOptions;
using support::json::dumps;
using support::json::Value;

namespace {

// Builds the value as Python's json.loads does, keeping floats as floats.
Value sample_record() {
  Value v = Value::object();
  v["manufacturer"] = "Prusa";
  v["material"] = "PLA";
  v["color"] = "Grün \"hell\"";
  v["color_hex"] = nullptr;
  v["grams"] = 20.0;
  v["price_per_kg"] = 24.9;
  v["flags"] = Value::array({true, false, 1, -2, 0.1, 1e16, 1e-7, Value::object(), Value::array()});
  v["emoji"] = "\U0001F600 \u20ac \u00e9";
  v["ctrl"] = std::string("\x01\x1f\x7f\t\n\r\b\f\\/\0", 11);  // the eleven characters, with a NUL
  return v;
}

}  // namespace

TEST(JsonDumps, PythonDefaultsAndOptions) {
  Value v = Value::object();
  v["b"] = 20.0;
  v["a"] = Value::array({1, 2.5, nullptr, "ä"});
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
  strict.allow_nan = false;
  EXPECT_THROW(dumps(Value(std::nan("")), strict), std::domain_error);
}

TEST(JsonParse, ValuesAndErrors) {
  const Value v = support::json::parse(R"({"z": 1, "a": [1.0, "\u00e4\ud83d\ude00"], "z": 2})");
  EXPECT_EQ(dumps(v, DumpOptions::unicode()), "{\"z\": 2, \"a\": [1.0, \"ä\U0001F600\"]}");
  for (const char* bad : {"", "{", "[1,]", "{'a': 1}", "nul", "[1] x", "\"\xff\""}) {
    EXPECT_THROW(support::json::parse(bad), support::json::ParseError) << bad;
  }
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
  std::vector<DumpOptions> options(7);
  options[1].ensure_ascii = false;
  options[2] = DumpOptions::compact();
  options[3] = DumpOptions::indented(2);
  options[4] = DumpOptions::indented(4, false);
  options[5].sort_keys = true;
  options[6] = DumpOptions::indented(0);
  options[6].sort_keys = true;
  ASSERT_EQ(out.size(), options.size());
  for (std::size_t i = 0; i < options.size(); ++i) EXPECT_EQ(dumps(record, options[i]), out[i].get<std::string>()) << i;
}

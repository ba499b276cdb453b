// The records the long lists hand to their templates: read by name like a
// dict, in attribute and item form, and undefined for names they lack.
#include <gtest/gtest.h>

#include "app/core/templating.h"
#include "jinja/environment.h"

namespace {

TEST(TemplateRecord, ReadsLikeADictOfItsFields) {
  const auto keys = std::make_shared<const app::RecordKeys>(std::vector<std::string>{"id", "name", "note"});
  jinja::List records;
  records.push_back(app::template_record(keys, {jinja::Value(7), jinja::Value("Anna <A>"), jinja::Value::none()}));
  records.push_back(app::template_record(keys, {jinja::Value(8), jinja::Value(""), jinja::Value("eilig")}));
  jinja::Dict context;
  context.set("records", jinja::Value(std::move(records)));

  jinja::Environment env;
  const std::string shown =
      env.from_string(
             "{% for r in records %}{{ r.id }}:{{ r['name'] or '-' }}:{{ r.note }}:{{ r.missing is defined }}"
             "{% if r.note %}!{% endif %};{% endfor %}",
             "records", true)
          .render(context);
  EXPECT_EQ(shown, "7:Anna &lt;A&gt;:None:False;8:-:eilig:False!;");

  const jinja::Value& first = context.find(std::string_view("records"))->list().front();
  EXPECT_EQ(first.getattr("id").as_int(), 7);
  EXPECT_EQ(first.getitem(jinja::Value("name")).str(), "Anna <A>");
  EXPECT_TRUE(first.getattr("nothing").is_undefined());
}

// Every field is found by its name however many there are; of two fields
// of one name the first counts, as for the first column of a row.
TEST(TemplateRecord, FindsEachOfManyFields) {
  for (const std::size_t count : {1u, 2u, 3u, 13u, 40u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> names;
    std::vector<jinja::Value> values;
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back("f" + std::to_string(i));
      values.emplace_back(static_cast<int64_t>(i));
    }
    names.push_back("f0");
    values.emplace_back("second");
    const jinja::Value record = app::template_record(std::make_shared<const app::RecordKeys>(names), std::move(values));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(record.getattr("f" + std::to_string(i)).as_int(), int64_t(i));
    EXPECT_TRUE(record.getattr("f" + std::to_string(count)).is_undefined());
    EXPECT_TRUE(record.getattr("").is_undefined());
  }
}

}  // namespace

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

}  // namespace

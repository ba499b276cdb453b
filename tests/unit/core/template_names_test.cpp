// A page that reads a name its base template sets outside the blocks gets
// the base's value instead of its view's: the check that finds such names,
// on small templates, and over every shipped template.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/template_names.h"
#include "app/core/templating.h"
#include "common/test_app.h"

namespace {

namespace fs = std::filesystem;
using app::ShadowedName;

std::vector<ShadowedName> check(std::unordered_map<std::string, std::string> sources,
                                const std::vector<std::string>& pages) {
  jinja::Environment env;
  env.set_loader(std::make_shared<jinja::DictLoader>(std::move(sources)));
  return app::names_shadowed_by_bases(env, pages);
}

const std::string BASE =
    "{% set groups = [1, 2] %}{% if request %}{% set bp = 1 %}{% endif %}"
    "{% for g in groups %}{% set inner = g %}{% endfor %}"
    "{% block content %}{% set messages = 1 %}{% endblock %}";

TEST(TemplateNames, FindsWhatABaseSetsAndAPageReads) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> found;  // names reported for the page
    std::unordered_map<std::string, std::string> more = {};
  };
  const std::vector<Case> cases = {
      {"read in a block",
       "{% extends 'base' %}{% block content %}{% for g in groups %}{% endfor %}{% endblock %}",
       {"groups"}},
      {"set in an if of the base counts", "{% extends 'base' %}{% block content %}{{ bp }}{% endblock %}", {"bp"}},
      {"in a filter, a call, a test",
       "{% extends 'base' %}{% block content %}{{ x|default(groups) }}"
       "{{ f(a=bp) }}{% if 1 is sameas groups %}{% endif %}{% endblock %}",
       {"bp", "groups"}},
      {"in a macro of the page", "{% extends 'base' %}{% macro m() %}{{ groups }}{% endmacro %}", {"groups"}},
      {"set by the page at its top level is replaced too",
       "{% extends 'base' %}{% set groups = 3 %}{% block content %}{{ groups }}{% endblock %}",
       {"groups"}},
      {"through an include",
       "{% extends 'base' %}{% block content %}{% include 'part' %}{% endblock %}",
       {"groups"},
       {{"part", "{{ groups }}"}}},
      {"up the chain",
       "{% extends 'middle' %}{% block content %}{{ groups }}{% endblock %}",
       {"groups"},
       {{"middle", "{% extends 'base' %}"}}},
      {"either base of an inline if",
       "{% extends 'bare' if x else 'base' %}{% block content %}{{ bp }}{% endblock %}",
       {"bp"},
       {{"bare", "{% block content %}{% endblock %}"}}},
      // What the base binds in a loop or a block is its own; what the page
      // binds around the read is the page's.
      {"names of the base's loop and block",
       "{% extends 'base' %}{% block content %}{{ inner }}{{ messages }}"
       "{{ g }}{% endblock %}",
       {}},
      {"bound around the read",
       "{% extends 'base' %}{% block content %}{% for groups in x %}{{ groups }}{% endfor %}"
       "{% set bp = 2 %}{{ bp }}{% with groups = 1 %}{{ groups }}{% endwith %}"
       "{% macro m(bp) %}{{ bp }}{% endmacro %}{% endblock %}",
       {}},
      {"an include's own names",
       "{% extends 'base' %}{% block content %}{% include 'part' %}{% endblock %}",
       {},
       {{"part", "{% set groups = 1 %}{{ groups }}"}}},
      {"an include without context",
       "{% extends 'base' %}{% block content %}"
       "{% include 'part' without context %}{% endblock %}",
       {},
       {{"part", "{{ groups }}"}}},
      {"no base", "{% set groups = 1 %}{{ groups }}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sources = c.more;
    sources["base"] = BASE;
    sources["page"] = c.page;
    std::vector<std::string> found;
    for (const ShadowedName& s : check(sources, {"page"})) {
      EXPECT_EQ(s.page, "page");
      EXPECT_EQ(s.base, "base");
      found.push_back(s.name);
    }
    EXPECT_EQ(found, c.found);
  }
}

class ShippedTemplates : public test_common::TestApp {
 protected:
  ShippedTemplates() : TestApp("template-names") {}
};

// No shipped page reads a name that a base sets outside its blocks. Such a
// name once emptied the licence page: the navigation's list replaced the
// page's own list of the same name.
TEST_F(ShippedTemplates, NoPageReadsANameItsBaseSets) {
  const fs::path folder = app::templates_folder(*application);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".html")
      names.push_back(entry.path().lexically_relative(folder).generic_string());
  ASSERT_GT(names.size(), 100u);
  for (const ShadowedName& s : app::names_shadowed_by_bases(app::jinja_env(*application), names))
    ADD_FAILURE() << s.page << " liest „" << s.name << "“, das " << s.base
                  << " außerhalb seiner Blöcke setzt: die Seite bekäme dessen Wert statt des eigenen.";
}

}  // namespace

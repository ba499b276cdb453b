// Every control that looks like a button must take its look from the
// stylesheet: a class the stylesheet does not know leaves the browser's grey
// default button on the page.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// The class names the selectors of a stylesheet name (declarations and
// comments skipped, @media blocks included).
std::set<std::string> styled_classes(const std::string& css) {
  std::set<std::string> out;
  std::string prelude;
  const std::regex cls(R"(\.(-?[A-Za-z_][A-Za-z0-9_-]*))");
  for (size_t i = 0; i < css.size(); ++i) {
    if (css.compare(i, 2, "/*") == 0) {
      const size_t end = css.find("*/", i + 2);
      i = end == std::string::npos ? css.size() : end + 1;
      continue;
    }
    const char c = css[i];
    if (c == '{') {
      for (std::sregex_iterator it(prelude.begin(), prelude.end(), cls), e; it != e; ++it) out.insert((*it)[1]);
      prelude.clear();
    } else if (c == '}' || c == ';') {
      prelude.clear();
    } else {
      prelude += c;
    }
  }
  return out;
}

// Template text with its tags and expressions taken out, so that
// `class="button{% if x %} primary{% endif %}"` reads as "button  primary".
std::string without_template_tags(std::string text) {
  static const std::regex tag(R"(\{%.*?%\}|\{\{.*?\}\}|\{#.*?#\})");
  return std::regex_replace(text, tag, " ");
}

std::vector<std::string> tokens(const std::string& value) {
  std::istringstream in(value);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

bool names_a_button_look(const std::string& token) {
  static const std::regex look(R"((^|-)(btn|button)(-|$))", std::regex::icase);
  return std::regex_search(token, look);
}

struct ClassUse {
  std::string file;
  std::string value;
};

// The class lists of every element in the templates, and of elements a
// page's script builds (`x.className = "…"`).
std::vector<ClassUse> class_uses(const std::string& file, const std::string& text) {
  static const std::regex attr(R"re((?:\bclass\s*=|\.className\s*=)\s*(?:"([^"]*)"|'([^']*)'))re");
  std::vector<ClassUse> out;
  const std::string plain = without_template_tags(text);
  for (std::sregex_iterator it(plain.begin(), plain.end(), attr), e; it != e; ++it)
    out.push_back({file, (*it)[1].matched ? (*it)[1].str() : (*it)[2].str()});
  return out;
}

TEST(Stylesheet, ReadsClassesFromSelectorsOnly) {
  const auto got = styled_classes(
      "/* .commented {} */ .a, div.b:hover > .c-d { width: 0.5rem; background: url(x.png); }\n"
      "@media (max-width: 900px) { .e.f { margin: .5em; } }\n.g{}");
  EXPECT_EQ(got, (std::set<std::string>{"a", "b", "c-d", "e", "f", "g"}));
}

TEST(Stylesheet, FindsClassListsThroughTemplateTags) {
  const auto uses = class_uses("t.html",
                               "<button class=\"button{% if a == \"x\" %} primary{% endif %}\">"
                               "<a class='x' class=\"{{ c }} btn\">b.className = \"button small\";");
  ASSERT_EQ(uses.size(), 4u);
  EXPECT_EQ(tokens(uses[0].value), (std::vector<std::string>{"button", "primary"}));
  EXPECT_EQ(tokens(uses[1].value), (std::vector<std::string>{"x"}));
  EXPECT_EQ(tokens(uses[2].value), (std::vector<std::string>{"btn"}));
  EXPECT_EQ(tokens(uses[3].value), (std::vector<std::string>{"button", "small"}));
  for (const char* look : {"btn", "btn-primary", "button", "menu-button", "Button"})
    EXPECT_TRUE(names_a_button_look(look)) << look;
  for (const char* other : {"buttonless", "primary", "submitted", "btnx"})
    EXPECT_FALSE(names_a_button_look(other)) << other;
}

// Every class on a button-looking element is one the stylesheet styles; a
// modifier it does not style may only be a hook a script of the program
// looks for. Every button carries at least one styled class.
TEST(Stylesheet, StylesEveryButtonClassTheTemplatesUse) {
  const fs::path root = test_common::source_dir() / "app";
  const auto styled = styled_classes(support::files::read_file(root / "static" / "css" / "app.css"));
  ASSERT_TRUE(styled.count("button"));

  std::string scripts;
  std::vector<ClassUse> uses;
  std::vector<std::string> bare_buttons;
  static const std::regex button_tag(R"(<button\b[^>]*>)", std::regex::icase);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".html" && ext != ".js") continue;
    const std::string text = support::files::read_file(entry.path());
    const std::string name = entry.path().lexically_relative(root).generic_string();
    scripts += text;
    for (auto& u : class_uses(name, text)) uses.push_back(std::move(u));
    const std::string plain = without_template_tags(text);
    for (std::sregex_iterator it(plain.begin(), plain.end(), button_tag), e; it != e; ++it) {
      bool looked = false;
      for (const auto& u : class_uses(name, it->str()))
        for (const auto& t : tokens(u.value)) looked = looked || styled.count(t) > 0;
      if (!looked) bare_buttons.push_back(name + ": " + it->str());
    }
  }
  ASSERT_GT(uses.size(), 100u);

  const auto hooked = [&](const std::string& token) {
    for (const std::string& form : {"\"" + token + "\"", "'" + token + "'", "\"." + token, "'." + token})
      if (scripts.find(form) != std::string::npos) return true;
    return false;
  };
  std::vector<std::string> unstyled;
  for (const auto& u : uses) {
    const auto list = tokens(u.value);
    bool button = false;
    for (const auto& t : list) button = button || names_a_button_look(t);
    if (!button) continue;
    for (const auto& t : list) {
      if (styled.count(t)) continue;
      if (!names_a_button_look(t) && hooked(t)) continue;
      unstyled.push_back(u.file + ": " + t + " in \"" + u.value + "\"");
    }
  }
  EXPECT_TRUE(unstyled.empty()) << ::testing::PrintToString(unstyled);
  EXPECT_TRUE(bare_buttons.empty()) << ::testing::PrintToString(bare_buttons);
}

}  // namespace

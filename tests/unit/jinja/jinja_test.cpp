#include <gtest/gtest.h>

#include "jinja/jinja.h"

TEST(Jinja, Smoke) {
  jinja::Environment env;
  EXPECT_EQ(env.from_string("Hallo {{ name }}!").render(nlohmann::ordered_json{{"name", "Welt"}}), "Hallo Welt!");
}

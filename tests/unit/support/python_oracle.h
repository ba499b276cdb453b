#pragma once
// Runs a short Python program under Debian's /usr/bin/python3 as the reference
// for behaviour we copy from Python. The program reads the JSON value `cases`
// from standard input and prints one JSON value.

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "support/json.h"
#include "support/process.h"

namespace oracle {

inline bool available() {
  return ::access("/usr/bin/python3", X_OK) == 0;
}

inline support::json::Value run(const std::string& program, const support::json::Value& cases) {
  support::process::Options options;
  options.stdin_data = support::json::dumps(cases);
  options.timeout = std::chrono::seconds(60);
  options.env = {{"PYTHONIOENCODING", "utf-8"}};
  const std::string script = "import sys, json\ncases = json.loads(sys.stdin.read())\n" + program;
  const auto result = support::process::run({"/usr/bin/python3", "-c", script}, options);
  EXPECT_TRUE(result.ok()) << result.err;
  return support::json::parse(result.out);
}

}  // namespace oracle

#define SKIP_WITHOUT_PYTHON()                                        \
  do {                                                               \
    if (!oracle::available()) GTEST_SKIP() << "no /usr/bin/python3"; \
  } while (0)

#pragma once
// A test on the real program: the launcher started on a fresh data folder
// (and, for browser tests, a fresh browser profile folder), stopped and both
// folders removed when the test ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "server_process.h"

namespace e2e {

class ServerTest : public ::testing::Test {
 protected:
  ServerProcess process;
  fs::path data_dir;
  fs::path profile;  // made by use_profile()

  // Starts the program on a fresh data folder named after `prefix`; `env` is
  // set for the launcher only. A program that does not come up fails the
  // test (callers check HasFatalFailure() before going on).
  void start_server(const std::string& prefix, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ASSERT_NE(std::getenv("NORVELKA_TEST_SERVER"), nullptr);
    data_dir = temp_dir(prefix);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    process.start(data_dir);
    for (const auto& [name, value] : env) unsetenv(name.c_str());
    ASSERT_GT(process.port(), 0) << "Testserver nicht gestartet";
  }
  // A fresh browser profile folder named after `prefix`.
  void use_profile(const std::string& prefix) { profile = temp_dir(prefix); }

  void TearDown() override {
    process.stop();
    std::error_code ec;
    if (!data_dir.empty()) fs::remove_all(data_dir, ec);
    if (!profile.empty()) fs::remove_all(profile, ec);
  }
};

}  // namespace e2e

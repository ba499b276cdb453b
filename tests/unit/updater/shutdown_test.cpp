// The program's shutdown from inside: through the window hook, or, without
// one or when it fails, by releasing the instance lock and ending the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/instance_lock.h"
#include "app/updater/shutdown.h"
#include "common/log_catcher.h"

namespace {

namespace up = app::updater;

// Replaces the real process exit with a recorder, so the test survives a shutdown and can look at
// the exit codes, and installs a lock of its own in place of the current one.
class Shutdown : public ::testing::Test {
 protected:
  std::vector<int> exits;
  std::shared_ptr<app::instance_lock::InstanceLock> previous;
  std::shared_ptr<app::instance_lock::InstanceLock> lock = std::make_shared<app::instance_lock::InstanceLock>();
  void SetUp() override {
    up::detail::_set_exit_for_tests([this](int code) { exits.push_back(code); });
    previous = app::instance_lock::install(lock);
  }
  // The recorder points into this fixture, so it must be replaced before the fixture is gone. The
  // hook is cleared and the earlier lock put back for the tests that follow.
  void TearDown() override {
    up::set_shutdown_hook(nullptr);
    up::detail::_set_exit_for_tests([](int code) { ::_exit(code); });
    app::instance_lock::install(previous);
  }
};

// A hook that returns normally leaves the lock held and the process running. A hook that throws is
// logged and then handled as if there were none: the lock is released and the exit code is 0.
TEST_F(Shutdown, HookFailingHookAndNoHook) {
  struct Case {
    const char* what;
    up::ShutdownHook hook;
    std::vector<int> exits;
    bool released;
    bool logged;
  } cases[] = {
      {"hook closes the windows", [] {}, {}, false, false},
      {"hook fails", [] { throw std::runtime_error("kaputt"); }, {0}, true, true},
      {"no hook", nullptr, {0}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exits.clear();
    // The rows share one lock, so it is armed again for "released" to speak about this row alone.
    lock->rearm();
    test_common::LogCatcher log;
    int calls = 0;
    if (c.hook) {
      up::set_shutdown_hook([&calls, hook = c.hook] {
        // Counted before the call, so a hook that throws is counted too.
        ++calls;
        hook();
      });
    } else {
      up::set_shutdown_hook(nullptr);
    }
    up::shutdown_program();
    EXPECT_EQ(calls, c.hook ? 1 : 0);
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(lock->state().released, c.released);
    EXPECT_EQ(log.has("Programmfenster liess sich nicht schliessen"), c.logged);
  }
}

}  // namespace

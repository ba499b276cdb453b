/*
 * Checks when an application context is current and what its end sets off. Constructing an
 * AppContext makes app and g() reachable on the calling thread, and leaving its scope or calling
 * close() ends that. The teardown callbacks run at this end, while g() can still be read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "web/app.h"
#include "web/context.h"

namespace {

TEST(AppContext, GlobalsAndCurrentContext) {
  web::Application app;
  EXPECT_FALSE(web::has_app_context());
  EXPECT_THROW(web::g(), std::logic_error);
  {
    web::AppContext ctx(app);
    EXPECT_TRUE(web::has_app_context());
    EXPECT_EQ(&web::current_app(), &app);
    int made = 0;
    auto& value = web::g().get_or_create<std::shared_ptr<int>>("db", [&] {
      ++made;
      return std::make_shared<int>(7);
    });
    EXPECT_EQ(*value, 7);
    // The key exists already, so this factory must not run and made stays at 1.
    web::g().get_or_create<std::shared_ptr<int>>("db", [&] {
      ++made;
      return std::make_shared<int>(8);
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(web::g().get<std::string>("db"), nullptr);  // other type
    EXPECT_EQ(web::g().get<int>("missing"), nullptr);
    {
      web::AppContext inner(app);  // nested contexts have their own store
      EXPECT_FALSE(web::g().has("db"));
    }
    EXPECT_TRUE(web::g().has("db"));
  }
  EXPECT_FALSE(web::has_app_context());
}

TEST(AppContext, TeardownsRunInReverseOrderAlsoAfterError) {
  web::Application app;
  std::vector<std::string> calls;
  app.teardown_appcontext([&](std::exception_ptr e) {
    calls.push_back(std::string("first:") + (e ? "error" : "ok") + (web::g().has("x") ? ":g" : ""));
  });
  app.teardown_appcontext([&](std::exception_ptr) {
    calls.push_back("second");
    throw std::runtime_error("ignored");  // must not stop the others
  });
  {
    web::AppContext ctx(app);
    web::g().set("x", 1);
  }
  // Last registered runs first. The ":g" shows that the value set in the context is still there
  // during teardown.
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first:ok:g"}));
  calls.clear();
  try {
    // The context is destroyed while the exception unwinds the stack, and the callback receives an
    // error.
    web::AppContext ctx(app);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first:error"}));
  calls.clear();
  {
    web::AppContext ctx(app);
    ctx.close(std::make_exception_ptr(std::runtime_error("explicit")));
    EXPECT_FALSE(web::has_app_context());
  }
  // Only one pair of calls: the destructor after an explicit close() must not run the teardowns
  // again.
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first:error"}));
}

TEST(AppContext, ContextsArePerThread) {
  web::Application app;
  web::AppContext ctx(app);
  bool other_has = true;
  // Joined at once, so other_has is written before it is read.
  std::thread([&] { other_has = web::has_app_context(); }).join();
  EXPECT_FALSE(other_has);
}

}  // namespace

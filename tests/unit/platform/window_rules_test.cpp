// Rules of the main window that need no display.
#include <gtest/gtest.h>

#include "desktop_app/window.h"
#include "platform/theme.h"
#include "platform/window.h"

using desktop_app::StartConstants;

// Each side is worked out on its own from the first screen: the expected numbers fit 92 % of the
// width and 90 % of the height, cut to whole pixels and capped at 2000 by 1200. So 1366 by 768
// gives 1256.72 and 691.2, hence 1256 and 691, and a larger second screen changes nothing. With no
// screen the caps themselves are the size.
TEST(WindowSize, FollowsTheFirstScreen) {
  struct Case {
    std::vector<platform::Screen> screens;
    int width, height;
  };
  const Case cases[] = {
      {{{1920, 1080}}, 1766, 972},
      {{{1366, 768}}, 1256, 691},
      {{{2560, 1440}}, 2000, 1200},
      {{}, 2000, 1200},
      {{{1280, 800}, {3840, 2160}}, 1177, 720},
      {{{3840, 1080}}, 2000, 972},
  };
  for (const auto& c : cases) {
    auto [w, h] = desktop_app::detail::_window_size(c.screens);
    EXPECT_EQ(w, c.width) << c.screens.size();
    EXPECT_EQ(h, c.height) << c.screens.size();
  }
  EXPECT_EQ(desktop_app::MIN_WIDTH, 900);
  EXPECT_EQ(desktop_app::MIN_HEIGHT, 600);
}

// The base already ends in a slash, so leading slashes of the page are dropped before the two are
// joined. An empty page and a lone slash both give the bare base, and a query string passes
// through unchanged.
TEST(WindowStartAddress, PagePathWithoutLeadingSlashes) {
  struct Case {
    const char* page;
    const char* address;
  };
  for (const Case& c : {Case{"", "http://127.0.0.1:5000/"}, Case{"/kunden", "http://127.0.0.1:5000/kunden"},
                        Case{"//kunden", "http://127.0.0.1:5000/kunden"},
                        Case{"kunden", "http://127.0.0.1:5000/kunden"}, Case{"/", "http://127.0.0.1:5000/"},
                        Case{"auftraege?status=offen", "http://127.0.0.1:5000/auftraege?status=offen"}}) {
    StartConstants sc;
    sc.URL = "http://127.0.0.1:5000/";
    sc.first_page = c.page;
    EXPECT_EQ(desktop_app::detail::_start_address(sc), c.address) << c.page;
  }
}

// Scheme, host and port must match as a whole, whatever path or query follows. A plain prefix test
// would not do, because the case whose host goes on after 5000 begins with the allowed text yet
// names another host. The scheme may be in upper case, but localhost does not count as equal to
// the numeric address.
TEST(BridgeOrigin, OnlyOurOwnOriginMayCall) {
  const std::string own = "http://127.0.0.1:5000";
  struct Case {
    const char* page;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/", true},
      {"http://127.0.0.1:5000/auftraege?status=offen", true},
      {"HTTP://127.0.0.1:5000/x", true},
      {"http://127.0.0.1:5000", true},
      {"http://127.0.0.1:5001/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:5000/", false},
      {"https://127.0.0.1:5000/", false},
      {"http://127.0.0.1:5000.evil.tld/", false},
      {"http://evil.tld/?http://127.0.0.1:5000/", false},
      {"http://user@127.0.0.1:5000/", false},
      {"file:///home/x/seite.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::bridge_allows(own, c.page), c.allowed) << c.page;
  EXPECT_FALSE(platform::bridge_allows("", "http://127.0.0.1:5000/")) << "a bridge without origin answers nobody";
}

TEST(BridgeOrigin, ScriptOffersOnlyPublicMethods) {
  platform::Bridge bridge;
  bridge.allowed_origin = "http://127.0.0.1:5000";
  bridge.methods["open_file"] = [](const nlohmann::json&) { return nlohmann::json(); };
  bridge.methods["_server_base"] = [](const nlohmann::json&) { return nlohmann::json(); };
  std::string script = platform::bridge_script(bridge);
  // The brackets are part of the searched text, so a second name in the list would fail this check
  // too.
  EXPECT_NE(script.find("[\"open_file\"]"), std::string::npos) << script;
  EXPECT_EQ(script.find("_server_base"), std::string::npos);
  EXPECT_NE(script.find("\"http://127.0.0.1:5000\""), std::string::npos);
}

TEST(WindowApiRules, ThemeNamesAndPinnedServerBase) {
  struct Case {
    const char* name;
    std::optional<bool> dark;
  };
  // Letter case counts here. The optional keeps "light", which gives false, apart from an unknown
  // name, which gives no value.
  for (const Case& c : {Case{"dark", true}, Case{"light", false}, Case{"Dark", std::nullopt},
                        Case{"blau", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(platform::theme::parse(c.name), c.dark) << c.name;
  }
  desktop_app::WindowApi api("http://127.0.0.1:5000/", "/tmp/nirgends");
  // The trailing slash is cut off, which gives the base the same form as allowed_origin below.
  EXPECT_EQ(api._server_base(), "http://127.0.0.1:5000");
  // Before the window is attached: set_theme does nothing, choose_folder fails.
  api.set_theme("dark");
  EXPECT_THROW(api.choose_folder(""), std::runtime_error);
  auto bridge = api.bridge();
  EXPECT_EQ(bridge->allowed_origin, "http://127.0.0.1:5000");
  EXPECT_EQ(bridge->methods.size(), 3u);
  // A refused path comes back as an ordinary result with ok set to false, so the caller gets an
  // answer instead of an exception.
  EXPECT_EQ(bridge->methods.at("open_file")(nlohmann::json::array({"//fremd/x"})),
            (nlohmann::json{{"ok", false}, {"error", "Ungültiger Pfad."}}));
}

TEST(Windows, ClosingAWindowThatIsNotOpenFails) {
  platform::WindowOptions o;
  o.title = "nie gezeigt";
  o.html = "<p>x</p>";
  auto w = platform::Window::create(o);
  EXPECT_THROW(w->close(), platform::WindowError);
  EXPECT_THROW(w->evaluate_js("1"), platform::WindowError);
  // The call takes no argument, so a window left behind by an earlier test in the same process
  // would fail this check as well.
  EXPECT_TRUE(platform::windows().empty()) << "the waiting window was dropped";
}

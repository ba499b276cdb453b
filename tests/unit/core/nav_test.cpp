/*
 * Checks three helpers for links between pages, namely building the address of the current page,
 * judging whether a back target stays on this site, and carrying that target through a form's
 * redirect, and then the URL splitting and quoting they deal in. Each test is a table or list of
 * literal inputs with exact expected text, so order, case and percent encoding of the results are
 * all pinned. No state passes between the tests.
 */
#include <gtest/gtest.h>

#include "app/core/nav.h"
#include "app/core/urls.h"

namespace {

// The path is kept in its decoded form and the query is appended untouched, so %C3%BC stays
// encoded. An empty query adds no question mark.
TEST(Here, PathDecodedQueryAsReceived) {
  EXPECT_EQ(app::nav::here_of("/auftraege/", ""), "/auftraege/");
  EXPECT_EQ(app::nav::here_of("/kunden/", "q=M%C3%BCller"), "/kunden/?q=M%C3%BCller");
  EXPECT_EQ(app::nav::here_of("/kunden/Müller", ""), "/kunden/Müller");
}

// A target needs a leading slash that no second slash or backslash follows, and no control
// character anywhere. A backslash further in, as in /a\b, is accepted.
TEST(LocalTarget, OnlyPathsThatNoBrowserReadsAsAnotherSite) {
  struct Case {
    const char* back;
    bool local;
  } cases[] = {
      {"/rechnungen/", true},
      {"/", true},
      {"/kunden/?q=a%2Fb", true},
      {"/a\\b", true},
      {"", false},
      {"kunden/", false},
      {"//andere-seite/x", false},
      {"/\\andere-seite/x", false},
      {"https://andere-seite/", false},
      {"javascript:alert(1)", false},
      // Browsers drop tabs and line breaks: these would become "//host".
      {"/\t/andere-seite/", false},
      {"/\n/andere-seite/", false},
      {"/\r/andere-seite/", false},
      {"/x\ty", false},
      {"/x\x7fy", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::nav::is_local_target(c.back), c.local) << c.back;
}

// The back values move from the referer's query to the redirect only for a POST answered with a
// redirect to the same path and host, and only if the location has no back value of its own. The
// query is rebuilt on the way: the blank x= drops out, both tab values stay in order, /k/ becomes
// %2Fk%2F, and the fragment stays last.
TEST(CarryBack, KeepsTheBackTargetWhenAFormRedirectsToItsOwnPage) {
  struct Case {
    const char* method;
    int status;
    const char* location;
    const char* referer;
    // std::nullopt means the redirect is to be left as it is.
    std::optional<std::string> expected;
  } cases[] = {
      {"POST", 302, "/auftraege/5", "http://localhost/auftraege/5?back=%2Fkunden%2F", "/auftraege/5?back=%2Fkunden%2F"},
      {"POST", 303, "/auftraege/5?tab=teile&x=&tab=b#frag", "http://localhost/auftraege/5?back=%2Fkunden%2F",
       "/auftraege/5?tab=teile&tab=b&back=%2Fkunden%2F#frag"},
      {"POST", 302, "/auftraege/5?back=", "http://localhost/auftraege/5?back=%2Fkunden%2F",
       "/auftraege/5?back=%2Fkunden%2F"},
      {"POST", 302, "/auftraege/5", "http://localhost/auftraege/5?back=%2Fx&back=%2Fy",
       "/auftraege/5?back=%2Fx&back=%2Fy"},
      {"POST", 307, "http://localhost/auftraege/5", "http://localhost/auftraege/5?back=/k/",
       "http://localhost/auftraege/5?back=%2Fk%2F"},
      {"POST", 302, "/auftraege/5?q=a+b", "http://localhost/auftraege/5?back=%2Fk%2F",
       "/auftraege/5?q=a+b&back=%2Fk%2F"},
      // unchanged
      {"GET", 302, "/auftraege/5", "http://localhost/auftraege/5?back=%2Fkunden%2F", std::nullopt},
      {"POST", 200, "/auftraege/5", "http://localhost/auftraege/5?back=%2Fkunden%2F", std::nullopt},
      {"POST", 302, "/auftraege/", "http://localhost/auftraege/5?back=%2Fkunden%2F", std::nullopt},
      {"POST", 302, "http://localhost:5000/auftraege/5", "http://127.0.0.1:5000/auftraege/5?back=%2Fk%2F",
       std::nullopt},
      {"POST", 302, "/auftraege/5?back=%2Fx", "http://localhost/auftraege/5?back=%2Fkunden%2F", std::nullopt},
      {"POST", 302, "/auftraege/5", "http://localhost/auftraege/5?back=", std::nullopt},
      {"POST", 302, "/auftraege/5", "", std::nullopt},
      {"POST", 302, "", "http://localhost/auftraege/5?back=%2Fk%2F", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::nav::carry_back(c.method, c.status, c.location, c.referer), c.expected)
        << c.method << " " << c.status << " " << c.location << " <- " << c.referer;
}

// The unclosed bracket surfaces as an exception, not as the std::nullopt of an unchanged redirect,
// so callers must tell the two apart.
TEST(CarryBack, UnreadableAddressesRaise) {
  EXPECT_THROW(app::nav::carry_back("POST", 302, "http://[::1/x", "http://localhost/x?back=%2F"),
               std::invalid_argument);
}

TEST(Urls, SplitAndJoinAsBrowsersAndTheHttpLayerAgree) {
  const auto p = app::urls::urlsplit("HTTP://user@Host:5000/a/b?x=1#f");
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.netloc, "user@Host:5000");
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.query, "x=1");
  EXPECT_EQ(p.fragment, "f");
  // Joining restores all but the scheme's capitals, which splitting lowered; the host keeps its
  // case.
  EXPECT_EQ(app::urls::urlunsplit(p), "http://user@Host:5000/a/b?x=1#f");
  EXPECT_EQ(app::urls::urlsplit("/only/path").netloc, "");
  // The tab is dropped before the split, as browsers do.
  EXPECT_EQ(app::urls::urlsplit("//h\t:5/x").netloc, "h:5");
  // User, brackets and port fall away, and the address is lowered only up to the percent sign,
  // since the zone after it keeps its case.
  EXPECT_EQ(app::urls::netloc_hostname("u:p@[FE80::1%Eth0]:80"), "fe80::1%Eth0");
  // %ZZ is no hex pair and stays as text; %ff decodes to a byte that is not valid UTF-8 and
  // becomes the replacement character.
  EXPECT_EQ(app::urls::unquote_plus("a+b%2F%C3%BC%ZZ%ff"), "a b/ü%ZZ\xEF\xBF\xBD");
  EXPECT_EQ(app::urls::quote_plus("/a b~ü"), "%2Fa+b~%C3%BC");
  // Brackets must pair up, enclose the whole host and hold an IPv6 address or a v, hex digits, a
  // dot and more; vz.x fails because z is no hex digit.
  for (const char* bad :
       {"http://[::1", "http://::1]/", "http://x[::1]/", "http://[::1]x/", "http://[127.0.0.1]/", "http://[vz.x]/"})
    EXPECT_THROW(app::urls::urlsplit(bad), std::invalid_argument) << bad;
  EXPECT_NO_THROW(app::urls::urlsplit("http://[v1.x]/"));
}

}  // namespace

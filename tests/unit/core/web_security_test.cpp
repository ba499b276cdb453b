/*
 * Pins down which requests the web server accepts as coming from its own machine and its own
 * pages, and how it delivers files supplied by users. The checks build on each other: a host value
 * is first reduced to a bare lowercase name or address, then compared with a machine identity, and
 * the origin check compares a whole scheme, host and port. Most tests are tables run through one
 * loop, so a new rule is usually one more row. One test asks the real system for its identity and
 * therefore depends on the computer it runs on.
 */
#include <gtest/gtest.h>

#include "app/web_security.h"

namespace {

using app::web_security::host_allowed;
using app::web_security::MachineIdentity;

TEST(Hostname, ReadsTheAuthorityOfAHostValue) {
  struct Case {
    std::optional<std::string> host;
    const char* expected;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"LOCALHOST", "localhost"},
      {"[::1]:5000", "::1"},
      {"user@Shop.Localhost:80", "shop.localhost"},
      {"[v1.abc]", "v1.abc"},
      {"host/path?x#y", "host"},
      {std::nullopt, ""},
      {"", ""},
      {":5000", ""},
      {"[::1", ""},
      {"::1]", ""},
      {"x[::1]", ""},
      {"[::1]x", ""},
      {"[127.0.0.1]:5000", ""},
      {"[nonsense]", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    // The view borrows the string held in the table row, which outlives the call. A missing host
    // stays nullopt and is passed on as such, although it gives the same empty result as an empty
    // string.
    if (c.host) view = *c.host;
    EXPECT_EQ(app::web_security::detail::_hostname(view), c.expected) << c.host.value_or("<none>");
  }
}

TEST(HostAllowed, OnlyNamesAndAddressesOfThisMachine) {
  // A fixed identity keeps the table independent of the computer running the test.
  const MachineIdentity machine{"Werkstatt-PC", {"127.0.0.1", "::1", "192.168.178.20", "fe80::1a2b:3c4d"}};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.8.9.1", true},
      {"localhost:5000", true},
      {"LOCALHOST", true},
      {"shop.localhost", true},
      {"[::1]:5000", true},
      {"[::ffff:127.0.0.1]:5000", true},
      {"192.168.178.20:5000", true},
      {"[fe80::1a2b:3c4d%25eth0]:5000", true},
      {"werkstatt-pc:5000", true},
      {"WERKSTATT-PC", true},
      {"werkstatt-pc.", true},
      {"werkstatt-pc.local:5000", true},
      // Names under a domain can be pointed at this machine by the domain's owner.
      {"werkstatt-pc.evil.tld", false},
      {"werkstatt-pc.fritz.box", false},
      {"werkstatt-pcx", false},
      {"evil.tld", false},
      {"localhost.", false},
      {"localhost.evil.tld", false},
      // Literals of other machines, and forms that are no literal.
      {"192.168.178.99", false},
      {"8.8.8.8:5000", false},
      {"[2001:db8::1]", false},
      {"0.0.0.0", false},
      {"127.1", false},
      {"010.0.0.1", false},
      {"[127.0.0.1]:5000", false},
      {"", false},
      {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(std::string_view(c.host), machine), c.allowed) << c.host;
  // A request without a host is refused, just like one with an empty host.
  EXPECT_FALSE(host_allowed(std::nullopt, machine));
}

TEST(HostAllowed, AsksTheSystemForItsOwnNameAndAddresses) {
  const MachineIdentity me = app::web_security::this_machine();
  // Stops here on an empty name: the next line would otherwise ask for ":5000", which has no host
  // at all, and fail for a misleading reason.
  ASSERT_FALSE(me.hostname.empty());
  EXPECT_TRUE(host_allowed(me.hostname + ":5000"));
  EXPECT_FALSE(host_allowed(me.hostname + ".evil.tld"));
  // This PC's own names, read without the system, and look-alikes that are not.
  for (const char* host :
       {"127.0.0.1:5000", "127.0.0.1", "localhost:5000", "localhost", "127.0.0.10:5000", "LOCALHOST:5000"})
    EXPECT_TRUE(host_allowed(std::string_view(host))) << host;
  // In the last entry everything before the @ is user info, so the host is evil.tld and not
  // localhost.
  for (const char* host : {"127.0.0.1.evil.tld", "127.0.0.1.evil.tld:5000", "localhost.evil.tld:5000", "localhostx",
                           "localhost:5000@evil.tld"})
    EXPECT_FALSE(host_allowed(std::string_view(host))) << host;
  for (const auto& address : me.addresses) {
    // An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]:5000", whereas
    // "::1:5000" would read as a different address.
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    EXPECT_TRUE(host_allowed(host + ":5000")) << host;
  }
}

// The first non-empty value decides alone. "same-site" is refused even beside a matching origin,
// and the origin "null" is refused even beside a matching referer; only an absent or empty value
// passes the decision on to the next one. With all three absent the answer is no.
TEST(SameOrigin, FetchMetadataFirstThenOriginThenReferer) {
  using app::web_security::same_origin_of;
  using O = std::optional<std::string_view>;
  const O none;
  struct Case {
    O sfs, origin, referer;
    const char* host;
    bool same;
  } cases[] = {
      {"same-origin", none, none, "127.0.0.1:5000", true},
      {"same-site", "http://127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {"cross-site", "http://127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {"none", none, none, "127.0.0.1:5000", false},
      {"", "http://127.0.0.1:5000", none, "127.0.0.1:5000", true},
      {none, "http://127.0.0.1:5000", none, "127.0.0.1:5000", true},
      // The whole origin counts: this server serves plain HTTP only.
      {none, "https://127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {none, "file://127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {none, "javascript://127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {none, "//127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {none, "127.0.0.1:5000", none, "127.0.0.1:5000", false},
      {none, none, "https://127.0.0.1:5000/auftraege/", "127.0.0.1:5000", false},
      {none, none, "//127.0.0.1:5000/auftraege/", "127.0.0.1:5000", false},
      {none, "http://localhost:5000", none, "127.0.0.1:5000", false},
      {none, "HTTP://LOCALHOST", none, "localhost", true},
      {none, "null", "http://127.0.0.1:5000/x", "127.0.0.1:5000", false},
      {none, none, "http://127.0.0.1:5000/auftraege/", "127.0.0.1:5000", true},
      {none, "", "http://127.0.0.1:5000/auftraege/", "127.0.0.1:5000", true},
      {none, none, none, "127.0.0.1:5000", false},
      {none, "http://evil.tld", none, "127.0.0.1:5000", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_origin_of(c.sfs, c.origin, c.referer, c.host), c.same)
        << c.sfs.value_or("-") << " " << c.origin.value_or("-") << " " << c.referer.value_or("-");
  // A malformed origin raises an exception instead of returning false, so callers must be ready
  // for both.
  EXPECT_THROW(same_origin_of(none, "http://[::1", none, "localhost"), std::invalid_argument);
}

// PDFs keep their policy and stay inline. The other types are sandboxed, and of those only the PNG
// and plain text rows stay inline; the rest, including a missing type, become attachments with
// their filename kept.
TEST(UserFile, SandboxAndDownloadByType) {
  struct Case {
    const char* type;
    const char* disposition;
    const char* csp;  // nullptr: none
    const char* expected_disposition;
  } cases[] = {
      {"application/pdf", "inline; filename=\"a.pdf\"", nullptr, "inline; filename=\"a.pdf\""},
      {"image/png", "inline", "sandbox", "inline"},
      {"text/plain; charset=utf-8", "inline", "sandbox", "inline"},
      {"text/html; charset=utf-8", "inline; filename=\"x.html\"", "sandbox", "attachment; filename=\"x.html\""},
      {"image/svg+xml", "", "sandbox", "attachment"},
      {"model/3mf", "inline; filename=\"teil.3mf\"", "sandbox", "attachment; filename=\"teil.3mf\""},
      {"application/zip", "attachment; filename=\"a.zip\"", "sandbox", "attachment; filename=\"a.zip\""},
      {"", "", "sandbox", "attachment"},
  };
  for (const auto& c : cases) {
    web::Response response("data");
    // Removed so that the row with an empty type really runs without a content type.
    response.headers.remove("Content-Type");
    if (*c.type) response.set_content_type(c.type);
    if (*c.disposition) response.headers.set("Content-Disposition", c.disposition);
    // A policy set beforehand shows whether user_file replaces it with "sandbox" or leaves it
    // alone, as the PDF row expects.
    response.headers.set("Content-Security-Policy", "default-src 'self'");
    app::web_security::user_file(response);
    if (c.csp)
      EXPECT_EQ(response.headers.get("Content-Security-Policy", ""), c.csp) << c.type;
    else
      EXPECT_EQ(response.headers.get("Content-Security-Policy", ""), "default-src 'self'") << c.type;
    EXPECT_EQ(response.headers.get("Content-Disposition", ""), c.expected_disposition) << c.type;
    EXPECT_EQ(response.body, "data");
  }
}

}  // namespace

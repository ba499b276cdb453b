// Version numbers, the manifest's normalisation, the trusted addresses, the
// signature test, and fetching from a loopback HTTPS update site.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/updater/updater.h"
#include "update_site.h"

namespace {

namespace up = app::updater;
using updater_test::Json;
using updater_test::SeamGuard;
using updater_test::UpdateSite;

// A version has two to four parts of digits; blanks around the whole are trimmed, blanks inside
// are not allowed, and missing parts count as 0. A part too large for the number type makes the
// text invalid instead of wrapping around.
TEST(Versions, ParseAndCompare) {
  struct Parse {
    const char* text;
    std::optional<up::VersionNumber> number;
  } parses[] = {
      {" 1.86.0 ", up::VersionNumber{1, 86, 0, 0}},
      {"1.2.3.4", up::VersionNumber{1, 2, 3, 4}},
      {"01.02", up::VersionNumber{1, 2, 0, 0}},
      {"7", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1. 2", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999.1", std::nullopt},
  };
  for (const auto& c : parses) EXPECT_EQ(up::parse_version(c.text), c.number) << c.text;
  // A JSON number is no version, even where its digits could be read as one; only text is parsed.
  EXPECT_EQ(up::parse_version_value(Json(5)), std::nullopt);

  // Parts are compared as numbers, so 1.10 is newer than 1.9.9 because 10 > 9. 1.86 equals 1.86.0
  // and is not newer. If either side cannot be parsed the answer is false, so a broken version
  // never counts as an update.
  struct Newer {
    const char* candidate;
    const char* current;
    bool newer;
  } newer[] = {
      {"1.86.1", "1.86.0", true},  {"1.10", "1.9.9", true}, {"1.86", "1.86.0", false},
      {"1.86.0", "1.86.1", false}, {"x", "1.0", false},     {"2.0", "x", false},
  };
  for (const auto& c : newer)
    EXPECT_EQ(up::is_newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
  // With one argument the comparison is against the program's own version. Both lines hold only
  // while that is at least 1.86.0 and below 1.87, so they move along with a release.
  EXPECT_TRUE(up::is_newer("1.87"));
  EXPECT_FALSE(up::is_newer("1.86.0"));
}

// The text must be well-formed JSON: a parse error throws the JSON library's exception here,
// before validate is reached, and not a CheckError.
Json validated(const std::string& manifest) {
  return up::validate(Json::parse(manifest));
}

// Each case looks at one key of the finished record. Bad optional values are replaced by a neutral
// one (empty text, 0, empty list) instead of failing the manifest. The two flags lean in opposite
// directions: only a real false switches verfuegbar off, and only a real true switches wichtig on,
// so 0, 1 and quoted words leave the defaults. Digests must have exactly 64 and signatures exactly
// 128 digits; one more or one less empties the field. quelle is set by the program, whatever the
// manifest says.
TEST(Manifest, NormalisesEachKey) {
  const std::string sha(64, 'A'), sig(128, 'b');
  const std::string prefix = up::DOWNLOAD_PREFIX();
  struct Case {
    std::string manifest;
    const char* key;
    Json expected;
  } cases[] = {
      {R"({"version": " 1.87.0 "})", "version", "1.87.0"},
      {R"({"version": "1.87.0", "datum": "2025-03-01T10:00:00"})", "datum", "2025-03-01"},
      {R"({"version": "1.87.0"})", "datum", ""},
      {R"({"version": "1.87.0", "verfuegbar": false})", "verfuegbar", false},
      {R"({"version": "1.87.0", "verfuegbar": 0})", "verfuegbar", true},
      {R"({"version": "1.87.0", "verfuegbar": null})", "verfuegbar", true},
      {R"({"version": "1.87.0", "verfuegbar": "false"})", "verfuegbar", true},
      {R"({"version": "1.87.0"})", "verfuegbar", true},
      {R"({"version": "1.87.0", "wichtig": true})", "wichtig", true},
      {R"({"version": "1.87.0", "wichtig": "true"})", "wichtig", false},
      {R"({"version": "1.87.0", "wichtig": 1})", "wichtig", false},
      {R"({"version": "1.87.0", "url": ")" + prefix + R"(norvelka-setup-1.87.0.exe "})", "url",
       prefix + "norvelka-setup-1.87.0.exe"},
      {R"({"version": "1.87.0", "url": "http://)" + up::update_host() + R"(/download/a.exe"})", "url", ""},
      {R"({"version": "1.87.0", "url": "https://example.org/download/a.exe"})", "url", ""},
      {R"({"version": "1.87.0", "url": "https://)" + up::update_host() + R"(/other/a.exe"})", "url", ""},
      {R"({"version": "1.87.0", "groesse": 123456})", "groesse", 123456},
      {R"({"version": "1.87.0", "groesse": "123456"})", "groesse", 123456},
      {R"({"version": "1.87.0", "groesse": 12.5})", "groesse", 0},
      {R"({"version": "1.87.0", "groesse": -1})", "groesse", 0},
      {R"({"version": "1.87.0", "groesse": "12 MB"})", "groesse", 0},
      {R"({"version": "1.87.0"})", "groesse", 0},
      {R"({"version": "1.87.0", "sha256": ")" + sha + R"("})", "sha256", std::string(64, 'a')},
      {R"({"version": "1.87.0", "sha256": ")" + sha.substr(1) + R"("})", "sha256", ""},
      {R"({"version": "1.87.0", "signatur": ")" + sig + R"("})", "signatur", sig},
      {R"({"version": "1.87.0", "signatur": ")" + sig.substr(1) + R"("})", "signatur", ""},
      {R"({"version": "1.87.0", "signatur": ")" + sig + R"(b"})", "signatur", ""},
      {R"({"version": "1.87.0", "neu": "Fehler behoben: x"})", "neu", Json::array()},
      {R"({"version": "1.87.0", "quelle": "x"})", "quelle", "versionsdatei"},
  };
  // The manifest text in the message identifies the case, as several share the same key.
  for (const auto& c : cases) EXPECT_EQ(validated(c.manifest)[c.key], c.expected) << c.manifest;
}

// Lines beyond the limit are dropped from the end, and a long line is cut, not dropped: 40 lines
// become 30, so the last one kept is "Zeile 29".
TEST(Manifest, NewsLinesAreCutToThirtyLinesOfThreeHundredCharacters) {
  Json manifest = {{"version", "1.87.0"}, {"neu", Json::array()}};
  for (int i = 0; i < 40; ++i) manifest["neu"].push_back("Zeile " + std::to_string(i));
  // 200 + 300 = 500 characters, of which the first 300 remain.
  manifest["neu"][0] = std::string(200, 'x') + std::string(300, 'u');
  manifest["neu"][1] = std::string(150, 'x') + std::string(200, "ä"[0] ? 'y' : 'y');
  const Json record = up::validate(manifest);
  ASSERT_EQ(record["neu"].size(), 30u);
  EXPECT_EQ(record["neu"][0].get<std::string>().size(), 300u);
  EXPECT_EQ(record["neu"][29], "Zeile 29");
  // Characters, not bytes, are counted.
  Json umlauts = {{"version", "1.87.0"}, {"neu", {std::string(), ""}}};
  std::string line;
  // Each ä takes two bytes in UTF-8, so 301 of them are 602 bytes. Cutting after 300 characters
  // leaves 600 bytes; cutting after 300 bytes would leave half as much.
  for (int i = 0; i < 301; ++i) line += "ä";
  umlauts["neu"][0] = line;
  EXPECT_EQ(up::validate(umlauts)["neu"][0].get<std::string>().size(), 600u);
}

// The input has the keys in another order and lacks most of them. The record still has every key,
// in a fixed order that is not alphabetical, so it needs a JSON type that keeps the order of
// insertion.
TEST(Manifest, KeysComeInTheRecordsOrder) {
  const Json record = validated(R"({"wichtig": true, "version": "1.87.0"})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "datum", "verfuegbar", "url", "groesse", "sha256", "signatur",
                                            "neu", "wichtig", "quelle"}));
}

// These are the cases that do fail the whole manifest: a top level that is no object, and a
// version that is missing or invalid. A missing version gives the same message as a bad one.
TEST(Manifest, BadManifestsFailWithTheirMessages) {
  struct Case {
    const char* manifest;
    const char* message;
  } cases[] = {
      {"[]", "Die Versionsdatei hat ein unerwartetes Format."},
      {R"("1.87.0")", "Die Versionsdatei hat ein unerwartetes Format."},
      {"null", "Die Versionsdatei hat ein unerwartetes Format."},
      {R"({"version": "1"})", "Die Versionsdatei enthält keine gültige Versionsnummer."},
      {R"({"version": "1.2.3.4.5"})", "Die Versionsdatei enthält keine gültige Versionsnummer."},
      {R"({"version": "v1.87"})", "Die Versionsdatei enthält keine gültige Versionsnummer."},
      {R"({"datum": "2025-03-01"})", "Die Versionsdatei enthält keine gültige Versionsnummer."},
  };
  for (const auto& c : cases) {
    try {
      validated(c.manifest);
      // Reached only if validate accepted the manifest; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << c.manifest;
    } catch (const up::CheckError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.manifest;
    }
  }
}

// With an empty prefix the scheme alone decides: https passes, http and ftp do not. With a prefix
// the address must begin with it.
TEST(Manifest, AllowedAddresses) {
  const std::string prefix = up::DOWNLOAD_PREFIX();
  struct Case {
    std::string url;
    std::string prefix;
    bool allowed;
  } cases[] = {
      {"", "", false},
      {"https://example.org/x", "", true},
      {"http://example.org/x", "", false},
      {prefix + "norvelka-setup-1.87.0.exe", prefix, true},
      {"HTTPS" + prefix.substr(5) + "norvelka-setup-1.87.0.exe", prefix, false},
      {"https://example.org/download/x.exe", prefix, false},
      {"ftp://example.org/x", "", false},
  };
  // The comparison respects letter case: substr(5) drops "https" from the prefix, and the same
  // address with HTTPS in front is refused.
  for (const auto& c : cases) EXPECT_EQ(up::_allowed_url(c.url, c.prefix), c.allowed) << c.url;
}

// The signature covers exactly these bytes, so prefix, separator and order cannot change without
// making the signatures already given out invalid. For 1.87.0 and ab the text after the prefix is
// "1.87.0|ab".
TEST(Manifest, SignedMessageIsPrefixVersionBarDigest) {
  EXPECT_EQ(up::SIGN_PREFIX.size(), 19u);
  EXPECT_EQ(up::signed_message("1.87.0", "ab"), std::string(up::SIGN_PREFIX) + "1.87.0|ab");
}

class Signature : public ::testing::Test {
 protected:
  // site has to be declared before seam: members are initialised in this order, and seam is built
  // from site. On the way out the guard goes first, while the site still exists.
  UpdateSite site;
  SeamGuard seam{site.seam()};
};

TEST_F(Signature, OnlyASignatureOfThisVersionAndDigestUnderTheKeyPasses) {
  const std::string sha = updater_test::sha256_hex("setup");
  const std::string other = updater_test::sha256_hex("other");
  auto record = [&](std::string version, std::string digest, std::string sig) {
    return Json{{"version", version}, {"sha256", digest}, {"signatur", sig}};
  };
  // The one valid signature. Most cases below keep it and change the version, the digest or its
  // own text, which shows that it is bound to both values.
  const std::string good = site.sign("1.87.0", sha);
  struct Case {
    const char* what;
    Json record;
    bool ok;
  } cases[] = {
      {"signed", record("1.87.0", sha, good), true},
      {"no signature", Json{{"version", "1.87.0"}, {"sha256", sha}}, false},
      {"empty signature", record("1.87.0", sha, ""), false},
      {"other version", record("1.87.1", sha, good), false},
      {"other digest", record("1.87.0", other, good), false},
      {"no digest", Json{{"version", "1.87.0"}, {"signatur", good}}, false},
      {"odd-length signature", record("1.87.0", sha, good.substr(1)), false},
      {"not hexadecimal", record("1.87.0", sha, std::string(128, 'z')), false},
      {"not a mapping", Json::array({1, 2}), false},
      {"signed without digest", record("1.87.0", "", site.sign("1.87.0", "")), true},
  };
  // Odd-length or non-hexadecimal signatures and a record that is no object must give false, not
  // an exception: one that escaped would end the test here.
  for (const auto& c : cases) EXPECT_EQ(up::_signature_ok(c.record), c.ok) << c.what;

  // Another key (an odd one included) never passes.
  auto other_key = site.seam();
  // A second site brings a key pair of its own. Only its public key is put in, so the record still
  // carries the signature made with the first key.
  other_key.public_key = UpdateSite().public_key_hex();
  up::detail::_set_site_for_tests(other_key);
  EXPECT_FALSE(up::_signature_ok(record("1.87.0", sha, good)));
  // A key that cannot be decoded behaves like a wrong one: the answer is false.
  other_key.public_key = "abc";
  up::detail::_set_site_for_tests(other_key);
  EXPECT_FALSE(up::_signature_ok(record("1.87.0", sha, good)));
}

// Fixture for fetch_latest against the loopback site. The tests set what the site answers and
// compare the message of the failure; as in the fixture above, the guard depends on site being
// declared first.
class Fetch : public ::testing::Test {
 protected:
  UpdateSite site;
  SeamGuard seam{site.seam(1)};

  // Makes one fetch and returns the message of its CheckError. A fetch that succeeds gives a
  // marker text, so it shows up as a difference; exceptions of other types are not caught and fail
  // the test.
  std::string failure() {
    try {
      up::fetch_latest();
    } catch (const up::CheckError& e) {
      return e.what();
    }
    return "<no error>";
  }
  std::string no_connection() { return "Keine Verbindung zu " + site.host() + "."; }
};

// The status is judged before the body: the two error answers carry valid JSON, yet the message
// names the status. An unreadable body, a wrong top level and a bad version each have a message of
// their own.
TEST_F(Fetch, ManifestAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string expected;  // a message, or "" for success
  } cases[] = {
      {"valid", 200, R"({"version": "1.87.0", "neu": ["Neue Funktionen: a"]})", ""},
      {"empty body", 200, "", "Die Versionsdatei lässt sich nicht lesen."},
      {"broken JSON", 200, "{\"version\": ", "Die Versionsdatei lässt sich nicht lesen."},
      {"a list", 200, "[1]", "Die Versionsdatei hat ein unerwartetes Format."},
      {"bad version", 200, R"({"version": "1"})", "Die Versionsdatei enthält keine gültige Versionsnummer."},
      {"server error", 503, "{}", "Die Webseite antwortet mit Fehler 503."},
      {"forbidden", 403, "{}", "Die Webseite antwortet mit Fehler 403."},
  };
  for (const auto& c : cases) {
    site.json("/download/version.json", c.body, c.status);
    // For a case that should succeed, failure() is not called; the fetch follows in the branch
    // below, where the record can be examined.
    EXPECT_EQ(c.expected.empty() ? "" : failure(), c.expected) << c.what;
    if (c.expected.empty()) {
      const Json record = up::fetch_latest();
      EXPECT_EQ(record["version"], "1.87.0");
      EXPECT_EQ(record["quelle"], "versionsdatei");
    }
  }
  EXPECT_EQ(site.last_cache_control(), "no-cache");
}

TEST_F(Fetch, RedirectOfTheManifestIsNotFollowed) {
  site.json("/download/other.json", R"({"version": "1.87.0"})");
  site.status("/download/version.json", 302, site.base() + "/download/other.json");
  EXPECT_EQ(failure(), "Die Webseite antwortet mit Fehler 302.");
  // The status in the message alone would not prove it: the target holds a valid manifest, and the
  // request list shows that it was never asked for.
  for (const auto& r : site.requests()) EXPECT_NE(r, "GET /download/other.json");
}

// No version file is set up here, so the client asks the fixed setup address and reads the version
// from the file name in the Location header. Case, separator and host of that target do not
// matter: NORVELKA_SETUP_2.0.EXE on another host gives 2.0. It takes both a redirect status and a
// name with a version; a 200 with the same header, or a name without a number, ends in the
// message.
TEST_F(Fetch, MissingManifestFallsBackToTheRedirectOfTheFixedSetupAddress) {
  struct Case {
    int status;
    std::string location;
    std::string version;  // "" when the fallback fails
  } cases[] = {
      {302, "/download/norvelka-setup-1.87.2.exe", "1.87.2"},
      {301, "https://cdn.example/NORVELKA_SETUP_2.0.EXE", "2.0"},
      {200, "/download/norvelka-setup-1.87.2.exe", ""},
      {302, "/download/norvelka-setup.exe", ""},
      {302, "", ""},
      {404, "", ""},
  };
  for (const auto& c : cases) {
    site.status("/download/norvelka-setup.exe", c.status, c.location);
    if (c.version.empty()) {
      EXPECT_EQ(failure(), "Auf der Webseite ist noch keine Version zum Herunterladen hinterlegt.") << c.location;
      // There is no record to examine after a failure.
      continue;
    }
    const Json record = up::fetch_latest();
    EXPECT_EQ(record["version"], c.version);
    EXPECT_EQ(record["quelle"], "weiterleitung");
    // A version learned this way comes without a signature, so it can be announced but does not
    // pass the signature test.
    EXPECT_FALSE(record.contains("signatur"));
    EXPECT_FALSE(up::_signature_ok(record));
  }
  const auto seen = site.requests();
  // The address is asked with HEAD, so the setup itself is not downloaded just to learn its
  // version.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "HEAD /download/norvelka-setup.exe"), seen.end());
}

// A version file that never ends (sent in chunks, no length announced) is
// broken off at the size limit with a German message.
TEST_F(Fetch, EndlessVersionFileIsBrokenOffAtTheSizeLimit) {
  // The server goes on writing until it notices the client has gone, which
  // may be after this test's body has returned: the counter is shared, not
  // a local the provider would outlive.
  const auto sent = std::make_shared<std::atomic<long>>(0);
  site.on("/download/version.json", [sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
      // The first piece opens a list that is never closed; each later one adds 5 + 4096 = 4101
      // bytes, so roughly 250 pieces reach the limit. The text stays the beginning of valid JSON
      // throughout, so only the size can be the reason to stop.
      const std::string piece =
          *sent == 0 ? std::string("{\"neu\": [") : std::string("\"a\", ") + std::string(4096, ' ');
      // A failed write means that the client has gone; returning false ends the provider, which
      // otherwise has no end.
      if (!sink.write(piece.data(), piece.size())) return false;
      *sent += static_cast<long>(piece.size());
      return true;
    });
  });
  EXPECT_EQ(failure(),
            "Die Antwort von " + site.host() + " ist größer als erwartet (mehr als 1 MB) und wurde abgebrochen.");
  // Far above 1 MB on purpose: the server can write ahead into buffers before it notices the
  // closed connection. The bound only shows that the transfer did not simply go on.
  EXPECT_LT(sent->load(), 64L * 1024 * 1024);
}

// Three different causes must give the same message: an answer that takes too long, a certificate
// that is not trusted, and a refused connection.
TEST_F(Fetch, StalledRefusedOrUntrustedSiteGivesNoConnection) {
  site.on("/download/version.json", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content(R"({"version": "1.87.0"})", "application/json");
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(), no_connection());
  // The answer would arrive after 2500 ms, so staying below 2400 shows that the client gave up by
  // itself and did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));

  // A certificate from a CA the client does not trust.
  auto untrusted = site.seam(1);
  untrusted.ca_file = updater_test::Pki::get().other_ca.string();
  up::detail::_set_site_for_tests(untrusted);
  // Replaces the stalling answer by a valid one, so that only the certificate can make this fetch
  // fail.
  site.json("/download/version.json", R"({"version": "1.87.0"})");
  EXPECT_EQ(failure(), no_connection());

  // Nobody listens.
  auto closed = site.seam(1);
  closed.host = "127.0.0.1:1";
  up::detail::_set_site_for_tests(closed);
  // Written out because no_connection() names the site's own host, while the message must name the
  // address that was actually tried.
  EXPECT_EQ(failure(), "Keine Verbindung zu 127.0.0.1:1.");
}

}  // namespace

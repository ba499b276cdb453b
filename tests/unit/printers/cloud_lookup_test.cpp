// The cloud account lookup against an HTTPS double on 127.0.0.1 whose
// certificate comes from a test CA made here and trusted through the test seam.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"
#include "common/temp_dir.h"
#include "https_double.h"

namespace bc = app::printers::bambu;
namespace fs = std::filesystem;

namespace {

using printers_test::HttpsDouble;

// Runs each test against its own HttpsDouble, while the certificates are made once for the suite
// and shared through dir_. SetUp points only api_base at the double and keeps the other endpoint
// values; TearDown puts the saved endpoints back, since later tests in the same program use them
// too.
class CloudLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_common::TempDir("norvelka-cloud-lookup");
    printers_test::make_test_certificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    server_ = std::make_unique<HttpsDouble>(dir_->path() / "server.pem", dir_->path() / "server.key");
    ::setenv(app::printers::TEST_CA_ENV, (dir_->path() / "ca.pem").c_str(), 1);
    saved_ = bc::endpoints();
    auto changed = saved_;
    changed.api_base = base();
    bc::set_endpoints(changed);
  }
  void TearDown() override {
    bc::set_endpoints(saved_);
    ::unsetenv(app::printers::TEST_CA_ENV);
    server_.reset();
  }
  // Reads the port from the running double, so server_ must exist before this is called; SetUp
  // creates it first.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port); }
  // Catches only the lookup's own error type; another exception escapes and fails the test. A call
  // that does not throw yields "kein Fehler", which matches no expected message, so a missing
  // error shows up in the comparison.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const bc::BambuAccountLookupError& e) {
      return e.what();
    }
    return "kein Fehler";
  }

  static test_common::TempDir* dir_;
  std::unique_ptr<HttpsDouble> server_;
  bc::Endpoints saved_;
};
test_common::TempDir* CloudLookup::dir_ = nullptr;

TEST_F(CloudLookup, UserIdWithTokenAndItsFailures) {
  // The uid arrives as a JSON number and must come back as plain decimal text.
  server_->answer("HTTP/1.1 200 OK", R"({"uid": 1234567890, "name": "x"})");
  EXPECT_EQ(bc::fetch_user_id("tok-1"), "1234567890");
  const auto heads = server_->heads();
  ASSERT_EQ(heads.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(heads[0].rfind("GET /v1/design-user-service/my/preference HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(heads[0].find("Authorization: Bearer tok-1\r\n"), std::string::npos);

  const std::string preference = base() + "/v1/design-user-service/my/preference";
  const std::string no_uid = "Antwort enthielt keine User-ID (uid) - Token evtl. falsch oder abgelaufen.";
  // The status is judged before the body: the 401 row carries a usable uid of 5 and still fails.
  // With status 200, a uid of 0, an empty one and a missing one all end in the same message.
  struct Case {
    std::string status_line, body, message;
  } cases[] = {
      {"HTTP/1.1 401 Unauthorized", R"({"uid": 5})",
       "Token wurde von Bambu abgelehnt (401) - bitte einen frischen Cookie-Wert aus MakerWorld holen."},
      {"HTTP/1.1 403 Forbidden", "{}",
       "Bambu-Cloud antwortete mit einem Fehler: 403 Client Error: Forbidden for url: " + preference},
      {"HTTP/1.1 502 Bad Gateway", "<html>bad</html>",
       "Bambu-Cloud antwortete mit einem Fehler: 502 Server Error: Bad Gateway for url: " + preference},
      {"HTTP/1.1 200 OK", "<html><body>Anmelden</body></html>",
       "Antwort der Bambu-Cloud konnte nicht gelesen werden (kein JSON)."},
      {"HTTP/1.1 200 OK", R"({"uid": 0})", no_uid},
      {"HTTP/1.1 200 OK", R"({"uid": ""})", no_uid},
      {"HTTP/1.1 200 OK", R"({"name": "x"})", no_uid},
  };
  for (const auto& c : cases) {
    server_->answer(c.status_line, c.body);
    EXPECT_EQ(error_of([] { bc::fetch_user_id("tok"); }), c.message) << c.status_line << c.body;
  }
}

TEST_F(CloudLookup, DevicesFromEitherList) {
  // An empty "devices" list gives way to "bind_list". A device without "name" is shown by its
  // model name, and without either by its id, as "B" is. The entry with an empty dev_id is
  // dropped, and an answer with neither list is an empty result, not an error.
  struct Case {
    std::string body;
    std::vector<bc::CloudDevice> want;
  } cases[] = {
      {R"({"devices": [], "bind_list": [{"dev_id": "01P00A1", "name": "Werkstatt"}]})", {{"01P00A1", "Werkstatt"}}},
      {R"({"devices": [{"dev_id": "A", "dev_model_name": "X1C"}, {"dev_id": ""}, {"dev_id": "B"}]})",
       {{"A", "X1C"}, {"B", "B"}}},
      {R"({"message": "success"})", {}},
  };
  for (const auto& c : cases) {
    server_->answer("HTTP/1.1 200 OK", c.body);
    EXPECT_EQ(bc::fetch_devices("tok"), c.want) << c.body;
  }
  EXPECT_EQ(server_->heads().back().rfind("GET /v1/iot-service/api/user/bind HTTP/1.1\r\n", 0), 0u);
}

TEST_F(CloudLookup, UntrustedCertificateAndPrivateAddressesAreRefused) {
  // With another CA the double's certificate is not trusted.
  ::setenv(app::printers::TEST_CA_ENV, (dir_->path() / "other.pem").c_str(), 1);
  EXPECT_EQ(error_of([] { bc::fetch_user_id("tok"); }).rfind("Bambu-Cloud nicht erreichbar: ", 0), 0u);
  // Without the seam loopback is no public address: nothing is sent.
  ::unsetenv(app::printers::TEST_CA_ENV);
  EXPECT_EQ(error_of([] { bc::fetch_user_id("tok"); }),
            "Bambu-Cloud nicht erreichbar: 127.0.0.1 ist keine öffentliche Adresse.");
  // Covers both calls above: a refused certificate ends the connection before a request head is
  // sent, and the refused address is never contacted.
  EXPECT_TRUE(server_->heads().empty());
}

}  // namespace

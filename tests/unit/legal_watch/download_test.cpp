// The address rewriting and the download of linked legal PDFs. The download
// runs against an HTTPS server on this machine with a certificate of the
// tests' own CA; only the explicit seams of DownloadOptions (loopback, test
// CA) let it connect there.

#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/legal_watch.h"
#include "common/temp_dir.h"

namespace {

namespace lw = app::legal_watch;

// Checks two steps that bring a linked PDF into the program: turning share links into direct
// addresses, and fetching them. The first two tests need no server; one compares rewritten
// strings, the other counts connections to show that a refused address never reaches the network.
// The remaining tests share one HTTPS server with fixed routes, started once per suite. Their
// options open loopback and trust the test CA, and an observer records the addresses a connection
// was asked for. Failures are compared by the exact German message where it is fixed, so a changed
// wording in the downloader breaks these tests.
struct Rewrite {
  const char* input;
  const char* expected;
};

TEST(DirectUrl, RewritesShareLinksAndLeavesTheRest) {
  // GitHub blob and raw links lose that path segment and their query, and move to the raw host
  // even from http. Scheme, host and segment match in either case, but owner, repository and file
  // keep theirs. For Dropbox each dl=0 is replaced as plain text, so x=dl=0&dl=0 becomes
  // x=dl=1&dl=1, and the scheme stays as typed. The notdropbox.com row guards against matching
  // only the end of the host name.
  const Rewrite cases[] = {
      {"https://github.com/acme/shop/blob/main/legal/agb.pdf?plain=1",
       "https://raw.githubusercontent.com/acme/shop/main/legal/agb.pdf"},
      {"https://github.com/acme/shop/raw/main/agb.pdf", "https://raw.githubusercontent.com/acme/shop/main/agb.pdf"},
      {"HTTPS://WWW.GITHUB.COM/Acme/Shop/BLOB/Main/AGB.pdf",
       "https://raw.githubusercontent.com/Acme/Shop/Main/AGB.pdf"},
      {"http://github.com/acme/shop/blob/main/agb.pdf", "https://raw.githubusercontent.com/acme/shop/main/agb.pdf"},
      {"https://github.com/acme/shop", "https://github.com/acme/shop"},
      {"https://github.com/acme/shop/tree/main/agb.pdf", "https://github.com/acme/shop/tree/main/agb.pdf"},
      {"https://www.dropbox.com/s/abc/agb.pdf?dl=0", "https://www.dropbox.com/s/abc/agb.pdf?dl=1"},
      {"https://dropbox.com/s/abc/agb.pdf?x=dl=0&dl=0", "https://dropbox.com/s/abc/agb.pdf?x=dl=1&dl=1"},
      {"http://www.dropbox.com/s/abc/agb.pdf?dl=0", "http://www.dropbox.com/s/abc/agb.pdf?dl=1"},
      {"https://www.dropbox.com/s/abc/agb.pdf?raw=1", "https://www.dropbox.com/s/abc/agb.pdf?raw=1"},
      {"https://example.org/agb.pdf?dl=0", "https://example.org/agb.pdf?dl=0"},
      {"https://notdropbox.com/s/agb.pdf?dl=0", "https://notdropbox.com/s/agb.pdf?dl=0"},
      {"  https://example.org/agb.pdf \n", "https://example.org/agb.pdf"},
      {"", ""},
  };
  for (const Rewrite& c : cases) EXPECT_EQ(lw::direct_url(std::string_view(c.input)), c.expected) << c.input;
  // A missing address gives an empty string rather than an exception.
  EXPECT_EQ(lw::direct_url(std::nullopt), "");
  // A very long typed address is handled like any other.
  const std::string rest(200000, 'a');
  EXPECT_EQ(lw::direct_url("https://github.com/o/r/blob/" + rest), "https://raw.githubusercontent.com/o/r/" + rest);
  EXPECT_EQ(lw::direct_url("https://example.org/" + rest), "https://example.org/" + rest);
}

TEST(Download, RefusesAnythingButHttpsWithoutNetwork) {
  // The Dropbox row matters because rewriting leaves its http scheme alone, so the address must
  // still be refused.
  for (const char* address : {"", "   ", "http://example.org/agb.pdf", "ftp://example.org/agb.pdf",
                              "http://www.dropbox.com/s/abc/agb.pdf?dl=0", "example.org/agb.pdf"}) {
    int connections = 0;
    auto options = lw::fetch_options();
    // Counts refused attempts as well as allowed ones, so zero means that not even an address
    // check took place.
    options.connection_observer = [&](const sockaddr&, bool) { ++connections; };
    try {
      lw::download(address, options);
      // Reached only when no exception was thrown; without it a download that wrongly succeeds
      // would pass unnoticed.
      ADD_FAILURE() << address;
    } catch (const lw::FetchError& e) {
      EXPECT_STREQ(e.what(), "Der Link muss mit https:// beginnen.") << address;
    }
    EXPECT_EQ(connections, 0) << address;
  }
}

// 30 * 1024 * 1024 bytes, the 30 MB named in the error message. It has to change together with the
// downloader's limit.
constexpr std::size_t CAP = 31457280;

class PdfServer {
 public:
  // The marker %PDF- is 5 bytes long, so exact_ comes to CAP bytes and over_ to CAP + 1, the
  // smallest size that must be refused.
  PdfServer()
      : server_((tls() / "server.pem").c_str(), (tls() / "server.key").c_str()),
        exact_("%PDF-" + std::string(CAP - 5, 'x')),
        over_("%PDF-" + std::string(CAP - 4, 'y')) {
    const auto body = [this](const char* path, std::string content, const char* type) {
      // The content is captured by value because the handler runs long after the constructor's
      // arguments are gone.
      server_.Get(path, [this, content, type](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.set_content(content, type);
      });
    };
    body("/agb.pdf", "%PDF-1.7 klein", "application/pdf");
    body("/octet.pdf", "%PDF-1.4 anders", "application/octet-stream");
    body("/leading.pdf", "\r\n \t%PDF-1.5 mit Vorlauf", "text/plain");
    body("/share.html", "<!DOCTYPE html><html>Teilen</html>", "text/html");
    body("/empty.pdf", "", "application/pdf");
    // The big bodies are reached through this, so the handler need not hold another 30 MB copy.
    server_.Get("/exact.pdf", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(exact_, "application/pdf");
    });
    server_.Get("/over.pdf",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(over_, "application/pdf"); });
    // The same size without a length in advance.
    server_.Get("/over-chunked.pdf", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/pdf", [this](std::size_t offset, httplib::DataSink& sink) {
        // With 262144 bytes a call, the 31457281 bytes take 120 full chunks and a last one of a
        // single byte.
        const std::size_t n = std::min<std::size_t>(262144, over_.size() - offset);
        // A failed write ends the transfer, as happens when the client hangs up on reaching the
        // cap.
        if (n > 0 && !sink.write(over_.data() + offset, n)) return false;
        if (offset + n == over_.size()) sink.done();
        return true;
      });
    });
    server_.Get("/missing.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // The body looks like a PDF on purpose, so only the status can cause the refusal.
      res.set_content("%PDF-1.7", "application/pdf");
    });
    const auto redirect = [this](const char* path, std::string target) {
      server_.Get(path, [this, target](const httplib::Request&, httplib::Response& res) {
        // The address for SELF is built per request, because port_ is still 0 while the routes are
        // registered.
        res.set_redirect(target == "SELF" ? base() + "/agb.pdf" : target);
      });
    };
    redirect("/to-pdf", "SELF");
    redirect("/relative", "/agb.pdf");
    redirect("/to-private", "https://10.0.0.7/agb.pdf");
    redirect("/to-lan6", "https://[fd00::1]/agb.pdf");
    redirect("/loop", "/loop");
    server_.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/agb.pdf");
    });
    // Binding comes before the thread starts, so port_ is set before a handler can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PdfServer() {
    // Stopping makes listen_after_bind return; only then can join finish. Destroying a thread that
    // is still joinable would terminate the program.
    server_.stop();
    thread_.join();
  }
  static std::filesystem::path tls() { return test_common::fixtures_dir() / "tls"; }
  // The prefix before the port is 18 characters long, and the test with the capital scheme cuts it
  // off with substr(18). Change both together.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  const std::string& exact() const { return exact_; }

 private:
  httplib::SSLServer server_;
  std::string exact_;
  std::string over_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class DownloadServer : public ::testing::Test {
 protected:
  // Shared by the whole suite, since building the server means filling two 30 MB strings.
  static void SetUpTestSuite() { server = new PdfServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static PdfServer* server;

  std::vector<std::string> connected;  // addresses a connection was asked for
  // Builds fresh options on each call, so a test can alter its copy without affecting others. The
  // observer writes into this fixture, so the options must not outlive the test.
  app::articles::DownloadOptions options() {
    auto o = lw::fetch_options();
    o.allow_loopback = true;
    o.test_ca_file = (PdfServer::tls() / "ca.pem").string();
    o.connection_observer = [this](const sockaddr& sa, bool allowed) {
      // Zeroed so that an address of another family is recorded as empty text.
      char text[INET6_ADDRSTRLEN] = {};
      if (sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
      else if (sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text, sizeof text);
      connected.push_back(std::string(text) + (allowed ? "" : " refused"));
    };
    return o;
  }
  std::string error_of(const std::string& path) {
    try {
      lw::download(server->url(path), options());
    } catch (const lw::FetchError& e) {
      return e.what();
    }
    // Matches no expected message, so a download that wrongly succeeds fails the comparison.
    // Exceptions other than FetchError pass through and fail the test.
    return "(kein Fehler)";
  }
};
PdfServer* DownloadServer::server = nullptr;

TEST_F(DownloadServer, ReturnsThePdfExactlyAsReceived) {
  EXPECT_EQ(lw::download(server->url("/agb.pdf"), options()), "%PDF-1.7 klein");
  // The announced type plays no part; leading white space stays in the result.
  EXPECT_EQ(lw::download(server->url("/octet.pdf"), options()), "%PDF-1.4 anders");
  EXPECT_EQ(lw::download(server->url("/leading.pdf"), options()), "\r\n \t%PDF-1.5 mit Vorlauf");
  // Scheme in capitals, redirects to https addresses (absolute and relative).
  EXPECT_EQ(lw::download("HTTPS://127.0.0.1:" + server->base().substr(18) + "/agb.pdf", options()), "%PDF-1.7 klein");
  EXPECT_EQ(lw::download(server->url("/to-pdf"), options()), "%PDF-1.7 klein");
  EXPECT_EQ(lw::download(server->url("/relative"), options()), "%PDF-1.7 klein");
}

TEST_F(DownloadServer, SizeCapIsInclusive) {
  EXPECT_EQ(lw::download(server->url("/exact.pdf"), options()).size(), CAP);
  // Refused both with a length announced in advance and, on the next line, when the size only
  // shows while reading.
  EXPECT_EQ(error_of("/over.pdf"), "Die Datei ist größer als 30 MB.");
  EXPECT_EQ(error_of("/over-chunked.pdf"), "Die Datei ist größer als 30 MB.");
}

TEST_F(DownloadServer, RefusalsCarryTheirMessages) {
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"/share.html", "Unter dem Link liegt keine PDF-Datei (bitte den direkten Link zur PDF verwenden)."},
      {"/empty.pdf", "Antwort war leer."},
      {"/missing.pdf", "Der Server antwortete mit dem Fehler 404."},
      {"/to-http", "Der Link leitet auf eine unverschlüsselte Adresse (http://) weiter."},
      {"/to-private", "Der Link führt zu keiner öffentlichen Adresse."},
      {"/to-lan6", "Der Link führt zu keiner öffentlichen Adresse."},
      {"/loop", "Der Link leitet zu oft weiter."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.path), c.message) << c.path;
}

TEST_F(DownloadServer, EveryHopIsCheckedBeforeItIsFollowed) {
  // The message is ignored here; what counts is the list the observer filled.
  error_of("/to-http");
  // One connection (the https server); the http hop was never connected.
  EXPECT_EQ(connected, std::vector<std::string>{"127.0.0.1"});
  // The list grows across downloads within a test, so it is emptied before the second one.
  connected.clear();
  error_of("/to-private");
  // The observer also hears of the refused hop, which shows that the redirect target was checked
  // as an address and turned down.
  EXPECT_EQ(connected, (std::vector<std::string>{"127.0.0.1", "10.0.0.7 refused"}));
}

TEST_F(DownloadServer, WithoutTheSeamsTheTestServerIsUnreachable) {
  // Loopback is no public address.
  auto o = options();
  o.allow_loopback = false;
  try {
    lw::download(server->url("/agb.pdf"), o);
    ADD_FAILURE();
  } catch (const lw::FetchError& e) {
    EXPECT_STREQ(e.what(), "Der Link führt zu keiner öffentlichen Adresse.");
  }
  // Without the test CA the certificate is refused.
  o = options();
  // Loopback is allowed again here, so the attempt gets past the address check and fails at the
  // certificate.
  o.test_ca_file.clear();
  try {
    lw::download(server->url("/agb.pdf"), o);
    ADD_FAILURE();
  } catch (const lw::FetchError& e) {
    // Only a part of the message is compared, unlike in the other refusals.
    EXPECT_NE(std::string(e.what()).find("sichere Verbindung"), std::string::npos) << e.what();
  }
}

}  // namespace

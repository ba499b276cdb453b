// The cloud account lookup against an HTTPS double on 127.0.0.1 whose
// certificate comes from a test CA made here and trusted through the test seam.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"
#include "common/temp_dir.h"
#include "support/process.h"

namespace bc = app::bambu_client;
namespace fs = std::filesystem;

namespace {

void run_ok(const std::vector<std::string>& argv) {
    const auto result = support::process::run(argv);
    ASSERT_TRUE(result.ok()) << argv[0] << ": " << result.err;
}

// Answers every request with the status line and body it is given; keeps the
// request heads it saw.
class HttpsDouble {
public:
    HttpsDouble(const fs::path& cert, const fs::path& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpsDouble() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    void answer(const std::string& status_line, const std::string& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        status_line_ = status_line;
        body_ = body;
    }
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return heads_;
    }
    int port = 0;

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                std::string head;
                char buffer[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                std::string reply;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    heads_.push_back(head);
                    reply = status_line_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
                }
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        }
    }
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string status_line_ = "HTTP/1.1 200 OK";
    std::string body_ = "{}";
    std::vector<std::string> heads_;
};

class CloudLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_common::TempDir("norvelka-cloud-lookup");
        const auto d = [](const char* name) { return (dir_->path() / name).string(); };
        // A test CA and a server certificate for 127.0.0.1: test-only keys made here.
        run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=Norvelka Test CA", "-keyout", d("ca.key"), "-out", d("ca.pem")});
        run_ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                d("server.key"), "-out", d("server.csr")});
        test_common::write_file(dir_->path() / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        run_ok({"openssl", "x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", d("san.ext"), "-out", d("server.pem")});
        run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Other CA",
                "-keyout", d("other.key"), "-out", d("other.pem")});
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
    std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port); }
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
    server_->answer("HTTP/1.1 200 OK", R"({"uid": 1234567890, "name": "x"})");
    EXPECT_EQ(bc::fetch_user_id("tok-1"), "1234567890");
    const auto heads = server_->heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET /v1/design-user-service/my/preference HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(heads[0].find("Authorization: Bearer tok-1\r\n"), std::string::npos);

    const std::string preference = base() + "/v1/design-user-service/my/preference";
    const std::string no_uid = "Antwort enthielt keine User-ID (uid) - Token evtl. falsch oder abgelaufen.";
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
    EXPECT_TRUE(server_->heads().empty());
}

}  // namespace

// The start script's decisions that need no process of their own: constants
// from the command line and the port probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_app/desktop_app.h"

namespace {

struct ArgsCase {
    std::vector<std::string> args;
    bool self_test;
    std::string first_page;
};

TEST(StartConstants, SelfTestSwitchAtAnyPositionAndFirstPage) {
    const std::vector<ArgsCase> cases = {
        {{"norvelka"}, false, ""},
        {{"norvelka", "--selbsttest"}, true, ""},
        {{"norvelka", "kunden/", "--selbsttest"}, true, ""},
        {{"norvelka", "kunden/", "x", "--selbsttest"}, true, ""},
        {{"norvelka", "--selbsttest=1"}, false, "--selbsttest=1"},
        {{"--selbsttest"}, false, ""},  // the program's own name is no argument
        {{"norvelka", "/auftraege/5"}, false, "/auftraege/5"},
    };
    for (const auto& c : cases) {
        const auto constants = desktop_app::compute_constants(c.args);
        EXPECT_EQ(constants.SELF_TEST, c.self_test) << c.args.back();
        EXPECT_EQ(constants.first_page, c.first_page) << c.args.back();
    }
}

TEST(StartConstants, AddressAndPerUserFolder) {
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    setenv("HOME", "/home/werkstatt", 1);
    const auto c = desktop_app::compute_constants({"norvelka"});
    if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
    EXPECT_EQ(c.URL, "http://127.0.0.1:5000/");
    EXPECT_EQ(c.LOCAL_DIR, "/home/werkstatt/.norvelka");
    EXPECT_EQ(c.LOG_PATH, "/home/werkstatt/.norvelka/norvelka.log");
    EXPECT_TRUE(c.PROJECT_DIR.is_absolute());
}

// A listening socket on a free loopback port; closing it leaves the port closed.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(PortProbe, ListeningPortCountsClosedPortDoesNot) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    EXPECT_TRUE(desktop_app::_port_in_use("127.0.0.1", listener.port()));
    listener.close();
    EXPECT_FALSE(desktop_app::_port_in_use("127.0.0.1", listener.port()));
}

TEST(PortProbe, UnusableAddressGivesFalse) {
    EXPECT_FALSE(desktop_app::_port_in_use("kein-host", 5000));
}

}  // namespace

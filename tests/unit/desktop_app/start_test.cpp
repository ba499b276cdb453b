// The start script's decisions that need no process of their own: constants
// from the command line and the port probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "desktop_app/desktop_app.h"
#include "app/db/connection.h"
#include "desktop_app/start_failure.h"
#include "sql/error.h"

namespace {

// Calls the start code's functions directly and compares their results with tables of cases:
// constants from arguments and HOME, refused options, the German failure texts and the port probe.
// The tests need no order among themselves; the one that changes HOME puts it back before checking
// its results. The probe is tried against a real Listener socket, first open and then closed.
struct ArgsCase {
  std::vector<std::string> args;
  bool self_test;
  std::string first_page;
};

TEST(StartConstants, SelfTestSwitchAtAnyPositionAndFirstPage) {
  // The switch counts only as an exact argument after the program name, and with it the first page
  // stays empty even if "kunden/" was given. "--selbsttest=1" is not the switch and comes back as
  // first page here; refusing it is left to _unknown_option, tested below.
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
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/werkstatt", 1);
  const auto c = desktop_app::compute_constants({"norvelka"});
  // An unset HOME is restored as unset, not as an empty string.
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(c.URL, "http://127.0.0.1:5000/");
  EXPECT_EQ(c.LOCAL_DIR, "/home/werkstatt/.norvelka");
  EXPECT_EQ(c.LOG_PATH, "/home/werkstatt/.norvelka/norvelka.log");
  // The folder depends on where the test program lies, so only its form can be checked.
  EXPECT_TRUE(c.PROJECT_DIR.is_absolute());
}

TEST(StartConstants, OptionsThatAreNotTheProgramsOwnAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> unknown;
  } cases[] = {
      {{"norvelka"}, std::nullopt},
      {{"norvelka", "/kunden/"}, std::nullopt},
      {{"norvelka", "kunden/"}, std::nullopt},
      {{"norvelka", "--selbsttest"}, std::nullopt},
      {{"norvelka", "--help"}, "--help"},
      {{"norvelka", "-h"}, "-h"},
      {{"norvelka", "-"}, "-"},
      {{"norvelka", "--selbsttest=1"}, "--selbsttest=1"},
      {{"norvelka", "/kunden/", "--version"}, "--version"},
      {{"-x"}, std::nullopt},  // the program's own name is no argument
  };
  // The expected value is the refused argument itself, also when it follows a page as in "/kunden/
  // --version"; a lone "-" is refused too.
  for (const auto& c : cases) EXPECT_EQ(desktop_app::_unknown_option(c.args), c.unknown) << c.args.back();
  const std::string usage = desktop_app::_usage("--help");
  // rfind at position 0 checks only the beginning, so the rest of the usage text may change as
  // long as it still names the switch.
  EXPECT_EQ(usage.rfind("Unbekannte Option: --help\nAufruf: norvelka [SEITE]\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("--selbsttest"), std::string::npos);
}

TEST(StartFailure, ReasonInGermanForTheUsualCauses) {
  namespace fs = std::filesystem;
  // Builds the same exception with differing error codes: the code selects the sentence, while the
  // path is quoted in it.
  const auto fs_error = [](int code) {
    return fs::filesystem_error("cannot create directories", fs::path("/srv/laden"),
                                std::error_code(code, std::generic_category()));
  };
  // The reasons are computed while the table is being built. Two of the cases are plain
  // std::runtime_error, so only their message text can tell the port from the pointer file;
  // LostDatabaseError brings its own sentence, which is passed on unchanged.
  struct Case {
    const char* name;
    std::string reason;
    std::string expected;
  } cases[] = {
      {"folder path through a file", desktop_app::detail::_failure_reason(fs_error(ENOTDIR)),
       "Der Ordner „/srv/laden“ lässt sich nicht anlegen: der Pfad führt über eine Datei statt über einen Ordner."},
      {"no rights", desktop_app::detail::_failure_reason(fs_error(EACCES)),
       "Der Ordner „/srv/laden“ lässt sich nicht anlegen oder nicht lesen: es fehlen die Rechte dafür."},
      {"damaged database", desktop_app::detail::_failure_reason(sql::Error("file is not a database", 26)),
       "Die Datenbank im Datenordner ist beschädigt oder keine Datenbank von Norvelka. "
       "Eine Sicherung liegt im Ordner „backups“ des Datenordners."},
      {"locked database", desktop_app::detail::_failure_reason(sql::Error("database is locked", 5)),
       "Die Datenbank ist von einem anderen Programm gesperrt."},
      {"port", desktop_app::detail::_failure_reason(std::runtime_error("cannot bind to 127.0.0.1:5000")),
       "Der Server kann seine Adresse nicht belegen; ein anderes Programm nutzt sie vielleicht schon."},
      {"pointer file",
       desktop_app::detail::_failure_reason(std::runtime_error("Datenordner-Zeigerdatei ist ein Ordner: /p")),
       "Die Datei „datenordner.txt“ neben dem Programm lässt sich nicht lesen."},
      {"lost database",
       desktop_app::detail::_failure_reason(app::db::LostDatabaseError("database.db ist leer", "Satz.")), "Satz."},
      {"anything else", desktop_app::detail::_failure_reason(std::logic_error("x")),
       "Ein unerwarteter Fehler ist aufgetreten."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason, c.expected) << c.name;

  // The whole message is compared, including line order and the final newline. SQLite result code
  // 26 has to appear by its name, SQLITE_NOTADB, next to the original error text.
  const std::string text = desktop_app::detail::_failure_text(
      sql::Error("file is not a database", 26), fs::path("/srv/laden"), fs::path("/home/w/.norvelka/norvelka.log"));
  EXPECT_EQ(text,
            "Norvelka konnte nicht starten.\n"
            "Die Datenbank im Datenordner ist beschädigt oder keine Datenbank von Norvelka. "
            "Eine Sicherung liegt im Ordner „backups“ des Datenordners.\n"
            "Datenordner: /srv/laden\n"
            "Technische Ursache: file is not a database (SQLITE_NOTADB)\n"
            "Protokoll: /home/w/.norvelka/norvelka.log\n");
}

// A listening socket on a free loopback port; closing it leaves the port closed.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and bind lets the system choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // getsockname overwrites the address with the one really bound, which is how the chosen port
    // becomes known; it arrives in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor after an explicit close() does not close a
    // descriptor number that may by then belong to something else.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  // Kept after close(), so that the test can probe the same port once nobody listens there.
  int port_ = 0;
};

TEST(PortProbe, ListeningPortCountsClosedPortDoesNot) {
  Listener listener;
  // Port 0 would mean that the listener was not set up, and the probes below would say nothing.
  ASSERT_GT(listener.port(), 0);
  EXPECT_TRUE(desktop_app::detail::_port_in_use("127.0.0.1", listener.port()));
  listener.close();
  EXPECT_FALSE(desktop_app::detail::_port_in_use("127.0.0.1", listener.port()));
}

TEST(PortProbe, UnusableAddressGivesFalse) {
  // Text that is no usable address must give false rather than an exception.
  EXPECT_FALSE(desktop_app::detail::_port_in_use("kein-host", 5000));
}

}  // namespace

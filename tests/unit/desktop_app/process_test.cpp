// The real program as a process: log lines of a full start and of a second
// start, the stop on SIGTERM, missing standard streams, and a pending
// data-folder move that runs before the port probe and restarts the program.
// The program serves on the fixed port 5000; when something else holds it,
// the tests that need it are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/data_folder/choice.h"
#include "app/network.h"
#include "common/setup_done.h"
#include "peers/imap_double.h"
#include "peers/smtp_peer.h"
#include "desktop_app/desktop_app.h"
#include "desktop_app/start_failure.h"
#include "virtual_display.h"
#include "sql/connection.h"
// Last: its macros (None, Bool, Success) would break the headers after it.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path program() {
  const char* dir = std::getenv("NORVELKA_PROGRAM_DIR");
  return fs::path(dir ? dir : ".") / "norvelka";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    // Beside the program when possible, so that a hard link to it works.
    fs::path base = fs::path(std::getenv("NORVELKA_PROGRAM_DIR") ? std::getenv("NORVELKA_PROGRAM_DIR") : "/tmp");
    std::string templ = (base / "desktop-app-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
      templ = (fs::temp_directory_path() / "desktop-app-test-XXXXXX").string();
      if (!mkdtemp(templ.data())) throw std::runtime_error("kein Testordner");
    }
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Streams { ToFile, Closed };

struct ProgramRun {
  fs::path exe = program();
  fs::path home;
  std::optional<fs::path> data_dir;
  Streams streams = Streams::ToFile;
  fs::path output;                // stdout and stderr with Streams::ToFile
  std::vector<std::string> args;  // after the program's name
  std::string display;            // DISPLAY, none when empty
  std::vector<std::string> env;   // "NAME=value" beside the fixed ones
};

// Starts the program without a display, in an environment of its own.
pid_t start(const ProgramRun& r) {
  std::vector<std::string> env = {"HOME=" + r.home.string(), "PATH=/usr/bin:/bin", "TZ=Europe/Berlin", "LANG=C.UTF-8"};
  if (r.data_dir) env.push_back("KESTRUN_DATA_DIR=" + r.data_dir->string());
  env.insert(env.end(), r.env.begin(), r.env.end());
  if (!r.display.empty()) {
    env.push_back("DISPLAY=" + r.display);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = r.exe.string();
  std::vector<std::string> arg_text = r.args;
  std::vector<char*> argv = {exe.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = r.output.string();
  const pid_t pid = fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (r.streams == Streams::Closed) {
      ::close(1);
      ::close(2);
    } else {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The exit code, or nothing when the process has not ended in time.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_text(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The messages of the start script ("root"), each record checked for its form.
std::vector<std::string> root_messages(const std::string& log) {
  static const std::regex record(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (INFO|WARNING|ERROR) ([A-Za-z_.]+): (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, record) && m[3] == "root") out.push_back(m[2].str() + " " + m[4].str());
  }
  return out;
}

// Holds 127.0.0.1:5000 so that the program finds it answering.
class Port5000 {
 public:
  bool bind() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The program's own connections that an earlier test's program closed
    // wait out their time on port 5000 with SO_REUSEPORT (the server
    // library's socket option); only a socket with it may bind beside them.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Port5000() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Occurrences of `text` in a file.
std::size_t count_in(const fs::path& file, const std::string& text) {
  const std::string content = read_text(file);
  std::size_t n = 0;
  for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++n;
  return n;
}

// One full start that is ended by SIGTERM once it serves; `while_serving`
// runs in between. Answers the exit code.
template <class F>
std::optional<int> serve_once(const ProgramRun& r, F while_serving) {
  const fs::path log = r.home / ".norvelka" / "norvelka.log";
  const std::size_t before = count_in(log, "Server gestartet auf");
  const pid_t pid = start(r);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (count_in(log, "Server gestartet auf") == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  if (count_in(log, "Server gestartet auf") == before) {
    stop(pid);
    ADD_FAILURE() << "kein Start: " << read_text(r.output) << read_text(log);
    return std::nullopt;
  }
  while_serving();
  ::kill(pid, SIGTERM);
  const auto code = wait_exit(pid, 30s);
  if (!code) stop(pid);
  return code;
}

// A program folder of its own (the executable linked or copied, app/ beside
// it), for the files the program keeps beside itself.
fs::path own_program_folder(const fs::path& folder) {
  fs::create_directories(folder);
  std::error_code ec;
  fs::create_hard_link(program(), folder / "norvelka", ec);
  if (ec) fs::copy_file(program(), folder / "norvelka");
  fs::create_directory_symlink(program().parent_path() / "app", folder / "app");
  return folder / "norvelka";
}

const char* const PORT_TAKEN = "Port 5000 ist von einem anderen Programm belegt";

TEST(ProgramProcess, FullStartSecondStartAndStopOnSigterm) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  TempDir dir;
  ProgramRun first;
  first.home = dir.path() / "home";
  first.data_dir = dir.path() / "daten";
  first.output = dir.path() / "erster.txt";
  fs::create_directories(first.home);
  const fs::path log = first.home / ".norvelka" / "norvelka.log";

  const pid_t a = start(first);
  if (!wait_for_text(log, "Server gestartet auf", 60s)) {
    stop(a);
    FAIL() << "kein Start: " << read_text(first.output) << read_text(log);
  }
  EXPECT_TRUE(desktop_app::detail::_port_in_use());

  ProgramRun second = first;
  second.output = dir.path() / "zweiter.txt";
  const pid_t b = start(second);
  const auto second_exit = wait_exit(b, 30s);
  if (!second_exit) stop(b);
  EXPECT_EQ(second_exit, 0) << read_text(second.output);

  ::kill(a, SIGTERM);
  const auto first_exit = wait_exit(a, 30s);
  if (!first_exit) stop(a);
  EXPECT_EQ(first_exit, 0) << read_text(first.output);

  const auto messages = root_messages(read_text(log));
  std::vector<std::string> expected = {
      "INFO Server lauscht auf 127.0.0.1:5000",
      "INFO Server gestartet auf http://127.0.0.1:5000/",
      "INFO Server laeuft bereits auf Port 5000 - oeffne nur ein weiteres Fenster.",
      "INFO Server beendet.",
  };
  std::vector<std::string> found;
  for (const auto& m : messages)
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) found.push_back(m);
  EXPECT_EQ(found, expected) << read_text(log);
  EXPECT_FALSE(fs::exists(*first.data_dir / "server.lock")) << "die Sperre wird beim Ende freigegeben";
}

// A POST to the program on port 5000 with its own Origin, the answer read to
// its end (or until the program closes the connection).
void post_to_program(const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nOrigin: http://127.0.0.1:5000\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

// SIGTERM while the copy of a sent mail waits on an IMAP server that sends
// its greeting one byte every few seconds: the program ends at once rather
// than when the copy's own deadline ends it, and the mail stays sent.
TEST(ProgramProcess, SigtermEndsTheProgramWhileAMailCopyWaits) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  peers::SmtpPeer smtp({"starttls"});
  peers::ImapDouble imap({"ssl"}, fs::path(smtp.ca_file()).parent_path());
  imap.script(R"({"greeting": 5})");
  TempDir dir;
  ProgramRun r;
  r.home = dir.path() / "home";
  r.data_dir = dir.path() / "daten";
  r.output = dir.path() / "ausgabe.txt";
  r.env = {"NORVELKA_MAIL_TEST_CA=" + smtp.ca_file()};
  fs::create_directories(r.home);
  std::thread request;
  std::chrono::steady_clock::time_point asked;
  const auto code = serve_once(r, [&] {
    test_common::mark_setup_done(*r.data_dir / "database.db");
    sql::Connection db(*r.data_dir / "database.db");
    auto settings = smtp.mail_settings();
    settings.insert(settings.end(), {{"mail_imap_save_sent", "1"},
                                     {"mail_imap_host", "localhost"},
                                     {"mail_imap_security", "ssl"},
                                     {"mail_imap_port", std::to_string(imap.port("ssl"))}});
    for (const auto& [key, value] : settings)
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.commit();
    request = std::thread([] { post_to_program("/einstellungen/email/testmail"); });
    EXPECT_TRUE(test_common::eventually([&] { return !imap.events("connect").empty(); }, 60s)) << read_text(r.output);
    asked = std::chrono::steady_clock::now();
  });
  const auto took = std::chrono::steady_clock::now() - asked;
  request.join();
  EXPECT_EQ(code, 0) << read_text(r.output);
  // Generous, and still well below the half minute the copy may take.
  EXPECT_LT(took, 15s);
  EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST(ProgramProcess, StartErrorIsLoggedAndToldInGermanAlsoWithoutStreams) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  TempDir dir;
  // A data folder that is a file: its folders cannot be made.
  write_text(dir.path() / "keinordner", "x");
  // A database file that is no database.
  write_text(dir.path() / "kaputt" / "database.db", std::string(4096, 'k'));
  struct Case {
    const char* name;
    fs::path data_dir;
    std::string reason;
  } cases[] = {
      {"data folder is a file", dir.path() / "keinordner",
       "lässt sich nicht anlegen: der Pfad führt über eine Datei statt über einen Ordner."},
      {"damaged database", dir.path() / "kaputt",
       "Die Datenbank im Datenordner ist beschädigt oder keine Datenbank von Norvelka."},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (Streams streams : {Streams::ToFile, Streams::Closed}) {
      ProgramRun r;
      r.home = dir.path() / ("home" + std::to_string(++run));
      fs::create_directories(r.home);
      r.data_dir = c.data_dir;
      r.output = dir.path() / ("ausgabe" + std::to_string(run) + ".txt");
      r.streams = streams;
      const pid_t pid = start(r);
      const auto code = wait_exit(pid, 60s);
      if (!code) stop(pid);
      EXPECT_EQ(code, 1) << c.name;
      const std::string log = read_text(r.home / ".norvelka" / "norvelka.log");
      EXPECT_EQ(log.find("Server gestartet"), std::string::npos);
      // The ERROR record of the start script with the reason.
      const auto messages = root_messages(log);
      const auto error = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("ERROR Start fehlgeschlagen: ", 0) == 0;
      });
      ASSERT_NE(error, messages.end()) << c.name << ": " << log;
      EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
      // The German text on standard error, which without streams lands in the log.
      const std::string told = streams == Streams::ToFile ? read_text(r.output) : log;
      EXPECT_NE(told.find("Norvelka konnte nicht starten.\n"), std::string::npos) << c.name << ": " << told;
      EXPECT_NE(told.find(c.reason), std::string::npos) << told;
      EXPECT_NE(told.find("Datenordner: " + c.data_dir.string()), std::string::npos) << told;
    }
  }
}

// Whether a top-level window with this title is on the X display.
bool window_with_title(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool found = false;
  Window root_window = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_window, &parent, &children, &count)) {
    // GTK names its windows in UTF-8 in _NET_WM_NAME.
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* name = nullptr;
      if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &name) == Success &&
          name) {
        found = title == std::string(reinterpret_cast<char*>(name), items);
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

TEST(ProgramProcess, StartErrorShowsAnErrorWindowOnADisplay) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  if (auto missing = start_virtual_display()) GTEST_SKIP() << *missing;
  TempDir dir;
  write_text(dir.path() / "kaputt" / "database.db", std::string(4096, 'k'));
  ProgramRun r;
  r.home = dir.path() / "home";
  r.data_dir = dir.path() / "kaputt";
  r.output = dir.path() / "ausgabe.txt";
  r.display = std::getenv("DISPLAY");
  fs::create_directories(r.home);
  const pid_t pid = start(r);
  EXPECT_TRUE(wait_for_text(r.output, "Norvelka konnte nicht starten.", 60s)) << read_text(r.output);
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = window_with_title(desktop_app::START_FAILED_TITLE);
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown) << read_text(r.output);
  // The start waits in the window until the user closes it.
  EXPECT_FALSE(wait_exit(pid, 1s).has_value());
  stop(pid);
}

TEST(ProgramProcess, UnknownOptionGivesUsageAndStartsNothing) {
  TempDir dir;
  ProgramRun r;
  r.home = dir.path() / "home";
  r.data_dir = dir.path() / "daten";
  r.output = dir.path() / "ausgabe.txt";
  r.args = {"--help"};
  fs::create_directories(r.home);
  const pid_t pid = start(r);
  const auto code = wait_exit(pid, 30s);
  if (!code) stop(pid);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(read_text(r.output).rfind("Unbekannte Option: --help\nAufruf: norvelka [SEITE]\n", 0), 0u)
      << read_text(r.output);
  EXPECT_FALSE(fs::exists(*r.data_dir));
  EXPECT_FALSE(fs::exists(r.home / ".norvelka"));
}

TEST(ProgramProcess, WithoutDataFolderSettingTheDataGoIntoThePerUserFolder) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  TempDir dir;
  ProgramRun r;
  r.exe = own_program_folder(dir.path() / "programm");
  r.home = dir.path() / "home";
  r.output = dir.path() / "ausgabe.txt";
  fs::create_directories(r.home);
  EXPECT_EQ(serve_once(r, [] {}), 0) << read_text(r.output);
  EXPECT_TRUE(fs::exists(r.home / ".local" / "share" / "norvelka" / "database.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "programm" / "data"));

  // A data folder beside the program that holds a database stays in use.
  fs::create_directories(dir.path() / "programm" / "data");
  fs::copy_file(r.home / ".local" / "share" / "norvelka" / "database.db",
                dir.path() / "programm" / "data" / "database.db");
  fs::remove_all(r.home / ".local");
  bool locked_beside = false;
  EXPECT_EQ(serve_once(r, [&] { locked_beside = fs::exists(dir.path() / "programm" / "data" / "server.lock"); }), 0)
      << read_text(r.output);
  EXPECT_TRUE(locked_beside);
  EXPECT_FALSE(fs::exists(r.home / ".local" / "share" / "norvelka"));
}

TEST(ProgramProcess, PendingMoveRunsBeforeTheProbeAndRestarts) {
  // The move must run although the port answers; the restarted program then
  // finds the port answering and, without a display, ends at once.
  Port5000 port;
  const bool held = port.bind();
  if (!held && !desktop_app::detail::_port_in_use()) GTEST_SKIP() << "Port 5000 nicht verfügbar";

  TempDir dir;
  const fs::path prog = dir.path() / "programm";
  const fs::path old_data = dir.path() / "alt";
  const fs::path new_data = dir.path() / "neu";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // A program folder of its own: the request and pointer files lie beside the program.
  own_program_folder(prog);
  fs::create_directories(old_data);
  {
    sql::Connection db(old_data / "database.db");
    db.execute("CREATE TABLE t (x)");
    db.execute("INSERT INTO t VALUES (1)");
    db.commit();
  }
  write_text(old_data / "kunden" / "K-0001" / "foto.jpg", "jpeg");
  write_text(prog / "datenordner.txt", old_data.string());
  app::data_folder::MoveOptions options;
  options.base_dir = prog;
  app::data_folder::request_change(old_data, new_data, "kopieren", options);
  ASSERT_TRUE(app::data_folder::pending(prog));

  ProgramRun r;
  r.exe = prog / "norvelka";
  r.home = home;
  r.output = dir.path() / "ausgabe.txt";
  const pid_t pid = start(r);
  const auto code = wait_exit(pid, 120s);
  if (!code) stop(pid);
  ASSERT_EQ(code, 0) << read_text(r.output);

  EXPECT_FALSE(app::data_folder::pending(prog));
  EXPECT_EQ(read_text(prog / "datenordner.txt"), new_data.string());
  EXPECT_EQ(read_text(new_data / "kunden" / "K-0001" / "foto.jpg"), "jpeg");
  const std::string result = read_text(prog / "datenumzug-ergebnis.json");
  EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << result;

  // The restarted program (no arguments, same home) logs the second start.
  const fs::path log = home / ".norvelka" / "norvelka.log";
  EXPECT_TRUE(wait_for_text(log, "Server laeuft bereits auf Port 5000", 60s)) << read_text(log);
  EXPECT_EQ(read_text(log).find("Server gestartet"), std::string::npos);
  // Give the restarted process its moment to end before the folder goes.
  std::this_thread::sleep_for(300ms);
}

TEST(ProgramProcess, FinishedMoveGivesOneNoticeAtTheNextStart) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  TempDir dir;
  ProgramRun r;
  r.exe = own_program_folder(dir.path() / "programm");
  r.home = dir.path() / "home";
  r.data_dir = dir.path() / "daten";
  r.output = dir.path() / "ausgabe.txt";
  fs::create_directories(r.home);
  // Without a pointer file beside the program the move's files lie in the user's configuration folder.
  const fs::path result = r.home / ".config" / "norvelka" / "datenumzug-ergebnis.json";
  auto notices = [&] {
    sql::Connection db(*r.data_dir / "database.db");
    std::vector<std::string> out;
    for (const sql::Row& row : db.execute("SELECT message, category, link FROM notifications "
                                          "WHERE link = '/einstellungen/?tab=system#section-datenordner' ORDER BY id"))
      out.push_back(row["message"].as_text() + " | " + row["category"].as_text());
    return out;
  };

  write_text(
      result,
      R"({"ok": true, "message": "Norvelka arbeitet jetzt mit den Daten in /srv/norvelka.", "from": "/a", "to": "/srv/norvelka"})");
  EXPECT_EQ(serve_once(r, [] {}), 0);
  EXPECT_FALSE(fs::exists(result));
  EXPECT_EQ(notices(), std::vector<std::string>{"Norvelka arbeitet jetzt mit den Daten in /srv/norvelka. | success"});

  // Consumed: the next start gives no notice; a failed move without message gives the default text.
  EXPECT_EQ(serve_once(r, [] {}), 0);
  EXPECT_EQ(notices().size(), 1u);
  write_text(result, R"({"ok": false, "message": ""})");
  EXPECT_EQ(serve_once(r, [] {}), 0);
  EXPECT_EQ(notices(), (std::vector<std::string>{"Norvelka arbeitet jetzt mit den Daten in /srv/norvelka. | success",
                                                 "Datenordner geändert. | error"}));
}

TEST(ProgramProcess, LanSharingBindsEveryInterfaceAndTellsTheLock) {
  if (desktop_app::detail::_port_in_use()) GTEST_SKIP() << PORT_TAKEN;
  TempDir dir;
  ProgramRun r;
  r.home = dir.path() / "home";
  r.data_dir = dir.path() / "daten";
  r.output = dir.path() / "ausgabe.txt";
  fs::create_directories(r.home);
  const fs::path log = r.home / ".norvelka" / "norvelka.log";
  const fs::path lock = *r.data_dir / "server.lock";

  std::string lock_off, lock_on;
  EXPECT_EQ(serve_once(r, [&] { lock_off = read_text(lock); }), 0);
  {
    sql::Connection db(*r.data_dir / "database.db");
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('lan_access_enabled', '1')");
    db.commit();
  }
  EXPECT_EQ(serve_once(r, [&] { lock_on = read_text(lock); }), 0);

  const auto messages = root_messages(read_text(log));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO Server lauscht auf 127.0.0.1:5000"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO Server lauscht auf 0.0.0.0:5000 (Heimnetz freigegeben)"),
            messages.end());
  EXPECT_NE(lock_off.find("\"url\": null"), std::string::npos) << lock_off;
  const auto lan = app::network::lan_url();
  EXPECT_NE(lock_on.find(lan ? "\"url\": \"" + *lan + "\"" : std::string("\"url\": null")), std::string::npos)
      << lock_on;
}

}  // namespace

// The limits of form fields and bodies through the pages: the customer form
// names a too long field and keeps what was typed, every other form is
// refused before its view runs, and a form body of megabytes is refused
// (over a real socket as it arrives, without the program holding it) as is a
// too long address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_app.h"
#include "sql/connection.h"
#include "web/server.h"

namespace {

class FormLimits : public test_common::TestApp {
 protected:
  FormLimits() : TestApp("form-limits") {}

  long long count(const char* table) {
    sql::Connection db = open_db();
    return db.scalar(std::string("SELECT count(*) FROM ") + table).as_int();
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(FormLimits, CustomerFormNamesTheTooLongFieldAndKeepsTheInput) {
  struct Case {
    const char* field;
    std::string value;
    const char* message;  // none: the customer is stored
  };
  const Case cases[] = {
      {"name", repeat("x", 201), "„Name“ ist zu lang: höchstens 200 Zeichen."},
      // Counted in characters, not bytes.
      {"name", repeat("ä", 200), nullptr},
      {"street", repeat("Weg ", 51), "„Straße“ ist zu lang: höchstens 200 Zeichen."},
      {"zip_code", repeat("1", 21), "„PLZ“ ist zu lang: höchstens 20 Zeichen."},
      {"phone", repeat("0", 51), "„Telefon“ ist zu lang: höchstens 50 Zeichen."},
      {"email", repeat("a", 250) + "@b.de", "„E-Mail“ ist zu lang: höchstens 254 Zeichen."},
  };
  long long stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value.size()));
    web::MultiDict form{{"name", "Anna Typ"}, {"city", "Typort"}};
    form.set(c.field, c.value);
    const auto page = client->post("/kunden/neu", form);
    if (!c.message) {
      EXPECT_EQ(page.status, 302);
      EXPECT_EQ(count("customers"), ++stored);
      continue;
    }
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, c.message)) << page.body.substr(0, 2000);
    EXPECT_TRUE(contains(page.body, "Typort"));
    EXPECT_EQ(count("customers"), stored);
  }
  // The edit form the same way; the stored customer keeps its name.
  const auto edit = client->post("/kunden/1/bearbeiten", {{"name", repeat("y", 300)}, {"city", "Neuort"}});
  EXPECT_EQ(edit.status, 200);
  EXPECT_TRUE(contains(edit.body, "„Name“ ist zu lang"));
  EXPECT_TRUE(contains(edit.body, "Neuort"));
  sql::Connection db = open_db();
  EXPECT_EQ(db.scalar("SELECT name FROM customers WHERE id = 1").as_text(), repeat("ä", 200));
}

// Any other form: the hook refuses it with a page that names the field and
// its limit; nothing is stored. A field no entry names has the default.
TEST_F(FormLimits, OtherFormsAreRefusedBeforeTheirViewRuns) {
  struct Case {
    const char* field;
    std::string value;
    const char* message;
  };
  const Case cases[] = {
      {"description", repeat("z", 10001), "„Beschreibung“ ist zu lang: höchstens 10.000 Zeichen."},
      {"category", repeat("k", 201), "„Kategorie“ ist zu lang: höchstens 200 Zeichen."},
      {"not_named_anywhere", repeat("q", 2001), "Ein Eingabefeld ist zu lang: höchstens 2.000 Zeichen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    web::MultiDict form{
        {"date", "2026-01-05"}, {"category", "Material"}, {"description", "Filament"}, {"amount", "12,50"}};
    form.set(c.field, c.value);
    const auto page = client->post("/ausgaben/neu", form, {{"Referer", "http://localhost/ausgaben/neu"}});
    EXPECT_EQ(page.status, 400);
    EXPECT_TRUE(contains(page.body, "Eingabe zu lang"));
    EXPECT_TRUE(contains(page.body, c.message)) << page.body.substr(0, 2000);
    EXPECT_TRUE(contains(page.body, "http://localhost/ausgaben/neu"));
    EXPECT_EQ(count("expenses"), 0);
  }
  // Within the limits the form goes to its view.
  EXPECT_EQ(client
                ->post("/ausgaben/neu", {{"date", "2026-01-05"},
                                         {"category", "Material"},
                                         {"description", repeat("z", 10000)},
                                         {"amount", "12,50"}})
                .status,
            302);
  EXPECT_EQ(count("expenses"), 1);
}

TEST_F(FormLimits, FormBodyOfMegabytesIsRefused) {
  const auto page = client->post("/kunden/neu", {{"name", std::string(5 << 20, 'n')}});
  EXPECT_EQ(page.status, 413);
  EXPECT_TRUE(contains(page.body, "Daten zu groß"));
  EXPECT_EQ(count("customers"), 0);
}

// ---- over a real socket

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool readable() {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string data;
    char buffer[8192];
    while (true) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return data;
      data.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A customer form whose head leaves open where its body ends, or whose
// lines cannot be read one way only, is answered at once with the page of
// an unreadable request (not the refusal of a foreign page, even when its
// Origin is among the lines that could not be read) and stores nothing.
TEST_F(FormLimits, MisframedFormsAreUnreadableAndStoreNothing) {
  using namespace std::string_literals;
  web::Server server(*application);
  const int port = server.start("127.0.0.1", 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string fields =
      "Host: " + host + "\r\nOrigin: http://" + host + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"two lengths",
       "POST /kunden/neu HTTP/1.1\r\n" + fields + "Content-Length: 9\r\nContent-Length: 10\r\n\r\nname=TWO1x"},
      {"negative length", "POST /kunden/neu HTTP/1.1\r\n" + fields + "Content-Length: -5\r\n\r\nname=TWO1"},
      {"chunked not last", "POST /kunden/neu HTTP/1.1\r\n" + fields +
                               "Transfer-Encoding: chunked, identity\r\n\r\n9\r\nname=TWO1\r\n0\r\n\r\n"},
      {"bare LF", "POST /kunden/neu HTTP/1.1\nHost: " + host + "\nOrigin: http://" + host +
                      "\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 9\n\nname=TWO1"},
      {"NUL in the path", "POST /kunden/n\0eu HTTP/1.1\r\n"s + fields + "Content-Length: 9\r\n\r\nname=TWO1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    ASSERT_TRUE(client.ok());
    client.send(c.request);
    // The server would wait 30 s for more, the client waits 20 s at most.
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer.substr(0, 300);
    EXPECT_TRUE(contains(answer, "Anfrage nicht lesbar")) << answer.substr(0, 2000);
    EXPECT_FALSE(contains(answer, "Norvelka-Seite")) << answer.substr(0, 2000);
  }
  EXPECT_EQ(count("customers"), 0);
  server.stop();
}

TEST_F(FormLimits, ServerRefusesHugeFormBodiesAndTooLongAddresses) {
  web::Server server(*application);
  const int port = server.start("127.0.0.1", 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string head = "POST /kunden/neu HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const long before = resident_kib();

  // 500 MB announced: refused before the body is read.
  {
    Client client(port);
    ASSERT_TRUE(client.ok());
    client.send(head + "Content-Length: 500000000\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 300);
    EXPECT_TRUE(contains(answer, "Daten zu groß"));
  }
  // 500 MB in chunks without a length: cut off as it arrives.
  {
    Client client(port);
    client.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\nname=" + std::string((1 << 20) - 5, 'n') + "\r\n";
    size_t sent = 0;
    // Until the answer comes (the connection closes right after it).
    while (sent < 500u << 20 && !client.readable() && client.send(chunk)) sent += 1 << 20;
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 300);
    EXPECT_LT(sent, 100u << 20);
  }
  const long growth_mib = (resident_kib() - before) / 1024;
  EXPECT_LT(growth_mib, 64);
  EXPECT_EQ(count("customers"), 0);

  // A search of 8,200 characters: the German page of a too long address.
  {
    Client client(port);
    client.send("GET /suche/?q=" + std::string(8200, 'a') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 414") << answer.substr(0, 300);
    EXPECT_TRUE(contains(answer, "Die Adresse ist zu lang")) << answer.substr(0, 2000);
  }
  server.stop();
}

// The bytes in `folder` and below.
std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// Uploads are checked by their head (host, origin, route, method and the
// route's bound) before a byte of them is stored, and every byte of a body
// counts against its route's bound however it is framed.
TEST_F(FormLimits, UploadsAreCheckedBeforeTheirBodyIsStored) {
  // The uploads' temporary files go to a folder of this test's own.
  const std::filesystem::path temp = data_dir / "temp";
  std::filesystem::create_directories(temp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", temp.c_str(), 1);
  web::Server server(*application);
  const int port = server.start("127.0.0.1", 0);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string boundary = "xx";
  const std::string part_head = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"l.png\"\r\n"
                                "Content-Type: image/png\r\n\r\n";
  struct Case {
    const char* name;
    std::string path, host, origin;
    std::string status, shown;
  };
  const Case cases[] = {
      {"foreign origin", "/zahlungen/erfassen", own, "http://evil.tld", "403", "Anfrage abgelehnt"},
      {"foreign host", "/zahlungen/erfassen", "evil.tld", "http://evil.tld", "400", "Unbekannte Adresse."},
      {"method not allowed", "/api/status", own, "http://" + own, "405", "Aktion nicht m"},
      {"route without files", "/kunden/neu", own, "http://" + own, "413", "Erlaubt sind höchstens 4 MB."},
      {"a logo of 50 MB", "/einstellungen/logo", own, "http://" + own, "413", "Erlaubt sind höchstens 20 MB."},
  };
  const std::string block(1 << 20, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t length = c.name == std::string("a logo of 50 MB") ? 50ull << 20 : 600ull << 20;
    Client client(port);
    ASSERT_TRUE(client.ok());
    client.send("POST " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: " + c.origin +
                "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + part_head);
    std::uintmax_t peak = 0;
    for (std::uint64_t sent = 0; sent < length && !client.readable() && client.send(block); sent += block.size())
      peak = std::max(peak, folder_bytes(temp));
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer.substr(0, 300);
    EXPECT_TRUE(contains(answer, c.shown)) << answer.substr(0, 3000);
    EXPECT_LT(std::max(peak, folder_bytes(temp)), 10u << 20);
  }
  // A chunked upload whose parts never end is cut off at its route's bound.
  {
    Client client(port);
    client.send("POST /einstellungen/logo HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                "\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + block + "\r\n";
    std::uint64_t sent = 0;
    while (sent < (500ull << 20) && !client.readable() && client.send(chunk)) sent += block.size();
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 300);
    EXPECT_TRUE(contains(answer, "Erlaubt sind höchstens 20 MB.")) << answer.substr(0, 3000);
    // What the sockets buffer on the way comes on top of the 20 MB read.
    EXPECT_LT(sent, 60ull << 20);
  }
  EXPECT_LT(folder_bytes(temp), 1u << 20);
  server.stop();
  if (old_tmpdir)
    setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(count("payments"), 0);
}

}  // namespace

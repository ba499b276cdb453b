// The image download against a web server on this machine. Only the
// explicit loopback seam of DownloadOptions lets the download reach it; the
// program's own entry point refuses it like any other non-public address.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/articles/catalogue.h"
#include "app/articles/image_download.h"
#include "articles_test_support.h"
#include "common/loopback.h"
#include "support/stop_signal.h"

namespace {

using namespace articles_test;
namespace articles = app::articles;
using Names = std::vector<std::string>;

// 10 x 1024 x 1024 bytes. /exact serves just this many and /over one more, which pins both sides
// of the limit.
constexpr std::size_t MiB10 = 10485760;

// The first bytes of each kind, as the download checks them.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "BILDDATEN";
// The literal is split because a hex escape swallows all hex digits after it: in one piece, the D
// and A of DATA would become part of the last escape.
const std::string JPEG = "\xff\xd8\xff" + std::string("DATA");
const std::string GIF = "GIF89a";
// The length of 12 is given because the text contains zero bytes; without it the string would end
// after RIFF.
const std::string WEBP = std::string("RIFF\0\0\0\0WEBP", 12);

// Keeps the PNG start in front and pads behind it, so that a large body can fail only on its size
// and not on its content. A size below that of PNG would cut the start short.
std::string png_of_size(std::size_t size, char fill) {
  std::string body = PNG;
  body.resize(size, fill);
  return body;
}

// Runs an HTTP server on a thread of its own and gives each path its own behaviour, from plain
// images to answers that never end. Handlers run on server threads while the test thread reads the
// results, so the counts are atomic and mutex_ guards user_agent_ and released_. Handlers that
// wait watch released_, which the destructor sets.
class ImageServer {
 public:
  ImageServer() : exact_(png_of_size(MiB10, 'x')), over_(png_of_size(MiB10 + 1, 'y')) {
    const auto image = [this](const char* path, const char* type, std::string body) {
      // The body is copied into the handler, as the lambda's argument is gone by the time a
      // request comes. The type is kept as a bare pointer, which works because callers pass string
      // literals.
      server_.Get(path, [this, type, body](const httplib::Request& req, httplib::Response& res) {
        note(req);
        if (*type) {
          res.set_content(body, type);
        } else {
          // Setting the body directly leaves the answer without a Content-Type, which set_content
          // would add.
          res.body = body;
        }
      });
    };
    // The capitals and the charset parameter are deliberate, as is Image/GIF below: the media type
    // has to be matched without regard to case or parameters.
    image("/png", "image/PNG; charset=x", PNG);
    image("/jpeg", "image/jpeg", JPEG);
    image("/gif", "Image/GIF", GIF);
    image("/webp", "image/webp", WEBP);
    image("/jpg", "image/jpg", JPEG);
    image("/svg", "image/svg+xml", "<svg/>");
    image("/avif", "image/avif", "AVIF");
    image("/html", "text/html", "<html></html>");
    image("/untyped", "", PNG);
    image("/empty", "image/png", "");
    // Bodies that are not what their media type says.
    image("/html-as-png", "image/png", "<!DOCTYPE html><html><body>Nicht gefunden</body></html>");
    image("/png-as-jpeg", "image/jpeg", PNG);
    image("/riff-as-webp", "image/webp", "RIFF");
    server_.Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 404;
      res.set_content("PNG", "image/png");
    });
    server_.Get("/exact", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(exact_, "image/png");
    });
    server_.Get("/over", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(over_, "image/png");
    });
    // The same sizes without a length in advance (chunked).
    const auto chunked = [this](const char* path, const std::string* body) {
      // Only a pointer to the body is kept, so it must point to something that lives as long as
      // the server, here the members exact_ and over_.
      server_.Get(path, [this, body](const httplib::Request& req, httplib::Response& res) {
        note(req);
        res.set_chunked_content_provider("image/png", [body](std::size_t offset, httplib::DataSink& sink) {
          // Sends pieces of up to 64 KiB: 10 MiB takes 160 of them, and /over-chunked needs a
          // 161st of a single byte. The client therefore learns that the limit is passed only at
          // the very end of the transfer.
          const std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
          if (n > 0 && !sink.write(body->data() + offset, n)) return false;
          if (offset + n == body->size()) sink.done();
          return true;
        });
      });
    };
    chunked("/exact-chunked", &exact_);
    chunked("/over-chunked", &over_);
    const auto redirect = [this](const char* path, std::string target) {
      server_.Get(path, [this, target](const httplib::Request& req, httplib::Response& res) {
        note(req);
        // SELF is resolved when the request arrives, because the port is not yet bound while the
        // handlers are being registered.
        res.set_redirect(target == "SELF" ? base() + "/png" : target);
      });
    };
    redirect("/to-png", "SELF");
    redirect("/to-private", "http://10.0.0.7/bild.png");
    redirect("/to-metadata", "http://169.254.169.254/latest/meta-data");
    redirect("/to-lan6", "http://[fd00::1]/bild.png");
    redirect("/to-mapped", "http://[::ffff:192.168.1.1]/bild.png");
    redirect("/to-file", "file:///etc/hostname");
    server_.Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_redirect("/loop");
    });
    // Headers and a few bytes, then nothing until the test ends.
    server_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_chunked_content_provider("image/png", [this](std::size_t offset, httplib::DataSink& sink) {
        // The first call sends three bytes, so the client has its headers and a started body. The
        // next call has a later offset and blocks; returning false then breaks the transfer off.
        if (offset == 0) return sink.write("abc", 3);
        hold();
        return false;
      });
    });
    // No answer at all until the test ends.
    server_.Get("/silent", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      hold();
      res.set_content("PNG", "image/png");
    });
    // A byte every 300 ms: never a stall, but endless.
    server_.Get("/trickle", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_chunked_content_provider("image/png", [this](std::size_t, httplib::DataSink& sink) {
        // Release ends the stream; otherwise the wait runs out after 300 ms and one more byte goes
        // out. Each byte comes well within a read time-out of a second, so only a limit on the
        // whole transfer can stop this.
        if (wait_released(std::chrono::milliseconds(300))) return false;
        return sink.write("x", 1);
      });
    });
    server_.Get("/toggle", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // The first request gets a JPEG and each later one a PNG, so one address changes its media
      // type between two downloads.
      if (toggles_++ == 0)
        res.set_content(JPEG, "image/jpeg");
      else
        res.set_content(PNG, "image/png");
    });
    server_.set_keep_alive_max_count(1);
    // Binding before the thread starts means port_ is set once and handlers can read it without a
    // lock. The system picks a free port, so tests running in parallel do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ImageServer() {
    {
      // Waiting handlers must be released before the server stops: the join waits for running
      // handlers, and one in hold() could otherwise keep it for up to 20 seconds.
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  int requests() const { return requests_; }
  // Returns a copy taken under the lock, with the value from the latest request.
  std::string user_agent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_agent_;
  }

 private:
  void note(const httplib::Request& req) {
    ++requests_;
    std::lock_guard<std::mutex> lock(mutex_);
    user_agent_ = req.get_header_value("User-Agent");
  }
  // Blocks until the destructor releases it, or for 20 seconds at most. The predicate ignores
  // spurious wake-ups and also sees a release that came before the wait began.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }
  // True means released, false means that the time ran out first.
  bool wait_released(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, d, [this] { return released_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string exact_;
  std::string over_;
  std::atomic<int> requests_{0};
  std::atomic<int> toggles_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string user_agent_;
};

// Each test gets its own server along with its own shop, so request counts and the /toggle state
// start at zero. The server is a member and outlives TearDown, which runs before the fixture is
// destroyed.
class DownloadTest : public ShopTest {
 protected:
  ImageServer server;
  fs::path folder() const { return data_dir / "bilder"; }
  articles::DownloadResult fetch_all(const std::vector<std::string>& paths,
                                     articles::DownloadOptions options = loopback()) {
    std::vector<std::string> urls;
    // Entries that begin with a slash become addresses on the test server; others, such as ftp
    // addresses or a bare file name, go through unchanged.
    for (const auto& p : paths) urls.push_back(p.rfind("/", 0) == 0 ? server.url(p) : p);
    return articles::download_images_to(folder(), urls, options);
  }
  Names fetch(const std::vector<std::string>& paths, articles::DownloadOptions options = loopback()) {
    return fetch_all(paths, options).saved;
  }
  // Generous time-outs: a loaded machine (tests run in parallel) must not
  // turn a slow local answer into a refused image.
  static articles::DownloadOptions loopback() {
    articles::DownloadOptions o;
    o.allow_loopback = true;
    o.timeout = std::chrono::seconds(10);
    o.total_timeout = std::chrono::seconds(60);
    return o;
  }
  // Short time-outs for the tests of stalls and endless answers.
  static articles::DownloadOptions impatient() {
    articles::DownloadOptions o = loopback();
    o.timeout = std::chrono::seconds(1);
    o.total_timeout = std::chrono::seconds(10);
    return o;
  }
};

TEST_F(DownloadTest, ImagesAreNamedByPositionAndMediaType) {
  const Names saved = fetch({"/png", "/missing", "/jpeg", "ftp://127.0.0.1/x.png", "bild.png", "/gif", "/webp"});
  // The number is the address's place in the list, counted from 1, and failed addresses leave
  // gaps: 2, 4 and 5 are missing here. The ending follows the media type, so image/jpeg becomes
  // .jpg.
  EXPECT_EQ(saved, (Names{"shop-1.png", "shop-3.jpg", "shop-6.gif", "shop-7.webp"}));
  EXPECT_EQ(read_file(folder() / "shop-1.png"), PNG);
  EXPECT_EQ(read_file(folder() / "shop-3.jpg"), JPEG);
  EXPECT_EQ(server.user_agent(), "Norvelka");
  // The saved files are images of the article's image list.
  for (const auto& name : saved) EXPECT_TRUE(articles::is_image_name(name));
}

TEST_F(DownloadTest, SchemeInCapitalsIsFetched) {
  std::string url = server.url("/png");
  // Replaces just the four letters of the scheme; host, port and path stay as they were.
  url.replace(0, 4, "HTTP");
  EXPECT_EQ(articles::download_images_to(folder(), {url}, loopback()).saved, (Names{"shop-1.png"}));
}

TEST_F(DownloadTest, OnlyTheFourMediaTypesCount) {
  // The media type decides before the content does: /jpg carries a real JPEG start under
  // image/jpg, and /untyped carries a PNG start without a type, yet neither is taken.
  EXPECT_EQ(fetch({"/jpg", "/svg", "/avif", "/html", "/untyped"}), Names{});
  // The folder is not created when there is nothing to store.
  EXPECT_FALSE(fs::exists(folder()));
}

// A body is stored only when its first bytes are of the kind its media type
// names, as an upload is checked: a page, an empty body or another kind is
// not, and is told as no image by its content.
TEST_F(DownloadTest, BodiesThatAreNotTheirKindAreNotStored) {
  const articles::DownloadResult r = fetch_all({"/html-as-png", "/empty", "/png-as-jpeg", "/riff-as-webp", "/png"});
  EXPECT_EQ(r.saved, (Names{"shop-5.png"}));
  std::vector<std::string> told;
  for (const articles::MissedImage& m : r.missed)
    told.push_back(std::to_string(m.position) + " " +
                   (m.why == articles::ImageMiss::not_an_image ? m.kind : "aus anderem Grund"));
  // The kind reported is the one the media type promised, not the one found: the PNG sent as
  // image/jpeg is told as jpg.
  EXPECT_EQ(told, (Names{"1 png", "2 png", "3 jpg", "4 webp"}));
  for (const char* name : {"shop-1.png", "shop-2.png", "shop-3.jpg", "shop-4.webp"})
    EXPECT_FALSE(fs::exists(folder() / name)) << name;
}

// What became of each address that gave no image.
TEST_F(DownloadTest, MissedAddressesSayWhy) {
  using Why = articles::ImageMiss;
  // A free port has no listener, so the connection itself fails. That must be told as no_answer,
  // apart from a server that answers and then stalls.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_common::free_port()) + "/bild.png";
  const articles::DownloadResult r =
      fetch_all({"/missing", "ftp://127.0.0.1/x.png", closed, "/stall", "/html", "/png"}, impatient());
  EXPECT_EQ(r.saved, (Names{"shop-6.png"}));
  std::vector<std::pair<std::size_t, Why>> told;
  for (const articles::MissedImage& m : r.missed) told.emplace_back(m.position, m.why);
  EXPECT_EQ(told, (std::vector<std::pair<std::size_t, Why>>{
                      {1, Why::other}, {2, Why::other}, {3, Why::no_answer}, {4, Why::too_slow}, {5, Why::other}}));
  // Index 2 holds position 3, since the first three addresses all failed. The address is reported
  // as it was passed in.
  EXPECT_EQ(r.missed[2].url, closed);
}

// One deadline for all addresses: the transfer under way when it comes
// ends as too slow, and the addresses after it are not begun.
TEST_F(DownloadTest, TheDeadlineEndsTheTransferAndSkipsTheRest) {
  const auto start = std::chrono::steady_clock::now();
  articles::DownloadOptions options = loopback();
  // At one byte every 300 ms, about five bytes arrive before the deadline at 1.5 s. The time-outs
  // of 10 and 60 seconds are far off, so only the deadline can end the transfer.
  options.deadline = start + std::chrono::milliseconds(1500);
  const articles::DownloadResult r = fetch_all({"/trickle", "/png"}, options);
  EXPECT_EQ(r.saved, Names{});
  ASSERT_EQ(r.missed.size(), 2u);
  EXPECT_EQ(r.missed[0].why, articles::ImageMiss::too_slow);
  EXPECT_EQ(r.missed[1].why, articles::ImageMiss::not_tried);
  // Generous bound: the trickle alone would go on for the whole minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(DownloadTest, SizeLimitIsInclusive) {
  // Each size comes once with a length in the header and once chunked, so the limit has to hold
  // both for an announced size and for bytes counted on arrival.
  EXPECT_EQ(fetch({"/exact", "/over", "/exact-chunked", "/over-chunked"}), (Names{"shop-1.png", "shop-3.png"}));
  EXPECT_EQ(fs::file_size(folder() / "shop-1.png"), MiB10);
  EXPECT_EQ(fs::file_size(folder() / "shop-3.png"), MiB10);
  EXPECT_FALSE(fs::exists(folder() / "shop-2.png"));
  EXPECT_FALSE(fs::exists(folder() / "shop-4.png"));

  articles::DownloadOptions small = loopback();
  // WEBP is 12 bytes and fits exactly, while PNG with its 17 bytes is over. This shows that the
  // limit follows the option and is not fixed at 10 MiB.
  small.max_bytes = static_cast<std::int64_t>(WEBP.size());
  EXPECT_EQ(fetch({"/png", "/webp"}, small), (Names{"shop-2.webp"}));
}

// Turns an IPv4 or IPv6 socket address into text; another family gives an empty string. The buffer
// has the IPv6 length, which is enough for both.
std::string address_text(const sockaddr& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, buf, sizeof buf);
  } else if (sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

TEST_F(DownloadTest, RedirectsAreFollowedToPublicTargetsOnly) {
  EXPECT_EQ(fetch({"/to-png"}), (Names{"shop-1.png"}));

  // Each hop is checked at the address actually connected: targets in
  // private, link-local and unique-local networks, inside IPv6 or not, are
  // refused before any connection is made; other schemes are not followed,
  // and no loop goes on for ever.
  std::vector<std::string> refused;
  articles::DownloadOptions options = loopback();
  // Collects refused addresses only. The first hop to the test server is allowed under loopback()
  // and so does not show up in the list.
  options.connection_observer = [&](const sockaddr& sa, bool allowed) {
    if (!allowed) refused.push_back(address_text(sa));
  };
  EXPECT_EQ(fetch({"/to-private", "/to-metadata", "/to-lan6", "/to-mapped", "/to-file", "/loop"}, options), Names{});
  // The list follows the order of the requests. /to-file and /loop add nothing: the first is
  // dropped for its scheme, and the second only ever meets the permitted loopback address.
  EXPECT_EQ(refused, (Names{"10.0.0.7", "169.254.169.254", "fd00::1", "::ffff:192.168.1.1"}));
}

TEST_F(DownloadTest, LoopbackIsRefusedWithoutTheTestSeam) {
  articles::DownloadOptions plain;
  plain.timeout = std::chrono::seconds(1);
  int refused = 0;
  plain.connection_observer = [&](const sockaddr&, bool allowed) { refused += allowed ? 0 : 1; };
  const int before = server.requests();
  EXPECT_EQ(fetch({"/png", "http://localhost:1/png"}, plain), Names{});
  EXPECT_EQ(server.requests(), before);  // never connected
  EXPECT_GE(refused, 2);

  // The program's entry point uses the plain options.
  const std::int64_t article = add_article();
  EXPECT_EQ(articles::download_images(article, {server.url("/png")}).saved, Names{});
  EXPECT_FALSE(fs::exists(articles::folder(article, "bilder")));
  EXPECT_EQ(server.requests(), before);
}

TEST_F(DownloadTest, StallsAndEndlessAnswersAreCutOff) {
  const auto start = std::chrono::steady_clock::now();
  // /stall and /silent each run into the one-second time-out, and the image after them is still
  // fetched under its own number.
  EXPECT_EQ(fetch({"/stall", "/silent", "/png"}, impatient()), (Names{"shop-3.png"}));
  articles::DownloadOptions capped = impatient();
  // The steady bytes of /trickle never trigger the one-second time-out, so the total of 2 seconds
  // has to end it.
  capped.total_timeout = std::chrono::seconds(2);
  EXPECT_EQ(fetch({"/trickle"}, capped), Names{});
  // Generous bound: only shows that none of them waited for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(DownloadTest, ARaisedStopSignalFetchesNothing) {
  support::StopSignal stop;
  // The signal is raised before the download begins, so not even the first address may be
  // requested.
  stop.request();
  articles::DownloadOptions options = loopback();
  options.stop = &stop;
  const int before = server.requests();
  EXPECT_EQ(fetch({"/png", "/jpeg"}, options), Names{});
  EXPECT_EQ(server.requests(), before);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(DownloadTest, ReloadingOverwritesByNameAndKeepsOtherTypes) {
  EXPECT_EQ(fetch({"/toggle"}), (Names{"shop-1.jpg"}));
  // The ending is part of the name, so the PNG lands beside the earlier JPEG and does not replace
  // it.
  EXPECT_EQ(fetch({"/toggle"}), (Names{"shop-1.png"}));
  EXPECT_TRUE(fs::exists(folder() / "shop-1.jpg"));
  EXPECT_TRUE(fs::exists(folder() / "shop-1.png"));
  // Other content is put under the name first; otherwise a download that left the file alone would
  // pass as well.
  write_file(folder() / "shop-1.png", "alt");
  EXPECT_EQ(fetch({"/png"}), (Names{"shop-1.png"}));
  EXPECT_EQ(read_file(folder() / "shop-1.png"), PNG);
}

TEST_F(DownloadTest, UnwritableFolderSkipsTheImage) {
  // A regular file occupies the folder's path, so no folder can be created there. The download has
  // to report no image instead of throwing.
  write_file(folder(), "eine Datei, kein Ordner");
  EXPECT_EQ(fetch({"/png"}), Names{});
}

TEST(AllowedTargets, PublicUnicastOnly) {
  struct Case {
    const char* address;
    bool allowed;
    bool with_loopback;
  };
  const Case cases[] = {
      {"93.184.216.34", true, true},
      {"8.8.8.8", true, true},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"0.0.0.0", false, false},
      {"10.1.2.3", false, false},
      {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},
      {"172.32.0.1", true, true},
      {"192.168.178.1", false, false},
      {"169.254.169.254", false, false},
      {"100.64.0.1", false, false},
      {"224.0.0.251", false, false},
      {"239.255.255.250", false, false},
      {"255.255.255.255", false, false},
      {"2001:4860:4860::8888", true, true},
      {"::1", false, true},
      {"::", false, false},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:192.168.1.1", false, false},
      {"::ffff:8.8.8.8", true, true},
      {"::10.0.0.1", false, false},
      {"64:ff9b::a00:1", false, false},
      {"64:ff9b::808:808", true, true},
      {"2002:c0a8:101::1", false, false},
      {"fd12:3456::1", false, false},
      {"fc00::1", false, false},
      {"fe80::1", false, false},
      {"fec0::1", false, false},
      {"ff02::1", false, false},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    // A colon occurs only in the IPv6 texts, mapped forms included, so it picks the family to
    // parse with.
    if (std::string(c.address).find(':') == std::string::npos) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &in4->sin_addr), 1) << c.address;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1) << c.address;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&storage);
    EXPECT_EQ(articles::is_allowed_target(sa, false), c.allowed) << c.address;
    EXPECT_EQ(articles::is_allowed_target(sa, true), c.with_loopback) << c.address << " (loopback allowed)";
  }
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  // Families other than IPv4 and IPv6, and a null pointer, are refused even with loopback
  // permitted.
  EXPECT_FALSE(articles::is_allowed_target(&unix_address, true));
  EXPECT_FALSE(articles::is_allowed_target(nullptr, true));
}

}  // namespace

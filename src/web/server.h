// The HTTP server: cpp-httplib with one thread per connection (browsers
// keep connections open and some requests run for minutes, so a fixed pool
// would starve), TCP_NODELAY, request bodies streamed (multipart files go
// to temporary files as they arrive) and refused with 413 above the
// application's limit before they are read.
//
// Open connections are capped, a failed thread start closes only its
// connection, and a request head has a deadline however slowly it trickles
// in, and so has its body: with LAN sharing every device in the network can
// connect. So that other devices cannot crowd out this PC, each of their
// addresses holds a few connections at most, and together they never take
// the places kept for this PC; when places run short, idle kept-alive
// connections are closed first, then request heads that are slow to arrive,
// and a warning is logged once. Errors the server answers itself
// (unreadable head, too long address, unknown method) go through the
// application like every other error. A head is read strictly: lines end
// with CR LF and hold no NUL, and the body's end is named one way only
// (one Content-Length, or Transfer-Encoding "chunked" alone); any other
// head is answered with 400 before a byte of its body is read or a view
// runs, and its connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web {

class Application;

// Heavy views made at once by default: one per core, at least two. What they
// hold together (their tables while they are made, their texts until they
// have left) is bounded by the budget of their costs, not by their number.
size_t default_heavy_requests();

struct ServerOptions {
  // How long a connection may stay idle before its next request (and a new
  // one before its first) before it is closed.
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(5);
  // Requests per connection before it is closed.
  size_t keep_alive_max_count = 1000;
  // Seconds to wait for the next bytes of a request / for the peer to take the answer.
  long read_timeout = 30;
  long write_timeout = 30;
  // Time from the first byte of a request until its head (request line and
  // headers) is complete; a slower one is cut off without an answer.
  std::chrono::milliseconds request_head_timeout = std::chrono::seconds(30);
  // Time from the end of the head until the body is complete, lengthened by
  // the time its bytes so far take at `request_body_min_rate` bytes per
  // second: a large upload may take as long as it steadily arrives, a body
  // that trickles in is cut off without an answer.
  std::chrono::milliseconds request_body_timeout = std::chrono::seconds(30);
  std::uint64_t request_body_min_rate = 16 * 1024;
  // Connections served at once. When they are all taken, a new connection
  // closes an idle kept-alive one (the longest idle) or a request head that
  // has been arriving for `request_head_timeout_when_short`; where there is
  // none, one of this PC waits (and those after it in the accept backlog)
  // until a place frees, one of another device is closed at once.
  size_t max_connections = 400;
  // Places other devices never take: this PC is served whatever they do.
  size_t reserved_own_connections = 100;
  // Connections one address of another device holds at once (a browser
  // opens six); a further one makes room among that address's own as above.
  size_t max_connections_per_address = 32;
  std::chrono::milliseconds request_head_timeout_when_short = std::chrono::seconds(2);
  // Peer addresses of this PC, to which the two caps above do not apply:
  // its loopback addresses only (other 127.x addresses count as other
  // devices, as everywhere in the program).
  std::vector<std::string> own_addresses = {"127.0.0.1", "::1"};
  // Views with a cost (Application::set_endpoint_cost: pages that hold a
  // whole table while they are made) that run at once (0: the default above), and
  // the memory their costs may add up to; a further one waits in turn until
  // enough is free. Other requests (static files, the status poll, forms,
  // pages of one record) never wait for them. A heavy view that has been
  // running for `long_request` (waiting for a mail server, a printer, the
  // payment provider) no longer counts, so that a few slow ones cannot hold
  // up every page.
  size_t max_heavy_requests = 0;
  std::uint64_t heavy_budget = 160ull << 20;
  std::chrono::milliseconds long_request = std::chrono::seconds(3);
  // Documents made on request (HeavyKind::document: archives, CSV exports,
  // PDFs printed anew) wait in a lane of their own, so that the pages never
  // queue behind them: this many at once within this budget, counted until
  // they end however long they take (they are slow because they are large).
  // At most `max_waiting_documents` wait, each for `document_wait` at most;
  // a further one, or one that waited that long, is answered with 503 (try
  // again) instead of queueing without end.
  size_t max_document_requests = 2;
  std::uint64_t document_budget = 160ull << 20;
  size_t max_waiting_documents = 32;
  std::chrono::milliseconds document_wait = std::chrono::seconds(60);
  // When no request has run for this long after some did, the memory the
  // allocator keeps free from them is given back to the system.
  std::chrono::milliseconds trim_after_idle = std::chrono::seconds(1);
  // Plain GET and HEAD requests (see server.cpp) are read and answered by
  // the server itself rather than by the library's request chain, with the
  // same bytes; off, every request goes the library's way (tests compare).
  bool plain_requests_direct = true;
  // Runs a connection on a thread of its own; throws (std::system_error)
  // when no thread can be started. Replaceable for tests.
  std::function<void(std::function<void()>)> start_thread;
};

class Server {
 public:
  explicit Server(Application& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds to `host` ("127.0.0.1", "0.0.0.0", "::") and `port` (0: any free
  // port). Returns the bound port; throws std::runtime_error when it fails.
  int bind(const std::string& host, int port);
  int port() const { return port_; }
  // Serves until stop(); blocks the calling thread. Returns when every
  // connection thread has ended.
  void serve();
  // bind() and serve() on a thread of its own; returns the bound port once
  // the server accepts connections.
  int start(const std::string& host, int port);
  // Stops accepting, ends idle keep-alive connections, waits for requests
  // in progress and every connection thread. Safe to call more than once.
  void stop();
  bool running() const;
  // Connection threads alive now.
  size_t connection_threads() const;
  // Most heavy views (pages) that were being made at the same time.
  size_t peak_heavy_requests() const;
  // Most documents that were being made at the same time.
  size_t peak_document_requests() const;

 private:
  class ThreadPerConnection;
  class RequestGate;
  class Http;
  void install_handlers();
  Application& app_;
  ServerOptions options_;
  // Before the server: its handlers pass through the gate until it has stopped.
  std::unique_ptr<RequestGate> gate_;
  std::unique_ptr<Http> server_;
  std::shared_ptr<std::atomic<size_t>> active_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace web

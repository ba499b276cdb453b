#include "web/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "web/app.h"
#include "web/temp_file.h"

namespace web {

// Starts a thread for every accepted connection and, on shutdown, waits
// until all of them have ended.
class Server::ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<std::atomic<size_t>> active) : active_(std::move(active)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
      ++*active_;
    }
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(mutex_);
      --*active_;
      if (--running_ == 0) done_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::shared_ptr<std::atomic<size_t>> active_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t running_ = 0;
};

namespace {

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Request make_request(const httplib::Request& hreq) {
  Request request;
  request.method = hreq.method;
  const std::string& target = hreq.target;
  size_t question = target.find('?');
  request.path = percent_decode(question == std::string::npos ? target : target.substr(0, question), false);
  if (request.path.empty()) request.path = "/";
  request.query_string = question == std::string::npos ? "" : target.substr(question + 1);
  request.parse_query();
  for (const auto& [k, v] : hreq.headers) request.headers.add(k, v);
  request.parse_cookies();
  request.remote_addr = plain_ipv4(hreq.remote_addr);
  request.server_addr = plain_ipv4(hreq.local_addr);
  request.server_port = hreq.local_port;
  return request;
}

void write_response(Response& response, const Request& request, httplib::Response& hres) {
  hres.status = response.status;
  std::string content_type;
  for (const auto& [k, v] : response.headers) {
    if (iequals(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    if (iequals(k, "Content-Length")) continue;
    hres.headers.emplace(k, v);
  }
  if (response.file) {
    auto in = std::make_shared<std::ifstream>(*response.file, std::ios::binary);
    if (!*in) {
      hres.status = 500;
      hres.set_content("", "text/plain");
      return;
    }
    hres.set_content_provider(
        static_cast<size_t>(response.file_size), content_type,
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
          char buffer[64 * 1024];
          in->seekg(static_cast<std::streamoff>(offset));
          size_t want = std::min(length, sizeof buffer);
          in->read(buffer, static_cast<std::streamsize>(want));
          auto got = in->gcount();
          if (got <= 0) return false;
          return sink.write(buffer, static_cast<size_t>(got));
        });
    return;
  }
  if (!content_type.empty()) hres.headers.emplace("Content-Type", content_type);
  hres.body = std::move(response.body);
  (void)request;
}

// Reads the body: multipart parts stream to temporary files (fields stay in
// memory), anything else is kept as text. Counts bytes against `limit`.
void read_body(Request& request, const httplib::Request& hreq, const httplib::ContentReader& reader,
               std::optional<std::uint64_t> limit) {
  std::uint64_t total = 0;
  auto over_limit = [&](size_t more) {
    total += more;
    if (limit && total > *limit) {
      request.content_too_large = true;
      return true;
    }
    return false;
  };
  if (hreq.is_multipart_form_data()) {
    struct Part {
      httplib::MultipartFormData header;
      bool is_file = false;
      std::string value;
      std::shared_ptr<TemporaryFile> temp;
      int fd = -1;
      std::uint64_t size = 0;
    };
    std::optional<Part> part;
    bool write_failed = false;
    auto finish = [&] {
      if (!part) return;
      if (part->is_file) {
        if (part->fd >= 0) ::close(part->fd);
        request.files.emplace(part->header.name, FileStorage(part->header.name, part->header.filename,
                                                             part->header.content_type, part->temp, part->size));
      } else {
        request.form.add(part->header.name, std::move(part->value));
      }
      part.reset();
    };
    bool ok = reader(
        [&](const httplib::MultipartFormData& header) {
          finish();
          part.emplace();
          part->header = header;
          part->is_file = !header.filename.empty() || !header.content_type.empty();
          if (part->is_file) part->temp = TemporaryFile::create(&part->fd);
          return true;
        },
        [&](const char* data, size_t size) {
          if (over_limit(size)) return false;
          if (!part) return true;
          if (!part->is_file) {
            part->value.append(data, size);
            return true;
          }
          part->size += size;
          while (size > 0) {
            ssize_t n = ::write(part->fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              write_failed = true;
              return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
          }
          return true;
        });
    if (part && part->fd >= 0) {
      ::close(part->fd);
      part->fd = -1;
    }
    if (ok) {
      finish();
    } else {
      part.reset();
      request.form = {};
      request.files.clear();
      if (write_failed) throw std::runtime_error("cannot write uploaded file to the temporary folder");
      if (!request.content_too_large) request.malformed_body = true;
    }
    return;
  }
  bool ok = reader([&](const char* data, size_t size) {
    if (over_limit(size)) return false;
    request.body.append(data, size);
    return true;
  });
  if (!ok) {
    request.body.clear();
    if (!request.content_too_large) request.malformed_body = true;
    return;
  }
  request.parse_form_body();
}

// Idle keep-alive connections wait for their next request until their
// time-out; the library gives no handle on them. At shutdown the accepted
// sockets of our port are found among the process's descriptors and their
// reading side is shut: idle ones end at once, a request in progress still
// sends its answer.
void shut_reading_side_of_connections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &length) != 0) continue;
    int local_port = -1;
    if (addr.ss_family == AF_INET)
      local_port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
      local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (local_port != port) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RD);
  }
  closedir(dir);
}

}  // namespace

Server::Server(Application& app, ServerOptions options)
    : app_(app), options_(options), server_(std::make_unique<httplib::Server>()),
      active_(std::make_shared<std::atomic<size_t>>(0)) {
  server_->new_task_queue = [active = active_] { return new ThreadPerConnection(active); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(options_.keep_alive_max_count);
  server_->set_keep_alive_timeout(options_.keep_alive_timeout);
  server_->set_read_timeout(options_.read_timeout, 0);
  server_->set_write_timeout(options_.write_timeout, 0);
  if (auto limit = app_.config().max_content_length) server_->set_payload_max_length(static_cast<size_t>(*limit));
  // A client that asks before sending a too large body gets 413 at once.
  server_->set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response&) {
    auto limit = app_.config().max_content_length;
    auto length = content_length(req);
    return limit && length && *length > *limit ? 413 : 100;
  });
  install_handlers();
}

Server::~Server() { stop(); }

void Server::install_handlers() {
  static const std::string any = R"([\s\S]*)";
  auto plain = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request request = make_request(hreq);
    request.body = hreq.body;
    request.parse_form_body();
    Response response = app_.handle(request);
    write_response(response, request, hres);
  };
  auto streaming = [this](const httplib::Request& hreq, httplib::Response& hres,
                          const httplib::ContentReader& reader) {
    Request request = make_request(hreq);
    auto limit = app_.config().max_content_length;
    auto length = content_length(hreq);
    bool unread = false;
    if (limit && length && *length > *limit) {
      // Refused without reading the body; the connection cannot be reused.
      request.content_too_large = true;
      unread = true;
    } else {
      try {
        read_body(request, hreq, reader, limit);
      } catch (...) {
        request.malformed_body = true;
      }
      unread = request.content_too_large || request.malformed_body;
    }
    Response response = app_.handle(request);
    if (unread) response.headers.set("Connection", "close");
    write_response(response, request, hres);
  };
  server_->Get(any, plain);
  server_->Options(any, plain);
  server_->Post(any, streaming);
  server_->Put(any, streaming);
  server_->Patch(any, streaming);
  server_->Delete(any, streaming);
}

int Server::bind(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ < 0) throw std::runtime_error("cannot bind to " + host);
  } else {
    if (!server_->bind_to_port(host, port)) throw std::runtime_error("cannot bind to " + host + ":" + std::to_string(port));
    port_ = port;
  }
  return port_;
}

void Server::serve() { server_->listen_after_bind(); }

int Server::start(const std::string& host, int port) {
  int bound = bind(host, port);
  thread_ = std::thread([this] { serve(); });
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Server::stop() {
  bool was_running = server_->is_running();
  server_->stop();
  if (was_running && port_ > 0) {
    shut_reading_side_of_connections(port_);
    // A connection accepted just before the listening socket closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shut_reading_side_of_connections(port_);
  }
  if (thread_.joinable()) thread_.join();
}

bool Server::running() const { return server_->is_running(); }

size_t Server::connection_threads() const { return active_->load(); }

}  // namespace web

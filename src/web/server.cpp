#include "web/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "support/allocator.h"
#include "support/files.h"
#include "web/admission.h"
#include "web/app.h"
#include "web/plain_head.h"
#include "web/request_gate.h"
#include "web/temp_file.h"

// The library's reason phrases; its shared build exports the function
// without declaring it in its header.
namespace httplib::detail {
const char* status_message(int status);
}

namespace web {

using Clock = std::chrono::steady_clock;
using admission::Phase;
using admission::Place;
using admission::t_place;
using admission::t_probe;

namespace {

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields the library adds to every request it reads (the peer's and
// its own address); the request has them as its own members. A plain head
// has none of these names (read_plain_head).
bool set_by_library(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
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
  request.headers.reserve(hreq.headers.size());
  for (const auto& [k, v] : hreq.headers)
    if (!set_by_library(k)) request.headers.add(k, v);
  request.parse_cookies();
  request.remote_addr = plain_ipv4(hreq.remote_addr);
  request.server_addr = plain_ipv4(hreq.local_addr);
  request.server_port = hreq.local_port;
  return request;
}

class Connection;

// The connection served on this thread and what the handlers tell about its
// current request.
struct ConnectionState {
  Connection& stream;
  // The application answered the request (an error status included).
  bool answered = false;
  // The answer closes the connection (an unread body is left behind).
  bool close_after = false;
  // What the answer holds until it has left (Response::held_until_sent):
  // let go once the request is over, after its last byte was sent.
  std::shared_ptr<void> held_until_sent;
};
thread_local ConnectionState* t_connection = nullptr;

// Files up to this size are sent from memory rather than streamed.
constexpr std::uint64_t kSmallFile = 64 * 1024;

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
  if (response.file && response.file_size <= kSmallFile) {
    // Icons, styles and scripts go out in one piece, read at once.
    // A file that changed its size since it was looked at goes the long way.
    auto whole = support::files::read_file_upto(*response.file, static_cast<size_t>(response.file_size));
    if (whole && whole->size() == response.file_size) {
      if (!content_type.empty()) hres.headers.emplace("Content-Type", content_type);
      hres.body = std::move(*whole);
      return;
    }
  }
  if (response.file) {
    auto in = std::make_shared<std::ifstream>(*response.file, std::ios::binary);
    if (!*in) {
      hres.status = 500;
      hres.set_content("", "text/plain");
      return;
    }
    hres.set_content_provider(static_cast<size_t>(response.file_size), content_type,
                              [in, owner = response.file_owner](size_t offset, size_t length, httplib::DataSink& sink) {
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
  // A heavy view's place is freed once its text has left, not when it is
  // made: a burst of whole-table pages to slow readers would otherwise hold
  // any number of them at once. Every answer is written while its
  // connection's request is open, which keeps the place until its last byte
  // was sent; the text goes as any other (compressed where the client asks).
  if (response.held_until_sent && t_connection) t_connection->held_until_sent = std::move(response.held_until_sent);
  if (!content_type.empty()) hres.headers.emplace("Content-Type", content_type);
  hres.body = std::move(response.body);
  (void)request;
}

// Reads the body: multipart parts stream to temporary files (fields stay in
// memory), anything else is kept as text. Counts bytes against `limit`, and
// those of a multipart body's fields against `memory_limit`.
void read_body(Request& request, const httplib::Request& hreq, const httplib::ContentReader& reader,
               std::optional<std::uint64_t> limit, std::optional<std::uint64_t> memory_limit) {
  std::uint64_t total = 0, in_memory = 0;
  auto over_limit = [&](size_t more) {
    total += more;
    if (limit && total > *limit) {
      request.content_too_large = true;
      return true;
    }
    return false;
  };
  auto over_memory_limit = [&](size_t more) {
    in_memory += more;
    if (memory_limit && in_memory > *memory_limit) {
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
        std::string name = decode_text(part->header.name);
        request.files.emplace(name, FileStorage(name, decode_text(part->header.filename), part->header.content_type,
                                                part->temp, part->size));
      } else {
        request.form.add(decode_text(part->header.name), form_value(part->value));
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
            if (over_memory_limit(size)) return false;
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

// Waits until `fd` is ready for `events` or `deadline` has passed; true when
// it is ready (or broken: the next read or write tells).
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    int n = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;
  }
}

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// The items of a field list: split at commas, blanks and tabs around each
// trimmed, empty items left out.
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && is_space_or_tab(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_space_or_tab(item.back())) item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

// Whether the head says one way only where its body ends (RFC 9112,
// section 6): Content-Length fields of one length in digits (repeated the
// same, they count once), or Transfer-Encoding with "chunked" alone (the
// only coding read here) and no length beside it, over HTTP/1.1. Any other
// head could be read another way by a peer in between, so it is refused.
// A readable head is left with the one field the library reads, in its form.
bool read_framing(httplib::Request& req) {
  std::optional<std::uint64_t> length;
  const auto lengths = req.headers.equal_range("Content-Length");
  for (auto it = lengths.first; it != lengths.second; ++it) {
    const auto items = list_items(it->second);
    if (items.empty()) return false;
    for (const std::string_view item : items) {
      std::uint64_t value = 0;
      if (item.size() > 18 || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      std::from_chars(item.data(), item.data() + item.size(), value);
      if (length && *length != value) return false;
      length = value;
    }
  }
  const auto codings = req.headers.equal_range("Transfer-Encoding");
  size_t chunked = 0, others = 0;
  for (auto it = codings.first; it != codings.second; ++it) {
    const auto items = list_items(it->second);
    if (items.empty()) return false;
    for (const std::string_view item : items) {
      if (iequals(item, "chunked"))
        ++chunked;
      else
        ++others;
    }
  }
  const bool coded = codings.first != codings.second;
  if (coded && (chunked != 1 || others != 0 || length || req.version != "HTTP/1.1")) return false;
  if (coded) {
    req.headers.erase("Transfer-Encoding");
    req.headers.emplace("Transfer-Encoding", "chunked");
  } else if (length) {
    req.headers.erase("Content-Length");
    req.headers.emplace("Content-Length", std::to_string(*length));
  }
  return true;
}

// One accepted connection as the library reads and writes it. Besides the
// time-out of every single read it keeps the deadline of the request head,
// counted from the head's first byte, and that of the body, counted from the
// head's end and growing with the bytes that arrive: a client sending a
// byte now and then cannot hold its thread for ever. Past a deadline the
// connection is cut: reads and writes fail and nothing is answered. So is a
// connection whose place (when it has one) is shed to make room.
class Connection final : public httplib::Stream {
 public:
  Connection(int sock, const ServerOptions& options, Place* place = nullptr)
      : sock_(sock),
        place_(place),
        read_timeout_(std::chrono::seconds(options.read_timeout)),
        write_timeout_(std::chrono::seconds(options.write_timeout)),
        head_timeout_(options.request_head_timeout),
        body_timeout_(options.request_body_timeout),
        body_min_rate_(std::max<std::uint64_t>(options.request_body_min_rate, 1)) {}
  ~Connection() override { flush(); }

  bool is_readable() const override {
    if (cut()) return false;
    if (pos_ < end_) return true;
    auto deadline = Clock::now() + read_timeout_;
    if (in_body_) deadline = std::min(deadline, body_deadline());
    return wait_ready(sock_, POLLIN, deadline);
  }
  bool is_writable() const override { return !cut() && wait_ready(sock_, POLLOUT, Clock::now() + write_timeout_); }

  // Reads as read_some, but a body read against a bound (bound_body) fails
  // once it has passed it, however it is framed (chunked or not,
  // multipart or not): no more than one byte over the bound is taken from
  // the peer.
  ssize_t read(char* ptr, size_t size) override {
    if (!in_body_ || !body_bound_) return read_some(ptr, size);
    if (over_bound_) return -1;
    const std::uint64_t room = *body_bound_ - std::min(body_bytes_, *body_bound_) + 1;
    const ssize_t n = read_some(ptr, static_cast<size_t>(std::min<std::uint64_t>(size, room)));
    if (n > 0 && body_bytes_ > *body_bound_) {
      over_bound_ = true;
      return -1;
    }
    return n;
  }

  ssize_t read_some(char* ptr, size_t size) {
    // Once a line of the head was unreadable, the head ends with that line:
    // the library then answers it with 400 instead of reading on.
    if (in_head_ && head_fault_ && at_line_start_) return -1;
    // The library reads a request head one byte at a time.
    if (size == 1 && pos_ < end_ && !cut()) {
      const char c = buffer_[pos_++];
      if (in_head_) {
        scan_head(&c, 1);
        if (c != '\n') {
          if (line_.size() < kWatchedLine) line_ += c;
        } else {
          watch_head(&c, 1);
        }
      }
      if (in_body_) ++body_bytes_;
      *ptr = c;
      return 1;
    }
    if (cut()) return -1;
    if (pos_ == end_) {
      // Bytes that come in steadily after the deadline are not read either.
      if (in_body_ && Clock::now() >= body_deadline()) {
        cut_ = true;
        return -1;
      }
      auto deadline = Clock::now() + read_timeout_;
      if (in_head_) deadline = std::min(deadline, head_deadline_);
      if (in_body_) deadline = std::min(deadline, body_deadline());
      // What is held back must be out before the peer can be waited for
      // (it may be an interim answer the peer waits for itself).
      if (!flush() || shed()) return -1;
      const bool direct = !in_head_ && size >= buffer_.size();
      char* into = direct ? ptr : buffer_.data();
      const size_t room = direct ? size : buffer_.size();
      // Mostly the bytes are there already: only an empty socket is waited on.
      ssize_t n = receive(into, room, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(sock_, POLLIN, deadline)) {
          if (in_head_ && Clock::now() >= head_deadline_) cut_ = true;
          if (in_body_ && Clock::now() >= body_deadline()) cut_ = true;
          return -1;
        }
        if (shed()) return -1;
        n = receive(into, room, 0);
      }
      if (direct) {
        if (n > 0 && in_body_) body_bytes_ += static_cast<std::uint64_t>(n);
        return n;
      }
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - pos_);
    if (in_head_) {
      scan_head(buffer_.data() + pos_, n);
      watch_head(buffer_.data() + pos_, n);
    }
    if (in_body_) body_bytes_ += n;
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // The first write of an answer (its status line and fields) is held back
  // and leaves together with the next one (the body), or when the request
  // ends or the peer is read again: one segment instead of two for a small
  // answer.
  ssize_t write(const char* ptr, size_t size) override {
    if (cut()) return -1;
    if (hold_next_ && held_.empty() && size <= kHeldWrite) {
      hold_next_ = false;
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    hold_next_ = false;
    return send_with_held(ptr, size);
  }

  // Sends what is held back; false when the connection failed.
  bool flush() {
    hold_next_ = false;
    if (held_.empty()) return true;
    return send_with_held(nullptr, 0) >= 0;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  int socket() const override { return sock_; }

  // Waits up to `idle` for the first byte of the next request; false when
  // none came (or the peer closed). Starts the head's deadline.
  bool wait_for_request(std::chrono::milliseconds idle) {
    if (!flush()) return false;
    in_head_ = false;
    in_body_ = false;
    // A new connection's place counts as in its head from the start.
    if (place_ && answered_ && !place_->enter(Phase::idle)) return false;
    if (pos_ == end_ && !wait_ready(sock_, POLLIN, Clock::now() + idle)) return false;
    if (place_ && answered_ && !place_->enter(Phase::head)) return false;
    if (shed()) return false;
    answered_ = true;
    in_head_ = true;
    body_bound_.reset();
    over_bound_ = false;
    head_deadline_ = Clock::now() + head_timeout_;
    empty_host_ = false;
    first_line_ = true;
    method_.clear();
    host_.reset();
    line_.clear();
    head_fault_ = false;
    after_cr_ = false;
    at_line_start_ = true;
    framing_fault_ = false;
    return true;
  }
  // A plain head (read_plain_head) at the start of what has arrived, taken
  // as the library would read it; false leaves everything to the library.
  bool take_plain_head(httplib::Request& req) {
    if (cut()) return false;
    if (pos_ == end_) {
      ssize_t n = receive(buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n <= 0) return false;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t length = read_plain_head(std::string_view(buffer_.data() + pos_, end_ - pos_), req);
    if (length == 0) return false;
    watch_head(buffer_.data() + pos_, length);
    pos_ += length;
    return true;
  }

  // The head has been read; the body's deadline starts.
  void end_head() {
    in_head_ = false;
    in_body_ = true;
    body_start_ = Clock::now();
    body_bytes_ = 0;
    hold_next_ = true;
    if (place_ && !place_->enter(Phase::busy)) cut_ = true;
  }
  // Bounds the body of the current request to `limit` bytes as they come
  // over the wire (nullopt: no bound of its own).
  void bound_body(std::optional<std::uint64_t> limit) { body_bound_ = limit; }
  // The body passed its bound; what follows of it was never read.
  bool over_bound() const { return over_bound_; }
  // The head's fields leave the body's length open (refuse_framing): the
  // request is answered with 400 without a byte of its body being read.
  void refuse_framing() { framing_fault_ = true; }
  bool framing_fault() const { return framing_fault_; }
  bool cut() const { return cut_ || shed(); }
  // The head had a Host field with an empty value (the library drops such
  // fields, which would make the request look as if it had none).
  bool empty_host() const { return empty_host_; }
  // The method of the request line and the value of the Host field as they
  // came, for a head the library could not take (a too long address): its
  // answer goes to the request as the client sent it.
  const std::string& method() const { return method_; }
  const std::optional<std::string>& host() const { return host_; }

 private:
  ssize_t receive(char* ptr, size_t size, int flags) {
    ssize_t n;
    do n = ::recv(sock_, ptr, size, flags);
    while (n < 0 && errno == EINTR);
    return n;
  }

  // Sends the held bytes and then `size` bytes of `ptr` in one call where the
  // socket takes them, waiting for room only when it is full. Returns how
  // many of `ptr`'s bytes went out (all held bytes have gone first), -1 when
  // the connection failed or the time for writing ran out.
  ssize_t send_with_held(const char* ptr, size_t size) {
    while (true) {
      iovec parts[2];
      int count = 0;
      if (!held_.empty()) parts[count++] = {held_.data() + held_sent_, held_.size() - held_sent_};
      if (size > 0) parts[count++] = {const_cast<char*>(ptr), size};
      if (count == 0) return 0;
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (cut() || !wait_ready(sock_, POLLOUT, Clock::now() + write_timeout_)) return -1;
        continue;
      }
      auto sent = static_cast<size_t>(n);
      if (!held_.empty()) {
        const size_t left = held_.size() - held_sent_;
        if (sent < left) {
          held_sent_ += sent;
          continue;
        }
        sent -= left;
        held_.clear();
        held_sent_ = 0;
      }
      return static_cast<ssize_t>(sent);
    }
  }

  // The body's time so far plus what its bytes allow at the minimum rate.
  Clock::time_point body_deadline() const {
    const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
        body_bytes_ / body_min_rate_ * 1000 + body_bytes_ % body_min_rate_ * 1000 / body_min_rate_,
        std::uint64_t{1} << 40)));
    return body_start_ + body_timeout_ + earned;
  }

  bool shed() const { return place_ && place_->shed(); }

  static bool framing_field(std::string_view line) {
    for (std::string_view name : {std::string_view("content-length:"), std::string_view("transfer-encoding:")})
      if (line.size() >= name.size() && iequals(line.substr(0, name.size()), name)) return true;
    return false;
  }

  // Every line of a head ends with CR LF, and a head holds no NUL: a bare LF
  // or CR, which peers split lines at differently, or a NUL, which ends a
  // text early, makes it unreadable.
  void scan_head(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\0' || (after_cr_ && c != '\n') || (c == '\n' && !after_cr_)) head_fault_ = true;
      after_cr_ = c == '\r';
      at_line_start_ = c == '\n';
    }
  }

  // Follows the head line by line as the library consumes it.
  void watch_head(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') {
        const auto* newline = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        const size_t end = newline ? static_cast<size_t>(newline - data) : size;
        if (line_.size() < kWatchedLine) line_.append(data + i, std::min(end - i, kWatchedLine - line_.size()));
        i = end - 1;
        continue;
      }
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first_line_) {
        method_ = line.substr(0, std::min(line.find(' '), size_t{16}));
        first_line_ = false;
      } else if (line.size() >= 5 && iequals(line.substr(0, 5), "host:") && line_.size() < kWatchedLine) {
        std::string_view value = line.substr(5);
        while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
        while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
        if (value.empty()) empty_host_ = true;
        if (!host_) host_ = std::string(value);
      } else if (framing_field(line)) {
        // The library drops an empty field, which would hide that the
        // head named a length or coding it did not give.
        std::string_view value = line.substr(line.find(':') + 1);
        if (std::all_of(value.begin(), value.end(), is_space_or_tab)) framing_fault_ = true;
      }
      line_.clear();
    }
  }

  // The socket's two ends do not change: they are asked once per connection.
  void address_of(bool peer, std::string& ip, int& port) const {
    Address& known = peer ? peer_ : local_;
    if (!known.asked) {
      known.asked = true;
      look_up(peer, known.ip, known.port);
    }
    if (known.ip.empty()) return;
    ip = known.ip;
    port = known.port;
  }

  void look_up(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    int rc = peer ? getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &length)
                  : getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &length);
    if (rc != 0) return;
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      return;
    ip = host;
    if (addr.ss_family == AF_INET)
      port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }

  // Longer lines are followed only by their start (a Host field is never that long).
  static constexpr size_t kWatchedLine = 512;
  // An answer's head is a few hundred bytes; a larger first write goes at once.
  static constexpr size_t kHeldWrite = 16 * 1024;

  struct Address {
    bool asked = false;
    std::string ip;
    int port = 0;
  };

  int sock_;
  Place* place_;
  mutable Address peer_, local_;
  Clock::duration read_timeout_, write_timeout_, head_timeout_, body_timeout_;
  std::uint64_t body_min_rate_;
  std::array<char, 4096> buffer_{};
  size_t pos_ = 0, end_ = 0;
  bool in_head_ = false;
  bool cut_ = false;
  Clock::time_point head_deadline_{};
  bool in_body_ = false;
  Clock::time_point body_start_{};
  std::uint64_t body_bytes_ = 0;
  std::optional<std::uint64_t> body_bound_;
  bool over_bound_ = false;
  bool empty_host_ = false;
  bool head_fault_ = false;
  bool after_cr_ = false;
  bool at_line_start_ = true;
  bool framing_fault_ = false;
  bool first_line_ = true;
  bool answered_ = false;  // a request has been read on this connection
  std::string method_;
  std::optional<std::string> host_;
  std::string line_;
  bool hold_next_ = false;
  std::string held_;
  size_t held_sent_ = 0;
};

void mark_answered() {
  if (t_connection) t_connection->answered = true;
}

}  // namespace

// The library's server with the connection loop replaced by ours (see
// Connection): idle and head deadlines, the Host field kept when empty, a
// body-less request without length read as an empty body, and a
// "Connection: close" answer honoured.
class Server::Http final : public httplib::Server {
 public:
  explicit Http(const ServerOptions& options) : options_(options) {}

  // The library listens with a backlog of 5: connections that wait while
  // every place is taken (or come in a burst) would be refused by the
  // kernel and retried only after seconds. Listening again sets a longer one.
  void lengthen_backlog() {
    int sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

  // Shuts the reading side of every open connection: idle ones end at once,
  // a request in progress still sends its answer.
  void shut_reading_sides() {
    std::lock_guard lock(mutex_);
    for (int sock : open_) ::shutdown(sock, SHUT_RD);
  }

 protected:
  bool process_and_close_socket(int sock) override {
    if (t_probe) {
      *t_probe = sock;
      return false;
    }
    Place* place = t_place;
    {
      // Registered before the listening socket is looked at: stop() either
      // sees this connection or has already ended the loop below.
      std::lock_guard lock(mutex_);
      open_.insert(sock);
    }
    bool ret = false;
    try {
      ret = serve_connection(sock, place);
    } catch (...) {
      t_connection = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(sock);
    }
    if (place) place->places->closing(*place);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

 private:
  bool serve_connection(int sock, Place* place) {
    Connection stream(sock, options_, place);
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      if (!stream.wait_for_request(options_.keep_alive_timeout)) break;
      ConnectionState state{stream};
      t_connection = &state;
      bool connection_closed = false;
      httplib::Request plain;
      if (answer && stream.take_plain_head(plain))
        ret = answer_plain(stream, plain, count == 1);
      else
        ret = process_request(stream, count == 1, connection_closed,
                              [&stream](httplib::Request& req) { complete_head(stream, req); });
      t_connection = nullptr;
      if (!stream.flush()) break;
      if (!ret || connection_closed || state.close_after || stream.cut()) break;
    }
    return ret;
  }

  // Answers a plain head as the library answers a routed GET or HEAD: the
  // same fields in the same order, the same body, byte for byte, without
  // its reading a head byte by byte and its formatted writing.
  bool answer_plain(Connection& stream, httplib::Request& req, bool last) {
    // The addresses as members only: the fields of their names that the
    // library adds are left out of every request (make_request).
    stream.get_remote_ip_and_port(req.remote_addr, req.remote_port);
    stream.get_local_ip_and_port(req.local_addr, req.local_port);
    stream.end_head();
    httplib::Response res;
    res.version = "HTTP/1.1";
    try {
      answer(req, res);
    } catch (...) {
      if (!on_exception) throw;
      on_exception(req, res, std::current_exception());
    }
    if (res.status == -1) res.status = 200;
    if (res.status >= 400 && on_error) on_error(req, res);
    // Which of the fields below the answer has, found in one pass: the
    // library looks each one up in its case-insensitive map. The values
    // added here are the server's own (no line breaks to check).
    bool has_type = false, has_length = false, has_ranges = false;
    for (const auto& field : res.headers) {
      const std::string& name = field.first;
      has_type = has_type || iequals(name, "Content-Type");
      has_length = has_length || iequals(name, "Content-Length");
      has_ranges = has_ranges || iequals(name, "Accept-Ranges");
    }
    auto add = [&res](const char* name, std::string value) { res.headers.emplace(name, std::move(value)); };
    if (res.body.empty()) {
      if (res.content_length_ > 0) {
        add("Content-Length", std::to_string(res.content_length_));
        has_length = true;
      }
    } else {
      // Without an Accept-Encoding field the library compresses nothing.
      const auto type = req.headers.find("Accept-Encoding") == req.headers.end()
                            ? httplib::detail::EncodingType::None
                            : httplib::detail::encoding_type(req, res);
      std::unique_ptr<httplib::detail::compressor> compressor;
      std::string encoding;
      if (type == httplib::detail::EncodingType::Gzip) {
        compressor = std::make_unique<httplib::detail::gzip_compressor>();
        encoding = "gzip";
      } else if (type == httplib::detail::EncodingType::Brotli) {
        compressor = std::make_unique<httplib::detail::brotli_compressor>();
        encoding = "br";
      }
      if (compressor) {
        std::string compressed;
        if (compressor->compress(res.body.data(), res.body.size(), true, [&](const char* data, size_t size) {
              compressed.append(data, size);
              return true;
            })) {
          res.body.swap(compressed);
          add("Content-Encoding", encoding);
        }
      }
      add("Content-Length", std::to_string(res.body.size()));
      has_length = true;
    }
    if (last)
      add("Connection", "close");
    else
      add("Keep-Alive", keep_alive_text_);
    if (!has_type && (!res.body.empty() || res.content_length_ > 0 || res.content_provider_))
      add("Content-Type", "text/plain");
    if (!has_length && res.body.empty() && !res.content_length_ && !res.content_provider_) add("Content-Length", "0");
    if (!has_ranges && req.method == "HEAD") add("Accept-Ranges", "bytes");
    if (after_routing) after_routing(req, res);

    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += httplib::detail::status_message(res.status);
    head += "\r\n";
    for (const auto& [name, value] : res.headers) {
      if (name == "EXCEPTION_WHAT") continue;
      // Written as C strings, as the library does.
      head += std::string_view(name.c_str());
      head += ": ";
      head += std::string_view(value.c_str());
      head += "\r\n";
    }
    head += "\r\n";
    if (!write_all(stream, head.data(), head.size())) return false;
    if (req.method == "HEAD") return true;
    if (!res.body.empty()) return write_all(stream, res.body.data(), res.body.size());
    if (!res.content_provider_) return true;
    if (res.content_length_ == 0) {
      // The library would send such a body until the provider ends and then
      // close; no answer of ours is made that way.
      res.content_provider_success_ = false;
      return false;
    }
    size_t offset = 0;
    const size_t end = res.content_length_;
    bool ok = true;
    httplib::DataSink sink;
    sink.write = [&](const char* data, size_t size) {
      if (ok) {
        if (write_all(stream, data, size))
          offset += size;
        else
          ok = false;
      }
      return ok;
    };
    sink.is_writable = [&] { return ok && stream.is_writable(); };
    while (offset < end && svr_sock_ != INVALID_SOCKET) {
      if (!res.content_provider_(offset, end - offset, sink) || !ok) {
        res.content_provider_success_ = false;
        return false;
      }
    }
    res.content_provider_success_ = true;
    return true;
  }

  static bool write_all(httplib::Stream& stream, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = stream.write(data, size);
      if (n < 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 public:
  // The handlers the library is given, for the answers made without it.
  std::function<void(const httplib::Request&, httplib::Response&)> answer;
  std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)> on_exception;
  std::function<void(const httplib::Request&, httplib::Response&)> on_error;
  std::function<void(const httplib::Request&, httplib::Response&)> after_routing;
  void set_keep_alive_text() {
    keep_alive_text_ =
        "timeout=" + std::to_string(keep_alive_timeout_sec_) + ", max=" + std::to_string(keep_alive_max_count_);
  }

 private:
  std::string keep_alive_text_;

  static void complete_head(Connection& stream, httplib::Request& req) {
    stream.end_head();
    if (stream.framing_fault() || !read_framing(req)) {
      // Nothing of the body is read, and no interim answer invites it.
      stream.refuse_framing();
      req.headers.erase("Content-Length");
      req.headers.erase("Transfer-Encoding");
      req.headers.erase("Expect");
    }
    if (stream.empty_host() && !req.has_header("Host")) req.set_header("Host", "");
    // HTTP/1.1: without Content-Length and Transfer-Encoding a request has
    // no body; the library would wait for the peer to close instead.
    bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    if (body_method && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      req.set_header("Content-Length", "0");
  }

  const ServerOptions& options_;
  std::mutex mutex_;
  std::set<int> open_;
};

Server::Server(Application& app, ServerOptions options)
    : app_(app),
      options_(std::move(options)),
      gate_(std::make_unique<RequestGate>(
          RequestGate::LaneOptions{
              .places = options_.max_heavy_requests > 0 ? options_.max_heavy_requests : default_heavy_requests(),
              .budget = options_.heavy_budget,
              .long_after = options_.long_request,
          },
          RequestGate::LaneOptions{
              .places = std::max<size_t>(options_.max_document_requests, 1),
              .budget = options_.document_budget,
              .max_waiting = options_.max_waiting_documents,
              .max_wait = options_.document_wait,
          },
          options_.trim_after_idle)),
      server_(std::make_unique<Http>(options_)),
      active_(std::make_shared<std::atomic<size_t>>(0)) {
  server_->new_task_queue = [this] { return new ThreadPerConnection(active_, options_, app_.logger()); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(options_.keep_alive_max_count);
  // Only for the Keep-Alive header: the connection loop keeps the time.
  server_->set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(options_.keep_alive_timeout).count());
  server_->set_read_timeout(options_.read_timeout, 0);
  server_->set_write_timeout(options_.write_timeout, 0);
  if (auto limit = app_.config().max_content_length) server_->set_payload_max_length(static_cast<size_t>(*limit));
  install_handlers();
  app_.set_admission([gate = gate_.get()](std::uint64_t cost, HeavyKind kind) { return gate->admit(cost, kind); });
}

Server::~Server() {
  stop();
  app_.set_admission(nullptr);
}

size_t default_heavy_requests() {
  return std::max(std::thread::hardware_concurrency(), 2u);
}

void Server::install_handlers() {
  static const std::string any = R"([\s\S]*)";
  auto plain = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request request = make_request(hreq);
    request.body = hreq.body;
    request.parse_form_body();
    Response response = [&] {
      const RequestGate::Activity activity(*gate_);
      return app_.handle(request);
    }();
    mark_answered();
    write_response(response, request, hres);
  };
  auto streaming = [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader) {
    Request request = make_request(hreq);
    // Host, origin, route and method are checked before a byte of the body
    // is read or stored: a refused request leaves its body unread.
    const auto allowance = app_.body_allowance(request, hreq.is_multipart_form_data());
    const auto limit = allowance.limit;
    request.body_limit = limit;
    auto length = content_length(hreq);
    bool unread = false;
    if (allowance.refused) {
      unread = true;
    } else if (limit && length && *length > *limit) {
      // Refused without reading the body; the connection cannot be reused.
      request.content_too_large = true;
      unread = true;
    } else {
      if (t_connection) t_connection->stream.bound_body(limit);
      try {
        read_body(request, hreq, reader, limit, app_.config().max_form_memory_size);
      } catch (...) {
        request.malformed_body = true;
      }
      // The body was cut at its bound (read_body has dropped what it read):
      // a body too large, not an unreadable one.
      if (t_connection && t_connection->stream.over_bound()) {
        request.malformed_body = false;
        request.content_too_large = true;
      }
      unread = request.content_too_large || request.malformed_body;
    }
    Response response = [&] {
      const RequestGate::Activity activity(*gate_);
      return app_.handle(request);
    }();
    mark_answered();
    if (unread) response.headers.set("Connection", "close");
    write_response(response, request, hres);
  };
  // Requests without a body are answered before the library's routing,
  // which would try a regular expression on every path.
  server_->set_pre_routing_handler([plain](const httplib::Request& hreq, httplib::Response& hres) {
    // A head whose body could be read more than one way is answered with
    // 400 by the error handler, and no handler runs.
    if (t_connection && t_connection->stream.framing_fault()) {
      hres.status = 400;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hreq.method != "GET" && hreq.method != "HEAD" && hreq.method != "OPTIONS")
      return httplib::Server::HandlerResponse::Unhandled;
    plain(hreq, hres);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get(any, plain);
  server_->Options(any, plain);
  server_->Post(any, streaming);
  server_->Put(any, streaming);
  server_->Patch(any, streaming);
  server_->Delete(any, streaming);

  // A client that asks before sending a body that is refused by its head or
  // too large gets the answer at once, and the body is never sent.
  server_->set_expect_100_continue_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    Request request = make_request(hreq);
    const auto allowance = app_.body_allowance(request, hreq.is_multipart_form_data());
    const auto limit = allowance.limit;
    auto length = content_length(hreq);
    if (!allowance.refused && (!limit || !length || *length <= *limit)) return 100;
    request.body_limit = limit;
    request.content_too_large = !allowance.refused;
    Response response = app_.handle(request);
    mark_answered();
    response.headers.set("Connection", "close");
    write_response(response, request, hres);
    // This way of answering does not count the body itself.
    if (!hres.content_provider_) hres.set_header("Content-Length", std::to_string(hres.body.size()));
    return hres.status == 100 || hres.status == 417 ? 413 : hres.status;
  });

  // The errors the library answers itself (unreadable request line or
  // headers, unknown method, a failing handler) are answered by the
  // application like any other, with the connection closed after them: what
  // follows an unreadable head cannot be trusted to be the next request.
  auto on_exception = [this](const httplib::Request& hreq, httplib::Response& hres, std::exception_ptr error) {
    app_.logger().error("Anfrage " + hreq.method + " " + hreq.path +
                        " nicht beantwortbar: " + describe_exception(error));
    hres = httplib::Response();
    hres.status = 500;
    if (t_connection) t_connection->answered = false;
  };
  server_->set_exception_handler(on_exception);
  using Result = httplib::Server::HandlerResponse;
  auto on_error = [this](const httplib::Request& hreq, httplib::Response& hres) {
    if (!t_connection || t_connection->answered || t_connection->stream.cut()) return Result::Unhandled;
    try {
      Request request = make_request(hreq);
      // The library takes neither the request line nor the fields of a
      // head whose address is too long; it is still a request of its
      // method, to the host it names.
      if (hres.status == 414 && request.method.empty()) {
        request.method = t_connection->stream.method();
        if (!request.headers.contains("Host") && t_connection->stream.host())
          request.headers.set("Host", *t_connection->stream.host());
      }
      // An unreadable head leaves the addresses unset.
      std::string ip;
      int port = 0;
      if (request.remote_addr.empty()) {
        t_connection->stream.get_remote_ip_and_port(ip, port);
        request.remote_addr = plain_ipv4(ip);
      }
      if (request.server_addr.empty()) {
        t_connection->stream.get_local_ip_and_port(ip, port);
        request.server_addr = plain_ipv4(ip);
        request.server_port = port;
      }
      request.server_error = hres.status;
      Response response = app_.handle(request);
      response.headers.set("Connection", "close");
      hres.headers.clear();
      write_response(response, request, hres);
      return Result::Handled;
    } catch (...) {
      return Result::Unhandled;
    }
  };
  server_->set_error_handler(httplib::Server::HandlerWithResponse(on_error));
  auto after_routing = [](const httplib::Request&, httplib::Response& hres) {
    if (!iequals(hres.get_header_value("Connection"), "close")) return;
    hres.headers.erase("Keep-Alive");
    if (t_connection) t_connection->close_after = true;
  };
  server_->set_post_routing_handler(after_routing);

  // Plain GET and HEAD requests are read and answered without the library's
  // request chain, by the same handlers (see Http::answer_plain).
  if (options_.plain_requests_direct) {
    server_->answer = plain;
    server_->on_exception = on_exception;
    server_->on_error = [on_error](const httplib::Request& hreq, httplib::Response& hres) { on_error(hreq, hres); };
    server_->after_routing = after_routing;
    server_->set_keep_alive_text();
  }
}

int Server::bind(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ < 0) throw std::runtime_error("cannot bind to " + host);
  } else {
    if (!server_->bind_to_port(host, port))
      throw std::runtime_error("cannot bind to " + host + ":" + std::to_string(port));
    port_ = port;
  }
  server_->lengthen_backlog();
  return port_;
}

void Server::serve() {
  server_->listen_after_bind();
}

int Server::start(const std::string& host, int port) {
  int bound = bind(host, port);
  thread_ = std::thread([this] { serve(); });
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Server::stop() {
  server_->stop();
  server_->shut_reading_sides();
  if (thread_.joinable()) thread_.join();
}

bool Server::running() const {
  return server_->is_running();
}

size_t Server::connection_threads() const {
  return active_->load();
}

size_t Server::peak_document_requests() const {
  return gate_->peak(HeavyKind::document);
}

size_t Server::peak_heavy_requests() const {
  return gate_->peak();
}

}  // namespace web

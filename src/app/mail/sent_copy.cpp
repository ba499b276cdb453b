/*
 * Files a copy of a sent mail in the mailbox's sent folder over IMAP. `_copy_to_sent` decides from
 * the config whether a copy is due, `save_to_sent` runs the exchange, and a failure ends as a log
 * warning plus a message to the user. The order is fixed: connect, secure the connection, log in,
 * list the folders and choose one, APPEND, LOGOUT. One Session owns the socket, the TLS state and
 * the receive buffer; its waits on the socket go through wait_for(), which enforces the deadline
 * and the stop signal. Failures travel as exceptions up to save_to_sent(), which turns them into a
 * refused result.
 */
#include "app/mail/sent_copy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <typeinfo>

#include "app/notifications.h"
#include "app/mail/sending.h"
#include "support/encoding.h"
#include "support/errors.h"
#include "support/sigpipe.h"
#include "support/log.h"
#include "support/shared_value.h"
#include "support/text.h"
#include "web/context.h"

namespace app::mail::client {
using detail::_choose_sent_folder;
using detail::_folders_from_list;
using detail::_imap_date;
using detail::_quote_mailbox;

namespace {

using support::encoding::replace_invalid_utf8;

support::log::Logger logger() {
  return support::log::get_logger("app.email_client");
}

// A failure of the IMAP exchange; its message is shown to the user.
class ImapError : public support::UserError {
 public:
  using support::UserError::UserError;
};

// Takes the oldest error from OpenSSL's per-thread queue and drops the rest, so that a later
// SSL_get_error() is not misled by leftovers. An empty string means that nothing was queued.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

using support::SigpipeBlock;

// secure() needs the distinction because a certificate names IP addresses and host names in
// different fields, and SNI may carry only host names.
bool is_ip_address(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A TCP connection, optionally secured with TLS, that speaks IMAP: tagged
// commands, answers with literals. The socket is non-blocking: every wait
// polls it beside the stop signal, bounded by the wait's time and the
// copy's deadline, whichever comes first.
class Session final : public ImapConnection {
 public:
  // The deadline is set before connect() runs, so connecting uses up the same time budget as the
  // rest of the exchange. A constructed Session has an open socket but no TLS yet: the caller must
  // still call secure() or starttls().
  Session(std::string host, int port, const CopyLimits& limits)
      : host_(std::move(host)),
        port_(port),
        limits_(limits),
        deadline_(std::chrono::steady_clock::now() + limits.whole) {
    connect();
  }
  ~Session() override {
    if (ssl_) {
      SigpipeBlock block;
      SSL_shutdown(ssl_.get());  // sends the close notice, waits for nothing
    }
    // The TLS object goes before the descriptor it works on. SSL_set_fd() leaves the socket's
    // ownership here, so SSL_free() does not close it.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string server() const { return host_ + ":" + std::to_string(port_); }

  // The server's greeting; a BYE refuses the connection.
  void read_greeting() {
    const std::string line = read_line();
    if (!line.starts_with("* OK") && !line.starts_with("* PREAUTH"))
      throw ImapError("Der IMAP-Server " + server() + " hat die Verbindung abgelehnt: " + replace_invalid_utf8(line));
  }

  // Switches the plain connection to TLS with STARTTLS, which the server
  // must announce first: without it no password is sent.
  void starttls() {
    // Upper-casing makes the search case-blind, and comparing whole words keeps a longer name that
    // merely contains STARTTLS from counting.
    const ImapResponse caps = command("CAPABILITY");
    bool offered = false;
    for (const auto& u : caps.untagged) {
      const std::string line = support::text::upper(u.line);
      for (const std::string_view word : support::text::split_whitespace(line))
        if (word == "STARTTLS") offered = true;
    }
    if (caps.status != "OK" || !offered)
      throw ImapError("Der IMAP-Server " + server() +
                      " bietet keine verschlüsselte Verbindung (STARTTLS) an – ohne sie wird kein Passwort gesendet.");
    const ImapResponse answer = command("STARTTLS");
    if (answer.status != "OK")
      throw ImapError("Der IMAP-Server " + server() + " hat STARTTLS abgelehnt: " + answer.text);
    // Bytes sent before the handshake must not pass as answers after it.
    if (!buffer_.empty()) throw ImapError("Der IMAP-Server " + server() + " hat vor TLS weitere Daten gesendet.");
    // From here on write() and fill() take their TLS branch, because they go by whether ssl_ is
    // set.
    secure();
  }

  // The TLS handshake with certificate and host name verified.
  void secure() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) throw ImapError("TLS ist nicht verfügbar: " + openssl_error());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a bad chain or a wrong name makes SSL_connect() itself fail, so no IMAP
    // byte is exchanged with an unverified server. The expected name or address must therefore be
    // set before the handshake.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_.get());
    // Added to the system's CAs loaded above, not put in their place.
    if (const std::optional<std::string> ca = _test_ca_file())
      SSL_CTX_load_verify_locations(ctx_.get(), ca->c_str(), nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) throw ImapError("TLS ist nicht verfügbar: " + openssl_error());
    if (is_ip_address(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host_.c_str());
      SSL_set1_host(ssl_.get(), host_.c_str());
    }
    SSL_set_fd(ssl_.get(), fd_);
    // On a non-blocking socket SSL_connect() returns before the handshake is complete. It is
    // called again each time the socket is ready in the direction it asked for.
    for (;;) {
      int connected;
      int error;
      {
        SigpipeBlock block;
        connected = SSL_connect(ssl_.get());
        // SSL_get_error() must directly follow the call it explains, on the same thread, since it
        // also looks at the error queue and errno. Hence it stands inside the block, before
        // SigpipeBlock ends.
        error = connected == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), connected);
      }
      if (connected == 1) return;
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        try {
          wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        } catch (...) {
          ssl_.reset();  // no close notice after a handshake that never ended
          throw;
        }
        continue;
      }
      // Both details are read before ssl_ is reset, since the verify result lives in the SSL
      // object. Resetting it also keeps the destructor from sending a close notice on a failed
      // handshake.
      const long verify = SSL_get_verify_result(ssl_.get());
      const std::string detail = openssl_error();
      ssl_.reset();
      if (verify != X509_V_OK)
        throw ImapError("Das Zertifikat des IMAP-Servers " + server() +
                        " ist nicht gültig: " + X509_verify_cert_error_string(verify));
      throw ImapError("Die verschlüsselte Verbindung zum IMAP-Server " + server() + " ist fehlgeschlagen" +
                      (detail.empty() ? "." : ": " + detail));
    }
  }

  ImapResponse command(const std::string& line) override { return command({line}, {}); }

  // A command with literals: `texts` are the pieces between them, each but
  // the last ending in the "{N}" of the literal after it; a literal and the
  // text after it go out once the server asks for them with "+".
  ImapResponse command(const std::vector<std::string>& texts, const std::vector<std::string_view>& literals) {
    // Tags count up per connection. With implicit TLS, LOGIN is N1, LIST N2, APPEND N3 and LOGOUT
    // N4; with STARTTLS, CAPABILITY and STARTTLS take N1 and N2 first.
    const std::string tag = "N" + std::to_string(++tag_count_);
    write(tag + " " + texts.front() + "\r\n");
    // Index of the literal to send next. `texts` must hold exactly one entry more than `literals`,
    // as texts[next + 1] follows each of them. The literals are views, so their bytes must outlive
    // the call.
    std::size_t next = 0;
    std::size_t answer_bytes = 0;
    ImapResponse response;
    // The untagged lines of one answer together stay within MAX_ANSWER_BYTES.
    const auto count = [&](std::size_t bytes) {
      answer_bytes += bytes;
      if (answer_bytes > MAX_ANSWER_BYTES) too_long();
    };
    for (;;) {
      const std::string got = read_line();
      if (got.starts_with("+")) {
        // A "+" with no literal left to send means client and server disagree about the exchange,
        // so it ends here. If the server instead refuses a command before its literal, the tagged
        // answer below returns and the literal is never sent.
        if (next >= literals.size())
          throw ImapError("Unerwartete Antwort des IMAP-Servers: " + replace_invalid_utf8(got));
        std::string out(literals[next]);
        out += texts[next + 1];
        out += "\r\n";
        write(out);
        ++next;
        continue;
      }
      if (got.starts_with("* ")) {
        // A line may end in a literal "{N}"; the line after its bytes is
        // kept as a line of its own unless it is empty.
        std::string current = got.substr(2);
        // Example: `* LIST (\Sent) "/" {4}` followed by the bytes `Sent` and an empty line. The 20
        // characters after "* " and the 4 literal bytes count as 24, one entry with literal "Sent"
        // is stored, and the empty remainder ends the loop.
        for (;;) {
          count(current.size());
          ImapResponse::Untagged u{current, std::nullopt};
          const std::optional<std::size_t> size = literal_size(current);
          if (size) {
            // The announced size is checked before anything is read, so an oversized literal is
            // refused without being buffered.
            if (*size > MAX_LITERAL_BYTES) too_long();
            count(*size);
            u.literal = read_bytes(*size);
          }
          response.untagged.push_back(std::move(u));
          if (!size) break;
          current = read_line();
          if (current.empty()) break;
        }
        continue;
      }
      if (got.starts_with(tag + " ")) {
        // "N2 OK done" gives status "OK" and text "done". Without a blank the whole rest is the
        // status and the text stays empty.
        const std::string rest = got.substr(tag.size() + 1);
        const std::size_t blank = rest.find(' ');
        response.status = support::text::upper(rest.substr(0, blank));
        response.text = blank == std::string::npos ? "" : replace_invalid_utf8(rest.substr(blank + 1));
        // Only BAD throws. A NO is returned, because its meaning depends on the command: login()
        // raises an error, while _list_folders() carries on with an empty list.
        if (response.status == "BAD")
          throw ImapError("Der IMAP-Server hat den Befehl nicht verstanden: " + response.text);
        return response;
      }
      throw ImapError("Unerwartete Antwort des IMAP-Servers: " + replace_invalid_utf8(got));
    }
  }

  bool secured() const { return ssl_ != nullptr; }

 private:
  std::string host_;
  int port_;
  CopyLimits limits_;
  // Fixed once for the whole session and never extended, however many commands follow.
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Bytes received but not yet consumed. One chunk can hold several lines or part of a literal, so
  // read_line() and read_bytes() both take from its front and leave the rest.
  std::string buffer_;
  int tag_count_ = 0;

  [[noreturn]] void timed_out() const {
    throw ImapError("Der IMAP-Server " + server() + " hat nicht rechtzeitig geantwortet.");
  }
  [[noreturn]] void too_long() const {
    throw ImapError("Der IMAP-Server " + server() + " hat eine zu lange Antwort gesendet.");
  }
  [[noreturn]] static void stopped() {
    throw ImapError("Die Kopie wurde abgebrochen, weil das Programm beendet wird.");
  }

  bool stop_requested() const { return limits_.stop && limits_.stop->requested(); }

  // Ends the copy once it is past its deadline or the stop signal is raised:
  // asked before every read, so that a server that floods is cut off as
  // surely as one that never answers.
  void check_time() const {
    if (stop_requested()) stopped();
    if (std::chrono::steady_clock::now() >= deadline_) timed_out();
  }

  // Waits until the socket is ready for `events`, for at most one wait's
  // time and never past the deadline; the stop signal ends the wait at once.
  void wait_for(short events) const {
    for (;;) {
      // Asked in each round, so a stop or a passed deadline is noticed even when the socket is
      // already ready.
      check_time();
      const auto now = std::chrono::steady_clock::now();
      const auto until = std::min(deadline_, now + limits_.each_wait);
      // Rounding up, with a minimum of 1 ms, keeps a remainder of less than a millisecond from
      // becoming a zero timeout and a busy loop.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      // poll() ignores a negative descriptor, so without a stop signal the second entry never
      // fires.
      pollfd p[2] = {{fd_, events, 0}, {limits_.stop ? limits_.stop->fd() : -1, POLLIN, 0}};
      const int rc = ::poll(p, 2, static_cast<int>(std::max<long long>(left, 1)));
      // An interrupted wait starts again with a fresh each_wait, but the deadline still bounds the
      // total.
      if (rc < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) stopped();
      if (rc == 0) {
        if (std::chrono::steady_clock::now() < until) continue;
        timed_out();
      }
      return;  // ready, or an error the next operation reports
    }
  }

  static std::optional<std::size_t> literal_size(const std::string& line) {
    // For "X {12}" the brace is at 2 and the size is 6, so 6 - 2 - 2 = 2 characters, "12", are cut
    // out. "{12+}" gives 12 as well. Whatever does not fit this form yields nullopt, and the line
    // is then treated as plain text.
    if (!line.ends_with('}')) return std::nullopt;
    const std::size_t open = line.rfind('{');
    if (open == std::string::npos || open + 2 > line.size() - 1) return std::nullopt;
    std::string digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.pop_back();
    // At most nine digits, so the value is at most 999999999 and std::stoul cannot overflow even
    // where unsigned long has 32 bits.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (const char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    return static_cast<std::size_t>(std::stoul(digits));
  }

  void connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 || !found)
      throw ImapError("Der IMAP-Server " + host_ + " wurde nicht gefunden.");
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    // The addresses are tried in the resolver's order and the first that connects is kept. A
    // refused one moves on to the next, while a timeout or a stop ends the whole attempt.
    for (addrinfo* a = found; a; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      fd_ = fd;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // If this throws, the constructor fails and ~Session() never runs, so the descriptor has
        // to be closed here.
        try {
          wait_for(POLLOUT);
        } catch (...) {
          ::close(fd);
          fd_ = -1;
          throw;
        }
        // The socket also becomes writable when the connection failed; only SO_ERROR tells success
        // from failure.
        int error = 0;
        socklen_t len = sizeof error;
        rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? 0 : -1;
      }
      if (rc == 0) return;
      ::close(fd);
      fd_ = -1;
    }
    throw ImapError("Keine Verbindung zum IMAP-Server " + server() + " möglich.");
  }

  [[noreturn]] void broken() const {
    throw ImapError("Die Verbindung zum IMAP-Server " + server() + " wurde unterbrochen.");
  }

  void write(std::string_view bytes) {
    // A send may take only part of the bytes; what was taken is cut from the front until nothing
    // is left. After a "want" error the view is unchanged, so the next round repeats the same
    // call.
    while (!bytes.empty()) {
      check_time();
      const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 30);
      if (ssl_) {
        std::size_t written = 0;
        int rc;
        int error;
        {
          SigpipeBlock block;
          rc = SSL_write_ex(ssl_.get(), bytes.data(), piece, &written);
          error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        }
        if (rc == 1) {
          bytes.remove_prefix(written);
        } else if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          // The same bytes again once the socket is ready, as TLS asks.
          wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        } else {
          broken();
        }
        continue;
      }
      // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
      // SIGPIPE. The TLS branch cannot pass this flag through OpenSSL and uses SigpipeBlock.
      const long n = ::send(fd_, bytes.data(), piece, MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_for(POLLOUT);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        broken();
      }
    }
  }

  // At most one chunk more into the buffer.
  void fill() {
    // Reads first and waits only when told to: TLS may already hold decrypted bytes, for which the
    // socket would never become readable.
    for (;;) {
      check_time();
      char chunk[16384];
      if (ssl_) {
        std::size_t got = 0;
        int rc;
        int error;
        {
          SigpipeBlock block;
          rc = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got);
          error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        }
        if (rc == 1) {
          buffer_.append(chunk, got);
          return;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
          continue;
        }
        // The queue belongs to the thread, so an entry left here could distort the next TLS call
        // made on it.
        ERR_clear_error();
        throw ImapError("Der IMAP-Server " + server() + " hat die Verbindung beendet.");
      }
      const long n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_for(POLLIN);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      throw ImapError("Der IMAP-Server " + server() + " hat die Verbindung beendet.");
    }
  }

  // One line without its line end (CRLF or a bare LF), of at most
  // MAX_LINE_BYTES: a longer one ends the copy before it is held whole.
  std::string read_line() {
    std::size_t at;
    // Bytes already searched are skipped in the next round, so a line arriving in many small
    // chunks is not scanned from the start each time.
    std::size_t searched = 0;
    while ((at = buffer_.find('\n', searched)) == std::string::npos) {
      if (buffer_.size() > MAX_LINE_BYTES + 1) too_long();
      searched = buffer_.size();
      fill();
    }
    // The extra 1 leaves room for the CR. A line with a CR may have its LF at MAX_LINE_BYTES + 1;
    // without the CR the same length fails the check below, after the CR would have been removed.
    if (at > MAX_LINE_BYTES + 1) too_long();
    std::string line = buffer_.substr(0, at);
    buffer_.erase(0, at + 1);
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > MAX_LINE_BYTES) too_long();
    return line;
  }

  std::string read_bytes(std::size_t n) {
    while (buffer_.size() < n) fill();
    // Takes exactly n bytes, line breaks included; what follows stays buffered for read_line().
    // The method has no limit of its own, so command() checks the size beforehand.
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }
};

// True for text with non-ASCII bytes, CR, LF or NUL. The cast matters: where char is signed, such
// bytes are negative and would never reach 0x80.
bool needs_literal(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b == '\r' || b == '\n' || b == '\0') return true;
  }
  return false;
}

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// LOGIN with quoted strings, or literals for text a quoted string cannot hold.
void login(Session& session, const std::string& user, const std::string& password) {
  // User "anna" and password "pässe" give the texts `LOGIN "anna" {6}` and an empty one, with the
  // password as the only literal. The size is 6, not 5, because it counts bytes and "ä" takes two
  // in UTF-8.
  std::vector<std::string> texts{"LOGIN"};
  std::vector<std::string_view> literals;
  for (const std::string* value : {&user, &password}) {
    if (needs_literal(*value)) {
      texts.back() += " {" + std::to_string(value->size()) + "}";
      literals.push_back(*value);
      // Opens the piece that follows the literal. It stays empty after the last value, and
      // command() then sends only the closing CRLF.
      texts.emplace_back();
    } else {
      texts.back() += " " + quoted_string(*value);
    }
  }
  const ImapResponse answer = session.command(texts, literals);
  if (answer.status != "OK")
    throw ImapError(answer.text.empty() ? "Der IMAP-Server hat die Anmeldung abgelehnt." : answer.text);
}

}  // namespace

namespace detail {
std::string _imap_date(std::chrono::system_clock::time_point when) {
  // IMAP requires the English month names, so they are fixed here instead of coming from a
  // locale-dependent formatter.
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // Seconds east of UTC. The sign is split off first so that the division works on a positive
  // number: -12600 gives 210 minutes and is written as "-0330".
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", local.tm_mday, MONTHS[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::string _quote_mailbox(const std::string& name) {
  // A name that begins with a quote is taken as already quoted and passed through unchanged.
  if (name.starts_with('"')) return name;
  // These characters cannot stand in a bare name: blanks, quotes and parentheses have a meaning in
  // the command line, and % and * are LIST wildcards. `Sent` stays bare, `Gesendete Objekte` gets
  // quotes.
  if (name.find_first_of(" \t\n\r\f\v\"\\(){%*") == std::string::npos) {
    // Unicode white space counts as well.
    if (support::text::split_whitespace(name).size() == 1 && support::text::strip(name) == name) return name;
  }
  std::string out = "\"";
  for (const char c : name) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out + "\"";
}

// Turns `LIST (\HasNoChildren \Sent) "/" "Gesendete Objekte"` into the attributes `\HasNoChildren
// \Sent` and the name `Gesendete Objekte`. A line that does not fit the form is skipped, so one
// odd folder does not spoil the list.
std::vector<FolderEntry> _folders_from_list(const std::vector<ImapResponse::Untagged>& lines) {
  std::vector<FolderEntry> out;
  for (const ImapResponse::Untagged& u : lines) {
    std::string line = u.line;
    if (!support::text::upper(line.substr(0, 5)).starts_with("LIST ")) continue;
    line.erase(0, 5);
    if (u.literal) {
      // The size marker gives way to the literal's text.
      line.erase(line.rfind('{'));
      line = std::string(support::text::rstrip(line)) + " " + *u.literal;
    }
    const std::string text = replace_invalid_utf8(line);
    // "(" attributes ")" blank delimiter (quoted or NIL) blank name
    if (!text.starts_with('(')) continue;
    const std::size_t close = text.find(')');
    if (close == std::string::npos) continue;
    const std::string attributes = text.substr(1, close - 1);
    std::size_t i = close + 1;
    // Moves i past the blanks and reports whether there was at least one, since the form requires
    // a separator at both places.
    const auto skip_blanks = [&] {
      const std::size_t from = i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      return i > from;
    };
    if (!skip_blanks()) continue;
    if (text.compare(i, 3, "NIL") == 0) {
      i += 3;
    } else if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // The delimiter's closing quote is missing. A backslash as the last character moves i beyond
      // the end, hence >= and not ==.
      if (i >= text.size()) continue;
      ++i;
    } else {
      continue;
    }
    if (!skip_blanks() || i >= text.size()) continue;
    std::string name(support::text::strip(std::string_view(text).substr(i)));
    // The length check keeps a name that is a single quote character from counting as both opening
    // and closing quote.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
      name = support::text::replace_all(name, "\\\"", "\"");
      name = support::text::replace_all(name, "\\\\", "\\");
    }
    out.emplace_back(attributes, name);
  }
  return out;
}
}  // namespace detail

namespace {
std::vector<FolderEntry> _list_folders(ImapConnection& imap) {
  const ImapResponse answer = imap.command("LIST \"\" \"*\"");
  // A refused LIST is no failure of the copy: with no folders, _choose_sent_folder() falls back to
  // "Sent".
  if (answer.status != "OK") return {};
  return _folders_from_list(answer.untagged);
}
}  // namespace

namespace detail {
// The server's own \Sent mark comes first, then the known names, then plain "Sent". The mark is
// compared as a whole word in lower case, and the first folder carrying it wins.
std::string _choose_sent_folder(const std::vector<FolderEntry>& folders) {
  for (const auto& [attributes, name] : folders) {
    const std::string lower = support::text::lower(attributes);
    for (const std::string_view token : support::text::split_whitespace(lower))
      if (token == "\\sent") return name;
  }
  std::vector<std::pair<std::string, std::string>> lookup;  // later entries win
  for (const auto& [attributes, name] : folders) lookup.emplace_back(support::text::lower(name), name);
  // The candidates form the outer loop, so their order decides and not the server's. The search
  // runs backwards: of "Sent" and "SENT", listed in this order, "SENT" is returned.
  for (const std::string_view candidate : SENT_FOLDER_NAMES) {
    const std::string wanted = support::text::lower(candidate);
    for (auto it = lookup.rbegin(); it != lookup.rend(); ++it)
      if (it->first == wanted) return it->second;
  }
  return "Sent";
}
}  // namespace detail

std::string find_sent_folder(ImapConnection& imap) {
  return _choose_sent_folder(_list_folders(imap));
}

SentCopyResult save_to_sent(const MailServerConfig& cfg, const std::string& user, const std::string& password,
                            std::string_view raw_bytes, const CopyLimits& limits) {
  try {
    Session session(cfg.imap_host, cfg.imap_port, limits);
    // With STARTTLS the greeting arrives in plain text before the upgrade; with implicit TLS
    // nothing can be read until the handshake is done. Either way the connection is secured before
    // login() sends the password.
    if (cfg.imap_security == "starttls") {
      session.read_greeting();
      session.starttls();
    } else {
      session.secure();
      session.read_greeting();
    }
    // Secured: from here on the exchange ends with LOGOUT, also after a failure.
    struct Logout {
      Session& s;
      // This may run while another exception is unwinding, where a second one escaping would end
      // the program, so everything is swallowed. Once the deadline has passed or a stop is
      // requested, check_time() throws at once and LOGOUT causes no further wait. Being declared
      // after the session, the guard is destroyed while the connection is still open.
      ~Logout() {
        try {
          s.command("LOGOUT");
        } catch (...) {
        }
      }
    } logout{session};
    login(session, user, password);
    const std::string folder = find_sent_folder(session);
    const std::string size = std::to_string(raw_bytes.size());
    // The number in braces must equal the bytes sent as the literal, as the server reads exactly
    // that many. \Seen files the copy as already read, and the empty second text supplies the CRLF
    // that ends the command.
    const ImapResponse answer = session.command({"APPEND " + _quote_mailbox(folder) + " (\\Seen) \"" +
                                                     _imap_date(std::chrono::system_clock::now()) + "\" {" + size + "}",
                                                 ""},
                                                {raw_bytes});
    if (answer.status == "OK") return SentCopyResult::ok(folder);
    std::string reason = answer.text;
    // The reason falls back from the server's text to its status word, and to a fixed phrase when
    // both are empty.
    if (reason.empty()) reason = answer.status.empty() ? "keine Antwort" : answer.status;
    return SentCopyResult::refused("Ordner „" + folder + "“: " + reason);
  } catch (const std::exception& e) {
    // An exception with an empty message is reported by its type name, so the refusal always
    // carries some text.
    return SentCopyResult::refused(*e.what() ? e.what() : typeid(e).name());
  }
}

namespace {
support::SharedValue<RequestNotice> request_notice;
}

void set_request_notice(RequestNotice notice) {
  request_notice.set(std::move(notice));
}

namespace {
// Shows `message` as an error: inside a request through the request notice,
// else a stored notification inside an application context, else nowhere.
// Never raises.
void _notify(const std::string& message) {
  try {
    // A request context takes precedence. If no notice function is set there, the message is not
    // stored as a notification instead.
    if (web::has_request_context()) {
      if (const RequestNotice notice = request_notice.get()) notice(message);
    } else if (web::has_app_context()) {
      notifications::push(message, "error");
    }
  } catch (...) {
    logger().exception("Meldung zur Gesendet-Kopie nicht gespeichert");
  }
}
}  // namespace

std::optional<SentCopyResult> _copy_to_sent(const MailServerConfig& cfg, const std::string& to_email,
                                            const std::string& user, const std::string& password,
                                            std::string_view raw) {
  // nullopt means that no copy was due, which callers can tell apart from a copy that failed.
  if (cfg.provider != "custom" || !cfg.imap_save_sent) return std::nullopt;
  SentCopyResult result = save_to_sent(cfg, user, password, raw);
  // The mail itself has already gone out, so a failed copy is logged and shown but not thrown; the
  // caller still receives the refused result.
  if (!result) {
    logger().warning("Kopie in 'Gesendet' fehlgeschlagen: " + result.error());
    _notify("Mail an " + to_email +
            " wurde gesendet, die Kopie im Ordner „Gesendet“ aber nicht abgelegt: " + result.error());
  }
  return result;
}

}  // namespace app::mail::client

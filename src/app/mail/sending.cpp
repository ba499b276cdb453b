/*
 * Builds a mail as one MIME string and delivers it over SMTP with libcurl, encrypted and with a
 * login. send_mail is the path through it: _compose makes the text, _smtp_send runs the exchange,
 * and the same bytes then go to _copy_to_sent. During the transfer an Exchange links libcurl's two
 * callbacks: on_debug notes the server's answers in it, and on_read hands out the mail only if a
 * login was offered. raise_error turns a failed exchange into an exception with a German message,
 * using what the Exchange collected.
 */
#include "app/mail/sending.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "app/mail/html_text.h"
#include "app/mail/sent_copy.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/text.h"

namespace app::mail::client {
using detail::_compose;
using detail::_login_password;

namespace fs = std::filesystem;

namespace {

// Applies to connecting, to each server answer and to a stalled upload; the whole transfer has no
// limit, so a large attachment may take longer.
constexpr long TIMEOUT_SECONDS = 15;
constexpr const char* CRLF = "\r\n";

bool has_line_break(const std::string& value) {
  // NUL counts as a break too. The view needs its explicit length 3, because one made from the
  // bare literal would end before the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string random_bytes(std::size_t count) {
  std::string raw(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(count)) != 1)
    throw MailError("Zufallszahlen für die E-Mail konnten nicht erzeugt werden.");
  return raw;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : random_bytes(bytes)) {
    out += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Gives 36 characters: 15 equals signs, 19 random digits and two more equals signs, which is why
// the value must be quoted in Content-Type. No line of a base64 body can look like a boundary
// line, since that begins with two hyphens and base64 has none.
std::string boundary() {
  const std::string raw = random_bytes(19);
  std::string digits;
  for (const char c : raw) digits += static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  return "===============" + digits + "==";
}

// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64_body(std::string_view bytes) {
  const std::string encoded = support::encoding::base64(bytes);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += CRLF;
  }
  return out;
}

// A header line; a value outside ASCII, or too long for one line, as RFC 2047
// encoded words (UTF-8, base64), each cut at a character boundary.
std::string header(std::string_view name, std::string_view value) {
  if (is_ascii(value) && name.size() + 2 + value.size() <= 78)
    return std::string(name) + ": " + std::string(value) + CRLF;
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t end = pos;
    while (end < value.size()) {
      std::size_t next = end;
      support::encoding::next_code_point(value, next);
      // 45 bytes become 60 base64 characters; with the 12 characters around them a word has 72,
      // under the limit of 75 for an encoded word. A character that would cross the 45 moves whole
      // into the next word: after 44 bytes, a two-byte ü starts a new one.
      if (next - pos > 45) break;
      end = next;
    }
    if (end == pos) end = pos + 1;
    words.push_back("=?utf-8?b?" + support::encoding::base64(value.substr(pos, end - pos)) + "?=");
    pos = end;
  }
  return std::string(name) + ": " + support::text::join(words, "\r\n ") + CRLF;
}

// The Date value: RFC 5322 in local time with the numeric offset, English names.
std::string rfc5322_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  const long offset = local.tm_gmtoff;
  // Sign and size are kept apart so that the division works on a positive number: -12600 seconds
  // give 210 minutes, written as -0330.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", DAYS[local.tm_wday], local.tm_mday,
                MONTHS[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

// The Content-Disposition value of an attachment named `name`.
std::string disposition(const std::string& name) {
  // Control characters, DEL and bytes outside ASCII lead to the percent-encoded form, so a line
  // break in a file name cannot start a new header line.
  bool plain = true;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) plain = false;
  if (plain) {
    std::string quoted;
    for (const char c : name) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return "attachment; filename=\"" + quoted + "\"";
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // Encodes byte by byte, so a UTF-8 name such as Prüfung.pdf becomes Pr%C3%BCfung.pdf.
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return "attachment; filename*=utf-8''" + encoded;
}

// application/ and the file's last extension in lower case, or octet-stream.
std::string attachment_type(const fs::path& path) {
  const std::string extension = path.filename().extension().string();
  // Size 0 is a name without extension, size 1 one that ends in a dot. Otherwise Rechnung.PDF
  // gives application/pdf.
  if (extension.size() <= 1) return "application/octet-stream";
  return "application/" + support::text::lower(extension.substr(1));
}

std::string read_attachment(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MailError("Anhang konnte nicht gelesen werden: " + path.filename().string());
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw MailError("Anhang konnte nicht gelesen werden: " + path.filename().string());
  return bytes;
}

std::string text_part(std::string_view subtype, std::string_view body) {
  return "Content-Type: text/" + std::string(subtype) + "; charset=\"utf-8\"" + CRLF + "MIME-Version: 1.0" + CRLF +
         "Content-Transfer-Encoding: base64" + CRLF + CRLF + base64_body(body);
}

// A multipart body: the parts between boundary lines, with the closing line.
std::string multipart_body(const std::string& mark, const std::vector<std::string>& parts) {
  std::string out;
  // Each part must end with a line break, since the next boundary has to begin a line.
  for (const std::string& part : parts) out += "--" + mark + CRLF + part;
  out += "--" + mark + "--" + CRLF;
  return out;
}

// ---- SMTP through libcurl ----

}  // namespace

std::optional<std::string> _test_ca_file() {
  const char* value = std::getenv(TEST_CA_ENV);
  if (!value || !*value) return std::nullopt;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    support::log::get_logger("app.email_client")
        .warning(std::string("Test-CA fuer E-Mail aktiv (") + TEST_CA_ENV + "=" + value + ")");
  return std::string(value);
}

namespace {

// State of one exchange, reached by both callbacks through their user pointer. raw is a view, so
// the string behind it must outlive the transfer, as must the Exchange itself.
struct Exchange {
  std::string_view raw;
  std::size_t sent = 0;
  std::string last_reply;     // the server's last answer line
  bool auth_offered = false;  // the last EHLO answer named AUTH
  bool refused_without_auth = false;
};

// Uses the commands sent and the answers received and ignores other events. After STARTTLS libcurl
// sends EHLO again; the reset at that point makes an AUTH offer count only if the latest answer
// repeats it.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the command word is looked at: this stream carries the login too.
    if (text.size() >= 4 && support::text::upper(text.substr(0, 4)) == "EHLO") ex->auth_offered = false;
  } else if (type == CURLINFO_HEADER_IN) {
    for (const std::string_view line : support::text::splitlines(text)) {
      if (line.empty()) continue;
      ex->last_reply = std::string(line);
      // In "250-AUTH PLAIN LOGIN" the keyword starts at index 4, after the code and a hyphen or
      // blank. The length test keeps index 3 and the five characters from index 4 in range.
      if (line.size() > 8 && line.substr(0, 3) == "250" && (line[3] == '-' || line[3] == ' ')) {
        const std::string keyword = support::text::upper(line.substr(4, 5));
        if (keyword == "AUTH " || keyword == "AUTH=") ex->auth_offered = true;
      }
    }
  }
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->auth_offered) {
    // A server that offers no login would take the mail unauthenticated:
    // stop before the message is complete, so that it is not delivered.
    ex->refused_without_auth = true;
    return CURL_READFUNC_ABORT;
  }
  // Takes no more than is left, so the bytes handed out add up to the size announced to libcurl.
  // With nothing left n is 0, which libcurl reads as the end.
  const std::size_t n = std::min(size * count, ex->raw.size() - ex->sent);
  std::memcpy(buffer, ex->raw.data() + ex->sent, n);
  ex->sent += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string with_reply(const std::string& text, const Exchange& ex) {
  return ex.last_reply.empty() ? text : text + " (" + ex.last_reply + ")";
}

[[noreturn]] void raise_error(CURLcode rc, const std::string& detail, const Exchange& ex, const MailServerConfig& cfg) {
  const std::string server = cfg.smtp_host + ":" + std::to_string(cfg.smtp_port);
  switch (rc) {
    // Has a type of its own because send_mail catches it to single out Microsoft mailboxes.
    case CURLE_LOGIN_DENIED:
      throw SmtpAuthenticationError(with_reply("Der Mailserver hat die Anmeldung abgelehnt", ex) + ".");
    case CURLE_USE_SSL_FAILED:
      throw MailError("Der Mailserver " + server +
                      " bietet keine verschlüsselte Verbindung (STARTTLS) an – ohne sie wird kein Passwort gesendet.");
    case CURLE_PEER_FAILED_VERIFICATION:
      throw MailError("Das Zertifikat des Mailservers " + server + " ist nicht gültig: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      throw MailError("Die verschlüsselte Verbindung zum Mailserver " + server + " ist fehlgeschlagen: " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      throw MailError("Der Mailserver " + cfg.smtp_host + " wurde nicht gefunden.");
    case CURLE_COULDNT_CONNECT:
      throw MailError("Keine Verbindung zum Mailserver " + server + " möglich.");
    case CURLE_OPERATION_TIMEDOUT:
      throw MailError("Der Mailserver " + server + " hat nicht rechtzeitig geantwortet.");
    case CURLE_ABORTED_BY_CALLBACK:
      if (ex.refused_without_auth)
        throw MailError("Der Mailserver " + server + " bietet keine Anmeldung an – die E-Mail wurde nicht gesendet.");
      break;
    default:
      break;
  }
  // Reached by codes without a message of their own. SMTP answers starting with 4 are temporary
  // refusals and those with 5 permanent ones, so the server's line is the best reason; otherwise
  // curl's own text is used.
  if (ex.last_reply.size() >= 3 && (ex.last_reply[0] == '4' || ex.last_reply[0] == '5'))
    throw MailError("Der Mailserver hat die E-Mail abgelehnt: " + ex.last_reply);
  throw MailError("E-Mail-Versand fehlgeschlagen: " + (detail.empty() ? std::string(curl_easy_strerror(rc)) : detail));
}

}  // namespace

namespace detail {
std::string _compose(const std::string& sender_email, const std::string& to_email, const std::string& subject,
                     const std::string& html_body, const std::vector<fs::path>& attachment_paths,
                     std::chrono::system_clock::time_point when) {
  // A break in one of these would end its header line and turn the rest of the value into further
  // headers. The HTML needs no such test, as it is sent in base64.
  if (has_line_break(sender_email) || has_line_break(to_email) || has_line_break(subject))
    throw MailError(HEADER_BREAK_MESSAGE);

  const std::string alternative_mark = boundary();
  // Plain text comes first: multipart/alternative lists its parts from the simplest to the
  // preferred one, and mail programs show the last they can handle.
  const std::string alternative_body =
      multipart_body(alternative_mark, {text_part("plain", html_to_text(html_body)), text_part("html", html_body)});
  std::string content_type = "multipart/alternative; boundary=\"" + alternative_mark + "\"";
  std::string body = alternative_body;
  if (!attachment_paths.empty()) {
    std::vector<std::string> parts;
    // With attachments, the alternative becomes the first part of an outer multipart/mixed. This
    // line must run before content_type is overwritten below, since the part has to name the inner
    // boundary.
    parts.push_back("Content-Type: " + content_type + CRLF + "MIME-Version: 1.0" + CRLF + CRLF + alternative_body);
    for (const fs::path& path : attachment_paths) {
      const std::string bytes = read_attachment(path);
      parts.push_back("Content-Type: " + attachment_type(path) + CRLF + "MIME-Version: 1.0" + CRLF +
                      "Content-Transfer-Encoding: base64" + CRLF + "Content-Disposition: " +
                      disposition(path.filename().string()) + CRLF + CRLF + base64_body(bytes));
    }
    const std::string mixed_mark = boundary();
    content_type = "multipart/mixed; boundary=\"" + mixed_mark + "\"";
    body = multipart_body(mixed_mark, parts);
  }

  const std::size_t at = sender_email.rfind('@');
  const std::string domain = at == std::string::npos ? sender_email : sender_email.substr(at + 1);
  std::string message;
  // Written without header(): for multipart/alternative this line has 84 characters, and header()
  // would turn it into encoded words, hiding the boundary from the reader.
  message += "Content-Type: " + content_type + CRLF;
  message += std::string("MIME-Version: 1.0") + CRLF;
  message += header("From", sender_email);
  message += header("To", to_email);
  message += header("Subject", subject);
  message += header("Date", rfc5322_date(when));
  message += header("Message-ID", "<" + random_hex(16) + "@" + domain + ">");
  message += CRLF;
  message += body;
  return message;
}
}  // namespace detail

namespace {
// One SMTP exchange that delivers `raw` from `sender_email` to `to_email`
// with the login `user` / `password`. Handles no refusal itself.
void _smtp_send(const MailServerConfig& cfg, const std::string& user, const std::string& password,
                const std::string& sender_email, const std::string& to_email, const std::string& raw) {
  // Needed apart from the check in _compose, because here the addresses go into the SMTP commands
  // MAIL FROM and RCPT TO.
  if (has_line_break(sender_email) || has_line_break(to_email)) throw MailError(HEADER_BREAK_MESSAGE);

  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  const bool implicit_tls = cfg.smtp_security == "ssl";
  // An IPv6 address is written in brackets in an address.
  const std::string host = cfg.smtp_host.find(':') != std::string::npos && !cfg.smtp_host.starts_with('[')
                               ? "[" + cfg.smtp_host + "]"
                               : cfg.smtp_host;
  // Setting the address part by part lets curl judge the host on its own; one it refuses ends
  // here, before any connection.
  if (!url || curl_url_set(url.get(), CURLUPART_SCHEME, implicit_tls ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(cfg.smtp_port).c_str(), 0) != CURLUE_OK)
    throw MailError("Der Mailserver „" + cfg.smtp_host + "“ ist kein gültiger Hostname.");

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw MailError("E-Mail-Versand fehlgeschlagen: libcurl nicht verfügbar.");
  CURL* h = handle.get();
  Exchange ex;
  ex.raw = raw;
  // libcurl copies neither this list nor the CURLU handle, so both stay owned here until the
  // transfer is over.
  std::unique_ptr<curl_slist, CurlDeleter> recipients(curl_slist_append(nullptr, ("<" + to_email + ">").c_str()));
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The empty string also switches off proxies named in environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Never a password before TLS: STARTTLS is required, not attempted.
  if (!implicit_tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // The certificate must chain to a trusted authority and, through the 2 in the next line, carry
  // the name of the configured host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const auto test_ca = _test_ca_file()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, test_ca->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, TIMEOUT_SECONDS);
  // Together with the next line: less than 1 byte per second for 15 seconds counts as stalled and
  // ends the transfer with a timeout.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + sender_email + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(raw.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds on_debug only; nothing is printed
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(h);
  // Cleaning up the handle ends the exchange with QUIT and closes the connection.
  handle.reset();
  if (rc != CURLE_OK) raise_error(rc, error_text, ex, cfg);
}
}  // namespace

namespace detail {
std::string _login_password(const MailServerConfig& cfg, std::string app_password) {
  // Google shows app passwords in groups separated by blanks that are not part of them: "abcd
  // efgh" becomes "abcdefgh". For other providers a blank may belong to the password and stays.
  if (cfg.provider == "gmail") std::erase(app_password, ' ');
  return app_password;
}
}  // namespace detail

std::optional<SentCopyResult> send_mail(const std::string& sender_email, const std::string& app_password,
                                        const std::string& to_email, const std::string& subject,
                                        const std::string& html_body, const std::vector<fs::path>& attachment_paths) {
  // Composing comes before any contact with the server, so an unreadable attachment or a line
  // break in a header fails with nothing sent.
  const std::string raw =
      _compose(sender_email, to_email, subject, html_body, attachment_paths, std::chrono::system_clock::now());
  const MailServerConfig cfg = _current_config();
  const std::string password = _login_password(cfg, app_password);
  const std::string& user = cfg.smtp_user.empty() ? sender_email : cfg.smtp_user;
  try {
    _smtp_send(cfg, user, password, sender_email, to_email, raw);
  } catch (const SmtpAuthenticationError& refusal) {
    // A refused login of a Microsoft mailbox becomes its own exception with the same text; the
    // bare throw passes on any other refused login unchanged.
    if (is_microsoft_mailbox(cfg.smtp_host, sender_email)) throw MicrosoftMailboxError(refusal.what());
    throw;
  }
  // Reached only after a successful delivery. The copy gets the same bytes, hence the same Date
  // and Message-ID, and the same login.
  return _copy_to_sent(cfg, to_email, user, password, raw);
}

std::optional<SentCopyResult> send_mail(const std::string& sender_email, const std::string& app_password,
                                        const std::string& to_email, const std::string& subject,
                                        const std::string& html_body, const fs::path& attachment) {
  // An empty path does not mean "no attachment": it would be opened like any other and throw, so a
  // mail without one needs an empty list.
  return send_mail(sender_email, app_password, to_email, subject, html_body, std::vector<fs::path>{attachment});
}

}  // namespace app::mail::client

/*
 * Turns HTML into PDF bytes by writing the page to a temporary file, letting a headless Chromium
 * load it and fetching the result as Base64. print() holds the mutex for the whole job and hands
 * one deadline to print_once(), which makes sure a browser runs, gets its tab, navigates, waits
 * for load and fonts, and prints. Browser carries the conversation: JSON messages ended by a zero
 * byte, answers matched by id, events queued until wait_event() asks for them. BrowserGone leads
 * to a second attempt, TimedOut ends the browser, and PdfError goes on to the caller.
 */
#include "platform/pdf_printer.h"

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/spawn.h"
#include "support/json_depth.h"
#include "support/log.h"

namespace platform {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const support::log::Logger logger("pdf_printer");

// The browser went away in the middle of a print; the print is tried once more.
struct BrowserGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Kept apart from BrowserGone because print() does not retry it: the deadline covers all attempts,
// so no time would be left.
struct TimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes four characters to three bytes and then cuts off what the padding added. Eight
// characters ending in "==" decode to 6 bytes, of which 4 are kept. Empty text gives an empty
// string, which print_once() then rejects for lack of a PDF header.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw PdfError("PDF-Druck fehlgeschlagen: ungültige Antwort des Browsers.");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as data bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

double mm_to_inch(double mm) {
  return mm / 25.4;
}

std::string file_url(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Spaces are dropped first, then std::stod reports where the number ends and the rest must be the
// unit: "1.5 cm" becomes "1.5cm", value 1.5, unit "cm", result 15. A bare number passes only when
// it is zero.
double length_to_mm(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != ' ') t += c;
  size_t pos = 0;
  double value = 0;
  try {
    value = std::stod(t, &pos);
  } catch (const std::exception&) {
    throw std::invalid_argument("Ungültige Längenangabe: " + text);
  }
  std::string unit = t.substr(pos);
  // std::stod also accepts "inf" and "nan", which must not get through as a length.
  if (!std::isfinite(value) || value < 0) throw std::invalid_argument("Ungültige Längenangabe: " + text);
  if (unit == "mm") return value;
  if (unit == "cm") return value * 10.0;
  if (unit == "in") return value * 25.4;
  if (unit.empty() && value == 0) return 0;
  throw std::invalid_argument("Ungültige Längenangabe: " + text);
}

std::optional<fs::path> find_pdf_browser() {
  // The variable's path is returned unchecked; ensure_running() tests it and reports a missing
  // browser instead of falling back to PATH.
  if (const char* env = std::getenv("NORVELKA_PDF_BROWSER"); env && *env) return fs::path(env);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    if (auto p = find_in_path(name)) return p;
  }
  return std::nullopt;
}

// One running browser with its pipe and its private profile folder.
struct PdfPrinter::Browser {
  // Back to -1 once alive() has collected the process, so that the destructor sends no signal to a
  // number the system may have given to another process.
  pid_t pid = -1;
  int fd = -1;
  fs::path profile;
  std::string inbox;        // bytes read but not yet split into messages
  std::deque<json> events;  // events not yet asked for
  int next_id = 1;

  // Copes with a half-built object, since ensure_running() can fail after any step. The process is
  // killed and waited for before its profile folder is deleted, so it can no longer write there.
  ~Browser() {
    if (fd >= 0) ::close(fd);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);  // the browser leads its own group with its helpers
      ::kill(pid, SIGKILL);
      wait_child(pid);
    }
    std::error_code ec;
    if (!profile.empty()) fs::remove_all(profile, ec);
  }

  // Polls without blocking. A finished process is collected by this very call, so it must not be
  // waited for again; clearing pid sees to that.
  bool alive() {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ::kill(-pid, SIGKILL);  // helpers left behind
      pid = -1;
      return false;
    }
    return true;
  }

  void send(const json& message) {
    std::string data = message.dump();
    data.push_back('\0');
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a dead browser into an error instead of a SIGPIPE that would
      // end the whole program. The socket may take only part of the data, hence the loop.
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw BrowserGone("write");
      }
      done += static_cast<size_t>(n);
    }
  }

  // Next message from the browser; waits until the deadline.
  json receive(Clock::time_point deadline) {
    for (;;) {
      // The inbox is searched before the clock is read, so a message that has already arrived is
      // delivered even when the deadline has passed. One read may bring several messages or a part
      // of one; the remainder stays in the inbox.
      size_t nul = inbox.find('\0');
      if (nul != std::string::npos) {
        std::string text = inbox.substr(0, nul);
        inbox.erase(0, nul + 1);
        return support::json::parse_or_discarded<json>(text);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw TimedOut("timeout");
      pollfd p{fd, POLLIN, 0};
      // Waits at most one second at a time; the loop then works out the remaining time afresh.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) throw BrowserGone("poll");
      if (r <= 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the other end of the socket is closed, which is how the death of the
      // browser shows here.
      if (n <= 0) throw BrowserGone("eof");
      inbox.append(buffer, static_cast<size_t>(n));
    }
  }

  // Sends a command and waits for its answer; events that arrive meanwhile are kept.
  json call(const std::string& method, json params, const std::string& session, Clock::time_point deadline) {
    int id = next_id++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    send(message);
    for (;;) {
      json reply = receive(deadline);
      if (!reply.is_object()) continue;
      if (reply.contains("id")) {
        // An answer with another id belongs to a call that was given up earlier, such as one cut
        // short by its deadline, and is dropped.
        if (reply["id"] != id) continue;
        if (reply.contains("error")) {
          std::string text = reply["error"].value("message", std::string("unbekannter Fehler"));
          // A refused command is a PdfError, so print() neither retries it nor ends the browser.
          throw PdfError("PDF-Druck fehlgeschlagen: " + text);
        }
        return reply.value("result", json::object());
      }
      events.push_back(std::move(reply));
    }
  }

  // The session of the tab that prints, opened on first use and kept: a new
  // tab starts a renderer process of its own, which costs more than the
  // print itself.
  std::string tab_target, tab_session;
  std::string tab(Clock::time_point deadline) {
    if (!tab_session.empty()) return tab_session;
    json target = call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
    // Stored before attaching, so that close_tab() can still close the target if one of the next
    // steps fails.
    tab_target = target.value("targetId", "");
    // With "flatten" the tab's messages travel over the same pipe and are told apart by their
    // sessionId.
    json attached = call("Target.attachToTarget", {{"targetId", tab_target}, {"flatten", true}}, "", deadline);
    tab_session = attached.value("sessionId", "");
    // Without this the browser sends no Page events, and the wait for the load event would run
    // into the deadline.
    call("Page.enable", json::object(), tab_session, deadline);
    return tab_session;
  }
  // Forgets the tab before asking the browser to close it, so the next tab() opens a new one
  // whatever the answer. Exceptions are swallowed because this runs from a destructor while
  // another exception may be under way.
  void close_tab(Clock::time_point deadline) {
    if (tab_target.empty()) return;
    const std::string id = std::move(tab_target);
    tab_target.clear();
    tab_session.clear();
    try {
      call("Target.closeTarget", {{"targetId", id}}, "", deadline);
    } catch (...) {
    }
  }

  // Looks through the queued events first, since the wanted one may have arrived during an earlier
  // call(). Each new event is queued and found on the next pass; the oldest are dropped beyond
  // 1000, which bounds memory on a chatty page.
  json wait_event(const std::string& method, const std::string& session, Clock::time_point deadline) {
    for (;;) {
      for (auto it = events.begin(); it != events.end(); ++it) {
        if ((*it).value("method", "") == method && (*it).value("sessionId", "") == session) {
          json e = std::move(*it);
          events.erase(it);
          return e;
        }
      }
      json message = receive(deadline);
      if (message.is_object() && !message.contains("id")) events.push_back(std::move(message));
      while (events.size() > 1000) events.pop_front();
    }
  }
};

PdfPrinter::PdfPrinter(std::optional<fs::path> browser) : configured_(std::move(browser)) {}

PdfPrinter::~PdfPrinter() {
  shutdown();
}

PdfPrinter& PdfPrinter::shared() {
  static PdfPrinter printer;
  return printer;
}

pid_t PdfPrinter::browser_pid() const {
  std::lock_guard lock(mutex_);
  return browser_ ? browser_->pid : -1;
}

void PdfPrinter::shutdown() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

// The caller holds mutex_. Deleting the Browser kills the process and removes its profile; a null
// pointer is fine.
void PdfPrinter::stop_locked() {
  delete browser_;
  browser_ = nullptr;
}

// Called with mutex_ held. The new Browser stays in a unique_ptr until everything has succeeded,
// so a failure on the way cleans up the profile folder and leaves browser_ null.
void PdfPrinter::ensure_running() {
  if (browser_ && browser_->alive()) return;
  if (browser_) logger.warning("Browser fuer den PDF-Druck ist beendet, starte neu");
  stop_locked();

  std::optional<fs::path> exe = configured_ ? configured_ : find_pdf_browser();
  if (!exe || ::access(exe->c_str(), X_OK) != 0 || fs::is_directory(*exe)) throw PdfError(NO_PDF_BROWSER_MESSAGE);

  auto browser = std::make_unique<Browser>();
  std::string pattern = (fs::temp_directory_path() / "norvelka-pdf-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw PdfError(std::string("Der Browser für den PDF-Druck konnte nicht gestartet werden: ") + std::strerror(errno));
  browser->profile = pattern;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw PdfError(std::string("Der Browser für den PDF-Druck konnte nicht gestartet werden: ") + std::strerror(errno));
  // One socket serves as the browser's input (3) and output (4) pipe.
  SpawnOptions options;
  // The socket works in both directions, so one end can stand in for both pipes. The copies made
  // for 3 and 4 survive the exec, while the originals are close-on-exec.
  options.fds = {{pair[1], 3}, {pair[1], 4}};
  // The destructor and alive() signal the group -pid, which exists only because the browser leads
  // a group of its own.
  options.new_process_group = true;
  options.quiet = true;
  std::vector<std::string> argv = {exe->string(),
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--disable-dev-shm-usage",
                                   "--mute-audio",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + browser->profile.string(),
                                   "about:blank"};
  try {
    browser->pid = spawn(argv, options);
  } catch (const std::system_error& e) {
    ::close(pair[0]);
    ::close(pair[1]);
    throw PdfError(std::string("Der Browser für den PDF-Druck konnte nicht gestartet werden: ") + e.what());
  }
  ::close(pair[1]);
  // The parent's copy of pair[1] is closed by now; if it stayed open, read() would never report
  // the end of the stream when the browser dies.
  browser->fd = pair[0];
  browser_ = browser.release();
  logger.info("Browser fuer den PDF-Druck gestartet (pid " + std::to_string(browser_->pid) + ")");
}

std::string PdfPrinter::print_once(const std::string& html, const PdfOptions& o, Clock::time_point deadline) {
  ensure_running();
  Browser& b = *browser_;

  fs::path page = b.profile / ("dokument-" + std::to_string(++counter_) + ".html");
  {
    // The enclosing block closes the stream, and so writes out its buffer, before the browser is
    // told to open the file.
    std::ofstream out(page, std::ios::binary | std::ios::trunc);
    out.write(html.data(), static_cast<std::streamsize>(html.size()));
    if (!out) throw PdfError("PDF-Druck fehlgeschlagen: die Seite konnte nicht zwischengespeichert werden.");
  }
  // Declared before drop_tab and therefore destroyed after it: on failure the tab is closed first,
  // then the file goes.
  struct RemovePage {
    fs::path p;
    ~RemovePage() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_page{page};

  // A print that fails half-way (or a tab that could not be opened) leaves
  // the tab in an unknown state: the next print opens a fresh one.
  struct DropTabOnFailure {
    Browser& b;
    Clock::time_point deadline;
    bool done = false;
    ~DropTabOnFailure() {
      if (!done) b.close_tab(deadline);
    }
  } drop_tab{b, deadline};
  const std::string session = b.tab(deadline);

  // Only the load of this page counts, none left over from the tab's last one.
  b.events.clear();
  json nav = b.call("Page.navigate", {{"url", file_url(page)}}, session, deadline);
  if (nav.contains("errorText") && !nav["errorText"].get<std::string>().empty())
    throw PdfError("PDF-Druck fehlgeschlagen: " + nav["errorText"].get<std::string>());
  b.wait_event("Page.loadEventFired", session, deadline);
  // Web fonts may still be on their way after the load event.
  b.call("Runtime.evaluate",
         {{"expression", "document.fonts ? document.fonts.ready.then(() => true) : true"}, {"awaitPromise", true}},
         session, deadline);

  // The protocol expects inches: the A4 width of 210 mm is sent as about 8.27.
  json params = {
      {"landscape", o.landscape},
      {"printBackground", o.print_background},
      {"displayHeaderFooter", o.display_header_footer},
      {"paperWidth", mm_to_inch(o.paper_width_mm)},
      {"paperHeight", mm_to_inch(o.paper_height_mm)},
      {"marginTop", mm_to_inch(o.margin_top_mm)},
      {"marginBottom", mm_to_inch(o.margin_bottom_mm)},
      {"marginLeft", mm_to_inch(o.margin_left_mm)},
      {"marginRight", mm_to_inch(o.margin_right_mm)},
      {"preferCSSPageSize", o.prefer_css_page_size},
      {"transferMode", "ReturnAsBase64"},
  };
  if (!o.tagged) params["generateTaggedPDF"] = false;
  if (o.display_header_footer) {
    // Chromium shows date and title when no header is given: keep it empty instead.
    params["headerTemplate"] = o.header_template.empty() ? "<span></span>" : o.header_template;
    params["footerTemplate"] = o.footer_template.empty() ? "<span></span>" : o.footer_template;
  }
  json result = b.call("Page.printToPDF", params, session, deadline);
  std::string pdf = base64_decode(result.value("data", ""));
  if (pdf.rfind("%PDF", 0) != 0) throw PdfError("PDF-Druck fehlgeschlagen: der Browser lieferte kein PDF.");
  // Set only after the result has proved to be a PDF; each earlier exit makes drop_tab close the
  // tab.
  drop_tab.done = true;
  return pdf;
}

std::string PdfPrinter::print(const std::string& html, const PdfOptions& options) {
  std::lock_guard lock(mutex_);
  // Taken once, after the lock is held: waiting for another print does not count, but both
  // attempts share the same time.
  const auto deadline = Clock::now() + options.timeout;
  for (int attempt = 1;; ++attempt) {
    try {
      return print_once(html, options, deadline);
    } catch (const BrowserGone&) {
      // The browser died under us (or before we noticed): one fresh start.
      stop_locked();
      if (attempt >= 2 || Clock::now() >= deadline)
        throw PdfError("PDF-Druck fehlgeschlagen: der Browser wurde unerwartet beendet.");
      logger.warning("Browser fuer den PDF-Druck antwortet nicht mehr, starte neu");
    } catch (const TimedOut&) {
      stop_locked();  // its state is unknown now
      throw PdfError("PDF-Druck fehlgeschlagen: der Browser hat nicht rechtzeitig geantwortet.");
    } catch (const json::exception&) {
      stop_locked();
      throw PdfError("PDF-Druck fehlgeschlagen: ungültige Antwort des Browsers.");
    }
  }
}

}  // namespace platform

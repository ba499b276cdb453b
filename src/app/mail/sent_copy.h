#pragma once
// The copy of every sent mail in the sent folder of the shop's own mailbox:
// right after the SMTP server has accepted a mail, the very same bytes are
// filed over IMAP (APPEND with \Seen and the current local time), when the
// "custom" provider has the copy switched on. Best effort: a failed copy
// never raises and never undoes the sending; the user is told instead.
//
// The IMAP client is our own on OpenSSL: implicit TLS or STARTTLS (never a
// password before TLS), certificate and host name verified, 15 seconds per
// network operation and one deadline for the whole copy, every line and
// literal of the server bounded to what the copy reads, and an end at once
// when the program stops.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mail/settings.h"
#include "support/outcome.h"
#include "support/stop_signal.h"

namespace app::mail::client {

// The copy's outcome: the folder it was filed in, or why not (the server's
// answer, prefixed with the folder once one was chosen: "Ordner „Sent“: …").
using SentCopyResult = support::Outcome<std::string>;

// One answer of an IMAP server: the untagged lines of the command (a line
// that announced a literal comes as that line and the literal's bytes) and
// the tagged status line.
struct ImapResponse {
  struct Untagged {
    std::string line;                    // without "* " and the line end
    std::optional<std::string> literal;  // the bytes of a literal ending `line`
  };
  std::vector<Untagged> untagged;
  std::string status;  // "OK", "NO", "BAD"
  std::string text;    // the rest of the tagged line
};

// A connected, secured IMAP session (see sent_copy.cpp).
class ImapConnection {
 public:
  virtual ~ImapConnection() = default;
  // Sends one command (without tag and line end) and reads its answer.
  virtual ImapResponse command(const std::string& line) = 0;
};

// The bounds of one copy. A server that trickles past them, sends more than
// they allow or is still at work when the stop signal is raised ends the copy
// as failed; the mail itself stays sent.
struct CopyLimits {
  // The whole copy, from the connection to the end of the exchange.
  std::chrono::milliseconds whole = std::chrono::seconds(30);
  // Each wait for the server: the connection, each read and each write.
  std::chrono::milliseconds each_wait = std::chrono::seconds(15);
  // Ends the copy at once once raised (the program's own: it is ending).
  const support::StopSignal* stop = &support::program_stop();
};
// The longest line and literal taken from the server: a capability line, a
// folder name and a status text are far shorter. The untagged lines of one
// command's answer together hold at most MAX_ANSWER_BYTES (a LIST of some
// thousand folders).
inline constexpr std::size_t MAX_LINE_BYTES = 16384;
inline constexpr std::size_t MAX_LITERAL_BYTES = 16384;
inline constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

// (attribute text, folder name) of one LIST line, in the server's order.
using FolderEntry = std::pair<std::string, std::string>;

SentCopyResult save_to_sent(const MailServerConfig& cfg, const std::string& user, const std::string& password,
                            std::string_view raw_bytes, const CopyLimits& limits = {});

std::string find_sent_folder(ImapConnection& imap);
namespace detail {
// The entries of a LIST answer's untagged lines ("LIST ..." only).
std::vector<FolderEntry> _folders_from_list(const std::vector<ImapResponse::Untagged>& lines);
// The sent folder among listed folders: the first with \Sent, else the
// first SENT_FOLDER_NAMES entry listed (any case, in the server's form),
// else "Sent".
std::string _choose_sent_folder(const std::vector<FolderEntry>& folders);
std::string _quote_mailbox(const std::string& name);
// The internal date of the APPEND: "DD-Mon-YYYY HH:MM:SS +hhmm" in local time.
std::string _imap_date(std::chrono::system_clock::time_point when);
}  // namespace detail

// How a failed copy is told while a request is under way: the views flash it
// (the application installs routes/mail_notices at start).
using RequestNotice = std::function<void(const std::string& message)>;
void set_request_notice(RequestNotice notice);

// The copy step of send_mail: nothing unless the own server has the copy
// switched on; a failure is logged and reported through _notify.
std::optional<SentCopyResult> _copy_to_sent(const MailServerConfig& cfg, const std::string& to_email,
                                            const std::string& user, const std::string& password, std::string_view raw);

}  // namespace app::mail::client

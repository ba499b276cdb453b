#pragma once
// The print monitor: every few seconds it compares each printer's print state
// with the one it saw before and turns a finished, failed, cancelled or
// paused print, and every new printer message, into an in-app notification
// that links to the printers page.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/printers/status.h"
#include "app/printers/views.h"
#include "support/json.h"

namespace web {
class Application;
}

namespace app::printers::monitor {

inline constexpr int CHECK_INTERVAL_SECONDS = 5;
// States in which a printer counts as busy with a print; only a change away
// from one of them can give a notification.
inline constexpr std::array<std::string_view, 4> ACTIVE_STATES{"RUNNING", "PREPARE", "SLICING", "PAUSE"};

// (state word, job name) as last seen.
using Seen = std::pair<std::string, std::string>;
// (message text, category).
using Notice = std::pair<std::string, std::string>;

// What became of a print between two passes. Decided from state words and
// the printer's state detail, never from the words a page shows for them.
enum class Change {
  none,
  finished,
  cancelled,         // the printer reports the print as cancelled
  back_to_idle,      // idle again straight from printing or a pause: taken as cancelled
  ended_with_error,  // the printer reports an error
  failed,            // failed without saying why
  paused,
  paused_for_attention,  // the printer waits for someone (PrusaLink)
};

// The change from `last_state` to `state` (state words) with the detail the
// printer gives for `state`. Pure.
Change change_of(std::string_view last_state, std::string_view state, printers::StateDetail detail);

// The notification of one printer's change, or nothing: `view` is its shown
// record (state word, name, job, hints), `detail` the detail of its state. Pure.
std::optional<Notice> transition(const std::optional<Seen>& previous, const support::json::Value& view,
                                 printers::StateDetail detail = printers::StateDetail::none);

// What the monitor remembers between passes: printer id -> last seen.
class Monitor {
 public:
  // (printer id, message, category) in view order; updates the memory.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> check(
      const std::vector<app::printers::views::PrinterView>& views);
  // Forgets everything: the next pass only records what it sees.
  void forget() { last_.clear(); }
  const std::map<std::int64_t, Seen>& last() const { return last_; }

 private:
  std::map<std::int64_t, Seen> last_;
};

namespace detail {
// One pass in an application context of `app`: builds the printer views,
// pushes the notifications of the state changes, then those of the new
// printer messages. Skipped while another PC holds the data folder (`active`
// false): nothing is written and the memory is emptied, so the first pass
// after a take-over only records what it sees.
void _pass(web::Application& app, Monitor& monitor, bool active);
}  // namespace detail

// Starts the thread "norvelka-druckmeldungen" and returns at once.
void start(web::Application& app, bool uses_reloader);

}  // namespace app::printers::monitor

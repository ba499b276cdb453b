// The data-folder move at start: the page scripts, the run without a window and
// the window itself on a virtual display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "desktop_app/move_window.h"
#include "virtual_display.h"
#include "platform/spawn.h"
#include "platform/window.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using MoveOutcome = support::Outcome<std::string>;
using app::data_folder::Progress;

namespace {

// Tests the data-folder move at three levels: the text of the scripts and the page, _run_data_move
// without a window, and the real page in a window on a virtual display. The windowless tests pass
// callbacks from FakeMove, whose counters show whether the move ran and whether a restart was
// asked for. The display test passes its own lambdas instead: the run callback reads the page
// after each progress report, and a watcher thread goes on reading once it has returned. Both
// append to one list of page states, guarded by a mutex until the watcher has been joined.
struct PercentCase {
  std::size_t done, total;
  int percent;
};

TEST(MoveProgress, PercentIsCutNotRounded) {
  // 25 of 312 is 8.01 and gives 8, while 2 of 3 is 66.67 and must give 66, not 67. A total of 0
  // must give 0 instead of dividing by it.
  const PercentCase cases[] = {
      {1, 312, 0}, {25, 312, 8}, {312, 312, 100}, {1, 3, 33}, {2, 3, 66}, {0, 0, 0}, {0, 7, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_app::detail::_move_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(MoveProgress, ScriptSetsWidthAndStatusLine) {
  const std::string s = desktop_app::detail::_progress_script(25, 312, "kunden/K-0001/foto.jpg");
  EXPECT_NE(s.find("style.width = \"8%\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"25 von 312 Dateien \\u00b7 kunden/K-0001/foto.jpg\""), std::string::npos) << s;
  EXPECT_NE(desktop_app::detail::_progress_script(312, 312, "Kopie wird geprüft …")
                .find("\"312 von 312 Dateien \\u00b7 Kopie wird gepr\\u00fcft \\u2026\""),
            std::string::npos);
}

TEST(MoveProgress, OutcomeTextsAreStringLiterals) {
  const std::string ok = desktop_app::detail::_outcome_script(true, "Fertig.");
  EXPECT_NE(ok.find("\"Umzug abgeschlossen\""), std::string::npos);
  EXPECT_NE(ok.find("\"Norvelka startet neu \\u2026\""), std::string::npos);
  // A raw quote, backslash or line break would end or alter the string literal, so each must
  // arrive escaped. The closing tag is expected unchanged.
  const std::string bad = desktop_app::detail::_outcome_script(false, "Er sagte \"nein\" \\ </script>\nZeile 2");
  EXPECT_NE(bad.find("\"Umzug nicht m\\u00f6glich\""), std::string::npos);
  EXPECT_NE(bad.find("\"Er sagte \\\"nein\\\" \\\\ </script>\\nZeile 2\""), std::string::npos) << bad;
}

TEST(MovePage, HasItsElementsAndTexts) {
  const std::string page = desktop_app::MOVE_PAGE;
  // The empty paragraph "s" and the two German texts are also the first state that the display
  // test expects before any progress.
  for (const char* part : {"lang=\"de\"", "charset=\"utf-8\"", "id=\"t\">Daten werden umgezogen …<",
                           "id=\"d\">Bitte Norvelka nicht schließen.<", "id=\"f\"", "id=\"s\"></p>",
                           "prefers-color-scheme: dark", "#171717", "#e5e5e5", "#737373", "#a3a3a3", "#404040"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// A move run with recorded calls.
struct FakeMove {
  MoveOutcome outcome = MoveOutcome::ok("Fertig.");
  bool throws = false;
  bool not_taken = false;
  bool pending = true;
  int runs = 0;
  int restarts = 0;
  int reports = 0;

  desktop_app::MoveRunOptions options() {
    desktop_app::MoveRunOptions o;
    // The callbacks capture this, so the FakeMove has to outlive the options made from it.
    o.run = [this](const Progress& progress) {
      ++runs;
      // Cleared before either throw, so pending() answers false after every run and only the type
      // of the exception tells the two failures apart.
      pending = false;
      if (progress) {
        progress(1, 3, "a.txt");
        ++reports;
      }
      if (throws) throw std::runtime_error("Ergebnisdatei nicht schreibbar");
      if (not_taken) throw app::data_folder::RequestNotTaken("Auftrag nicht entfernbar");
      return outcome;
    };
    o.pending = [this] { return pending; };
    o.restart = [this] { ++restarts; };
    return o;
  }
};

// Runs with DISPLAY and WAYLAND_DISPLAY removed, restoring them afterwards.
template <class F>
void without_display(F fn) {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // Copied into strings because the pointers from getenv may not survive the changes to the
  // environment below. An unset variable stays nullopt and is not brought back as an empty one.
  const std::optional<std::string> saved_d = d ? std::optional<std::string>(d) : std::nullopt;
  const std::optional<std::string> saved_w = w ? std::optional<std::string>(w) : std::nullopt;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  fn();
  if (saved_d) setenv("DISPLAY", saved_d->c_str(), 1);
  if (saved_w) setenv("WAYLAND_DISPLAY", saved_w->c_str(), 1);
}

TEST(MoveWithoutWindow, RunsOnceAndRestarts) {
  without_display([] {
    FakeMove fake;
    // use_window keeps its default here, so the missing display is what this case depends on; the
    // two tests below switch the window off themselves.
    EXPECT_TRUE(desktop_app::_run_data_move(fake.options()));
    EXPECT_EQ(fake.runs, 1);
    EXPECT_EQ(fake.restarts, 1);

    FakeMove failed;
    // A refused move still counts as handled: the call answers true and asks for one restart, as
    // after a success.
    failed.outcome = MoveOutcome::refused("Der Auftrag zum Umziehen war unlesbar und wurde verworfen.");
    EXPECT_TRUE(desktop_app::_run_data_move(failed.options()));
    EXPECT_EQ(failed.restarts, 1);
  });
}

TEST(MoveWithoutWindow, RequestThatCouldNotBeTakenLetsTheStartGoOn) {
  FakeMove fake;
  fake.not_taken = true;
  auto o = fake.options();
  o.use_window = false;
  EXPECT_FALSE(desktop_app::_run_data_move(o));
  EXPECT_EQ(fake.runs, 1);
  EXPECT_EQ(fake.restarts, 0);
}

TEST(MoveWithoutWindow, ErrorEscapingTheMoveStillRestarts) {
  FakeMove fake;
  fake.throws = true;
  auto o = fake.options();
  o.use_window = false;
  EXPECT_TRUE(desktop_app::_run_data_move(o));
  EXPECT_EQ(fake.runs, 1);
  EXPECT_EQ(fake.restarts, 1);
}

// ---- on a virtual display ----------------------------------------------------

std::shared_ptr<platform::Window> move_window() {
  for (auto& w : platform::windows())
    if (w->title() == desktop_app::MOVE_TITLE) return w;
  return nullptr;
}

json page_state(platform::Window& w) {
  // The order fixes the indexes used below: 0 heading, 1 text, 2 bar width, 3 status line.
  return w.evaluate_js(
      "[document.getElementById('t').textContent, document.getElementById('d').textContent,"
      " document.getElementById('f').style.width, document.getElementById('s').textContent]");
}

TEST(MoveWindowOnDisplay, ShowsProgressAndOutcomeThenCloses) {
  if (auto missing = start_virtual_display()) GTEST_SKIP() << *missing;

  const std::string message = "Kopie fehlgeschlagen: \"D:\\alt\"\nbitte prüfen";
  std::vector<json> seen;
  std::mutex seen_mutex;
  std::atomic<bool> stop{false};
  int restarts = 0;
  std::thread watcher;

  desktop_app::MoveRunOptions o;
  // Long enough for the watcher to read the outcome on a loaded machine.
  o.failure_display = 8000ms;
  o.pending = [] { return false; };
  o.restart = [&] { ++restarts; };
  o.run = [&](const Progress& progress) {
    auto window = move_window();
    // Leaves `seen` empty, which the size check near the end turns into a failure.
    if (!window) throw std::runtime_error("kein Umzugsfenster");
    std::vector<json> states;
    states.push_back(page_state(*window));
    // 1 of 312 is cut to 0%, so this step shows in the status line while the bar gets the width
    // "0%".
    progress(1, 312, "kunden/K-0001/a.jpg");
    states.push_back(page_state(*window));
    progress(25, 312, "kunden/K-0001/foto.jpg");
    states.push_back(page_state(*window));
    progress(312, 312, "Kopie wird geprüft …");
    states.push_back(page_state(*window));
    {
      std::lock_guard lock(seen_mutex);
      // Filled before the watcher starts, so its seen.back() always has an element to compare
      // with.
      seen = states;
    }
    // The outcome is shown after this returns: watch it from another thread.
    watcher = std::thread([&, window] {
      // The window is captured by value because the local pointer ends with this callback; the
      // rest is captured by reference and lives until the join. Only a changed state is appended,
      // so polling every 50 ms does not fill the list with repeats.
      while (!stop) {
        try {
          json state = page_state(*window);
          std::lock_guard lock(seen_mutex);
          if (seen.back() != state) seen.push_back(state);
          // Stop before the window closes: a call racing the loop's end has no answer.
          if (state[0] == "Umzug nicht möglich") break;
        } catch (const std::exception&) {
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    return MoveOutcome::refused(message);
  };

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(desktop_app::_run_data_move(o));
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  // After the join `seen` can be read without the lock. The thread is not joinable if the callback
  // threw before starting it.
  if (watcher.joinable()) watcher.join();

  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(move_window(), nullptr) << "das Fenster ist wieder zu";
  EXPECT_GE(took, 8000ms) << "das Ergebnis bleibt stehen";
  // Four states from the callback plus at least one from the watcher; an ASSERT, because the lines
  // below index into the list.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0], json::array({"Daten werden umgezogen …", "Bitte Norvelka nicht schließen.", "", ""}));
  EXPECT_EQ(seen[1][2], "0%");
  EXPECT_EQ(seen[1][3], "1 von 312 Dateien · kunden/K-0001/a.jpg");
  EXPECT_EQ(seen[2][2], "8%");
  EXPECT_EQ(seen[2][3], "25 von 312 Dateien · kunden/K-0001/foto.jpg");
  EXPECT_EQ(seen[3][2], "100%");
  EXPECT_EQ(seen[3][3], "312 von 312 Dateien · Kopie wird geprüft …");
  // The message must reach the page with its quotes, backslash and line break intact, and the bar
  // keeps the width of the last report.
  EXPECT_EQ(seen.back(), json::array({"Umzug nicht möglich", message, "100%", "Norvelka startet neu …"}));
}

}  // namespace

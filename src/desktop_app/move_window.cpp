#include "desktop_app/move_window.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop_app/desktop_app.h"
#include "platform/window.h"
#include "support/json.h"

namespace desktop_app {
using detail::_move_percent;
using detail::_outcome_script;
using detail::_progress_script;

using namespace std::chrono_literals;

const char* const MOVE_PAGE = R"html(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<style>
:root { color-scheme: light dark; --bg: #fff; --fg: #171717; --muted: #737373; --track: #e5e5e5; --fill: #171717; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #171717; --fg: #e5e5e5; --muted: #a3a3a3; --track: #404040; --fill: #e5e5e5; }
}
html { height: 100%; }
body { margin: 0; height: 100%; display: flex; align-items: center; justify-content: center;
       background: var(--bg); color: var(--fg); font: 14px/1.5 "Segoe UI", sans-serif; }
.box { width: 380px; }
#t { font-size: 16px; margin: 0 0 4px 0; }
#d, #s { margin: 0; font-size: 13px; color: var(--muted); word-break: break-all; overflow-wrap: anywhere; }
.bar { height: 6px; border-radius: 3px; background: var(--track); margin: 16px 0 8px 0; overflow: hidden; }
#f { height: 100%; width: 0; background: var(--fill); }
</style>
</head>
<body>
<div class="box">
<h1 id="t">Daten werden umgezogen …</h1>
<p id="d">Bitte Norvelka nicht schließen.</p>
<div class="bar"><div id="f"></div></div>
<p id="s"></p>
</div>
</body>
</html>
)html";

namespace detail {
int _move_percent(std::size_t done, std::size_t total) {
  return static_cast<int>(done * 100 / std::max<std::size_t>(total, 1));
}
}  // namespace detail

namespace {
// A JavaScript string literal of `text` (JSON, non-ASCII as \u escapes).
std::string _js_string(const std::string& text) {
  std::string out;
  support::json::append_string(out, text, true);
  return out;
}
}  // namespace

namespace detail {
std::string _progress_script(std::size_t done, std::size_t total, const std::string& label) {
  const std::string status = std::to_string(done) + " von " + std::to_string(total) + " Dateien · " + label;
  return "document.getElementById(\"f\").style.width = \"" + std::to_string(_move_percent(done, total)) +
         "%\";\ndocument.getElementById(\"s\").textContent = " + _js_string(status) + ";";
}

std::string _outcome_script(bool ok, const std::string& message) {
  return "document.getElementById(\"t\").textContent = " +
         _js_string(ok ? "Umzug abgeschlossen" : "Umzug nicht möglich") +
         ";\ndocument.getElementById(\"d\").textContent = " + _js_string(message) +
         ";\ndocument.getElementById(\"s\").textContent = " + _js_string("Norvelka startet neu …") + ";";
}
}  // namespace detail

namespace {

// How the move ended, as the window shows it and the start goes on.
struct MoveEnding {
  bool ok = false;
  std::string message;
  // False only when the request was not run: the start goes on without a restart.
  bool restart = true;
};

// What the main thread and the move thread share.
struct MoveState {
  std::mutex mutex;
  std::condition_variable changed;
  enum class Window { Waiting, Shown, None } window = Window::Waiting;
  bool loop_ended = false;  // the window is gone (closed by the user or by the move)
  std::atomic<bool> work_done{false};
  std::optional<MoveEnding> outcome;
};

MoveEnding run_move(const MoveRunOptions& options, const app::data_folder::Progress& progress) {
  try {
    const support::Outcome<std::string> outcome = options.run(progress);
    return {outcome.ok(), outcome.ok() ? outcome.value() : outcome.error(), true};
  } catch (const app::data_folder::RequestNotTaken& e) {
    return {false, e.what(), false};
  } catch (const std::exception& e) {
    // The move reports its own failures; what escapes comes after the request
    // was taken away (writing the result file), so a restart cannot repeat it.
    return {false, std::string("Unerwarteter Fehler: ") + e.what(), true};
  }
}

// The move on its own thread, showing its progress in `window` once that is up.
void work(const MoveRunOptions& options, const std::shared_ptr<platform::Window>& window,
          const std::shared_ptr<MoveState>& state) {
  bool shown = false;
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, options.show_wait, [&] { return state->window != MoveState::Window::Waiting; });
    shown = state->window == MoveState::Window::Shown;
  }
  // The page must have loaded before a script can change it.
  bool visible = shown;
  if (shown) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      try {
        if (window->evaluate_js("document.readyState === \"complete\" && !!document.getElementById(\"s\")") == true)
          break;
      } catch (const std::exception&) {
        visible = false;
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        visible = false;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  auto gone = [&] {
    std::lock_guard lock(state->mutex);
    return state->loop_ended || !window->is_open();
  };
  auto show = [&](const std::string& script) {
    if (!visible || gone()) return;
    try {
      window->evaluate_js(script);
    } catch (const std::exception&) {
      visible = false;  // the window went away meanwhile
    }
  };

  const MoveEnding outcome = run_move(options, [&](std::size_t done, std::size_t total, const std::string& label) {
    show(_progress_script(done, total, label));
  });
  {
    std::lock_guard lock(state->mutex);
    state->outcome = outcome;
  }
  if (visible && !gone()) {
    show(_outcome_script(outcome.ok, outcome.message));
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, outcome.ok ? options.success_display : options.failure_display,
                            [&] { return state->loop_ended; });
  }
  bool ended = false;
  {
    std::lock_guard lock(state->mutex);
    ended = state->loop_ended;
  }
  if (!ended) {
    try {
      window->close();
    } catch (const std::exception&) {
    }
  }
  state->work_done = true;
}

}  // namespace

bool _run_data_move(const MoveRunOptions& options) {
  auto state = std::make_shared<MoveState>();
  std::thread mover;
  if (options.use_window && _has_display()) {
    try {
      platform::init_gui();
      platform::WindowOptions w;
      w.title = MOVE_TITLE;
      w.html = MOVE_PAGE;
      w.width = MOVE_WIDTH;
      w.height = MOVE_HEIGHT;
      w.min_width = MOVE_WIDTH;
      w.min_height = MOVE_HEIGHT;
      w.resizable = false;
      auto window = platform::Window::create(w);
      window->on_shown([state] {
        std::lock_guard lock(state->mutex);
        if (state->window == MoveState::Window::Waiting) state->window = MoveState::Window::Shown;
        state->changed.notify_all();
      });
      mover = std::thread([options, window, state] { work(options, window, state); });
      platform::LoopOptions loop;
      loop.storage = options.storage;
      loop.private_mode = options.storage.empty();
      platform::run_loop(loop);
    } catch (const std::exception&) {
      // No window: nothing is reported (there is no log yet); the move runs unseen.
    }
    {
      std::lock_guard lock(state->mutex);
      state->loop_ended = true;
      if (state->window == MoveState::Window::Waiting) state->window = MoveState::Window::None;
      state->changed.notify_all();
    }
    if (mover.joinable()) {
      // A page update the move thread handed over just as the loop ended must
      // still get its answer: keep serving the main context until it is done.
      while (!state->work_done) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
      }
      mover.join();
    }
  }
  std::optional<MoveEnding> outcome;
  {
    std::lock_guard lock(state->mutex);
    outcome = state->outcome;
  }
  if (!outcome && options.pending()) outcome = run_move(options, {});
  if (outcome && !outcome->restart) return false;
  options.restart();
  return true;
}

bool _run_data_move() {
  MoveRunOptions options;
  options.run = [](const app::data_folder::Progress& progress) { return app::data_folder::run_pending(progress); };
  options.pending = [] { return app::data_folder::pending(); };
  options.restart = [] { app::data_folder::launch_restart(); };
  options.storage = compute_constants({}).LOCAL_DIR / "webview";
  return _run_data_move(options);
}

}  // namespace desktop_app

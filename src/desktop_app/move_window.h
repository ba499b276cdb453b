#pragma once
// The data-folder move at start: a pending move runs before anything else of
// the program, in a small window of its own that shows its progress and its
// outcome; then the program starts itself again and this process ends.
// Without a display (or when the window cannot be made) the move runs unseen.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "app/data_folder/choice.h"

namespace desktop_app {

inline constexpr const char* MOVE_TITLE = "Norvelka – Datenordner";
inline constexpr int MOVE_WIDTH = 480;
inline constexpr int MOVE_HEIGHT = 260;

// The inline page of the move window: heading `t`, detail line `d`, progress
// fill `f` in its track, status line `s`; light and dark colours.
extern const char* const MOVE_PAGE;

namespace detail {
// The bar's width in whole percent: done * 100 / max(total, 1), cut toward zero.
int _move_percent(std::size_t done, std::size_t total);
}  // namespace detail

namespace detail {
// The page script of one progress report: bar width and "25 von 312 Dateien · <label>".
std::string _progress_script(std::size_t done, std::size_t total, const std::string& label);

// The page script of the outcome: heading, message and "Norvelka startet neu …".
std::string _outcome_script(bool ok, const std::string& message);
}  // namespace detail

struct MoveRunOptions {
  // The move itself (data_folder::run_pending by default).
  std::function<support::Outcome<std::string>(const app::data_folder::Progress&)> run;
  // Whether a move is still pending (data_folder::pending by default).
  std::function<bool()> pending;
  // Starts the program anew (data_folder::launch_restart by default).
  std::function<void()> restart;
  // False: never try a window.
  bool use_window = true;
  // Browser storage of the window (the main window's folder, so that a start
  // that goes on afterwards keeps its storage); empty keeps nothing.
  std::filesystem::path storage;
  std::chrono::milliseconds success_display{2500};
  std::chrono::milliseconds failure_display{6000};
  // How long the move waits for the window to appear before it runs unseen.
  std::chrono::milliseconds show_wait{15000};
};

// Runs the pending move with its window and starts the program again. Answers
// true when the process should now end with exit code 0; false when the move
// could not take its request and the start should go on normally.
bool _run_data_move(const MoveRunOptions& options);
bool _run_data_move();

}  // namespace desktop_app

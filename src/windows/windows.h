// Which text each window shows, and the window titles. Only what opening and
// saving a text need; the window shell fills in the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/lock.h"

namespace penvik {

struct WindowState {
  // Window label -> the path of the text shown in that window.
  Poisonable<std::map<std::string, std::string, std::less<>>> paths;
  // Window label -> the path handed to a new text window, taken out once.
  Poisonable<std::map<std::string, std::string, std::less<>>> initial_paths;
  // The number of the last "tekst-" window; it only grows, so a label is
  // never given twice in one run.
  std::atomic<std::uint32_t> counter{0};
};

WindowState& window_state();

// Records that the window shows the text at `path`, replacing an earlier one.
// A poisoned map is left as it is.
void remember_window_path(std::string_view label, std::string_view path);
// The path recorded for the window, if any.
std::optional<std::string> window_path(std::string_view label);

// Sets the title of the window with this label; a label without a window
// does nothing. The shell installs the real one; by default nothing happens.
void set_window_title(std::string_view label, std::string_view title);
void set_window_title_hook(
    std::function<void(std::string_view label, std::string_view title)> hook);

// The next "tekst-" number (1 for the first window of a run).
std::uint32_t next_window_number();

// True when the two paths name one file: each is resolved to the final path
// of what it names (a path that cannot be resolved is used as it is), then
// the two texts compare exactly.
bool same_window_path(std::string_view a, std::string_view b);

// The close watchdog of a window other than "main": 10 s after the close
// request, the page is asked to evaluate "1"; without an answer within 5 s
// the window is forgotten and destroyed, with a log line.
void window_watchdog(std::string_view label);

// The reactions of the window registry to the shell's window events: close
// requests reach the page first ("close-requested"), destroyed windows
// release their texts.
struct WindowEvent;
void registry_window_event(WindowEvent& event);

// Binds "new_window", "focus_if_open", "close_window" and "set_titlebar".
void register_window_commands();

// Tests only: empties both maps (a fresh state, poison cleared).
void reset_window_state_for_testing();

}  // namespace penvik

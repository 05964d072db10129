// Which text each window shows, and the window titles. Only what opening and
// saving a text need; the window shell fills in the rest.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lock.h"

namespace penvik {

struct WindowState {
  // Window label -> the path of the text shown in that window.
  Poisonable<std::map<std::string, std::string, std::less<>>> paths;
  // Window label -> the path handed to a new text window, taken out once.
  Poisonable<std::map<std::string, std::string, std::less<>>> initial_paths;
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

// Tests only: empties both maps (a fresh state, poison cleared).
void reset_window_state_for_testing();

}  // namespace penvik

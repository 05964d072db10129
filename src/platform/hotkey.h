// The global hot-key Super+Alt+N on X11: a thread of its own with its own
// display connection grabs the key on the root window and reports each press.
#pragma once

#include <functional>
#include <string_view>

namespace penvik {

// Starts the thread and returns at once. False, without a thread, when the
// session has no X11 display (on Wayland no program may grab keys for the
// whole desktop). The thread logs through `log` when another program holds
// the combination, and then ends. A key held down counts as one press.
bool start_global_hotkey(std::function<void()> on_press, std::function<void(std::string_view)> log);

}  // namespace penvik

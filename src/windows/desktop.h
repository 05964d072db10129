// The window services start-up, quitting and a second start need: the main
// window's visibility, showing a window by label, the list of windows, and
// opening a text in the main window or a new one. They go through
// `DesktopOps`, which the shell fills and tests replace with a recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

struct DesktopOps {
  std::function<std::vector<std::string>()> window_labels;
  std::function<bool(std::string_view label)> window_exists;
  // Empty when the visibility cannot be read.
  std::function<std::optional<bool>(std::string_view label)> window_visible;
  std::function<void(std::string_view label, bool focus)> show_window;
  std::function<void(std::string_view label)> hide_window;
  std::function<void(std::string_view label)> destroy_window;
  // Creates a further text window that opens `path`; the window shows itself.
  std::function<Status(std::string_view label, std::string_view path)> create_text_window;
  // Creates a hidden prepared text window whose page loads and waits for a text.
  std::function<Status(std::string_view label)> create_spare_text_window;
  // The prepared window has been given its text: a reload no longer waits.
  std::function<void(std::string_view label)> end_waiting_for_text;
  // Ends the event loop with this exit code; false when the request could not be delivered.
  std::function<bool(int code)> exit;
  // Runs a job on the main thread after `delay_ms` (0: as soon as it is free).
  std::function<void(int delay_ms, std::function<void()>)> post_after;
  // Asks the window's page to evaluate "1"; `answered` runs on the main thread
  // with true when the result came back, false when evaluating failed. False
  // when the request could not be sent.
  std::function<bool(std::string_view label, std::function<void(bool answered)> answered)>
      ping_page;
  // The window's title area follows a dark or a light theme.
  std::function<void(std::string_view label, bool dark)> set_dark_titlebar;
  // Key presses handed to the window's page since it loaded; empty: none counted.
  std::function<std::uint64_t(std::string_view label)> keys_pressed;
};

// The shell's operations (the default).
DesktopOps shell_desktop_ops();
const DesktopOps& desktop_ops();
// Tests: replaces the operations; `std::nullopt` restores the shell's.
void set_desktop_ops_for_testing(std::optional<DesktopOps> ops);

// True when KX_TEST is exactly "1": windows are shown but never take the focus.
bool kx_test_is_one();

// Makes the main window's view visible or not. Hidden here means the main
// window stays hidden when its page reports ready (see `take_keep_main_hidden`).
void set_main_webview_visible(bool visible);
// True once after a hidden start: the first "app_ready" of "main" must not show it.
bool take_keep_main_hidden();
bool main_webview_hidden();

// Shows "main", restores it from minimised and focuses it (under KX_TEST "1" only shows it).
void show_main_window();
// True when a text is recorded for "main" and the window is visible.
bool main_window_exists();
// "main" through show_main_window; any other label is shown, restored and
// focused (not focused under KX_TEST "1"); a label without a window does nothing.
void show_window_by_label(std::string_view label);
// The same for a window the writer asked for by an action of their own (a
// link followed to a text another window shows): it comes to the front and
// takes the focus, under KX_TEST too, with the time of that action (or the
// start's activation token) so that the window manager lets it.
void bring_window_forward(std::string_view label);
// The label of the window that shows `path`, or none. Paths compare exactly.
std::optional<std::string> window_for_path(std::string_view path);
// Sends "open-path" with the path to the main window.
void send_open_path(std::string_view path);
// Opens a further text window "tekst-<n>", for the path when one is given
// (an empty path: an empty window). Fails with "The window could not be
// opened: " and the shell's error; the number is used up either way.
Status open_editor_window(std::string_view path);
// The start-up safety timer: unless `keep_hidden`, after `delay_ms` shows
// "main" when it exists and is still hidden, logging "noedtimer viste vinduet".
// A timer on the main loop in place of a sleeping thread. It is there for a
// page that never reports ready: a start on a busy machine takes seconds, and
// a window shown before its page is an empty one.
void main_window_fallback(bool keep_hidden, int delay_ms = 4000);

// ---- Desktop keeper ------------------------------------------------------------
// While the desktop or a panel is in front, open note windows stay in sight:
// minimised ones come back without taking the focus and the visible ones keep
// above the others. When something else comes to the front, the notes the
// keeper raised lose that again and go right behind the new active window.

// Which window is active, as far as the keeper cares.
enum class KeeperActive { kNone, kDesktopOrDock, kOwnNote, kOther };

struct KeeperScene {
  bool showing_desktop = false;
  KeeperActive active = KeeperActive::kNone;
  std::string active_note;    // the note's label when `active` is kOwnNote
  bool active_above = false;  // the active window keeps above the others
};

struct KeeperNote {
  std::string label;
  bool visible = false;  // shown (a minimised window counts as shown)
  bool iconified = false;
  bool above = false;
  // Shown and not minimised, yet off the screen: some window managers (openbox)
  // hide every ordinary window while the desktop is shown, above or not.
  bool off_screen = false;
};

struct KeeperPlan {
  bool active = false;               // the desktop is in front after this tick
  std::vector<std::string> restore;  // minimised notes to show without focus
  std::vector<std::string> raise;    // notes to keep above, to be recorded
  std::vector<std::string> release;  // recorded notes that lose keep-above
  bool behind_active = false;        // and go right behind the active window
  bool forget_raised = false;        // the record is emptied
  // A note hidden with the shown desktop, to be activated: such a window
  // manager then shows it and minimises the other windows, the desktop stays
  // in view, and the other notes come back as minimised ones do.
  std::string bring_forward;
};

// The desktop counts as in front while it is shown, while a desktop or panel
// window of another program is active, or, once it is in front, while one of
// our own notes is active.
bool desktop_in_front(bool was_active, const KeeperScene& scene);
// One tick: what to do with the open notes (`notes`, in order) given the
// previous outcome and the notes raised and not yet released (`raised`).
KeeperPlan plan_keeper_tick(bool was_active, const KeeperScene& scene,
                            const std::vector<KeeperNote>& notes,
                            const std::vector<std::string>& raised);

// Starts the keeper on the main loop, four ticks a second; off without an
// X11 display (one log line). Does nothing while no shell runs.
void start_desktop_keeper();
// The user changed this note's keep-above setting: the keeper leaves it alone
// when it releases the others. Any thread.
void keeper_forget_note(std::string_view label);
// The notes the keeper raised and has not released. Any thread.
std::vector<std::string> keeper_raised_notes();

// Tests only.
void reset_desktop_for_testing();

}  // namespace penvik

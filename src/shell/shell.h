// The webview shell on Linux: a GtkApplication main loop, windows by label
// (one WebKitWebView each on one shared WebKitWebContext), the "app" scheme
// serving the embedded pages, the "asset" scheme for allowed local files, the
// command bridge, events and progress channels to the pages.
// Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/json.h"
#include "core/result.h"

namespace penvik {

enum class WindowEventKind {
  kCloseRequested,
  kDestroyed,
  kFocused,
  kUnfocused,
  kMoved,
  kResized,
  kThemeChanged
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  int x = 0, y = 0, width = 0, height = 0;  // kMoved, kResized
  // kCloseRequested: set by the hook to keep the window open.
  bool prevent_close = false;
};

enum class RunEventKind { kReady, kExit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

struct ShellHooks {
  std::function<void()> setup;  // once, when the loop is ready, before other events
  std::function<void(WindowEvent&)> window_event;
  std::function<void(const RunEvent&)> run_event;
  // A window's page could not take an event it must answer.
  std::function<void(std::string_view label)> page_cannot_answer;
  // A window's web process ended; true when a quit took note of it (the page
  // is then not loaded again).
  std::function<bool(std::string_view label)> page_lost;
};

struct ShellOptions {
  bool automation = false;  // "--automation": WebKitWebDriver drives the main window
};

// Checks that the shell can run (display, test switch); the error is the build error.
Status shell_build(const AppContext& context, const ShellOptions& options);

// Runs the main loop until the process is asked to quit; returns the exit code.
int shell_run(const AppContext& context, const ShellOptions& options, ShellHooks hooks);

// Ends the main loop with this exit code. Any thread.
void shell_quit(int exit_code);

// Runs `fn` on the main thread; calls from all threads run in the order posted.
void run_on_main(std::function<void()> fn);

// While a window's page is gone (its process ended, the page loads again), the
// window shows `notice` over the page and takes no keys, so nothing typed
// lands in the page before its text and caret are back; nothing clears it.
// Any thread.
void show_page_down(std::string_view label, std::optional<std::string> notice);

// Creates a window from its settings and loads its page; fails when the label is taken.
Status create_window(const WindowSettings& settings);
// The same from any thread: off the main thread it waits for the main loop.
Status create_window_from_any_thread(const WindowSettings& settings);
bool window_exists(std::string_view label);
// A prepared text window has been given its text: a reload of its page no
// longer waits for one. Any thread.
void end_waiting_for_text(std::string_view label);
bool window_visible(std::string_view label);
// Startup notification: the id a launcher gave a start (DESKTOP_STARTUP_ID, or
// the activation token XDG_ACTIVATION_TOKEN),
// this process's own or one a second start handed over. The next window
// shown takes it, with the time of the click that started it;
// a start that shows no window ends the notification all the same, a little
// later. Any thread.
void shell_take_startup_id(std::string id);
// Shows the window; with `focus`, also restores it from minimised and focuses it.
// These three may be called from any thread; they act on the main thread.
void show_window(std::string_view label, bool focus);
void hide_window(std::string_view label);
// Main thread only: whether the window is full screen; nothing when there is no such window.
std::optional<bool> window_fullscreen(std::string_view label);
// Any thread.
void set_window_fullscreen(std::string_view label, bool on);
// Any thread.
void shell_set_window_title(std::string_view label, std::string_view title);
void destroy_window(std::string_view label);
// Main thread: evaluates "1" in the window's page; `answered` runs on the main
// thread, true when a result came back. False when there is no such window.
bool ping_window_page(std::string_view label, std::function<void(bool answered)> answered);
// Any thread: the dark or light variant of the theme for this window's frame
// (the X11 property _GTK_THEME_VARIANT), kept across hides and shows.
void set_window_dark_theme(std::string_view label, bool dark);
// Main thread: the variant last set, or nothing.
std::optional<bool> window_dark_theme(std::string_view label);
// Main thread: asks the window to close as the window manager's close button
// does (the request goes through the window-event hook).
void request_window_close(std::string_view label);
// Main thread: the window's title, or nothing when there is no such window.
std::optional<std::string> window_title(std::string_view label);

// Main thread: the window's WebKitWebView, or null when there is no such window.
void* window_web_view(std::string_view label);
// Key presses handed to the window's page since it began to load (main thread).
std::uint64_t window_keys_pressed(std::string_view label);
// When a page last called the backend (or sent a piece of a long call), on
// the monotonic clock; 0 before the first call. Main thread.
std::int64_t last_page_call_ms();

// ---- Used by start-up and quitting ------------------------------------------
// Labels of the windows that exist now (hidden ones included).
std::vector<std::string> window_labels();
// The running GtkApplication (a GtkApplication*), or null before the loop runs.
void* shell_gtk_application();
// Runs `fn` on the main loop after `delay_ms` milliseconds.
void run_on_main_after(int delay_ms, std::function<void()> fn);

// ---- Tool windows beside the tray ---------------------------------------------
// A monitor's work area in physical pixels and its scale factor.
struct ShellMonitor {
  int left = 0, top = 0, width = 0, height = 0;
  double scale = 1;
};
// Any thread: the monitor that contains this physical point, or none.
std::optional<ShellMonitor> shell_monitor_at(int x, int y);
// Any thread: moves the window's top-left corner to this physical position.
void move_window(std::string_view label, int x, int y);
// Any thread: keeps the window above the others, out of the taskbar and the
// pager, and refuses files dropped on its page.
void make_tool_window(std::string_view label);
// Main thread: the window's top-left corner in physical pixels.
std::optional<std::pair<int, int>> window_position(std::string_view label);

// Main thread: the window's GtkWindow*, or null when there is no such window.
void* shell_window_widget(std::string_view label);

// ---- Note windows ------------------------------------------------------------
// Any thread asks; the main thread acts, and a question waits for its answer.
// Positions and sizes are physical pixels (logical × the window's scale)
// unless they say otherwise.

struct ShellNoteWindow {
  std::string label;
  std::string title;
  double width = 300, height = 280;  // inner size, logical pixels
  bool on_top = false;
};
// A hidden, undecorated window on the note page with no taskbar or pager
// entry, resizable but not minimizable or maximizable, at least 180 × 36
// logical pixels, kept above when `on_top`. It is realized at once, so its
// native handle can be had before it is shown.
Status create_note_window(const ShellNoteWindow& spec);

// A monitor with its whole area and its work area.
struct ShellScreen {
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1;
};
// In the order GDK lists them; nothing without a display.
std::optional<std::vector<ShellScreen>> shell_monitors();
// The monitor that shows the window, or none.
std::optional<ShellScreen> shell_window_monitor(std::string_view label);
std::optional<ShellScreen> shell_primary_monitor();
// False where the display server lets no program place or read its windows
// (Wayland): positions are then neither set nor read.
bool shell_places_windows();
// The top-left corner of the window's frame; none without such a window or
// where positions cannot be read.
std::optional<std::pair<int, int>> window_outer_position(std::string_view label);
// The size of the window's content.
std::optional<std::pair<int, int>> window_inner_size(std::string_view label);
// Logical pixels.
void resize_window(std::string_view label, double width, double height);
void set_window_keep_above(std::string_view label, bool above);
// Shows the window at the bottom of the stacking order without activating it.
void show_window_at_bottom(std::string_view label);
std::optional<bool> window_minimized(std::string_view label);
// The X11 window id; none before the window is realized or off X11.
std::optional<unsigned long> window_native_handle(std::string_view label);
// No taskbar or pager entry (again after a show: some window managers forget).
void apply_note_window_style(std::string_view label);

// Tests only (KX_TEST): command bodies the bridge answers before the dispatcher.
// `respond` may be called later and from any thread.
using TestCommand = std::function<void(const CallContext&, const Json& args, Responder respond)>;
void bind_shell_test_command(std::string_view name, TestCommand body);
// "test_first_frame": whether a window was shown once its page had drawn.
void register_first_frame_test_command();
// Runs `body` as an async function in the window's page and answers its
// value as JSON (undefined as null), or the page's error.
void eval_in_window(std::string_view label, std::string_view body, Responder respond);
// How many navigations and new windows the shell refused so far.
int refused_navigations_for_testing();

}  // namespace penvik

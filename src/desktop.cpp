/*
 * Routes window work through a table of operations that tests can replace, and tracks whether the
 * main window is meant to stay hidden. Showing, opening and the fallback timer all fetch the table
 * through desktop_ops. Hiding the main window sets two atomic flags together: one lasts until the
 * window is shown, the other is used up by its first reader. The start text of a new window
 * travels by label in the shared window state, not through the call that creates the window.
 */
#include "desktop.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "config.h"
#include "events.h"
#include "language.h"
#include "log.h"
#include "platform/shell.h"
#include "windows.h"

namespace penvik {
namespace {

// Guards g_test_ops only; the flags below are atomic and need no lock.
std::mutex g_ops_mutex;
std::optional<DesktopOps> g_test_ops;

// Hidden start: the main window's view is kept hidden until something shows it.
std::atomic<bool> g_main_hidden{false};
// Set together with g_main_hidden, but cleared by the first take_keep_main_hidden.
std::atomic<bool> g_keep_hidden_once{false};

}  // namespace

DesktopOps shell_desktop_ops() {
  DesktopOps ops;
  ops.window_labels = [] { return window_labels(); };
  ops.window_exists = [](std::string_view label) { return window_exists(label); };
  ops.window_visible = [](std::string_view label) -> std::optional<bool> {
    if (!window_exists(label)) return std::nullopt;
    return window_visible(label);
  };
  ops.show_window = [](std::string_view label, bool focus) { show_window(label, focus); };
  ops.hide_window = [](std::string_view label) { hide_window(label); };
  ops.destroy_window = [](std::string_view label) { destroy_window(label); };
  ops.create_text_window = [](std::string_view label, std::string_view) -> Status {
    WindowSettings settings = main_window_settings();
    settings.label = std::string(label);
    settings.visible = false;  // shown by its page's "app_ready"
    return create_window_from_any_thread(settings);
  };
  ops.exit = [](int code) {
    // Without a GTK application there is nothing to quit, and false tells the caller so.
    if (shell_gtk_application() == nullptr) return false;
    shell_quit(code);
    return true;
  };
  ops.post_after = [](int delay_ms, std::function<void()> fn) {
    if (delay_ms <= 0) {
      run_on_main(std::move(fn));
    } else {
      run_on_main_after(delay_ms, std::move(fn));
    }
  };
  ops.ping_page = [](std::string_view label, std::function<void(bool)> answered) {
    return ping_window_page(label, std::move(answered));
  };
  ops.set_dark_titlebar = [](std::string_view label, bool dark) {
    set_window_dark_theme(label, dark);
  };
  return ops;
}

// The lock covers only the choice of table. The reference outlives it, so no caller may keep one
// across set_desktop_ops_for_testing.
const DesktopOps& desktop_ops() {
  static const DesktopOps shell_ops = shell_desktop_ops();
  std::lock_guard lock(g_ops_mutex);
  return g_test_ops ? *g_test_ops : shell_ops;
}

void set_desktop_ops_for_testing(std::optional<DesktopOps> ops) {
  std::lock_guard lock(g_ops_mutex);
  g_test_ops = std::move(ops);
}

bool kx_test_is_one() {
  const char* v = std::getenv("KX_TEST");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void set_main_webview_visible(bool visible) {
  g_main_hidden.store(!visible);
  g_keep_hidden_once.store(!visible);
  if (!visible) desktop_ops().hide_window("main");
}

// exchange reads and clears in one step, so only one caller gets true for each hiding.
bool take_keep_main_hidden() { return g_keep_hidden_once.exchange(false); }
bool main_webview_hidden() { return g_main_hidden.load(); }

void show_main_window() {
  g_main_hidden.store(false);
  g_keep_hidden_once.store(false);
  // Under KX_TEST=1 the window is shown without asking for focus.
  desktop_ops().show_window("main", !kx_test_is_one());
}

bool main_window_exists() {
  if (!window_path("main")) return false;
  auto visible = desktop_ops().window_visible("main");
  // A window that is not there counts as not visible, and one marked hidden does not count at all.
  return visible.value_or(false) && !main_webview_hidden();
}

void show_window_by_label(std::string_view label) {
  // The main window takes its own way so that both hidden flags are cleared too.
  if (label == "main") {
    show_main_window();
    return;
  }
  const DesktopOps& ops = desktop_ops();
  if (!ops.window_exists(label)) return;
  ops.show_window(label, !kx_test_is_one());
}

std::optional<std::string> window_for_path(std::string_view path) {
  // The windows showing a text first, then those still to take their start text.
  for (auto* field : {&window_state().paths, &window_state().initial_paths}) {
    auto map = field->lock();
    // A map that cannot be locked is skipped; the other one is still searched.
    if (!map) continue;
    for (const auto& [label, shown] : **map) {
      if (same_window_path(shown, path)) return label;
    }
  }
  return std::nullopt;
}

void send_open_path(std::string_view path) {
  emit_event("open-path", Json(std::string(path)), "main");
}

Status open_editor_window(std::string_view path) {
  const DesktopOps& ops = desktop_ops();
  const std::string label = "tekst-" + std::to_string(next_window_number());
  if (!path.empty()) {
    // Recorded before the window is made, so window_for_path finds the text already while the
    // window is under way.
    if (auto initial = window_state().initial_paths.lock()) (**initial)[label] = std::string(path);
  }
  auto made = ops.create_text_window(label, path);
  if (made) return {};
  // Taken back on failure; otherwise window_for_path would go on naming a window that was never
  // made.
  if (auto initial = window_state().initial_paths.lock()) {
    if (auto it = (*initial)->find(label); it != (*initial)->end()) (*initial)->erase(it);
  }
  return fail(trs("Vinduet kunne ikke åbnes: ", "The window could not be opened: ") +
              made.error().message);
}

void main_window_fallback(bool keep_hidden, int delay_ms) {
  if (keep_hidden) return;
  desktop_ops().post_after(delay_ms, [] {
    // The state is read when the timer fires, not when it is set: by then the window may be shown
    // already, or gone.
    const DesktopOps& ops = desktop_ops();
    if (!ops.window_exists("main")) return;
    auto visible = ops.window_visible("main");
    if (!visible || *visible) return;
    write_log("noedtimer viste vinduet");
    show_main_window();
  });
}

void reset_desktop_for_testing() {
  g_main_hidden.store(false);
  g_keep_hidden_once.store(false);
}

}  // namespace penvik

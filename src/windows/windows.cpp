/*
 * Keeps the record of which text each window shows, and carries a window from its close request to
 * its end. Shell events enter through registry_window_event, which holds a close back and asks the
 * page; the page saves and calls close_window, and window_watchdog steps in if it stays silent.
 * Pages reach the commands through the bindings made in register_window_commands. The shared state
 * sits behind window_state, where the maps carry their own locks, and platform work goes through
 * desktop_ops.
 */
#include "windows/windows.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/command.h"
#include "core/events.h"
#include "core/language.h"
#include "core/log.h"
#include "document/document.h"
#include "library/watcher.h"
#include "platform/paths.h"
#include "shell/shell.h"
#include "windows/desktop.h"

namespace penvik {
namespace {

// Guards the pointer only, not what it points to: the maps have their own locks and the counter is
// atomic. A reference from window_state must not be kept across reset_window_state_for_testing,
// which destroys the old object.
std::mutex g_state_mutex;
std::unique_ptr<WindowState> g_state = std::make_unique<WindowState>();

struct TitleHook {
  std::mutex mutex;
  std::function<void(std::string_view, std::string_view)> fn;
};
TitleHook& title_hook() {
  static TitleHook h;
  return h;
}

}  // namespace

WindowState& window_state() {
  std::lock_guard lock(g_state_mutex);
  return *g_state;
}

void remember_window_path(std::string_view label, std::string_view path) {
  auto map = window_state().paths.lock();
  if (!map) return;
  (**map)[std::string(label)] = std::string(path);
}

std::optional<std::string> window_path(std::string_view label) {
  auto map = window_state().paths.lock();
  if (!map) return std::nullopt;
  auto it = (*map)->find(label);
  if (it == (*map)->end()) return std::nullopt;
  return it->second;
}

void set_window_title(std::string_view label, std::string_view title) {
  std::function<void(std::string_view, std::string_view)> fn;
  {
    // The hook is copied out and called without the mutex, so a slow hook blocks nobody and one
    // that installs another does not deadlock.
    std::lock_guard lock(title_hook().mutex);
    fn = title_hook().fn;
  }
  if (fn) fn(label, title);
}

void set_window_title_hook(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lock(title_hook().mutex);
  title_hook().fn = std::move(hook);
}

// fetch_add gives the value before the addition, so the first call reads 0 and returns 1.
std::uint32_t next_window_number() { return window_state().counter.fetch_add(1) + 1; }

namespace {

// canonical follows symbolic links and removes dot parts, but fails for a file that does not
// exist; the path then stays as given.
std::string resolved_path(std::string_view path) {
  std::error_code ec;
  std::filesystem::path final_path = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return final_path.native();
}

// Windows whose close goes through without asking their page.
bool closes_at_once(std::string_view label) {
  return label == "noteliste" || label == "noteoversigt";
}

// With the key presses the page has been handed: keys typed just before the
// close may still be on their way to it, and it takes them in before saving.
void emit_close_requested(std::string_view label) {
  const DesktopOps& ops = desktop_ops();
  const std::uint64_t keys = ops.keys_pressed ? ops.keys_pressed(label) : 0;
  emit_event("close-requested", Json{{"keys", keys}}, label);
}

void give_up_on_window(const std::string& label) {
  if (!desktop_ops().window_exists(label)) return;
  write_log("vinduet " + label + " svarede ikke og blev lukket");
  forget_window(label);
  desktop_ops().destroy_window(label);
}

}  // namespace

bool same_window_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return resolved_path(a) == resolved_path(b);
}

void window_watchdog(std::string_view label_view) {
  desktop_ops().post_after(10'000, [label = std::string(label_view)] {
    const DesktopOps& ops = desktop_ops();
    if (!ops.window_exists(label)) return;
    // The flag is shared because both callbacks may outlive this one. A later failed reply cannot
    // undo an earlier good one.
    auto answered = std::make_shared<bool>(false);
    const bool sent =
        ops.ping_page && ops.ping_page(label, [answered](bool ok) { *answered = *answered || ok; });
    // A page that cannot be asked at all goes now, 10 s after the request, without the further 5
    // s.
    if (!sent) {
      give_up_on_window(label);
      return;
    }
    ops.post_after(5'000, [label, answered] {
      // An answer means the page is alive: it finishes or declines the close itself.
      if (!*answered) give_up_on_window(label);
    });
  });
}

void registry_window_event(WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::kCloseRequested:
      // Returning before prevent_close is set is what lets these windows close.
      if (closes_at_once(event.label)) return;
      // The page saves first and then asks for "close_window".
      event.prevent_close = true;
      emit_close_requested(event.label);
      // The main window gets no watchdog, so a silent page there is not destroyed from here.
      if (event.label != "main") window_watchdog(event.label);
      return;
    case WindowEventKind::kDestroyed:
      forget_window(event.label);
      return;
    default:
      return;
  }
}

namespace {

std::string path_arg(const Json& args) {
  auto it = args.find("path");
  return it != args.end() && it->is_string() ? path_from_page(it->get<std::string>())
                                             : std::string();
}

// An empty path, which is also what a missing or non-string argument gives, skips the checks and
// goes straight to open_editor_window. A text already shown brings its window forward instead of
// opening twice.
Reply new_window(const CallContext&, const Json& args) {
  const std::string path = path_arg(args);
  if (!path.empty()) {
    if (auto ok = check_openable(path); !ok) return std::unexpected(ok.error());
    if (auto label = window_for_path(path)) {
      bring_window_forward(*label);
      return Json(nullptr);
    }
  }
  if (auto made = open_editor_window(path); !made) return std::unexpected(made.error());
  return Json(nullptr);
}

Reply focus_if_open(const CallContext& ctx, const Json& args) {
  auto label = window_for_path(path_arg(args));
  if (!label || *label == ctx.window) return Json(false);
  // The writer followed a link or picked the text: its window comes forward.
  bring_window_forward(*label);
  return Json(true);
}

Reply close_window(const CallContext& ctx, const Json&) {
  if (ctx.window == "main") {
    // Hidden with its text kept; shown again by the tray, a second start or a file sent to it.
    set_main_webview_visible(false);
    return Json(nullptr);
  }
  forget_window(ctx.window);
  desktop_ops().destroy_window(ctx.window);
  return Json(nullptr);
}

Reply set_titlebar(const CallContext& ctx, const Json& args) {
  const std::string theme = args.value("theme", std::string());
  // Any other theme, or none given, counts as light.
  const bool dark = theme == "moerk" || theme == "aften";
  if (const DesktopOps& ops = desktop_ops(); ops.set_dark_titlebar) {
    ops.set_dark_titlebar(ctx.window, dark);
  }
  return Json(nullptr);
}

}  // namespace

void register_window_commands() {
  bind_command("new_window", new_window);
  bind_command("focus_if_open", focus_if_open);
  bind_command("close_window", close_window);
  bind_command("set_titlebar", set_titlebar);
}

void reset_window_state_for_testing() {
  std::lock_guard lock(g_state_mutex);
  g_state = std::make_unique<WindowState>();
}

}  // namespace penvik

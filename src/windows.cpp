/*
 * Keeps one process-wide window state and one title callback, each behind its own mutex. The path
 * functions fetch the state and then lock its map separately. A title goes to whichever callback
 * is installed at that moment.
 */
#include "windows.h"

#include <memory>
#include <mutex>
#include <utility>

namespace penvik {
namespace {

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
    // Copied out so that the call runs without the mutex; a hook that itself sets a title or
    // installs another hook would otherwise deadlock.
    std::lock_guard lock(title_hook().mutex);
    fn = title_hook().fn;
  }
  if (fn) fn(label, title);
}

void set_window_title_hook(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lock(title_hook().mutex);
  title_hook().fn = std::move(hook);
}

void reset_window_state_for_testing() {
  // Destroys the old state, so no reference from window_state() may be held across this call.
  std::lock_guard lock(g_state_mutex);
  g_state = std::make_unique<WindowState>();
}

}  // namespace penvik

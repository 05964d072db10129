// Test bed of start-up and quitting: windows as a recorder instead of GTK,
// events recorded, and the log read back from a throw-away HOME.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/events.h"
#include "core_env.h"
#include "windows/desktop.h"

namespace penvik::testing {

// Being in the map is what makes a window exist; this holds only whether it is shown.
struct FakeWindow {
  bool visible = false;
};

// Installs itself as the process-wide desktop and event sink. The operations capture this object's
// address, so it must stay in place while installed, and two must not be alive at once.
class FakeDesktop {
 public:
  FakeDesktop() {
    DesktopOps ops;
    // Labels come in the map's sorted order, not in the order of creation.
    ops.window_labels = [this] {
      std::vector<std::string> out;
      for (const auto& [label, w] : windows) out.push_back(label);
      return out;
    };
    ops.window_exists = [this](std::string_view label) {
      return windows.contains(std::string(label));
    };
    // An unknown label gives nullopt, which callers can tell from a hidden window's false.
    ops.window_visible = [this](std::string_view label) -> std::optional<bool> {
      auto it = windows.find(std::string(label));
      if (it == windows.end()) return std::nullopt;
      return it->second.visible;
    };
    // The call is recorded even for an unknown label, but no window comes into being.
    ops.show_window = [this](std::string_view label, bool focus) {
      calls.push_back(std::string(focus ? "show+focus " : "show ") + std::string(label));
      if (auto it = windows.find(std::string(label)); it != windows.end())
        it->second.visible = true;
    };
    ops.hide_window = [this](std::string_view label) {
      calls.push_back("hide " + std::string(label));
      if (auto it = windows.find(std::string(label)); it != windows.end())
        it->second.visible = false;
    };
    ops.destroy_window = [this](std::string_view label) {
      calls.push_back("destroy " + std::string(label));
      windows.erase(std::string(label));
    };
    // The attempt is recorded before the refusal, so a test sees that it was made; a refused
    // window never enters the map. A new one starts hidden until show_window.
    ops.create_text_window = [this](std::string_view label, std::string_view path) -> Status {
      calls.push_back("create " + std::string(label) + " " + std::string(path));
      if (refuse_windows) return fail("no display");
      windows[std::string(label)] = FakeWindow{false};
      return {};
    };
    ops.create_spare_text_window = [this](std::string_view label) -> Status {
      calls.push_back("prepare " + std::string(label));
      if (refuse_windows) return fail("no display");
      windows[std::string(label)] = FakeWindow{false};
      return {};
    };
    ops.end_waiting_for_text = [this](std::string_view label) {
      calls.push_back("given " + std::string(label));
    };
    // Only notes the code and returns, so the test carries on after a quit.
    ops.exit = [this](int code) {
      exit_codes.push_back(code);
      return true;
    };
    ops.post_after = [this](int delay_ms, std::function<void()> fn) {
      posted.push_back({delay_ms, std::move(fn)});
    };
    // When it returns false the callback is dropped. Otherwise the test answers by calling the
    // entry in pings itself.
    ops.ping_page = [this](std::string_view label, std::function<void(bool)> answered) {
      calls.push_back("ping " + std::string(label));
      if (!pages_reachable) return false;
      pings.push_back(std::move(answered));
      return true;
    };
    ops.set_dark_titlebar = [this](std::string_view label, bool dark) {
      calls.push_back(std::string(dark ? "dark " : "light ") + std::string(label));
    };
    ops.keys_pressed = [this](std::string_view label) -> std::uint64_t {
      auto it = keys.find(std::string(label));
      return it == keys.end() ? 0 : it->second;
    };
    set_desktop_ops_for_testing(ops);
    set_event_sink(&events);
  }
  ~FakeDesktop() {
    // The operations and the sink point into this object, so they are taken out before its members
    // go.
    set_desktop_ops_for_testing(std::nullopt);
    set_event_sink(nullptr);
    reset_desktop_for_testing();
  }
  // Runs the jobs posted so far (their timers taken as run out).
  void run_posted() {
    // The list is moved out first, so a job that posts another neither disturbs this loop nor runs
    // in it; the new one waits for the next call.
    auto jobs = std::move(posted);
    posted.clear();
    for (auto& [delay, fn] : jobs) fn();
  }

  std::map<std::string, FakeWindow> windows;
  // Key presses handed to each window's page.
  std::map<std::string, std::uint64_t> keys;
  // One list for all windows, so the order of calls across them can be checked.
  std::vector<std::string> calls;
  std::vector<int> exit_codes;
  std::vector<std::pair<int, std::function<void()>>> posted;
  // Pages asked to evaluate "1" and not answered yet.
  std::vector<std::function<void(bool)>> pings;
  bool pages_reachable = true;
  bool refuse_windows = false;
  EventRecorder events;
};

// Cuts each line after its first blank: "12:00 hello world" gives "hello world". A line without a
// blank stays whole, and a missing log gives an empty list.
inline std::vector<std::string> read_log_messages(const std::filesystem::path& data) {
  std::ifstream in(data / "log" / "penvik.log");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

}  // namespace penvik::testing

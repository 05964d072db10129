// The tray icon with its menu and tooltip, and the note overview that a left
// click on the icon shows beside it: its placement on the icon's monitor, its
// showing and hiding, and the timer that closes it once it has stayed hidden.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/lock.h"
#include "core/result.h"
#include "platform/tray.h"

namespace penvik {

inline constexpr const char* kOverviewLabel = "noteoversigt";

// The tray icon's rectangle in physical pixels (a click point has no size).
struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A monitor's work area in physical pixels and its scale factor.
struct MonitorArea {
  double left = 0, top = 0, width = 0, height = 0;
  double scale = 1;
};

struct OverviewPlace {
  int x = 0, y = 0;
  bool operator==(const OverviewPlace&) const = default;
};

// Where the overview goes for an icon on this monitor: centred on the icon,
// kept a margin inside the work area, above a taskbar in the lower half and
// below one in the upper half.
OverviewPlace overview_position(const MonitorArea& monitor, const IconRect& icon);

// What the icon and tooltip were last set for.
struct IconState {
  std::size_t note_count = 0;
  bool light_taskbar = false;
  bool operator==(const IconState&) const = default;
};

struct TrayState {
  Poisonable<std::optional<IconState>> icon_state;
  Poisonable<std::optional<IconRect>> pending_rect;
  Poisonable<std::optional<std::int64_t>> hidden_at;  // monotonic ms of the last hide
};
TrayState& tray_state();

// The window and desktop services the tray and the overview use. The shell
// fills them; tests replace them with a recorder.
struct TrayOps {
  std::function<bool(std::string_view label)> window_exists;
  // Empty when the visibility cannot be read.
  std::function<std::optional<bool>(std::string_view label)> window_visible;
  std::function<void(std::string_view label, bool focus)> show_window;
  std::function<void(std::string_view label)> hide_window;
  std::function<void(std::string_view label)> destroy_window;
  // Creates the window hidden and gives it the tool-window style.
  std::function<Status(const WindowSettings& settings)> create_window;
  std::function<void(std::string_view label, int x, int y)> move_window;  // physical pixels
  std::function<std::optional<MonitorArea>(double x, double y)> monitor_at;
  std::function<std::vector<std::string>()> window_labels;
  std::function<void(std::string_view name, std::string_view to)> emit;  // payload null
  std::function<void(int delay_ms, std::function<void()> job)> post_after;
  std::function<void(std::function<void()> job)> spawn;
  // True when the panel is light (the glyph is then drawn dark).
  std::function<bool()> light_taskbar;
};
TrayOps shell_tray_ops();
// Tests: replaces the services; `std::nullopt` restores the shell's.
void set_tray_ops_for_testing(std::optional<TrayOps> ops);

// The menu, top to bottom, in the present interface language.
std::vector<TrayMenuItem> build_tray_menu();
// The tooltip for this many open note windows.
std::string tray_tooltip(std::size_t open_notes, bool english);
// The 32 × 32 note glyph: near black for a light panel, else white.
TrayImage note_glyph(bool light_taskbar);

// Builds the icon and its menu and brings it in line with the open notes.
// Fails only when the menu or the icon cannot be built.
Status create_tray();
// Sets icon and tooltip when the note count or the panel's theme changed, or
// after `forget_tray_icon_state`. Any thread; never fails.
void refresh_tray();
// After a save of the settings: the next refresh sets icon and tooltip again.
void forget_tray_icon_state();
// The menu again in the present language (after a save of the settings).
void rebuild_tray_menu();

void handle_tray_menu(std::string_view id);
// A left click on the icon, released.
void handle_tray_click(const IconRect& icon);
void show_all_notes();

void show_note_overview(const IconRect& icon);
void clamp_overview_rect(std::string_view label, const IconRect& icon);
void hide_note_overview();
void overview_close_timer(std::int64_t stamp);

// The shell's window events that concern the tray: the overview losing the
// focus, a theme change of "main".
struct WindowEvent;
void tray_window_event(const WindowEvent& event);

// Binds "overview_ready" and "overview_hide".
void register_tray_commands();

// Tests only: a fresh `TrayState`.
void reset_tray_state_for_testing();

}  // namespace penvik

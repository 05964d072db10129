/*
 * Keeps the tray icon in step with the number of open notes and runs the small overview window
 * beside it. A click refreshes the icon, then hides a visible overview or spawns the job that
 * shows it. An existing window is moved and shown at once; otherwise the icon's rectangle waits in
 * the shared state until the new page calls "overview_ready". A hide stores a time stamp that
 * serves both to ignore the click that caused it and to let the matching timer destroy the window.
 * The overview's window calls go through a set of functions that tests can swap.
 */
#include "notes/tray.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/events.h"
#include "core/language.h"
#include "core/log.h"
#include "core/runtime.h"
#include "notes/notes.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "windows/desktop.h"
#include "windows/quit.h"

namespace penvik {
namespace {

constexpr double kOverviewWidth = 340;
constexpr double kOverviewHeight = 460;
constexpr double kOverviewMargin = 12;
// A click this soon after a hide is the click that hid the overview by
// taking its focus; it must not show it again.
constexpr std::int64_t kReshowAfterMs = 400;
constexpr int kCloseAfterMs = 120'000;

std::mutex g_ops_mutex;
std::optional<TrayOps> g_test_ops;

// Returns a copy, so a caller can finish with the set it began with even if a test swaps it
// meanwhile. The shell's set is built on first use and never freed.
TrayOps ops() {
  std::lock_guard lock(g_ops_mutex);
  if (g_test_ops) return *g_test_ops;
  static const TrayOps* shell = new TrayOps(shell_tray_ops());
  return *shell;
}

// Converting a double outside int's range is undefined, so such values stop at the nearest limit
// and NaN becomes 0.
int saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(v);
}

// The portal's colour scheme: 2 means the desktop prefers light.
bool portal_prefers_light() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Waits at most 500 ms and does not start a portal that is not running; a failure here counts as
  // not light.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Older portals wrap the value once more.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  const bool light = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) &&
                     g_variant_get_uint32(value) == 2;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return light;
}

// Coverage of one pixel by the glyph, sampled 4 × 4.
double glyph_coverage(int col, int row) {
  auto inside = [](double x, double y) {
    // The note: columns 4-27, rows 2-29, its lower-right corner cut along the
    // line from (28, 19) to (16, 30).
    const bool outer = x >= 4 && x < 28 && y >= 2 && y < 30 && (x - 16) / 12 + (y - 19) / 11 < 1;
    if (!outer) return false;
    const bool stroke = x < 7 || x >= 25 || y < 5 || y >= 27;
    // The folded corner: solid, its square corner at (16, 19).
    const bool fold = x >= 16 && y >= 19;
    return stroke || fold;
  };
  // Samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel. Pixel (27, 19) on the cut edge has 3, 2, 1
  // and 0 hits in its four sample columns, so 6 of 16, or 0.375.
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      if (inside(col + (sx + 0.5) / 4, row + (sy + 0.5) / 4)) ++hits;
    }
  }
  return hits / 16.0;
}

// The page of a newly made overview calls this when it can be shown. The stored rectangle is taken
// out, so a second call finds none and does not move or show the window again.
Reply overview_ready_command(const CallContext& ctx, const Json&) {
  if (ctx.window != kOverviewLabel) return Json(nullptr);
  std::optional<IconRect> rect;
  if (auto held = tray_state().pending_rect.lock()) rect = std::exchange(**held, std::nullopt);
  if (rect) {
    clamp_overview_rect(ctx.window, *rect);
    ops().show_window(ctx.window, true);
  }
  return Json(nullptr);
}

Reply overview_hide_command(const CallContext& ctx, const Json&) {
  if (ctx.window == kOverviewLabel) hide_note_overview();
  return Json(nullptr);
}

}  // namespace

// Size and margin grow with the monitor's scale. On a 1920 x 1080 area at scale 1 with a click at
// (1800, 1060), x would be 1630 but stops at 1920 - 340 - 12 = 1568, and y is 1080 - 460 - 12 =
// 608.
OverviewPlace overview_position(const MonitorArea& m, const IconRect& icon) {
  const double s = m.scale;
  const double margin = kOverviewMargin * s;
  const double w = kOverviewWidth * s;
  const double h = kOverviewHeight * s;
  const double lo = m.left + margin;
  // std::clamp needs lo <= hi; on a monitor too narrow for the overview the left margin wins.
  const double hi = std::max(lo, m.left + m.width - w - margin);
  const double x = std::clamp(icon.x + icon.width / 2 - w / 2, lo, hi);
  const double y = icon.y > m.top + m.height / 2 ? m.top + m.height - h - margin : m.top + margin;
  return {saturate(x), saturate(y)};
}

TrayState& tray_state() {
  static auto* state = new TrayState();
  return *state;
}

TrayOps shell_tray_ops() {
  TrayOps o;
  o.window_exists = [](std::string_view label) { return window_exists(label); };
  o.window_visible = [](std::string_view label) -> std::optional<bool> {
    return window_visible(label);
  };
  o.show_window = [](std::string_view label, bool focus) {
    // Under KX_TEST "1" windows never take the focus.
    show_window(label, focus && !kx_test_is_one());
  };
  o.hide_window = [](std::string_view label) { hide_window(label); };
  o.destroy_window = [](std::string_view label) { destroy_window(label); };
  o.create_window = [](const WindowSettings& settings) -> Status {
    if (auto made = create_window_from_any_thread(settings); !made) return made;
    make_tool_window(settings.label);
    return {};
  };
  o.move_window = [](std::string_view label, int x, int y) { move_window(label, x, y); };
  o.monitor_at = [](double x, double y) -> std::optional<MonitorArea> {
    auto m = shell_monitor_at(saturate(x), saturate(y));
    if (!m) return std::nullopt;
    return MonitorArea{static_cast<double>(m->left), static_cast<double>(m->top),
                       static_cast<double>(m->width), static_cast<double>(m->height), m->scale};
  };
  o.window_labels = [] { return window_labels(); };
  o.emit = [](std::string_view name, std::string_view to) { emit_event(name, Json(nullptr), to); };
  o.post_after = [](int delay_ms, std::function<void()> job) {
    run_on_main_after(delay_ms, std::move(job));
  };
  o.spawn = [](std::function<void()> job) { runtime().spawn(std::move(job)); };
  o.light_taskbar = portal_prefers_light;
  return o;
}

void set_tray_ops_for_testing(std::optional<TrayOps> next) {
  std::lock_guard lock(g_ops_mutex);
  g_test_ops = std::move(next);
}

// handle_tray_menu matches on these ids, so both must change together; the entry with the empty id
// matches none of its branches.
std::vector<TrayMenuItem> build_tray_menu() {
  return {
      {"ny-note", trs("Ny note (Super+Alt+N)", "New note (Super+Alt+N)")},
      {"noteliste", trs("Noteliste", "Note list")},
      {"vis-noter", trs("Vis alle noter", "Show all notes")},
      {"skjul-noter", trs("Skjul alle noter", "Hide all notes")},
      {"", ""},
      {"vis", trs("Vis Penvik", "Show Penvik")},
      {"afslut", trs("Afslut", "Quit")},
  };
}

std::string tray_tooltip(std::size_t open_notes, bool english) {
  std::string out = kProductName;
  if (open_notes == 0) return out;
  out += " \u00b7 ";
  if (open_notes == 1) return out + (english ? "1 note open" : "1 note fremme");
  return out + std::to_string(open_notes) + (english ? " notes open" : " noter fremme");
}

TrayImage note_glyph(bool light_taskbar) {
  TrayImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      const double a = glyph_coverage(col, row);
      if (a <= 0) continue;  // transparent pixels stay black
      std::uint8_t* p = &image.rgba[static_cast<std::size_t>((row * 32 + col) * 4)];
      // A dark glyph lightens a little where it fades out.
      const std::uint8_t level =
          light_taskbar ? static_cast<std::uint8_t>(0x1A + std::lround((1 - a) * 4)) : 0xFF;
      // For a coverage of 0.375 on a light panel the level is 0x1A + 3 = 0x1D and the alpha 96.
      p[0] = p[1] = p[2] = level;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return image;
}

Status create_tray() {
  (void)tray_state();
  TrayHandlers handlers;
  handlers.on_menu = [](std::string_view id) { handle_tray_menu(id); };
  handlers.on_activate = [](int x, int y) {
    handle_tray_click(IconRect{static_cast<double>(x), static_cast<double>(y), 0, 0});
  };
  if (auto built = build_tray(build_tray_menu(), std::move(handlers)); !built) return built;
  // Has to follow build_tray: refresh_tray returns at once while there is no tray.
  refresh_tray();
  return {};
}

// Compares the wanted state with the last one recorded and does nothing when they are equal. The
// theme is read before the lock is taken and the icon is set after it is released, so slow desktop
// calls do not hold up other users of the state.
void refresh_tray() {
  if (!tray_built()) return;
  const std::size_t count = open_note_count();
  const bool light = ops().light_taskbar ? ops().light_taskbar() : false;
  const IconState next{count, light};
  {
    auto held = tray_state().icon_state.lock();
    if (!held) return;
    if (**held == next) return;
    **held = next;
  }
  if (count > 0) {
    set_tray_image(note_glyph(light));
  } else {
    set_tray_image(std::nullopt);
  }
  set_tray_tooltip(tray_tooltip(count, ui_english()));
}

// The language is not part of IconState, so a changed language alone would leave the old tooltip;
// clearing the state makes the next refresh differ.
void forget_tray_icon_state() {
  if (auto held = tray_state().icon_state.lock()) **held = std::nullopt;
}

void rebuild_tray_menu() {
  if (tray_built()) set_tray_menu(build_tray_menu());
}

void handle_tray_menu(std::string_view id) {
  if (id == "vis") {
    show_main_window();
  } else if (id == "afslut") {
    begin_quit(false);
  } else if (id == "ny-note") {
    spawn_note_start_argument(true);
  } else if (id == "noteliste") {
    spawn_note_start_argument(false);
  } else if (id == "vis-noter") {
    ops().spawn([] { show_all_notes(); });
  } else if (id == "skjul-noter") {
    const TrayOps o = ops();
    for (const std::string& label : o.window_labels()) {
      // The hyphen matters: "noteliste" and the overview's "noteoversigt" also begin with "note"
      // but are left alone.
      if (label.starts_with("note-")) o.hide_window(label);
    }
  }
}

void show_all_notes() {
  const TrayOps o = ops();
  for (const std::string& label : o.window_labels()) {
    if (!label.starts_with("note-")) continue;
    // The spare note's window stays as it is; the slot's lock is released again before a window is
    // shown.
    if (auto held = spare_note_slot().lock(); held && (*held)->label == label) continue;
    o.show_window(label, false);
  }
  restore_note_windows(false);
}

void handle_tray_click(const IconRect& icon) {
  refresh_tray();
  const TrayOps o = ops();
  if (o.window_exists(kOverviewLabel) && o.window_visible(kOverviewLabel).value_or(false)) {
    hide_note_overview();
    return;
  }
  bool show = true;
  // With a hide at 10000 ms, a click at 10250 is ignored and one at 10400 shows the overview. With
  // no hide stored, the click shows it.
  if (auto held = tray_state().hidden_at.lock(); held && **held) {
    const std::int64_t now = monotonic_ms();
    show = now >= ***held && now - ***held >= kReshowAfterMs;
  }
  if (!show) return;
  o.spawn([icon] { show_note_overview(icon); });
}

void show_note_overview(const IconRect& icon) {
  const TrayOps o = ops();
  if (o.window_exists(kOverviewLabel)) {
    // Moved before it is shown, so it does not appear at its former place first.
    clamp_overview_rect(kOverviewLabel, icon);
    o.emit("overview-shown", kOverviewLabel);
    o.show_window(kOverviewLabel, true);
    return;
  }
  // Stored before the window is made, so that it is in place whenever the page calls
  // "overview_ready".
  if (auto held = tray_state().pending_rect.lock()) **held = icon;
  WindowSettings settings;
  settings.label = kOverviewLabel;
  settings.page = "noteoversigt.html";
  settings.title = trs("Noter", "Notes");
  settings.width = kOverviewWidth;
  settings.height = kOverviewHeight;
  settings.resizable = false;
  settings.decorations = false;
  settings.visible = false;
  if (auto made = o.create_window(settings); !made) {
    write_log("noteoversigt: " + made.error().message);
  }
  // Shown by "overview_ready" once the page has drawn its notes.
}

void clamp_overview_rect(std::string_view label, const IconRect& icon) {
  const TrayOps o = ops();
  auto monitor = o.monitor_at(icon.x, icon.y);
  if (!monitor) return;
  const OverviewPlace at = overview_position(*monitor, icon);
  o.move_window(label, at.x, at.y);
}

void hide_note_overview() {
  const TrayOps o = ops();
  if (!o.window_exists(kOverviewLabel)) return;
  // A hidden overview returns here, so a repeated hide neither renews the stamp nor adds a timer.
  if (!o.window_visible(kOverviewLabel).value_or(false)) return;
  o.hide_window(kOverviewLabel);
  const std::int64_t stamp = monotonic_ms();
  if (auto held = tray_state().hidden_at.lock()) **held = stamp;
  // Each hide has its own timer; only the one of the last hide may close.
  o.post_after(kCloseAfterMs, [stamp] { overview_close_timer(stamp); });
}

// After hides at 1000 and 50000 ms, the first timer, due at 121000, finds the stamp 50000 and
// stops; the second, due at 170000, may destroy the window. Showing does not clear the stamp, so
// the visibility has to be asked as well.
void overview_close_timer(std::int64_t stamp) {
  std::optional<std::int64_t> hidden;
  {
    auto held = tray_state().hidden_at.lock();
    if (!held) return;
    hidden = **held;
  }
  if (!hidden || *hidden != stamp) return;
  const TrayOps o = ops();
  if (!o.window_exists(kOverviewLabel)) return;
  // Shown again since, or the question went unanswered: it stays.
  if (o.window_visible(kOverviewLabel).value_or(true)) return;
  o.destroy_window(kOverviewLabel);
}

// Clicking the icon while the overview is open can take its focus first; the hide then comes from
// here, and handle_tray_click ignores the click that follows.
void tray_window_event(const WindowEvent& event) {
  if (event.kind == WindowEventKind::kUnfocused && event.label == kOverviewLabel) {
    hide_note_overview();
  } else if (event.kind == WindowEventKind::kThemeChanged && event.label == "main") {
    refresh_tray();
  }
}

void register_tray_commands() {
  bind_command("overview_ready", overview_ready_command);
  bind_command("overview_hide", overview_hide_command);
}

void reset_tray_state_for_testing() {
  if (auto held = tray_state().icon_state.lock()) **held = std::nullopt;
  if (auto held = tray_state().pending_rect.lock()) **held = std::nullopt;
  if (auto held = tray_state().hidden_at.lock()) **held = std::nullopt;
}

}  // namespace penvik

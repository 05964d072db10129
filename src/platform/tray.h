// The tray icon on Linux. Where a StatusNotifierWatcher runs (or appears
// later), the icon is a StatusNotifierItem of our own over GDBus with a
// dbusmenu menu: that is the only way to learn where a left click happened
// ("Activate" with its position). Where no watcher runs at start,
// libayatana-appindicator3 takes the icon with its menu, and shows it in an
// XEmbed tray (trayer, tint2) with the program's own pixels until a watcher
// appears. Without a session bus or any tray host the program only logs that
// and runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

struct TrayMenuItem {
  std::string id;  // "" = separator
  std::string label;
};

// 32-bit RGBA pixels, rows top to bottom.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayHandlers {
  // A menu item was chosen; on the main thread.
  std::function<void(std::string_view id)> on_menu;
  // A left click on the icon at this screen position; on the main thread.
  std::function<void(int x, int y)> on_activate;
};

// The object paths and the bus name the item goes by.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";
inline constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

// Builds the icon: identifier "penvik", tooltip "Penvik", the application's
// icon, this menu. Fails only when the menu or the icon cannot be built.
struct TrayBuilder {
  std::function<Status(const std::vector<TrayMenuItem>&, TrayHandlers)> build;
};
Status build_tray(const std::vector<TrayMenuItem>& menu, TrayHandlers handlers);

// True once an icon exists (StatusNotifierItem or AppIndicator).
bool tray_built();
// These may be called from any thread; errors are dropped.
void set_tray_menu(const std::vector<TrayMenuItem>& menu);
// Nothing: the application's icon.
void set_tray_image(std::optional<TrayImage> image);
// The application's icon as pixels, offered beside its icon name so that a
// host whose icon theme lacks the name still shows it. Any thread.
void set_tray_app_icon(std::vector<TrayImage> images);
void set_tray_tooltip(std::string_view text);

// The unique bus name of the item's connection, once exported.
std::optional<std::string> tray_item_bus_name();

// Which icon the desktop gets.
enum class TrayKind { kNone, kStatusNotifierItem, kAppIndicator };
// A watcher on the bus gets our own item. Without one the AppIndicator takes
// the icon: it falls back to an XEmbed tray and registers itself with a
// watcher that appears later. Without a session bus there is no icon.
TrayKind choose_tray_kind(bool session_bus, bool watcher);

// Tests only: replaces the builder (empty: the real one); drops the real icon.
void set_tray_builder_for_testing(TrayBuilder builder);
void reset_tray_for_testing();

}  // namespace penvik

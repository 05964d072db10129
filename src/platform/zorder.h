// Stacking and desktop state of top-level windows on X11, through GDK and
// the window manager's EWMH hints. Main thread only. Windows are passed as
// the shell's GtkWindow* (see `shell_window_widget`).
#pragma once

#include <optional>

namespace penvik {

// True when the default display is an X11 display.
bool zorder_available();

enum class ActiveKind {
  kNone,           // no active window
  kDesktopOrDock,  // a desktop or a panel/dock window of another process
  kOther,          // any other window
};

struct ZorderDesktop {
  bool showing_desktop = false;  // _NET_SHOWING_DESKTOP on the root window
  ActiveKind active_kind = ActiveKind::kNone;
  unsigned long active = 0;   // _NET_ACTIVE_WINDOW, 0 when none
  bool active_above = false;  // the active window keeps above the others
};
// What the root window and the active window say now.
ZorderDesktop zorder_desktop();

struct ZorderWindow {
  unsigned long xid = 0;
  bool visible = false;  // shown (a minimised window counts as shown)
  bool iconified = false;
  bool above = false;
  bool viewable = false;  // on the screen: mapped, and its parents (the frame) too
};
// Nothing when the window has no X11 window yet.
std::optional<ZorderWindow> zorder_window(void* gtk_window);

// Shows a minimised window again without giving it the focus.
void zorder_restore_quietly(void* gtk_window);
void zorder_set_above(void* gtk_window, bool above);
// Puts the window right behind `sibling` (an X11 window id) in the stacking order.
void zorder_place_behind(void* gtk_window, unsigned long sibling);

// Asks the window manager to activate a window, as a pager would.
void zorder_request_activate(void* gtk_window);

// Tests: asks the window manager to show the desktop (or to stop).
void zorder_request_showing_desktop(bool on);

}  // namespace penvik

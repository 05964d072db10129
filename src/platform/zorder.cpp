/*
 * Reads window state straight from X11 properties and changes it by sending requests to the window
 * manager. Queries go through read_longs, which turns a missing property or a vanished window into
 * an empty list; most requests go through send_root_message and get no reply. A caller therefore
 * learns whether a request was honoured only by querying again later. Without an X11 display or a
 * realized window, queries give empty results and requests do nothing.
 */
#include "platform/zorder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <vector>

namespace penvik {
namespace {

// Null without a display or on another backend such as Wayland; the X11 calls here depend on this
// check.
Display* xdisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

// The 32-bit items of a property (windows, atoms, cardinals); empty when it is
// missing or the window is gone.
std::vector<unsigned long> read_longs(Display* dpy, Window window, const char* name, Atom type) {
  std::vector<unsigned long> out;
  GdkDisplay* display = gdk_display_get_default();
  // Another process can destroy its window at any moment. Untrapped, the resulting X error would
  // reach GDK's handler, which ends the program.
  gdk_x11_display_error_trap_push(display);
  Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Offset and length count 32-bit units, so at most the first 64 items are read. If the property
  // has another type than asked for, Xlib returns no items and the list stays empty.
  const int status = XGetWindowProperty(dpy, window, atom(dpy, name), 0, 64, False, type,
                                        &actual_type, &format, &count, &after, &data);
  // The pop stands first in the condition so that it runs whatever the other tests say; a push
  // without its pop would go on hiding later errors.
  if (gdk_x11_display_error_trap_pop(display) == 0 && status == Success && data && format == 32) {
    // Xlib hands 32-bit items as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

bool has_atom(const std::vector<unsigned long>& atoms, Atom wanted) {
  for (unsigned long a : atoms) {
    if (a == wanted) return true;
  }
  return false;
}

void send_root_message(Display* dpy, Window window, const char* type,
                       std::initializer_list<long> data) {
  // The message goes to the root window, where the window manager listens with these substructure
  // masks, while `window` names the one it is about. A 32-bit client message has room for five
  // values, so `data` must not hold more.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = dpy;
  event.xclient.window = window;
  event.xclient.message_type = atom(dpy, type);
  event.xclient.format = 32;
  int i = 0;
  for (long value : data) event.xclient.data.l[i++] = value;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  // XSendEvent only queues the event; without the flush it could sit in Xlib's buffer until some
  // later call.
  XFlush(dpy);
}

GdkWindow* gdk_of(void* gtk_window) {
  if (!gtk_window) return nullptr;
  // GTK creates this window when the widget is realized, so it is null before then.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return nullptr;
  return gdk;
}

// EWMH source indication: a pager or similar tool, which window managers obey
// without focus-stealing checks.
constexpr long kSourcePager = 2;

}  // namespace

bool zorder_available() { return xdisplay() != nullptr; }

ZorderDesktop zorder_desktop() {
  ZorderDesktop out;
  Display* dpy = xdisplay();
  if (!dpy) return out;
  const Window root = DefaultRootWindow(dpy);
  auto showing = read_longs(dpy, root, "_NET_SHOWING_DESKTOP", XA_CARDINAL);
  out.showing_desktop = !showing.empty() && showing[0] != 0;
  auto active = read_longs(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A missing property and a zero id both mean no active window. The kind stays kNone, but
  // showing_desktop is already filled in.
  if (active.empty() || active[0] == 0) return out;
  out.active = active[0];
  out.active_kind = ActiveKind::kOther;
  const auto types = read_longs(dpy, out.active, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  const bool desktop_or_dock = has_atom(types, atom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP")) ||
                               has_atom(types, atom(dpy, "_NET_WM_WINDOW_TYPE_DOCK"));
  const auto pid = read_longs(dpy, out.active, "_NET_WM_PID", XA_CARDINAL);
  // A window without a process id counts as foreign. One of this process is reported as kOther
  // even if its type is desktop or dock.
  const bool ours = !pid.empty() && pid[0] == static_cast<unsigned long>(getpid());
  if (desktop_or_dock && !ours) out.active_kind = ActiveKind::kDesktopOrDock;
  const auto state = read_longs(dpy, out.active, "_NET_WM_STATE", XA_ATOM);
  out.active_above = has_atom(state, atom(dpy, "_NET_WM_STATE_ABOVE"));
  return out;
}

std::optional<ZorderWindow> zorder_window(void* gtk_window) {
  GdkWindow* gdk = gdk_of(gtk_window);
  if (!gdk) return std::nullopt;
  ZorderWindow out;
  out.xid = gdk_x11_window_get_xid(gdk);
  out.visible = gtk_widget_get_visible(GTK_WIDGET(gtk_window));
  // Read from the window itself: GDK's record of the state follows the window
  // manager's replies and lags behind our own requests.
  if (Display* dpy = xdisplay()) {
    const auto state = read_longs(dpy, out.xid, "_NET_WM_STATE", XA_ATOM);
    out.iconified = has_atom(state, atom(dpy, "_NET_WM_STATE_HIDDEN"));
    out.above = has_atom(state, atom(dpy, "_NET_WM_STATE_ABOVE"));
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attrs{};
    // Gives zero on failure, in which case `viewable` stays false.
    const Status got = XGetWindowAttributes(dpy, out.xid, &attrs);
    if (gdk_x11_display_error_trap_pop(display) == 0 && got != 0) {
      out.viewable = attrs.map_state == IsViewable;
    }
  }
  const GdkWindowState gdk_state = gdk_window_get_state(gdk);
  // Either source is enough: the hidden state on the window or GDK's own record.
  out.iconified = out.iconified || (gdk_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return out;
}

void zorder_restore_quietly(void* gtk_window) {
  GdkWindow* gdk = gdk_of(gtk_window);
  Display* dpy = xdisplay();
  if (!gdk || !dpy) return;
  // Mapping the window again would activate it; asking the window manager to
  // drop the hidden state does not.
  constexpr long kRemove = 0;
  // The values are the action, the state to change, no second state, the source and an unused
  // zero.
  send_root_message(
      dpy, gdk_x11_window_get_xid(gdk), "_NET_WM_STATE",
      {kRemove, static_cast<long>(atom(dpy, "_NET_WM_STATE_HIDDEN")), 0, kSourcePager, 0});
}

void zorder_set_above(void* gtk_window, bool above) {
  if (!gdk_of(gtk_window)) return;
  gtk_window_set_keep_above(GTK_WINDOW(gtk_window), above ? TRUE : FALSE);
}

void zorder_place_behind(void* gtk_window, unsigned long sibling) {
  GdkWindow* gdk = gdk_of(gtk_window);
  Display* dpy = xdisplay();
  // Zero names no sibling, and X would take "below" without one as below the whole stack.
  if (!gdk || !dpy || sibling == 0) return;
  constexpr long kBelow = 1;
  send_root_message(dpy, gdk_x11_window_get_xid(gdk), "_NET_RESTACK_WINDOW",
                    {kSourcePager, static_cast<long>(sibling), kBelow, 0, 0});
}

void zorder_request_showing_desktop(bool on) {
  Display* dpy = xdisplay();
  if (!dpy) return;
  send_root_message(dpy, DefaultRootWindow(dpy), "_NET_SHOWING_DESKTOP",
                    {on ? 1L : 0L, 0, 0, 0, 0});
}

void zorder_request_activate(void* gtk_window) {
  GdkWindow* gdk = gdk_of(gtk_window);
  Display* dpy = xdisplay();
  if (!gdk || !dpy) return;
  // CurrentTime is zero, so the request carries no time of a user action; the pager source is what
  // it relies on.
  send_root_message(dpy, gdk_x11_window_get_xid(gdk), "_NET_ACTIVE_WINDOW",
                    {kSourcePager, CurrentTime, 0, 0, 0});
}

}  // namespace penvik

/*
 * Checks for an X11 session, opens a private display connection and leaves it to a detached thread
 * that grabs the key and waits for its events. The process-wide error handler and that thread
 * share the atomics: the handler records a refused grab, and the thread reads the flag after a
 * round trip to the server. The connection must therefore be published, and the handler installed,
 * before the first grab is sent.
 */
#include "platform/hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

namespace penvik {
namespace {

// Xlib has one error handler for the whole process; ours answers for its own
// connection and hands every other error to the handler that was there.
std::atomic<Display*> g_hotkey_display{nullptr};
std::atomic<bool> g_grab_refused{false};
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  // Errors on the private connection end here; only BadAccess, a grab held by another client,
  // leaves a trace.
  if (display == g_hotkey_display.load()) {
    if (error->error_code == BadAccess) g_grab_refused.store(true);
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

// Finds which modifier bit Num Lock is bound to, falling back to Mod2Mask. The map has eight rows
// of max_keypermod key codes; a hit in row 4 gives 1 << 4 = 16, which is Mod2Mask. Unused slots
// hold 0, so a missing Num Lock key must not be compared with them.
unsigned int num_lock_mask(Display* display) {
  unsigned int mask = Mod2Mask;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return mask;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  for (int mod = 0; mod < 8; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (num_lock != 0 && map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
        mask = 1u << mod;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// Owns `display` from here on. Both callbacks run on this thread, not on the one that started it.
void hotkey_thread(Display* display, std::function<void()> on_press,
                   std::function<void(std::string_view)> log) {
  const KeyCode key = XKeysymToKeycode(display, XK_n);
  const Window root = DefaultRootWindow(display);
  const unsigned int base = Mod4Mask | Mod1Mask;
  const unsigned int num = num_lock_mask(display);
  // A held key repeats as presses alone, not as release and press pairs.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);
  // A grab matches the exact modifier state, so Caps Lock or Num Lock would hide the key from a
  // single grab. With Num Lock on Mod2 the four masks are 72, 74, 88 and 90.
  for (const unsigned int extra :
       {0u, static_cast<unsigned int>(LockMask), num, static_cast<unsigned int>(LockMask) | num}) {
    XGrabKey(display, key, base | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  // XGrabKey only queues a request. The round trip makes the server answer all four, so a refusal
  // has reached on_x_error before the flag is read.
  XSync(display, False);
  if (key == 0 || g_grab_refused.load()) {
    log("Super+Alt+N er taget af et andet program");
    g_hotkey_display.store(nullptr);
    // Closing the connection also releases those of the four grabs that were granted.
    XCloseDisplay(display);
    return;
  }
  bool down = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == KeyPress && event.xkey.keycode == key) {
      if (!down) on_press();
      down = true;
    } else if (event.type == KeyRelease && event.xkey.keycode == key) {
      // Without detectable repeats a repeat is a release followed at once
      // by a press with the same time: both are passed over.
      if (XPending(display) > 0) {
        // XPeekEvent would block on an empty queue, hence the XPending test before it.
        XEvent next;
        XPeekEvent(display, &next);
        if (next.type == KeyPress && next.xkey.keycode == key &&
            next.xkey.time == event.xkey.time) {
          // Takes the repeat's press off the queue; `down` stays true, so on_press is not called
          // again.
          XNextEvent(display, &next);
          continue;
        }
      }
      down = false;
    }
  }
}

// GDK's open display decides when there is one. Otherwise the environment does, and DISPLAY alone
// is not enough, since a Wayland session can set it for XWayland.
bool session_is_x11() {
  if (GdkDisplay* display = gdk_display_get_default()) return GDK_IS_X11_DISPLAY(display);
  const char* x = std::getenv("DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return x != nullptr && *x != '\0' && !(type != nullptr && std::strcmp(type, "wayland") == 0);
}

}  // namespace

bool start_global_hotkey(std::function<void()> on_press,
                         std::function<void(std::string_view)> log) {
  if (!session_is_x11()) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // A later call while the first connection is in use reports success, but its own callbacks are
  // dropped.
  if (g_hotkey_display.load() != nullptr) {  // one grab per process
    XCloseDisplay(display);
    return true;
  }
  g_hotkey_display.store(display);
  // Installed once only: a second XSetErrorHandler would return on_x_error itself as the previous
  // handler, and passing an error on would then recurse without end.
  static const bool handler_set = [] {
    g_previous_handler = XSetErrorHandler(on_x_error);
    return true;
  }();
  (void)handler_set;
  std::thread(hotkey_thread, display, std::move(on_press), std::move(log)).detach();
  return true;
}

}  // namespace penvik

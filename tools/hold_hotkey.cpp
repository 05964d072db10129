// Test tool: holds the grab of Super+Alt+N (with the lock-key variants) as
// another program would, says "ready" and waits until it is ended.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  const KeyCode key = XKeysymToKeycode(display, XK_n);
  const Window root = DefaultRootWindow(display);
  for (const unsigned int extra :
       {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
        static_cast<unsigned int>(LockMask | Mod2Mask)}) {
    XGrabKey(display, key, Mod4Mask | Mod1Mask | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

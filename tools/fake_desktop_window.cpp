// A window of another process that says it is the desktop ("desktop") or a
// panel ("dock"), for the desktop keeper's end-to-end test. Prints its X11
// window id, then stays until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool dock = argc > 1 && std::strcmp(argv[1], "dock") == 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const int screen = DefaultScreen(dpy);
  const Window window = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, dock ? 400 : 600,
                                            dock ? 30 : 400, 0, 0, WhitePixel(dpy, screen));
  const Atom type =
      XInternAtom(dpy, dock ? "_NET_WM_WINDOW_TYPE_DOCK" : "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  const long pid = getpid();
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy, window, &hints);
  XStoreName(dpy, window, dock ? "fake-dock" : "fake-desktop");
  XMapWindow(dpy, window);
  XFlush(dpy);
  std::printf("%lu\n", window);
  std::fflush(stdout);
  XEvent event;
  for (;;) XNextEvent(dpy, &event);
}

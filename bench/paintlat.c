// paintlat: keys pressed on the X server (XTest) -> a region of the window
// painted as it ends up, measured from outside the program (XDamage and the
// region's pixels). Driven by lines on stdin, one answer line each:
//   window                 -> "window X Y W H": the largest mapped top-level window,
//                             given the keyboard focus (the pointer moves away from it)
//   rect X Y W H           -> "rect": the region watched, relative to that window
//   keys SPEC...           -> "keys FIRST FINAL": the keys pressed one after the
//                             other at once (SPEC a keysym name, "ctrl+" before it
//                             for the control key, or "click:X:Y" a click in the
//                             window), then the ms from the first
//                             press to the first change of the region and to the
//                             moment it showed what it shows once it has been
//                             still for QUIET ms (-1: it never changed)
// usage: paintlat [QUIET_MS]   (PAINTLAT_TRACE=1: each picture seen, on stderr)
// The program measured runs alone on its display with its caret blink off.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static Display* d;
static Window root;
static int damage_event;
static Window win;
static int wx, wy, ww, wh;
static int rx, ry, rw, rh;

// The region's pixels as one number: equal pictures, equal numbers.
static uint64_t picture(void) {
  XImage* im = XGetImage(d, root, wx + rx, wy + ry, (unsigned)rw, (unsigned)rh, AllPlanes, ZPixmap);
  if (!im) return 0;
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < rh; y++) {
    const unsigned char* row = (const unsigned char*)im->data + (size_t)y * im->bytes_per_line;
    for (int x = 0; x < rw * 4; x++) h = (h ^ row[x]) * 1099511628211ull;
  }
  XDestroyImage(im);
  return h;
}

static int touches(const XRectangle* a) {
  int x = a->x - wx, y = a->y - wy;
  return !(x + a->width <= rx || x >= rx + rw || y + a->height <= ry || y >= ry + rh);
}

// Waits up to `ms` for events; answers whether damage touched the region.
static int damaged_within(double ms) {
  int hit = 0;
  double end = now_ms() + ms;
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event + XDamageNotify && touches(&((XDamageNotifyEvent*)&e)->area)) hit = 1;
    }
    double left = end - now_ms();
    if (hit || left <= 0) return hit;
    struct pollfd pf = {ConnectionNumber(d), POLLIN, 0};
    poll(&pf, 1, left < 2 ? 1 : 2);
  }
}

static void find_window(void) {
  Window r, p, *kids;
  unsigned nk;
  long bestarea = 0;
  XQueryTree(d, root, &r, &p, &kids, &nk);
  for (unsigned i = 0; i < nk; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    long area = (long)a.width * a.height;
    if (area > bestarea) {
      bestarea = area;
      win = kids[i];
      wx = a.x, wy = a.y, ww = a.width, wh = a.height;
    }
  }
  if (kids) XFree(kids);
  // The keys go to the window; the pointer waits outside it, hovering nothing.
  if (win) XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(d, -1, DisplayWidth(d, DefaultScreen(d)) - 1, DisplayHeight(d, DefaultScreen(d)) - 1, 0);
  XSync(d, False);
}

// "click:X:Y": a click at X,Y of the window, the pointer then away again.
static void click(const char* spec) {
  int x, y;
  if (sscanf(spec, "click:%d:%d", &x, &y) != 2) return;
  XTestFakeMotionEvent(d, -1, wx + x, wy + y, 0);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XTestFakeMotionEvent(d, -1, DisplayWidth(d, DefaultScreen(d)) - 1, DisplayHeight(d, DefaultScreen(d)) - 1, 0);
}

static void press(const char* spec, int down) {
  if (strncmp(spec, "click:", 6) == 0) {
    if (down) click(spec);
    return;
  }
  int ctrl = strncmp(spec, "ctrl+", 5) == 0;
  KeySym ks = XStringToKeysym(ctrl ? spec + 5 : spec);
  KeyCode kc = XKeysymToKeycode(d, ks);
  KeyCode cc = XKeysymToKeycode(d, XK_Control_L);
  if (down) {
    if (ctrl) XTestFakeKeyEvent(d, cc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
  } else {
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(d, cc, False, CurrentTime);
  }
}

int main(int argc, char** argv) {
  double quiet = argc > 1 ? atof(argv[1]) : 1000;
  d = XOpenDisplay(NULL);
  if (!d) return 2;
  int err;
  if (!XDamageQueryExtension(d, &damage_event, &err)) return 2;
  root = DefaultRootWindow(d);
  XDamageCreate(d, root, XDamageReportRawRectangles);
  XSync(d, False);
  enum { MAX_SEEN = 4096 };
  static double when[MAX_SEEN];
  static uint64_t seen[MAX_SEEN];
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    if (strcmp(line, "window") == 0) {
      find_window();
      printf("window %d %d %d %d\n", wx, wy, ww, wh);
    } else if (sscanf(line, "rect %d %d %d %d", &rx, &ry, &rw, &rh) == 4) {
      printf("rect\n");
    } else if (strncmp(line, "keys ", 5) == 0) {
      damaged_within(50);
      uint64_t before = picture();
      char* specs[64];
      int n = 0;
      for (char* s = strtok(line + 5, " "); s && n < 64; s = strtok(NULL, " ")) specs[n++] = s;
      double t0 = now_ms();
      for (int i = 0; i < n; i++) {
        press(specs[i], 1);
        press(specs[i], 0);
      }
      XFlush(d);
      int count = 0;
      double first = -1;
      double last_damage = now_ms();
      while (now_ms() - last_damage < quiet && now_ms() - t0 < 20000) {
        if (!damaged_within(quiet)) break;
        last_damage = now_ms();
        uint64_t p = picture();
        if (p == before && first < 0) continue;
        if (first < 0) first = last_damage - t0;
        if (count < MAX_SEEN) when[count] = last_damage - t0, seen[count++] = p;
        if (getenv("PAINTLAT_TRACE")) fprintf(stderr, "  %.1f ms: %016llx\n", last_damage - t0, (unsigned long long)p);
      }
      // The region's picture once still: the moment it first showed it for good.
      uint64_t still = picture();
      double final = -1;
      if (still != before) {
        int k = count;
        while (k > 0 && seen[k - 1] == still) k--;
        final = k < count ? when[k] : last_damage - t0;
      }
      printf("keys %.1f %.1f\n", first, final);
    } else {
      printf("?\n");
    }
    fflush(stdout);
  }
  return 0;
}

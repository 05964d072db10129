#define _GNU_SOURCE
// startup_paint: when a program's new window is shown, and when its text is
// first painted in it, as a person sees them on the X server.
//   startup_paint CLASS LIMIT_MS [clear]
// Prints "ready" once it watches, then "map T" when a top-level window whose
// WM_CLASS holds CLASS (any case) and that was not shown at the start becomes
// viewable, and "painted T N" once the middle of that window (the middle 60 %
// across, 20-80 % down: title bars, tool bars and status lines left out)
// holds N >= 0.5 % of its pixels that differ both from the region's most
// common colour (an empty page, a black frame) and from the screen before
// the start ("clear": once no window larger than an icon is shown, the last
// start's gone). T is CLOCK_MONOTONIC in ms, the clock of node's hrtime. Checked
// at the map and after each damage to the screen (XDamage). Before "painted",
// "frame T" when the middle's common colour is first no longer black, the
// unpainted window on this Xvfb ("-br"): the program's first frame, which may
// be an empty page or editor. Exits 1 when nothing is painted within LIMIT_MS.
//   gcc -O2 -o startup_paint startup_paint.c -lX11 -lXdamage
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;  // a window that went away between the query and the look
}

static const char* wanted;
static Window known[256];
static int nknown;

static int matches(Display* d, Window w) {
  XClassHint hint = {0};
  if (!XGetClassHint(d, w, &hint)) return 0;
  int hit = (hint.res_name && strcasestr(hint.res_name, wanted)) ||
            (hint.res_class && strcasestr(hint.res_class, wanted));
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return hit;
}

static int viewable_and_large(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width >= 100 &&
         a.height >= 100;
}

// The shown windows of the program: top-level ones, or the clients inside a
// window manager's frames.
static int shown(Display* d, Window root, Window* out, int max) {
  int n = 0;
  Window r, p, *kids = NULL;
  unsigned nk = 0;
  if (!XQueryTree(d, root, &r, &p, &kids, &nk)) return 0;
  for (unsigned i = 0; i < nk && n < max; i++) {
    if (!viewable_and_large(d, kids[i])) continue;
    if (matches(d, kids[i])) {
      out[n++] = kids[i];
      continue;
    }
    Window r2, p2, *inner = NULL;
    unsigned ni = 0;
    if (!XQueryTree(d, kids[i], &r2, &p2, &inner, &ni)) continue;
    for (unsigned j = 0; j < ni && n < max; j++) {
      if (matches(d, inner[j]) && viewable_and_large(d, inner[j])) out[n++] = inner[j];
    }
    if (inner) XFree(inner);
  }
  if (kids) XFree(kids);
  return n;
}

// Any top-level window larger than an icon shown.
static int any_shown(Display* d, Window root) {
  Window r, p, *kids = NULL;
  unsigned nk = 0;
  int any = 0;
  if (!XQueryTree(d, root, &r, &p, &kids, &nk)) return 0;
  for (unsigned i = 0; i < nk && !any; i++) any = viewable_and_large(d, kids[i]);
  if (kids) XFree(kids);
  return any;
}

static Window new_window(Display* d, Window root) {
  Window now[64];
  int n = shown(d, root, now, 64);
  for (int i = 0; i < n; i++) {
    int old = 0;
    for (int k = 0; k < nknown; k++) old |= known[k] == now[i];
    if (!old) return now[i];
  }
  return 0;
}

static int cmp_pixel(const void* a, const void* b) {
  unsigned x = *(const unsigned*)a, y = *(const unsigned*)b;
  return x < y ? -1 : x > y;
}

// Pixels of the window's middle that are text: not the common colour, and
// not what the screen showed before.
static long painted_pixels(Display* d, Window root, Window w, XImage* before, long* area,
                           unsigned* common_out) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 0;
  int x, y;
  Window child;
  XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
  int rx = x + a.width / 5, ry = y + a.height / 5, rw = a.width * 3 / 5, rh = a.height * 3 / 5;
  if (rx < 0) rw += rx, rx = 0;
  if (ry < 0) rh += ry, ry = 0;
  if (rx + rw > before->width) rw = before->width - rx;
  if (ry + rh > before->height) rh = before->height - ry;
  if (rw <= 0 || rh <= 0) return 0;
  *area = (long)rw * rh;
  XImage* img = XGetImage(d, root, rx, ry, rw, rh, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned sample[4096];
  int ns = 0;
  for (int i = 0; i < 4096; i++) {
    long at = (long)i * (*area) / 4096;
    sample[ns++] = (unsigned)XGetPixel(img, (int)(at % rw), (int)(at / rw));
  }
  qsort(sample, ns, sizeof sample[0], cmp_pixel);
  unsigned common = sample[0];
  int best = 0;
  for (int i = 0, run = 0; i < ns; i++) {
    run = i && sample[i] == sample[i - 1] ? run + 1 : 1;
    if (run > best) best = run, common = sample[i];
  }
  long count = 0, other = 0;
  for (int yy = 0; yy < rh; yy++) {
    for (int xx = 0; xx < rw; xx++) {
      unsigned long px = XGetPixel(img, xx, yy);
      if (px != common && px != XGetPixel(before, rx + xx, ry + yy)) count++;
      if (px != common) other++;
    }
  }
  XDestroyImage(img);
  *common_out = common;
  if (getenv("STARTUP_PAINT_DEBUG")) fprintf(stderr, "%.1f common %06x, %ld others at %d,%d %dx%d\n", now_ms(), common, other, rx, ry, rw, rh);
  return count;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: startup_paint CLASS LIMIT_MS\n");
    return 2;
  }
  wanted = argv[1];
  double limit = now_ms() + atof(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  XSetErrorHandler(ignore_errors);
  int ev_base, err_base;
  if (!XDamageQueryExtension(d, &ev_base, &err_base)) {
    fprintf(stderr, "no XDamage\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  XWindowAttributes ra;
  XGetWindowAttributes(d, root, &ra);
  if (argc > 3 && strcmp(argv[3], "clear") == 0) {
    double until = now_ms() + 5000;
    while (any_shown(d, root) && now_ms() < until) {
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  XSelectInput(d, root, SubstructureNotifyMask);
  Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  XImage* before = XGetImage(d, root, 0, 0, ra.width, ra.height, AllPlanes, ZPixmap);
  nknown = shown(d, root, known, 256);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  Window w = 0;
  int framed = 0;
  int fd = ConnectionNumber(d);
  double last_scan = 0;
  for (;;) {
    int mapped = 0, damaged = 0;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) mapped = 1;
      if (e.type == ev_base + XDamageNotify) damaged = 1;
    }
    double t = now_ms();
    if (damaged) {
      XDamageSubtract(d, damage, None, None);
    }
    // A map seen inside a frame reaches the root as the frame's map, or not
    // at all: a look now and then too.
    if (!w && (mapped || damaged || t - last_scan > 20)) {
      last_scan = t;
      if ((w = new_window(d, root))) {
        printf("map %.1f\n", t);
        fflush(stdout);
        damaged = 1;
      }
    }
    if (w && damaged) {
      long area = 0;
      unsigned common = 0;
      long n = painted_pixels(d, root, w, before, &area, &common);
      if (getenv("STARTUP_PAINT_DEBUG")) fprintf(stderr, "%.1f window 0x%lx: %ld of %ld\n", t, w, n, area);
      const int painted = area > 0 && n >= area / 200;
      if (!framed && area > 0 && ((common & 0xffffff) != 0 || painted)) {
        framed = 1;
        printf("frame %.1f\n", t);
        fflush(stdout);
      }
      if (painted) {
        printf("painted %.1f %ld\n", t, n);
        fflush(stdout);
        return 0;
      }
    }
    if (t > limit) return 1;
    struct pollfd pf = {fd, POLLIN, 0};
    poll(&pf, 1, 5);
  }
}

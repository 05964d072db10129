#include "platform/display.h"

#include <atomic>

// Last: Xlib defines Status, a name of ours, as a macro.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace penvik {
namespace {

std::atomic<void (*)()> g_lost{nullptr};
std::atomic<bool> g_met{false};

// Xlib's own handler prints and ends the process; the exit handler below
// says what happens instead.
int display_io_error(Display*) { return 0; }

// Called after the handler above. Returning from it leaves the process
// running with the connection marked dead; a later X call that meets the
// loss again comes back here and returns at once.
void display_gone(Display*, void*) {
  if (g_met.exchange(true)) return;
  if (auto* lost = g_lost.load()) lost();
}

}  // namespace

void on_display_lost(void (*lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_lost.store(lost);
  XSetIOErrorHandler(display_io_error);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), display_gone, nullptr);
}

}  // namespace penvik

#include "platform/display.h"

#include <unistd.h>

#include <atomic>

#include "platform/process.h"

// Last: Xlib defines Status, a name of ours, as a macro.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace penvik {
namespace {

std::atomic<void (*)()> g_lost{nullptr};
std::atomic<bool> g_ending{false};

// Xlib ends the process when this returns, so it never does.
int display_io_error(Display*) {
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  if (auto* lost = g_lost.load()) lost();
  end_program(1);
}

}  // namespace

void on_display_lost(void (*lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_lost.store(lost);
  XSetIOErrorHandler(display_io_error);
}

}  // namespace penvik

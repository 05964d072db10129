// The end of the connection to the X display (the X server ended, a remote
// session dropped). Xlib would end the process at once; here the program
// goes on without the display for as long as it needs to keep the writer's
// typing, and then ends itself.
#pragma once

namespace penvik {

// Runs `lost` once when the connection to the display is gone, on the thread
// that met the loss. Xlib does not end the process: every later X call fails
// quietly, and `lost` decides how the program ends. Nothing when the default
// display is not X11. After GTK is up.
void on_display_lost(void (*lost)());

}  // namespace penvik

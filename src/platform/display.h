// The end of the connection to the X display (the X server ended, a remote
// session dropped). Xlib then ends the process at once; the program gets one
// call first, on whichever thread met the loss.
#pragma once

namespace penvik {

// Runs `lost` once when the connection to the display is gone, then ends the
// process with code 1. A second thread that meets the loss meanwhile waits
// for that end. Nothing when the default display is not X11. After GTK is up.
void on_display_lost(void (*lost)());

}  // namespace penvik

// The program's own icon (resources/icons, drawn for Penvik) on every window
// and in the tray while it shows no note glyph. It is built into the
// program, so a copy run from anywhere carries it; an installed copy also
// puts it into the desktop's icon theme under the application's identifier.
#pragma once

#include <vector>

#include "platform/tray.h"

namespace penvik {

// The icon at the sizes a window manager and a tray host choose from,
// smallest first; empty when the images cannot be read.
std::vector<TrayImage> app_icon_images();

// Every window made from here on carries the icon (_NET_WM_ICON), and the
// tray's item offers it beside its icon name. Main thread, after GTK's init.
void use_app_icon();

}  // namespace penvik

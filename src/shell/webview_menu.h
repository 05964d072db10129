// The webview's native context menu on WebKitGTK. The web process extension
// (webext/menu_extension.cpp) asks the page for its description while the
// menu is being made and hands it over as the menu's user data; here the
// built-in items are read, shaped by the context-menu module and written back.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace penvik {

// Before the first web process starts: where the extension lives (beside
// the program, in "webext"). Without it the menus show the built-in items.
void install_context_menu_extension(WebKitWebContext* context);

// Once per webview, right after it is made.
void install_context_menu(WebKitWebView* view, const char* label);

// KX_TEST: "test_context_menu" (the last menu of a window, as text) and
// "test_context_menu_choose" (runs the item with a label, as a click does).
void register_context_menu_test_commands();

}  // namespace penvik

// The tray icon and its menu (libayatana-appindicator3). A desktop without a
// tray host only gets a warning in the log; the program runs on without it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace penvik {

struct TrayMenuItem {
  std::string
      id;  // "new-note", "note-list", "show-notes", "hide-notes", "show", "quit"; "" = separator
  std::string label;
};

// The menu in the present interface language.
std::vector<TrayMenuItem> tray_menu_items();

// Builds the menu and the icon ("penvik", tooltip "Penvik"); `on_item` gets
// the item's id on the main thread. Fails when the menu or the icon cannot be built.
struct TrayBuilder {
  std::function<Status(const std::vector<TrayMenuItem>&, std::function<void(std::string_view)>)>
      build;
};
Status build_tray(std::function<void(std::string_view id)> on_item);
// Builds the menu again in the present interface language and gives it to the
// icon; nothing without an icon.
void rebuild_tray_menu();
// Sets the icon's tooltip for the number of open notes.
void refresh_tray(std::size_t open_notes);

// The tray menu's actions: show the main window, quit, the note actions.
void handle_tray_menu(std::string_view id);

// Tests only: replaces the builder (empty: the real one).
void set_tray_builder_for_testing(TrayBuilder builder);

}  // namespace penvik

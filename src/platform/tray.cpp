#include "platform/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <mutex>

#include "datafolder.h"
#include "desktop.h"
#include "language.h"
#include "log.h"
#include "notes.h"
#include "quit.h"

namespace penvik {
namespace {

std::mutex g_mutex;
TrayBuilder g_test_builder;
AppIndicator* g_indicator = nullptr;
std::function<void(std::string_view)> g_on_item;

bool tray_host_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

void on_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "penvik-id"));
  if (id != nullptr && g_on_item) g_on_item(id);
}

GtkWidget* build_menu(const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return nullptr;
  for (const TrayMenuItem& item : items) {
    GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(entry), "penvik-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

Status build_real(const std::vector<TrayMenuItem>& items,
                  std::function<void(std::string_view)> on_item) {
  GtkWidget* menu = build_menu(items);
  if (menu == nullptr) return fail("bakkemenuen kunne ikke bygges");
  g_on_item = std::move(on_item);

  // Without a session bus the indicator library would try to start one.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    write_log("bakke: ingen sessionsbus, ikonet vises ikke");
    g_object_ref_sink(menu);
    return {};
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    write_log(std::string("bakke: ingen sessionsbus, ikonet vises ikke: ") +
              (error ? error->message : ""));
    g_clear_error(&error);
    g_object_ref_sink(menu);
    return {};
  }
  const bool host = tray_host_present(bus);
  g_object_unref(bus);
  if (!host) write_log("bakke: intet statusområde på skrivebordet, ikonet vises ikke");

  g_indicator =
      app_indicator_new("penvik", kAppIdentifier, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (g_indicator == nullptr) return fail("bakkeikonet kunne ikke bygges");
  app_indicator_set_title(g_indicator, kProductName);
  app_indicator_set_menu(g_indicator, GTK_MENU(menu));
  app_indicator_set_status(g_indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_items() {
  return {
      {"new-note", trs("Ny note", "New note")},
      {"note-list", trs("Noteliste", "Note list")},
      {"show-notes", trs("Vis noter", "Show notes")},
      {"hide-notes", trs("Skjul noter", "Hide notes")},
      {"", ""},
      {"show", trs("Vis Penvik", "Show Penvik")},
      {"quit", trs("Afslut", "Quit")},
  };
}

Status build_tray(std::function<void(std::string_view id)> on_item) {
  TrayBuilder builder;
  {
    std::lock_guard lock(g_mutex);
    builder = g_test_builder;
  }
  if (builder.build) return builder.build(tray_menu_items(), std::move(on_item));
  return build_real(tray_menu_items(), std::move(on_item));
}

void rebuild_tray_menu() {
  if (g_indicator == nullptr) return;
  GtkWidget* menu = build_menu(tray_menu_items());
  if (menu != nullptr) app_indicator_set_menu(g_indicator, GTK_MENU(menu));
}

void refresh_tray(std::size_t open_notes) {
  if (g_indicator == nullptr) return;
  std::string tooltip = kProductName;
  if (open_notes > 0) tooltip += " (" + std::to_string(open_notes) + ")";
  app_indicator_set_title(g_indicator, tooltip.c_str());
}

void handle_tray_menu(std::string_view id) {
  if (id == "show") {
    show_main_window();
  } else if (id == "quit") {
    begin_quit(std::nullopt);
  } else if (id == "new-note") {
    spawn_note_start_argument(true);
  } else if (id == "note-list") {
    spawn_note_start_argument(false);
  }
  // Showing and hiding the notes waits for the note windows.
}

void set_tray_builder_for_testing(TrayBuilder builder) {
  std::lock_guard lock(g_mutex);
  g_test_builder = std::move(builder);
}

}  // namespace penvik

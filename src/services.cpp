#include "services.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "datafolder.h"
#include "files.h"
#include "log.h"
#include "panic.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

Status wifi_enable() {
  if (std::getenv("KX_TEST") != nullptr) return {};  // dry run
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error ? error->message : "no system bus";
    g_clear_error(&error);
    return fail(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "WirelessEnabled",
                    g_variant_new_boolean(TRUE)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

void quiet_wifi_on() {
  spawn_guarded_thread("wifi", [] {
    if (auto on = wifi_enable(); on) {
      write_log("ro: wifi tændt igen");
    } else {
      write_log("ro: wifi kunne ikke tændes: " + on.error().message);
    }
    if (auto dir = data_folder()) {
      std::error_code ec;
      fs::remove(*dir / "wifi-slukket", ec);
    }
  }).detach();
}

void start_update_check() {}

void restore_synk_status() {}

void hook_main_context_menu() {}

void start_desktop_keeper() {}

}  // namespace penvik

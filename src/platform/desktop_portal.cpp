#include "platform/desktop_portal.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/log.h"

namespace penvik {
namespace {

constexpr std::string_view kPortalName = "org.freedesktop.portal.Desktop";

std::atomic<bool> g_guarded{false};
std::once_flag g_asked;
bool g_answers = true;

// One ping, started by the bus when the portal is not running yet (the
// program asked it to start early, so a working portal is usually up by now).
bool portal_answers(GDBusConnection* bus) {
  std::call_once(g_asked, [bus] {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName.data(), "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Peer",
        "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalAnswerMs, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // No portal at all is answered at once, and GTK copes with that itself.
    const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
    if (silent) {
      g_answers = false;
      write_log("skrivebordsportal: svarede ikke inden for " +
                std::to_string(kPortalAnswerMs / 1000) + " s, programmet starter uden den");
    }
    g_error_free(error);
  });
  return g_answers;
}

}  // namespace

void guard_desktop_portal() { g_guarded.store(true); }

void watch_colour_scheme(std::function<void()> changed) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  auto* held = new std::function<void()>(std::move(changed));
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* callback = static_cast<std::function<void()>*>(data);
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) {
          delete callback;
          return;
        }
        // Only the portal's own signals count; the watch lives as long as the program.
        g_dbus_connection_signal_subscribe(
            bus, kPortalName.data(), "org.freedesktop.portal.Settings", "SettingChanged",
            "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* parameters, gpointer user) {
              if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
              const char* key = nullptr;
              g_variant_get_child(parameters, 1, "&s", &key);
              if (key == nullptr || std::string_view(key) != "color-scheme") return;
              (*static_cast<std::function<void()>*>(user))();
            },
            callback, nullptr);
      },
      held);
}

}  // namespace penvik

// GTK's own requests for a D-Bus proxy pass through here: for the desktop
// portal, once the guard is on, the portal must have answered a ping.
extern "C" GDBusProxy* g_dbus_proxy_new_sync(GDBusConnection* connection, GDBusProxyFlags flags,
                                             GDBusInterfaceInfo* info, const gchar* name,
                                             const gchar* object_path,
                                             const gchar* interface_name,
                                             GCancellable* cancellable, GError** error) {
  using Real = GDBusProxy* (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*,
                               const gchar*, const gchar*, const gchar*, GCancellable*, GError**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new_sync"));
  if (penvik::g_guarded.load() && connection != nullptr && name != nullptr &&
      penvik::kPortalName == name && !penvik::portal_answers(connection)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "%s does not answer", name);
    return nullptr;
  }
  if (real == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no D-Bus proxy");
    return nullptr;
  }
  return real(connection, flags, info, name, object_path, interface_name, cancellable, error);
}

/*
 * Reads and writes one boolean property of NetworkManager over the system bus with blocking GDBus
 * calls. A switch reads the property, writes it only when it differs, then reads it back, so the
 * returned count rests on the state NetworkManager reports and not on the write having been
 * accepted.
 */
#include "platform/wifi.h"

#include <gio/gio.h>

#include <string>

namespace penvik {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
// Applies to one call at a time: a switch makes up to three, so they can hold up the caller for
// about 15 seconds.
constexpr int kTimeoutMs = 5000;

std::unexpected<Error> take_error(GError*& error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  // Frees the error and nulls the caller's pointer, hence the copy of its text first.
  g_clear_error(&error);
  return fail(text);
}

Result<bool> wireless_enabled(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kService, "WirelessEnabled"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (reply == nullptr) return take_error(error, "no answer");
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A variant can hold another type, and g_variant_get_boolean accepts only booleans.
  const bool is_bool = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
  const bool on = is_bool && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!is_bool) return fail("WirelessEnabled is not a boolean");
  return on;
}

}  // namespace

Result<int> set_wifi_radios(bool on) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) return take_error(error, "no system bus");
  // The lambda lets its early returns all pass the one unref of the bus below.
  auto result = [&]() -> Result<int> {
    auto now = wireless_enabled(bus);
    if (!now) return std::unexpected(now.error());
    if (*now == on) return 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kService, "WirelessEnabled", g_variant_new_boolean(on)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
    if (reply == nullptr) return take_error(error, "no answer");
    g_variant_unref(reply);
    // A switch the system did not make is no switch: nothing may claim it.
    auto after = wireless_enabled(bus);
    if (!after) return std::unexpected(after.error());
    if (*after != on) return fail("NetworkManager left Wi-Fi as it was");
    return 1;
  }();
  g_object_unref(bus);
  return result;
}

}  // namespace penvik

// A StatusNotifierWatcher for end-to-end tests: owns the watcher's name on
// the session bus (run it under dbus-run-session), prints "ready" and then
// one line "item <bus name>" per registered item. Ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Keeps a list of registered tray items that method calls extend and property reads return, all
// from one GLib main loop. The object is exported before the bus name is requested, so "ready"
// means calls can be answered. The loop travels to the callbacks as user data, and losing the name
// or receiving a signal quits it.
constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

// In order of registration; a name registered twice appears twice, and entries stay until the
// process ends.
std::vector<std::string> g_items;

// Stores a bus name for each item: "/StatusNotifierItem" sent by ":1.7" is kept as ":1.7", while
// "org.example.Item" is kept as given. Registering a host changes no state and just gets the empty
// reply.
void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // A path alone names an object of the sender.
    const std::string name = service[0] == '/' ? sender : service;
    g_items.push_back(name);
    std::printf("item %s\n", name.c_str());
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new floating value, which GDBus takes over.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError**, gpointer) {
  const std::string_view p(name);
  if (p == "RegisteredStatusNotifierItems") {
    // These pointers borrow from g_items only until g_variant_new_strv has copied the strings. The
    // length is passed explicitly, so no null terminator is needed and an empty list works.
    std::vector<const char*> items;
    for (const auto& item : g_items) items.push_back(item.c_str());
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }
  // True from the start, without any host having registered, so an item that checks for one finds
  // it.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // ProtocolVersion is the only declared property left at this point.
  return g_variant_new_int32(0);
}

void on_acquired(GDBusConnection*, const char*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Runs as well when the name is already owned by another process at startup.
void on_lost(GDBusConnection*, const char* name, gpointer loop) {
  std::fprintf(stderr, "fake_tray_watcher: %s is taken\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_tray_watcher: %s\n", error ? error->message : "no session bus");
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The setter is null because each property in kXml is read-only.
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  // Created before the name request and the signal sources, which all carry it as their user data.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_acquired, on_lost, loop, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
  return 0;
}

// A desktop session manager for end-to-end tests: owns
// "org.gnome.SessionManager" on the session bus (run it under
// dbus-run-session), prints "ready", and then a line per thing a client does:
// "registered <app id>", "response <true|false>", "unregistered",
// "inhibit <reason>", "uninhibit". Lines on its input send the client the end
// of the session in the order a test wants: "query" (QueryEndSession), "end"
// (EndSession), "stop" (Stop), "cancel" (CancelEndSession). Ends on SIGTERM,
// SIGINT or the end of its input.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Runs one GLib main loop that joins two flows: method calls from the bus become printed lines and
// replies, and lines on standard input become signals back to the client. RegisterClient links
// them, since it stores the caller's bus name and the input side sends its signals to that name.
// All callbacks run from the loop on one thread, so the globals need no lock. Both objects are put
// on the bus before the name is requested, so a client that finds the name can call at once.
constexpr const char* kManagerXml = R"xml(<node>
 <interface name="org.gnome.SessionManager">
  <method name="RegisterClient">
   <arg name="app_id" type="s" direction="in"/>
   <arg name="client_startup_id" type="s" direction="in"/>
   <arg name="client_id" type="o" direction="out"/>
  </method>
  <method name="UnregisterClient"><arg name="client_id" type="o" direction="in"/></method>
  <method name="Inhibit">
   <arg name="app_id" type="s" direction="in"/>
   <arg name="toplevel_xid" type="u" direction="in"/>
   <arg name="reason" type="s" direction="in"/>
   <arg name="flags" type="u" direction="in"/>
   <arg name="inhibit_cookie" type="u" direction="out"/>
  </method>
  <method name="Uninhibit"><arg name="inhibit_cookie" type="u" direction="in"/></method>
  <method name="IsInhibited">
   <arg name="flags" type="u" direction="in"/>
   <arg name="is_inhibited" type="b" direction="out"/>
  </method>
 </interface>
</node>)xml";

// GDBus checks incoming calls against this description, but signals are emitted without such a
// check, so the arguments built in on_input must match the signatures here by hand.
constexpr const char* kClientXml = R"xml(<node>
 <interface name="org.gnome.SessionManager.ClientPrivate">
  <method name="EndSessionResponse">
   <arg name="is_ok" type="b" direction="in"/>
   <arg name="reason" type="s" direction="in"/>
  </method>
  <signal name="Stop"/>
  <signal name="QueryEndSession"><arg name="flags" type="u"/></signal>
  <signal name="EndSession"><arg name="flags" type="u"/></signal>
  <signal name="CancelEndSession"/>
 </interface>
</node>)xml";

// Both the object path handed out by RegisterClient and the path the signals come from. Each
// registration gets the same one; signals are directed by bus name instead.
constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";

GDBusConnection* g_bus = nullptr;
// Empty until the first RegisterClient; a later registration replaces it.
std::string g_client;  // the registered client's unique bus name
GMainLoop* g_loop = nullptr;

// Flushes each line, because stdout to a pipe is block buffered and a test waiting for the line
// would otherwise hang.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Each invocation must be answered exactly once: branches with a result reply and return, the
// others fall through to the empty reply at the end. GDBus has already matched the arguments to
// kManagerXml, so they are unpacked unchecked.
void on_manager_call(GDBusConnection*, const char* sender, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer) {
  const std::string_view m(method);
  if (m == "RegisterClient") {
    const char* app_id = nullptr;
    // The & borrows the string from params, so it is not freed; nullptr skips the startup id.
    g_variant_get(params, "(&s&s)", &app_id, nullptr);
    g_client = sender;
    say(std::string("registered ") + app_id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClientPath));
    return;
  }
  if (m == "UnregisterClient") {
    say("unregistered");
  } else if (m == "Inhibit") {
    const char* reason = nullptr;
    g_variant_get(params, "(&su&su)", nullptr, nullptr, &reason, nullptr);
    say(std::string("inhibit ") + reason);
    // The cookie is 1 for each call, and Uninhibit does not compare it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    return;
  } else if (m == "Uninhibit") {
    say("uninhibit");
  } else if (m == "IsInhibited") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_client_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string_view(method) == "EndSessionResponse") {
    gboolean ok = FALSE;
    g_variant_get(params, "(b&s)", &ok, nullptr);
    say(std::string("response ") + (ok ? "true" : "false"));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Takes over a floating params, or nullptr for a signal without arguments. Emitting consumes the
// floating reference; with no client nothing would, so that branch sinks and drops it.
void send(const char* name, GVariant* params) {
  if (g_client.empty()) {
    say("no client");
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(g_bus, g_client.c_str(), kClientPath, kClientInterface, name,
                                params, nullptr);
  // Emitting only queues the message; the flush waits for it to be written out before the "sent"
  // line appears.
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
  say(std::string("sent ") + name);
}

// Handles one line per dispatch; lines still in the channel's buffer make the watch fire again.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  // The line keeps its terminator, so "query\r\n" is trimmed to "query" below. A null line becomes
  // an empty command, which is ignored.
  std::string command(line ? line : "");
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  if (command == "query")
    send("QueryEndSession", g_variant_new("(u)", 0u));
  else if (command == "end")
    send("EndSession", g_variant_new("(u)", 0u));
  else if (command == "stop")
    send("Stop", nullptr);
  else if (command == "cancel")
    send("CancelEndSession", nullptr);
  else if (!command.empty())
    say("unknown " + command);
  return G_SOURCE_CONTINUE;
}

void on_acquired(GDBusConnection*, const char*, gpointer) { say("ready"); }

// Also called when the name could not be acquired in the first place, as when another process owns
// it.
void on_lost(GDBusConnection*, const char* name, gpointer) {
  std::fprintf(stderr, "fake_session_manager: %s is taken\n", name);
  g_main_loop_quit(g_loop);
}

// GLib dispatches this from the main loop and not inside the signal handler itself, so quitting
// the loop here is allowed.
gboolean on_signal(gpointer) {
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_bus == nullptr) {
    std::fprintf(stderr, "fake_session_manager: %s\n", error ? error->message : "no session bus");
    return 1;
  }
  GDBusNodeInfo* manager = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
  GDBusNodeInfo* client = g_dbus_node_info_new_for_xml(kClientXml, nullptr);
  // Neither interface declares properties, so the getter and setter stay null.
  static const GDBusInterfaceVTable manager_vtable = {on_manager_call, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable client_vtable = {on_client_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(g_bus, "/org/gnome/SessionManager", manager->interfaces[0],
                                    &manager_vtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(g_bus, kClientPath, client->interfaces[0], &client_vtable,
                                    nullptr, nullptr, nullptr);
  // Must exist before the callbacks below can run, since they quit it through g_loop.
  g_loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  // A closed pipe with nothing left to read may report only G_IO_HUP, so without that flag the end
  // of input could go unnoticed.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                 nullptr);
  g_bus_own_name_on_connection(g_bus, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_acquired, on_lost, nullptr, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_main_loop_run(g_loop);
  // Drops only main's reference; an active watch holds its own.
  g_io_channel_unref(input);
  g_main_loop_unref(g_loop);
  g_dbus_node_info_unref(client);
  g_dbus_node_info_unref(manager);
  g_object_unref(g_bus);
  return 0;
}

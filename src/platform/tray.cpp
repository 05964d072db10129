/*
 * Puts the program's icon and menu in the desktop's status area and brings clicks back to the
 * program. At build time the session bus is asked for a StatusNotifierWatcher: with one, the item
 * and its dbusmenu are exported here over GDBus; without one, an AppIndicator is made whose
 * fallback icon draws the program's own pixels. Both ways share one process-wide Tray. A setter
 * stores the new value under the Tray's mutex, then either emits a signal that makes the host read
 * again or hands the GTK work to the main context. Until a tray is built, the menu, image and
 * tooltip setters return without keeping anything.
 */
#include "platform/tray.h"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/datafolder.h"
#include "core/log.h"

namespace penvik {
namespace {

// The types declared here must agree with what item_property returns, and each property named here
// needs a branch there. In "a(iiay)" an entry is width, height and pixel bytes, so one icon can be
// offered in several sizes.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The out arguments fix the reply signatures menu_call has to build: GetLayout, for example, must
// answer "(u(ia{sv}av))", a revision followed by one node with its id, properties and children.
// Change a signature here and the matching g_variant_new there together.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/>
   <arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/>
   <arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/>
   <arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/>
   <arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/>
   <arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg name="revision" type="u"/>
   <arg name="parent" type="i"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg name="id" type="i"/>
   <arg name="timestamp" type="u"/>
  </signal>
 </interface>
</node>)xml";

// The state both icons share. D-Bus callbacks run on the main context; the
// setters may come from any thread, hence the lock.
struct Tray {
  // Not recursive, so the program's handlers must run with it released: a handler that calls
  // set_tray_menu or set_tray_tooltip would otherwise block on itself. Where g_app_icon_mutex is
  // needed as well, this one is taken first.
  std::mutex mutex;
  // Set while the tray is built, before current() points to it, and not changed afterwards; that
  // is why the setters read it without the lock.
  TrayKind kind = TrayKind::kNone;
  TrayHandlers handlers;
  // An entry with an empty id is a separator. The position in this list gives the dbusmenu id, so
  // replacing the list renumbers the items.
  std::vector<TrayMenuItem> menu;
  // Counts menu replacements: 1 for the menu given at build time, 2 after the first set_tray_menu.
  // Hosts compare it to tell whether the layout they hold is out of date.
  std::uint32_t revision = 1;
  // The glyph that stands in for the application's icon; empty means the application's icon is
  // shown.
  std::optional<TrayImage> image;
  std::string tooltip = kProductName;

  // StatusNotifierItem
  GDBusConnection* bus = nullptr;
  // The name given to the watcher: the well-known name if the bus granted it, else the
  // connection's unique name, which starts with a colon. drop_tray relies on that colon to tell
  // them apart.
  std::string name;
  guint item_id = 0;
  guint menu_id = 0;
  // These three ids are 0 while nothing is registered or watched, and drop_tray skips the ones
  // that are 0.
  guint watch_id = 0;

  // AppIndicator, and its icon in an XEmbed tray while no watcher runs
  AppIndicator* indicator = nullptr;
  // Null except while the fallback icon is up; own_pixels_fallback sets it and
  // own_pixels_unfallback clears it.
  GtkStatusIcon* status_icon = nullptr;  // main thread only
  // 0 until GTK has told the size; update_status_icon then draws at 24 pixels.
  int status_size = 0;                   // the tray's slot, in pixels
};

// Guards g_test_builder alone, not the building itself.
std::mutex g_builder_mutex;
TrayBuilder g_test_builder;
// Goes into the bus name, so a tray built again in the same process asks for a new name instead of
// the previous one.
int g_item_number = 0;

// Returns a reference to the one pointer, so build_real and reset_tray_for_testing can assign
// through it while other code reads it by way of tray().
Tray*& current() {
  static Tray* tray = nullptr;
  return tray;
}

// The process-wide tray; created by `build_tray`, never freed while the icon lives.
Tray* tray() { return current(); }

// Separate from the Tray's mutex because the application's icon can be set before a tray exists.
std::mutex g_app_icon_mutex;
std::vector<TrayImage> g_app_icon;

// Appends one (width, height, bytes) entry. An image with a side of 0 or less, or whose byte count
// does not match its size, is left out, so the list may end up empty; a 2 by 2 image must have 16
// bytes.
void add_pixmap(GVariantBuilder* list, const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width * image.height * 4)) {
    return;
  }
  // The item's pixels are ARGB32 in network byte order.
  std::vector<std::uint8_t> argb(image.rgba.size());
  // Moves alpha from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30. Writing byte by
  // byte gives network order whatever the machine's own byte order is.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  // The array copies the bytes, so argb may go away on return. The new value is floating, and
  // adding it to the list with "@ay" takes it over.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(list, "(ii@ay)", image.width, image.height, bytes);
}

// The glyph when there is one, else the application's own icon.
GVariant* icon_pixmaps(const std::optional<TrayImage>& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image) {
    add_pixmap(&list, *image);
  } else {
    // Runs with the Tray's mutex already held by item_property. Code that holds g_app_icon_mutex
    // must therefore not go on to take the Tray's mutex, or the two could wait for each other.
    std::lock_guard lock(g_app_icon_mutex);
    for (const TrayImage& i : g_app_icon) add_pixmap(&list, i);
  }
  return g_variant_builder_end(&list);
}

// GDBus calls this for each property a host reads. The lock lasts until return, so image and
// tooltip cannot change while their reply is built. The values are returned floating and GDBus
// takes them over; an unknown name gives null with the error set.
GVariant* item_property(GDBusConnection*, const char*, const char*, const char*,
                        const char* property, GError** error, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  std::lock_guard lock(t->mutex);
  const std::string_view p(property);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("penvik");
  if (p == "Title") return g_variant_new_string(kProductName);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // With a glyph set the name is empty, which leaves the host with the pixels from IconPixmap; a
  // name here could make it prefer the theme's icon over the glyph.
  if (p == "IconName") return g_variant_new_string(t->image ? "" : kAppIdentifier);
  if (p == "IconPixmap") return icon_pixmaps(t->image);
  if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    // The four fields are icon name, icon pixels, title and text. The tooltip goes in as the
    // title, and the builder passed by pointer is used up by g_variant_new, so it needs no
    // clearing.
    return g_variant_new("(sa(iiay)ss)", "", &none, t->tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  const std::string_view m(method);
  if (m == "Activate") {
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // Answered before the handler runs, so the host does not wait while the program opens a
    // window. The invocation is used up by this call and must not be touched again.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::function<void(int, int)> on_activate;
    {
      std::lock_guard lock(t->mutex);
      // Copied under the lock and called after it is released, so the handler may use the tray
      // setters.
      on_activate = t->handlers.on_activate;
    }
    if (on_activate) on_activate(x, y);
    return;
  }
  // The host shows the menu itself from "Menu"; a right or middle click and
  // the wheel do nothing else.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// ---- dbusmenu: the root is 0, the items are 1..n in order -------------------

GVariant* menu_item_properties(const std::vector<TrayMenuItem>& menu, int id) {
  // Builds the complete set of properties whatever names the caller asked for. The id must have
  // passed known_id first, because the index below is not checked: id 3 reads menu[2], while 0 is
  // the root and has no entry in the list.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const TrayMenuItem& item = menu[static_cast<std::size_t>(id - 1)];
    if (item.id.empty()) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// The root counts as known, so with three items 0 to 3 pass and with an empty menu only 0 does.
bool known_id(const std::vector<TrayMenuItem>& menu, int id) {
  return id >= 0 && static_cast<std::size_t>(id) <= menu.size();
}

// Builds the node for `id` with its children. The menu is one level deep, so any depth other than
// 0, including the protocol's -1 for no limit, lists every item under the root, and the inner call
// passes 0. Asking for an item instead of the root gives that item without children.
GVariant* menu_layout(const std::vector<TrayMenuItem>& menu, int id, int depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < menu.size(); ++i) {
      g_variant_builder_add(&children, "v", menu_layout(menu, static_cast<int>(i) + 1, 0));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, menu_item_properties(menu, id), &children);
}

// A chosen item reaches the program after the call was answered.
void post_menu_choice(Tray* t, const std::string& id) {
  struct Job {
    std::function<void(std::string_view)> on_menu;
    std::string id;
  };
  // Called with the Tray's mutex held by take_menu_event. The job keeps its own copies of handler
  // and id, so it still has the right choice if the menu is replaced before the idle callback
  // runs, and by then the mutex is free again.
  auto* job = new Job{t->handlers.on_menu, id};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (j->on_menu) j->on_menu(j->id);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Answers true when the event named a known item; "clicked" on a command item
// passes its identifier on.
bool take_menu_event(Tray* t, int id, const char* event) {
  std::lock_guard lock(t->mutex);
  // Separators and the root count as known too: their events are accepted and cause nothing, while
  // an id outside the menu makes the caller report an error.
  if (!known_id(t->menu, id)) return false;
  if (id > 0 && std::string_view(event) == "clicked") {
    const TrayMenuItem& item = t->menu[static_cast<std::size_t>(id - 1)];
    if (!item.id.empty()) post_menu_choice(t, item.id);
  }
  return true;
}

// Serves the dbusmenu calls from the host. Every branch must answer the invocation exactly once
// and then return, since answering uses it up and falling through would reach the unknown method
// error at the end.
void menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  const std::string_view m(method);
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    // Held until the answer is built, so the revision sent belongs to exactly the layout sent with
    // it.
    std::lock_guard lock(t->mutex);
    if (!known_id(t->menu, parent)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", parent);
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", t->revision, menu_layout(t->menu, parent, depth)));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    {
      std::lock_guard lock(t->mutex);
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Ids the menu does not have are left out of the answer without failing the call, so one
        // outdated id does not cost the host the others.
        if (known_id(t->menu, id)) {
          g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(t->menu, id));
        }
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))",
                                                                    g_variant_builder_end(&out)));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    std::lock_guard lock(t->mutex);
    GVariant* value = nullptr;
    if (known_id(t->menu, id)) {
      GVariant* props = menu_item_properties(t->menu, id);
      value = g_variant_lookup_value(props, name, nullptr);
      // The dictionary is still floating here: sinking and then dropping the reference frees it.
      // The value found above has a reference of its own and stays valid.
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on item %d", name, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // g_variant_new took its own reference because this value is not floating, so the one from the
    // lookup has to be dropped here.
    g_variant_unref(value);
    return;
  }
  if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!take_menu_event(t, id, event)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      // An unknown id goes into the error list and the remaining events are still handled: for
      // clicks on 2 and 9 in a menu of three items, 2 is passed on and the answer holds 9.
      if (!take_menu_event(t, id, event)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    return;
  }
  if (m == "AboutToShow") {
    // False because nothing is filled in at opening time; set_tray_menu announces changes with
    // LayoutUpdated when they happen.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    // A null builder stands for an empty array: no updates needed and no errors.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

// Constant answers, so neither the Tray nor its lock is needed.
GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*,
                        const char* property, GError** error, gpointer) {
  const std::string_view p(property);
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The third entry, the property setter, is null because the XML declares every property as read
// only. The Tray passed at registration reaches these functions as their last argument.
const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_property, nullptr, {}};

// Broadcasts on the session bus, with no single receiver named. The caller hands over params,
// which may be null for a signal without arguments.
void emit_item_signal(Tray* t, const char* interface, const char* path, const char* signal,
                      GVariant* params) {
  if (t->bus == nullptr) {
    // Sending would have used up the floating params; without a bus they are sunk and dropped here
    // so they do not leak.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(t->bus, nullptr, path, interface, signal, params, nullptr);
}

// A refused or timed out registration is logged and leaves the exported item in place, so a
// watcher that appears later is still told of it.
void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    write_log(std::string("bakke: ikonet kunne ikke meldes til statusområdet: ") +
              (error ? error->message : ""));
    g_clear_error(&error);
    return;
  }
  g_variant_unref(reply);
}

// Every watcher that appears, at start or after a restart of the panel, learns of the item.
void on_watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  // Sent without waiting, as this runs on the main loop; the answer, or the timeout after 5
  // seconds, goes to on_registered. t->name must have its final value by now, which is why
  // export_item starts the watch last.
  g_dbus_connection_call(bus, kTrayWatcherName, "/StatusNotifierWatcher", kTrayWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", t->name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_registered, nullptr);
}

// Blocks for up to 2 seconds. A failed or late answer counts as no owner, which leads build_real
// to choose the AppIndicator.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// Makes the item reachable step by step: first both objects, then the name, and the watch for
// watchers at the end. A host may ask for properties and menu as soon as it learns of the item, so
// the objects have to be there first. Needs t->bus to be set.
Status export_item(Tray* t) {
  GError* error = nullptr;
  GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  GDBusNodeInfo* menu_info = item_info ? g_dbus_node_info_new_for_xml(kMenuXml, &error) : nullptr;
  auto done = [&] {
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
  };
  if (menu_info == nullptr) {
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    done();
    return fail("bakkeikonet kunne ikke bygges: " + why);
  }
  t->item_id = g_dbus_connection_register_object(t->bus, kTrayItemPath, item_info->interfaces[0],
                                                 &kItemVTable, t, nullptr, &error);
  if (t->item_id != 0) {
    t->menu_id = g_dbus_connection_register_object(t->bus, kTrayMenuPath, menu_info->interfaces[0],
                                                   &kMenuVTable, t, nullptr, &error);
  }
  done();
  if (t->item_id == 0 || t->menu_id == 0) {
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    return fail("bakkeikonet kunne ikke bygges: " + why);
  }

  // The well-known name hosts expect; the unique name still works when another
  // process holds it.
  t->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
            std::to_string(++g_item_number);
  // Process 4711 asks for org.kde.StatusNotifierItem-4711-1 the first time. The reply 1 means the
  // name is now ours; any other reply, or no reply, which leaves answer at 0, falls back to the
  // unique name instead of failing.
  GVariant* reply = g_dbus_connection_call_sync(
      t->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", t->name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (answer != 1) t->name = g_dbus_connection_get_unique_name(t->bus);

  // Also reports a watcher that is already running, so the first registration and those after a
  // panel restart take the same path through on_watcher_appeared.
  t->watch_id = g_bus_watch_name_on_connection(t->bus, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               on_watcher_appeared, nullptr, t, nullptr);
  return {};
}

// ---- AppIndicator ------------------------------------------------------------

void on_menu_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "penvik-id"));
  Tray* t = tray();
  if (id != nullptr && t && t->handlers.on_menu) t->handlers.on_menu(id);
}

// Makes a GTK menu from the same list the dbusmenu uses, or null if GTK gives none. The caller
// hands the result to the indicator, which then keeps it.
GtkWidget* build_gtk_menu(const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return nullptr;
  for (const TrayMenuItem& item : items) {
    GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.id.empty()) {
      // Each entry owns a copy of its id, freed with the entry, so the list passed in need not
      // outlive the menu. Separators get neither id nor signal.
      g_object_set_data_full(G_OBJECT(entry), "penvik-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_menu_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// ---- The icon in an XEmbed tray -------------------------------------------------
//
// Where no StatusNotifierWatcher runs, the indicator falls back to an icon in
// an XEmbed tray (trayer, tint2). Its own fallback looks the icon's name up in
// the icon theme, which has no such icon for a copy run from its build folder
// (the tray shows the theme's "missing image"); the program has its own
// pixels, so this fallback draws those, and the note glyph while notes are
// open, at the size of the tray's slot.

GdkPixbuf* pixbuf_of(const TrayImage& image) {
  // Returns a new reference for the caller to drop, or null for an image whose byte count does not
  // match its size. The pixels stay in RGBA order here, unlike in add_pixmap, since that is what
  // GdkPixbuf takes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width * image.height * 4)) {
    return nullptr;
  }
  // Copies the pixels. The pixbuf keeps its own reference to the copy, so the one held here can be
  // dropped right after.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* out = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                             image.height, image.width * 4);
  g_bytes_unref(bytes);
  return out;
}

// The glyph, else the program's icon in the smallest size that fills `size`,
// scaled to it.
GdkPixbuf* status_pixbuf(const std::optional<TrayImage>& glyph, int size) {
  const TrayImage* pick = glyph ? &*glyph : nullptr;
  // Held to the end because pick may point into g_app_icon, which set_tray_app_icon can replace
  // from another thread.
  std::lock_guard lock(g_app_icon_mutex);
  if (pick == nullptr) {
    for (const TrayImage& image : g_app_icon) {
      // While the choice is too small, a wider image replaces it; once it fills the slot, only a
      // narrower one that still fills it does. For 24 pixels and widths 16, 32, 64 the choice goes
      // from 16 to 32 and stays; in the order 64, 32, 16 it also ends at 32. If all are too small,
      // the widest wins.
      if (pick == nullptr || (pick->width < size && image.width > pick->width) ||
          (image.width >= size && image.width < pick->width)) {
        pick = &image;
      }
    }
  }
  if (pick == nullptr) return nullptr;
  GdkPixbuf* pixbuf = pixbuf_of(*pick);
  if (pixbuf == nullptr || size <= 0 || pick->width == size) return pixbuf;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  return scaled;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void update_status_icon(Tray* t) {
  // Without a fallback icon there is nothing to draw; the stored glyph and tooltip are picked up
  // when own_pixels_fallback calls this.
  if (t->status_icon == nullptr) return;
  std::optional<TrayImage> glyph;
  std::string tooltip;
  {
    std::lock_guard lock(t->mutex);
    // Copied so that the drawing below runs without the lock; status_pixbuf then takes
    // g_app_icon_mutex on its own.
    glyph = t->image;
    tooltip = t->tooltip;
  }
  const int size = t->status_size > 0 ? t->status_size : 24;
  // If no image can be made, the icon keeps the picture it has, and the tooltip is still updated.
  if (GdkPixbuf* pixbuf = status_pixbuf(glyph, size)) {
    gtk_status_icon_set_from_pixbuf(t->status_icon, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_status_icon_set_tooltip_text(t->status_icon, tooltip.c_str());
}

// Redraws from the original pixels at the new slot size. TRUE tells GTK that the size has been
// dealt with; on FALSE it would scale the current picture itself.
gboolean on_status_size(GtkStatusIcon*, gint size, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  t->status_size = size;
  update_status_icon(t);
  return TRUE;
}

// A left click opens what a click on the item does elsewhere, beside the icon.
void on_status_activate(GtkStatusIcon* icon, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  GdkRectangle area{};
  int x = 0;
  int y = 0;
  if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
    // The middle of the icon: one at x 100 that is 24 wide gives 112. If the tray does not tell
    // the position, the handler gets 0, 0.
    x = area.x + area.width / 2;
    y = area.y + area.height / 2;
  }
  std::function<void(int, int)> on_activate;
  {
    std::lock_guard lock(t->mutex);
    on_activate = t->handlers.on_activate;
  }
  if (on_activate) on_activate(x, y);
}

void on_status_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  // Fetched at each click, so a menu put in by set_tray_menu is the one that opens. The indicator
  // owns it, so it is not released here.
  GtkMenu* menu = t->indicator ? app_indicator_get_menu(t->indicator) : nullptr;
  if (menu == nullptr) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// Overrides the indicator's own fallback and returns a new icon, which the indicator hands back to
// own_pixels_unfallback. The first picture is drawn before the icon is made visible, so the tray
// does not show it empty.
GtkStatusIcon* own_pixels_fallback(AppIndicator* indicator) {
  auto* t = static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), "penvik-tray"));
  GtkStatusIcon* icon = gtk_status_icon_new();
  // Its window's WM_CLASS: the desktop ID, as every other window of the program.
  gtk_status_icon_set_name(icon, kAppIdentifier);
  gtk_status_icon_set_title(icon, kProductName);
  if (t != nullptr) {
    t->status_icon = icon;
    t->status_size = gtk_status_icon_get_size(icon);
    g_signal_connect(icon, "size-changed", G_CALLBACK(on_status_size), t);
    g_signal_connect(icon, "activate", G_CALLBACK(on_status_activate), t);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_menu), t);
    update_status_icon(t);
  }
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

// A watcher appeared: the indicator is its item from now on.
void own_pixels_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* t = static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), "penvik-tray"));
  // Cleared before the reference is dropped, so a later update_status_icon finds null and returns
  // instead of using a released icon.
  if (t != nullptr && t->status_icon == icon) t->status_icon = nullptr;
  g_signal_handlers_disconnect_by_data(icon, t);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// The indicator with the fallback above.
GType own_pixels_indicator_type() {
  // A type name can be registered only once in a process, hence the static. The subclass adds no
  // fields, so both sizes are those of the parent, and its class setup replaces just the two
  // fallback functions.
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "PenvikIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* c = static_cast<AppIndicatorClass*>(klass);
        c->fallback = own_pixels_fallback;
        c->unfallback = own_pixels_unfallback;
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// Builds the menu first, so a failure there leaves no indicator behind. Uses GTK directly, so it
// has to run on the main thread.
Status build_indicator(Tray* t) {
  GtkWidget* menu = build_gtk_menu(t->menu);
  if (menu == nullptr) return fail("bakkemenuen kunne ikke bygges");
  t->indicator =
      APP_INDICATOR(g_object_new(own_pixels_indicator_type(), "id", "penvik", "category",
                                 "ApplicationStatus", "icon-name", kAppIdentifier, nullptr));
  if (t->indicator == nullptr) return fail("bakkeikonet kunne ikke bygges");
  // Before the fallback can run (on the main loop, after this returns).
  g_object_set_data(G_OBJECT(t->indicator), "penvik-tray", t);
  app_indicator_set_title(t->indicator, t->tooltip.c_str());
  app_indicator_set_menu(t->indicator, GTK_MENU(menu));
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// GTK only on the main thread.
void on_main_context(std::function<void()> fn) {
  // The function is moved to the heap because it may run after the caller has returned; the last
  // argument frees it once it has run. On the thread that owns the main context it runs at once,
  // before this call returns.
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Chooses the way to show the icon, sets it up and publishes the Tray as the last step, so a
// failed build leaves current() null and build_tray can be tried again.
Status build_real(const std::vector<TrayMenuItem>& menu, TrayHandlers handlers) {
  auto t = std::make_unique<Tray>();
  t->menu = menu;
  t->handlers = std::move(handlers);

  // Without a session bus GIO would try to start one.
  GDBusConnection* bus = nullptr;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
  }
  const bool watcher = bus != nullptr && name_has_owner(bus, kTrayWatcherName);
  t->kind = choose_tray_kind(bus != nullptr, watcher);
  switch (t->kind) {
    case TrayKind::kNone:
      write_log("bakke: ingen sessionsbus, ikonet vises ikke");
      break;
    case TrayKind::kStatusNotifierItem: {
      t->bus = bus;
      // The Tray now owns the connection, and drop_tray releases it. Setting the local pointer to
      // null keeps the release further down from dropping the same reference twice.
      bus = nullptr;
      if (auto exported = export_item(t.get()); !exported) return exported;
      break;
    }
    case TrayKind::kAppIndicator:
      write_log("bakke: intet statusområde på sessionsbussen, ikonet vises kun i et ældre statusfelt");
      if (auto built = build_indicator(t.get()); !built) {
        if (bus) g_object_unref(bus);
        return built;
      }
      break;
  }
  // Reached with a connection only in the AppIndicator case, where the bus served just to look for
  // a watcher.
  if (bus) g_object_unref(bus);
  // Also done without a session bus: the Tray then has kind kNone, tray_built answers false, and
  // the setters store their values without showing anything.
  current() = t.release();
  return {};
}

void drop_tray(Tray* t) {
  if (t == nullptr) return;
  // Stopped first, so no watcher is told of an item that is being taken down. The objects follow,
  // then the name, and the connection goes last because the steps before it need it.
  if (t->watch_id) g_bus_unwatch_name(t->watch_id);
  if (t->bus) {
    if (t->item_id) g_dbus_connection_unregister_object(t->bus, t->item_id);
    if (t->menu_id) g_dbus_connection_unregister_object(t->bus, t->menu_id);
    // A unique name such as ":1.42" belongs to the connection and cannot be released; only a name
    // that was requested is given back.
    if (!t->name.empty() && t->name[0] != ':') {
      GVariant* reply = g_dbus_connection_call_sync(
          t->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", t->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_object_unref(t->bus);
  }
  if (t->indicator) g_object_unref(t->indicator);
  delete t;
}

}  // namespace

TrayKind choose_tray_kind(bool session_bus, bool watcher) {
  if (!session_bus) return TrayKind::kNone;
  return watcher ? TrayKind::kStatusNotifierItem : TrayKind::kAppIndicator;
}

// Once a tray exists, a further call succeeds without doing anything: its menu and handlers are
// dropped, and a new menu has to go through set_tray_menu.
Status build_tray(const std::vector<TrayMenuItem>& menu, TrayHandlers handlers) {
  TrayBuilder builder;
  {
    std::lock_guard lock(g_builder_mutex);
    // Copied so that the builder runs without the lock and may itself call
    // set_tray_builder_for_testing.
    builder = g_test_builder;
  }
  if (builder.build) return builder.build(menu, std::move(handlers));
  if (tray() != nullptr) return {};
  return build_real(menu, std::move(handlers));
}

bool tray_built() {
  Tray* t = tray();
  return t != nullptr && t->kind != TrayKind::kNone;
}

void set_tray_menu(const std::vector<TrayMenuItem>& menu) {
  Tray* t = tray();
  if (t == nullptr) return;
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(t->mutex);
    t->menu = menu;
    // Raised under the same lock that stores the menu, so GetLayout cannot pair the new list with
    // the old number. The local copy lets the signal go out after the lock is released.
    revision = ++t->revision;
  }
  if (t->kind == TrayKind::kStatusNotifierItem) {
    // Parent 0 is the root: the whole menu is declared out of date, and the host fetches it again
    // with GetLayout.
    emit_item_signal(t, "com.canonical.dbusmenu", kTrayMenuPath, "LayoutUpdated",
                     g_variant_new("(ui)", revision, 0));
  } else if (t->kind == TrayKind::kAppIndicator) {
    // The menu is captured by value, as the caller's list may be gone when this runs. If no new
    // GTK menu can be built, the present one stays.
    on_main_context([t, menu] {
      if (GtkWidget* built = build_gtk_menu(menu)) {
        app_indicator_set_menu(t->indicator, GTK_MENU(built));
      }
    });
  }
}

// An empty image brings the application's own icon back. NewIcon carries no data; it makes the
// host read IconName and IconPixmap again, so the value must be stored before the signal goes out.
void set_tray_image(std::optional<TrayImage> image) {
  Tray* t = tray();
  if (t == nullptr) return;
  {
    std::lock_guard lock(t->mutex);
    t->image = std::move(image);
  }
  // The indicator's item names its icon from the theme and keeps the
  // application's; its icon in an XEmbed tray shows the glyph.
  if (t->kind == TrayKind::kStatusNotifierItem) {
    emit_item_signal(t, "org.kde.StatusNotifierItem", kTrayItemPath, "NewIcon", nullptr);
  } else if (t->kind == TrayKind::kAppIndicator) {
    on_main_context([t] { update_status_icon(t); });
  }
}

// Works before a tray exists and announces nothing. Set the images before build_tray if they
// should be in the first picture; later ones are used the next time a host reads IconPixmap or the
// fallback icon is redrawn.
void set_tray_app_icon(std::vector<TrayImage> images) {
  std::lock_guard lock(g_app_icon_mutex);
  g_app_icon = std::move(images);
}

void set_tray_tooltip(std::string_view text) {
  Tray* t = tray();
  if (t == nullptr) return;
  {
    std::lock_guard lock(t->mutex);
    t->tooltip = std::string(text);
  }
  if (t->kind == TrayKind::kStatusNotifierItem) {
    emit_item_signal(t, "org.kde.StatusNotifierItem", kTrayItemPath, "NewToolTip", nullptr);
  } else if (t->kind == TrayKind::kAppIndicator) {
    // Takes a copy of the text, since the view may no longer be valid when this runs. The text
    // becomes the indicator's title and also the fallback icon's tooltip.
    on_main_context([t, title = std::string(text)] {
      app_indicator_set_title(t->indicator, title.c_str());
      update_status_icon(t);
    });
  }
}

// Gives the unique name even when a well-known name was granted. Empty unless the item is exported
// here, because t->bus is set in that case alone.
std::optional<std::string> tray_item_bus_name() {
  Tray* t = tray();
  if (t == nullptr || t->bus == nullptr) return std::nullopt;
  return std::string(g_dbus_connection_get_unique_name(t->bus));
}

// While a builder with a build function is set, build_tray calls it and makes no real tray; one
// without puts the real way back.
void set_tray_builder_for_testing(TrayBuilder builder) {
  std::lock_guard lock(g_builder_mutex);
  g_test_builder = std::move(builder);
}

// Also works with no tray, as drop_tray accepts null. Clearing the pointer lets the next
// build_tray make a new tray instead of returning early.
void reset_tray_for_testing() {
  drop_tray(current());
  current() = nullptr;
}

}  // namespace penvik

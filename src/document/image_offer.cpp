#include "document/image_offer.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "core/events.h"
#include "core/json.h"
#include "core/language.h"
#include "document/images.h"
#include "shell/shell.h"

// After our own headers: Xlib defines Status and None.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace penvik {
namespace {

// What the clipboard offers, learnt when it changes owner: reading it only at
// the key press would mean waiting for the other program there.
struct Offer {
  std::uint64_t generation = 0;
  std::vector<std::string> files;  // from its text/uri-list
  GdkAtom image = GDK_NONE;        // an image type, offered without any text
  bool known = false;              // what it offers has been read
};

Offer& offer() {
  static Offer o;
  return o;
}

// The drag over a text window, and the files it carries once the view asked.
struct Drag {
  GdkDragContext* context = nullptr;
  std::vector<std::string> files;
};

Drag& drag() {
  static Drag d;
  return d;
}

void refuse(const char* label, const char* via) {
  emit_event("image-too-large", Json{{"via", via}}, label);
}

// The image files among `paths`, named as they are on disk.
std::vector<OfferedImage> image_files(const std::vector<std::string>& paths) {
  std::vector<OfferedImage> out;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!has_image_name(path) || !std::filesystem::is_regular_file(path, ec)) continue;
    out.push_back(OfferedImage{std::filesystem::path(path).filename().string(), path, {}});
  }
  return out;
}

// Keeps the images and tells the page; false when there were none.
bool tell_offered(const char* label, const char* via, std::vector<OfferedImage> items,
                  std::optional<std::pair<int, int>> at = std::nullopt) {
  if (items.empty()) return false;
  Json names = Json::array();
  for (const auto& item : items) names.push_back(Json{{"name", item.name}});
  Json payload{{"via", via}, {"id", keep_offer(label, std::move(items))}, {"items", names}};
  if (at) {
    payload["x"] = at->first;
    payload["y"] = at->second;
  }
  emit_event("image-offered", payload, label);
  return true;
}

// "image.<ext>" for the bytes of an image type, as a screenshot is named.
std::string name_for_type(std::string_view type) {
  std::string ext(type.substr(type.find('/') + 1));
  if (ext.starts_with("x-")) ext.erase(0, 2);
  if (const auto plus = ext.find('+'); plus != std::string::npos) ext.erase(plus);
  if (ext == "jpeg" || ext == "pjpeg") ext = "jpg";
  return "image." + ext;
}

// The image type to read from what is offered: PNG first, being lossless.
int image_type_rank(std::string_view type) {
  static constexpr std::string_view order[] = {"image/png", "image/jpeg", "image/webp",
                                                "image/gif", "image/bmp"};
  for (int i = 0; i < 5; ++i) {
    if (type == order[i]) return i;
  }
  return 5;
}

void on_uri_list(GtkClipboard*, GtkSelectionData* data, gpointer generation) {
  if (GPOINTER_TO_SIZE(generation) != offer().generation || data == nullptr) return;
  const int length = gtk_selection_data_get_length(data);
  if (length <= 0) return;
  offer().files = files_in_uri_list(
      std::string_view(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                       static_cast<std::size_t>(length)));
  offer().known = true;
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer generation) {
  if (GPOINTER_TO_SIZE(generation) != offer().generation || atoms == nullptr) return;
  bool text = false;
  bool uris = false;
  GdkAtom image = GDK_NONE;
  int image_rank = 99;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    const std::string_view n(name);
    if (n == "text/uri-list") {
      uris = true;
    } else if (n == "UTF8_STRING" || n == "STRING" || n == "TEXT" || n.starts_with("text/")) {
      text = true;
    } else if (n.starts_with("image/") && image_type_rank(n) < image_rank) {
      image = atoms[i];
      image_rank = image_type_rank(n);
    }
    g_free(name);
  }
  if (uris) {
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"),
                                   on_uri_list, generation);
  } else {
    if (!text) offer().image = image;
    offer().known = true;
  }
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer) {
  Offer& o = offer();
  const std::uint64_t generation = o.generation + 1;
  o = Offer{};
  o.generation = generation;
  gtk_clipboard_request_targets(clipboard, on_targets, GSIZE_TO_POINTER(o.generation));
}

void on_image_bytes(GtkClipboard*, GtkSelectionData* data, gpointer label) {
  const int length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length > 0 && static_cast<std::uint64_t>(length) > kMaxImageBytes) {
    refuse(static_cast<const char*>(label), "paste");
  } else if (length > 0) {
    gchar* type = gdk_atom_name(gtk_selection_data_get_target(data));
    std::vector<OfferedImage> items{OfferedImage{
        name_for_type(type), {},
        std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                    static_cast<std::size_t>(length))}};
    g_free(type);
    tell_offered(static_cast<const char*>(label), "paste", std::move(items));
  }
  g_free(label);
}

// Over X, image bytes larger than one request come in pieces, and the first
// answer gives their size (INCR): asked for on a window of our own and left
// unread, an image over the limit never crosses. One within it, and any on
// other displays, is then read whole.
struct SizePeek {
  Window window = 0;
  std::string label;
  GdkAtom target = GDK_NONE;
  guint timeout = 0;
};

SizePeek& peek() {
  static SizePeek p;
  return p;
}

void read_whole(GdkAtom target, const std::string& label) {
  gtk_clipboard_request_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), target, on_image_bytes,
                                 g_strdup(label.c_str()));
}

void end_peek() {
  SizePeek& p = peek();
  if (p.window != 0) XDestroyWindow(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), p.window);
  if (p.timeout != 0) g_source_remove(p.timeout);
  p = SizePeek{};
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const XEvent* event = static_cast<const XEvent*>(native);
  SizePeek& p = peek();
  if (event->type != SelectionNotify || p.window == 0 || event->xselection.requestor != p.window) {
    return GDK_FILTER_CONTINUE;
  }
  const std::string label = p.label;
  const GdkAtom target = p.target;
  std::uint64_t size = 0;
  if (event->xselection.property != None) {
    Display* display = event->xselection.display;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, p.window, event->xselection.property, 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success) {
      if (type == XInternAtom(display, "INCR", False)) {
        if (format == 32 && count == 1)
          size = static_cast<std::uint64_t>(*reinterpret_cast<long*>(data));
      } else {
        // All of it in one piece: never near the limit.
        size = after + count * static_cast<unsigned long>(format / 8);
      }
      if (data != nullptr) XFree(data);
    }
  }
  end_peek();
  if (size > kMaxImageBytes)
    refuse(label.c_str(), "paste");
  else if (event->xselection.property != None)
    read_whole(target, label);
  return GDK_FILTER_REMOVE;
}

void size_of_image_offer(GdkAtom target, const char* label) {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdk)) {
    read_whole(target, label);
    return;
  }
  if (peek().window != 0) return;  // one paste is being looked at
  static const bool filtered = [] {
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
    return true;
  }();
  (void)filtered;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk);
  SizePeek& p = peek();
  p.window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  p.label = label;
  p.target = target;
  // An owner that never answers is left alone.
  p.timeout = g_timeout_add_seconds(
      5,
      [](gpointer) -> gboolean {
        peek().timeout = 0;
        end_peek();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False),
                    gdk_x11_atom_to_xatom_for_display(gdk, target),
                    XInternAtom(display, "PENVIK_IMAGE_SIZE", False), p.window, CurrentTime);
  XFlush(display);
}

bool is_paste_key(const GdkEventKey* key) {
  const guint mods = key->state & gtk_accelerator_get_default_mod_mask();
  const guint keyval = gdk_keyval_to_lower(key->keyval);
  return (mods == GDK_CONTROL_MASK && keyval == GDK_KEY_v) ||
         (mods == GDK_SHIFT_MASK && (keyval == GDK_KEY_Insert || keyval == GDK_KEY_KP_Insert));
}

// A paste into the window `label`: what the clipboard offers of images goes
// to the page. The paste itself goes on as before: the view gives the page
// nothing of such an offer, and a field that takes text gets what it got
// before. The page takes the offered images only into the editor.
void offer_clipboard_images(const char* label) {
  const Offer& o = offer();
  if (!o.files.empty()) {
    if (offers_image_over(o.files, kMaxImageBytes))
      refuse(label, "paste");
    else
      tell_offered(label, "paste", image_files(o.files));
  } else if (o.image != GDK_NONE) {
    size_of_image_offer(o.image, label);
  }
}

gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer label) {
  if (is_paste_key(key)) offer_clipboard_images(static_cast<const char*>(label));
  return FALSE;
}

void on_menu_paste(GSimpleAction*, GVariant*, gpointer label) {
  offer_clipboard_images(static_cast<const char*>(label));
}

// The menu's "Paste" is the view's own item: it pastes as Ctrl+V does and
// tells nobody. Its action is followed here, after the menu has been made.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer label) {
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_PASTE)
      continue;
    if (GAction* action = webkit_context_menu_item_get_gaction(item)) {
      g_signal_connect_data(action, "activate", G_CALLBACK(on_menu_paste),
                            g_strdup(static_cast<const char*>(label)),
                            [](gpointer p, GClosure*) { g_free(p); },
                            static_cast<GConnectFlags>(0));
    }
  }
  return FALSE;
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                  guint, gpointer) {
  if (data == nullptr || gtk_selection_data_get_length(data) <= 0) return;
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  const bool uris = std::string_view(target) == "text/uri-list";
  g_free(target);
  if (!uris) return;
  Drag& d = drag();
  d.context = context;
  d.files = files_in_uri_list(
      std::string_view(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                       static_cast<std::size_t>(gtk_selection_data_get_length(data))));
}

// A drop holding images is the page's to insert: the view would put their
// addresses in as text.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer label) {
  Drag& d = drag();
  const std::vector<std::string> files = d.context == context ? d.files : std::vector<std::string>{};
  d = Drag{};
  if (offers_image_over(files, kMaxImageBytes)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    refuse(static_cast<const char*>(label), "drop");
    return TRUE;
  }
  std::vector<OfferedImage> items = image_files(files);
  if (items.empty()) return FALSE;
  gtk_drag_finish(context, TRUE, FALSE, time);
  tell_offered(static_cast<const char*>(label), "drop", std::move(items), std::pair{x, y});
  return TRUE;
}

// Offers kept for the page, newest last.
struct KeptOffer {
  std::string window;
  std::string id;
  OfferClock::time_point made;
  std::vector<std::optional<OfferedImage>> items;  // empty once taken
};

// A few per window: a writer may paste again before the page took the last.
constexpr std::size_t kOffersPerWindow = 4;

std::mutex g_offers_mutex;

std::vector<KeptOffer>& kept() {
  static std::vector<KeptOffer> k;
  return k;
}

std::string new_offer_id() {
  static std::random_device device;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    id += part;
  }
  return id;
}

void drop_expired(OfferClock::time_point now) {
  std::erase_if(kept(), [&](const KeptOffer& k) { return now - k.made > kOfferLifetime; });
}

Error not_offered() {
  return Error(trs("Billedet er ikke længere tilbudt. Sæt det ind eller slip det igen.",
                   "The image is no longer on offer. Paste or drop it again."));
}


}  // namespace

std::vector<std::string> files_in_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    const auto end = uri_list.find_first_of("\r\n");
    std::string line(uri_list.substr(0, end));
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    // A file on another machine is not the one of that name here.
    if (path != nullptr && host == nullptr) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

bool has_image_name(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string ext;
  for (const char c : path.substr(dot + 1)) {
    ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const char* known :
       {"png", "jpg", "jpeg", "gif", "webp", "svg", "avif", "bmp", "heic", "heif", "tif", "tiff"}) {
    if (ext == known) return true;
  }
  return false;
}

std::string keep_offer(std::string_view window, std::vector<OfferedImage> items,
                       OfferClock::time_point now) {
  std::lock_guard lock(g_offers_mutex);
  drop_expired(now);
  auto& all = kept();
  const auto mine = std::count_if(all.begin(), all.end(),
                                  [&](const KeptOffer& k) { return k.window == window; });
  if (static_cast<std::size_t>(mine) >= kOffersPerWindow) {
    all.erase(std::find_if(all.begin(), all.end(),
                           [&](const KeptOffer& k) { return k.window == window; }));
  }
  KeptOffer offer{std::string(window), new_offer_id(), now, {}};
  for (auto& item : items) offer.items.emplace_back(std::move(item));
  all.push_back(std::move(offer));
  return all.back().id;
}

Result<OfferedImage> take_offered(std::string_view window, std::string_view id, std::size_t index,
                                  OfferClock::time_point now) {
  std::lock_guard lock(g_offers_mutex);
  drop_expired(now);
  auto& all = kept();
  const auto it = std::find_if(all.begin(), all.end(), [&](const KeptOffer& k) {
    return k.id == id && k.window == window;
  });
  if (it == all.end() || index >= it->items.size() || !it->items[index]) {
    return std::unexpected(not_offered());
  }
  OfferedImage item = std::move(*it->items[index]);
  it->items[index].reset();
  if (std::none_of(it->items.begin(), it->items.end(), [](const auto& i) { return i.has_value(); }))
    all.erase(it);
  return item;
}

void forget_offers() {
  std::lock_guard lock(g_offers_mutex);
  kept().clear();
}

bool offers_image_over(const std::vector<std::string>& paths, std::uint64_t limit) {
  for (const auto& path : paths) {
    if (!has_image_name(path)) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > limit) return true;
  }
  return false;
}

void watch_clipboard_images() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return;
  g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
  on_owner_change(clipboard, nullptr, nullptr);
}

void register_image_offer_test_command() {
  bind_shell_test_command("test_image_offer", [](const CallContext&, const Json&, Responder respond) {
    run_on_main([respond = std::move(respond)] {
      const Offer& o = offer();
      respond(Json{{"generation", o.generation},
                   {"known", o.known},
                   {"image", o.image != GDK_NONE},
                   {"files", o.files}});
    });
  });
}

void watch_image_offers(void* view, std::string_view label) {
  auto free_label = [](gpointer p, GClosure*) { g_free(p); };
  const std::string name(label);
  g_signal_connect_data(view, "key-press-event", G_CALLBACK(on_key_press), g_strdup(name.c_str()),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  // After the menu's own handler, which makes the items anew.
  g_signal_connect_data(view, "context-menu", G_CALLBACK(on_context_menu), g_strdup(name.c_str()),
                        free_label, static_cast<GConnectFlags>(0));
  g_signal_connect_data(view, "drag-drop", G_CALLBACK(on_drag_drop), g_strdup(name.c_str()),
                        free_label, static_cast<GConnectFlags>(0));
}

}  // namespace penvik

/*
 * Each time WebKitGTK is about to show a context menu, its items are copied into a list of
 * MenuItem, filtered and relabelled, joined on the program's own pages with what the page
 * described, and written back into the same menu. An item of the program's own becomes a GAction,
 * whose activation runs a script in the view or adds a word to the dictionary. Under KX_TEST the
 * finished list is also kept per window label, so that the test commands can describe it and
 * choose from it without a pointer.
 */
#include "shell/webview_menu.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/language.h"
#include "core/log.h"
#include "core/text.h"
#include "shell/shell.h"
#include "spelling/spelling.h"
#include "windows/contextmenu.h"

namespace penvik {
namespace {

// The variable only has to be present: KX_TEST set to an empty text counts as well.
bool under_test() { return std::getenv("KX_TEST") != nullptr; }

bool is_app_page(WebKitWebView* view) {
  // The address is null until something has been loaded, and such a view does not count as an app
  // page.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  const std::string_view u(uri);
  // The slash is added before comparing, so that a longer host name which merely begins with the
  // same text does not pass; the bare origin is let through by the second test.
  return u.starts_with(std::string(kAppOrigin) + "/") || u == kAppOrigin;
}

// WebKitGTK names its items by stock action; the names the program keeps
// are the ones the menu rules compare.
std::string item_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "pasteAndMatchStyle";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "selectAll";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return "emoji";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "copyLinkLocation";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return "inputMethods";
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return "unicode";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return "back";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return "forward";
    case WEBKIT_CONTEXT_MENU_ACTION_STOP: return "stop";
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return "reload";
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return "inspect";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK: return "openLink";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW: return "openLinkInNewWindow";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return "saveLinkAs";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD: return "copyImage";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD: return "copyImageLocation";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK: return "saveImageAs";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS: return "spellingGuess";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND: return "noGuesses";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: return "ignoreSpelling";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return "learnSpelling";
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM: return "custom";
    // An action outside the list still gets a name of its own, built from its number: 99 would
    // become "other-99".
    default: return "other-" + std::to_string(static_cast<int>(action));
  }
}

// Copies the label out, since the text belongs to the GtkAction. An item without an action or a
// label gives an empty text, never null.
std::string item_label(WebKitContextMenuItem* item) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkAction* action = webkit_context_menu_item_get_action(item);
  const char* label = action ? gtk_action_get_label(action) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return label ? label : "";
}

std::vector<MenuItem> read_menu(WebKitContextMenu* menu) {
  std::vector<MenuItem> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* native = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    MenuItem item;
    // This reference keeps the item alive after write_menu has emptied the menu. A set `native` is
    // also how make_native and find_labelled tell a built-in item from one the program added.
    item.native = std::shared_ptr<void>(g_object_ref(native), g_object_unref);
    if (webkit_context_menu_item_is_separator(native)) {
      item.kind = MenuItemKind::Separator;
    } else {
      item.name = item_name(webkit_context_menu_item_get_stock_action(native));
      item.label = item_label(native);
      if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(native)) {
        item.kind = MenuItemKind::Submenu;
        // Submenus are read to their full depth by the same function, so `children` has the shape
        // of the top level.
        item.children = read_menu(sub);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// GTK reads "_" in a menu label as the mark of a mnemonic. A label may hold
// a file name: shown as text.
std::string menu_label(std::string_view raw) {
  const std::string label = shown_text(raw);
  std::string out;
  for (char c : label) {
    // Doubling the mark makes GTK show one plain underscore: "a_b" goes out as "a__b".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Belongs to one signal connection and is freed with it. The view is held weakly, so that a menu
// action left over does not keep a closed window's view alive.
struct ActionData {
  GWeakRef view;
  MenuAction action;
};

void run_action(WebKitWebView* view, const MenuAction& action) {
  // This branch comes before the look at the view because it needs none: the word is still added
  // when the view is gone. The thread owns a copy of the word, as `action` may be freed before it
  // runs.
  if (action.kind == MenuAction::Kind::AddWord) {
    // Adding may have to load the dictionary first; the menu does not wait for that.
    std::thread([word = action.data] { (void)add_to_dictionary(word); }).detach();
    return;
  }
  const std::string script = menu_action_script(action);
  // The page is checked again at the click, since the view may have gone elsewhere after the menu
  // was made. A null view ends here too.
  if (script.empty() || !view || !is_app_page(view)) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void on_action_activate(GSimpleAction*, GVariant*, gpointer data) {
  auto* d = static_cast<ActionData*>(data);
  // Gives a strong reference, or null if the view has been destroyed; the reference keeps the view
  // alive through run_action and is given back below.
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&d->view));
  run_action(view, d->action);
  if (view) g_object_unref(view);
}

void free_action_data(gpointer data, GClosure*) {
  auto* d = static_cast<ActionData*>(data);
  // GLib keeps track of the weak reference by its address, so it must be cleared before the memory
  // is freed.
  g_weak_ref_clear(&d->view);
  delete d;
}

// Gives back either the built-in item, still owned by `item`, or a new one with a floating
// reference that the append takes over. The caller therefore releases neither.
WebKitContextMenuItem* make_native(const MenuItem& item, WebKitWebView* view) {
  // The menu takes its own reference to every item it is given.
  if (item.native) {
    auto* native = WEBKIT_CONTEXT_MENU_ITEM(item.native.get());
    // A built-in item given a label of ours: the same action under that label.
    const auto stock = webkit_context_menu_item_get_stock_action(native);
    // The comparison uses the same item_label that read_menu filled the label from, so an
    // untouched label is equal and the original item goes back as it was. Separators, submenus and
    // custom items always do.
    if (item.kind == MenuItemKind::Command && stock != WEBKIT_CONTEXT_MENU_ACTION_CUSTOM &&
        item.label != item_label(native)) {
      return webkit_context_menu_item_new_from_stock_action_with_label(
          stock, menu_label(item.label).c_str());
    }
    return native;
  }
  switch (item.kind) {
    case MenuItemKind::Separator:
      return webkit_context_menu_item_new_separator();
    case MenuItemKind::Submenu: {
      WebKitContextMenu* sub = webkit_context_menu_new();
      for (const MenuItem& child : item.children)
        webkit_context_menu_append(sub, make_native(child, view));
      WebKitContextMenuItem* made =
          webkit_context_menu_item_new_with_submenu(menu_label(item.label).c_str(), sub);
      // The new item holds the submenu from here on; only the local reference is dropped.
      g_object_unref(sub);
      return made;
    }
    case MenuItemKind::Command:
    case MenuItemKind::CheckBox:
      break;
  }
  // The counter lives across menus, so that two actions do not share a name: the first is
  // "kx-menu-1", the next "kx-menu-2".
  static std::atomic<unsigned> counter{0};
  const std::string name = "kx-menu-" + std::to_string(++counter);
  GSimpleAction* action =
      item.checked ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                  g_variant_new_boolean(*item.checked))
                   : g_simple_action_new(name.c_str(), nullptr);
  g_simple_action_set_enabled(action, item.enabled);
  // An item of kind None is shown, but no handler is connected and choosing it does nothing.
  if (item.action.kind != MenuAction::Kind::None) {
    auto* d = new ActionData{};
    g_weak_ref_init(&d->view, view);
    d->action = item.action;
    g_signal_connect_data(action, "activate", G_CALLBACK(on_action_activate), d,
                          free_action_data, static_cast<GConnectFlags>(0));
  }
  WebKitContextMenuItem* made = webkit_context_menu_item_new_from_gaction(
      G_ACTION(action), menu_label(item.label).c_str(), nullptr);
  g_object_unref(action);
  return made;
}

void write_menu(WebKitContextMenu* menu, const std::vector<MenuItem>& items,
                WebKitWebView* view) {
  // The kept built-in items hold their own reference through `items`.
  webkit_context_menu_remove_all(menu);
  for (const MenuItem& item : items) webkit_context_menu_append(menu, make_native(item, view));
}

// ---- Tests: the last menu of each window ------------------------------------------

struct LastMenu {
  std::vector<MenuItem> items;
  GWeakRef view;
  LastMenu() { g_weak_ref_init(&view, nullptr); }
  ~LastMenu() { g_weak_ref_clear(&view); }
};
std::map<std::string, std::unique_ptr<LastMenu>, std::less<>>& last_menus() {
  static std::map<std::string, std::unique_ptr<LastMenu>, std::less<>> m;
  return m;
}

Json describe(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const MenuItem& i : items) {
    Json e = Json::object();
    if (i.kind == MenuItemKind::Separator) {
      e["sep"] = true;
    } else {
      if (!i.name.empty()) e["name"] = i.name;
      e["label"] = i.label;
      e["enabled"] = i.enabled;
      // Left out when the item has no check state, so a test can tell an unchecked item from a
      // plain one.
      if (i.checked) e["checked"] = *i.checked;
      if (i.kind == MenuItemKind::Submenu) e["items"] = describe(i.children);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Searches depth first and gives the first match among the program's own items; built-in ones are
// passed over, though their children are still searched. The label is compared as it stands in the
// list, before underscores are doubled. The pointer is good only until the list is replaced.
const MenuItem* find_labelled(const std::vector<MenuItem>& items, std::string_view label) {
  for (const MenuItem& i : items) {
    if (i.kind != MenuItemKind::Separator && i.native == nullptr && i.label == label) return &i;
    if (const MenuItem* in = find_labelled(i.children, label)) return in;
  }
  return nullptr;
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult*, gpointer label_ptr) {
  std::vector<MenuItem> items = read_menu(menu);
  std::function<void(const std::string&)> log;
  if (under_test()) log = [](const std::string& line) { write_log(line); };
  filter_builtin_menu(items, log);
  label_builtin_items(items, ui_english());
  if (is_app_page(view)) {
    GVariant* data = webkit_context_menu_get_user_data(menu);
    // The web process extension hands over JSON text. Where it left nothing, "null" stands in, the
    // same text it sends for a page that describes no menu.
    const char* result = data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)
                             ? g_variant_get_string(data, nullptr)
                             : "null";
    handle_context_menu(items, result, ui_english(), real_menu_speller());
  }
  // The list is written back on every page, so filtering and relabelling also reach pages that are
  // not the program's. It must come before the list is moved away below.
  write_menu(menu, items, view);
  if (under_test()) {
    auto& slot = last_menus()[static_cast<const char*>(label_ptr)];
    slot = std::make_unique<LastMenu>();
    g_weak_ref_set(&slot->view, view);
    slot->items = std::move(items);
  }
  // FALSE lets WebKit go on and show the menu as it now stands.
  return FALSE;
}

}  // namespace

void install_context_menu_extension(WebKitWebContext* context) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error codes keep the file system calls from throwing. Without the extension the program
  // still runs, but pages hand over no description and the memory watch it starts is missing as
  // well.
  if (ec) return;
  const std::filesystem::path folder = exe.parent_path() / "webext";
  if (!std::filesystem::is_directory(folder, ec)) {
    write_log("højreklik: udvidelsen findes ikke i " + folder.string());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

void install_context_menu(WebKitWebView* view, const char* label) {
  // The handler outlives the caller's text, so it gets its own copy, freed when the connection
  // goes.
  g_signal_connect_data(view, "context-menu", G_CALLBACK(on_context_menu), g_strdup(label),
                        [](gpointer p, GClosure*) { g_free(p); }, static_cast<GConnectFlags>(0));
}

void register_context_menu_test_commands() {
  bind_shell_test_command("test_context_menu",
                          [](const CallContext&, const Json& args, Responder respond) {
                            auto& m = last_menus();
                            auto it = m.find(args.value("label", std::string("main")));
                            // Null means that no menu has been opened in that window yet, as
                            // distinct from an empty list.
                            respond(it == m.end() ? Json(nullptr) : describe(it->second->items));
                          });
  bind_shell_test_command(
      "test_context_menu_choose", [](const CallContext&, const Json& args, Responder respond) {
        auto& m = last_menus();
        auto it = m.find(args.value("label", std::string("main")));
        const MenuItem* item =
            it == m.end() ? nullptr : find_labelled(it->second->items, args.value("item", ""));
        // A disabled item is refused like a missing one, since a real click could not choose it
        // either.
        if (!item || !item->enabled) {
          respond(fail("no such item"));
          return;
        }
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&it->second->view));
        run_action(view, item->action);
        if (view) g_object_unref(view);
        // The answer does not wait for the effect: the script is only started, and a word is added
        // on its own thread.
        respond(Json(nullptr));
      });
}

}  // namespace penvik

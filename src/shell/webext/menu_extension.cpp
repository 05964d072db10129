// The web process extension's entry. When a context menu is being made, the page's
// description of the program's own items is asked for there and then (the
// menu cannot wait for a round trip) and handed to the program as the menu's
// user data: the script's result as JSON text. It also starts the watch on
// the process's memory (collector.h).
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "shell/webext/collector.h"

namespace {

constexpr const char* kAppPage = "app://localhost/";
constexpr const char* kScript = "window.__kxMenu ? window.__kxMenu.context() : null";

gboolean on_context_menu(WebKitWebPage* page, WebKitContextMenu* menu, gpointer, gpointer) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || std::strncmp(uri, kAppPage, std::strlen(kAppPage)) != 0) return FALSE;
  // The frame calls are marked for a future of several processes per page;
  // the page's main world is still where `__kxMenu` lives.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSCContext* js = frame ? webkit_frame_get_js_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!js) return FALSE;
  JSCValue* value = jsc_context_evaluate(js, kScript, -1);
  if (jsc_context_get_exception(js) != nullptr) {
    // A failed script leaves no description.
    jsc_context_clear_exception(js);
  } else if (value) {
    char* json = jsc_value_to_json(value, 0);
    webkit_context_menu_set_user_data(menu, g_variant_new_string(json ? json : "null"));
    g_free(json);
    if (jsc_context_get_exception(js) != nullptr) jsc_context_clear_exception(js);
  }
  if (value) g_object_unref(value);
  g_object_unref(js);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  penvik::webext::start_collector();
}

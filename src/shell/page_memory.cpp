#include "shell/page_memory.h"

#include <map>
#include <string>

#include "shell/shell.h"

namespace penvik {

namespace {

// The extension's message; the same name is in webext/collector.cpp.
constexpr const char* kCollected = "penvik-collected";

struct Collections {
  int count = 0;
  double before_mb = 0;
  double after_mb = 0;
  double took_ms = 0;
};

std::map<std::string, Collections, std::less<>>& collections() {
  static std::map<std::string, Collections, std::less<>> m;
  return m;
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer label) {
  if (g_strcmp0(webkit_user_message_get_name(message), kCollected) != 0) return FALSE;
  GVariant* figures = webkit_user_message_get_parameters(message);
  if (!figures || !g_variant_is_of_type(figures, G_VARIANT_TYPE("(ddd)"))) return TRUE;
  Collections& c = collections()[static_cast<const char*>(label)];
  g_variant_get(figures, "(ddd)", &c.before_mb, &c.after_mb, &c.took_ms);
  ++c.count;
  return TRUE;
}

}  // namespace

void install_page_memory_watch(WebKitWebView* view, const char* label) {
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_user_message), g_strdup(label),
      [](gpointer p, GClosure*) { g_free(p); }, static_cast<GConnectFlags>(0));
}

void register_page_memory_test_commands() {
  bind_shell_test_command("test_page_collections",
                          [](const CallContext&, const Json& args, Responder respond) {
                            const auto& m = collections();
                            auto it = m.find(args.value("label", std::string("main")));
                            const Collections c = it == m.end() ? Collections{} : it->second;
                            respond(Json{{"count", c.count},
                                         {"before_mb", c.before_mb},
                                         {"after_mb", c.after_mb},
                                         {"took_ms", c.took_ms}});
                          });
}

}  // namespace penvik

/*
 * Sorts messages from a page's web process by name into two maps keyed by window label, one for
 * each kind of release, and lets test commands read them back. The signal handler fills the maps;
 * the commands only look entries up. Nothing here erases an entry, so a window made again under an
 * old label goes on from the old count.
 */
#include "shell/page_memory.h"

#include <map>
#include <string>

#include "shell/shell.h"

namespace penvik {

namespace {

// The extension's messages; the same names are in webext/collector.cpp.
constexpr const char* kCollected = "penvik-collected";
constexpr const char* kTrimmed = "penvik-trimmed";

// A kind of release, per window: collections or the C heap handed back.
struct Collections {
  // Adds up over reports, while the three figures below are overwritten: after two reports it is 2
  // beside the second's figures.
  int count = 0;
  double before_mb = 0;
  double after_mb = 0;
  double took_ms = 0;
};

using PerWindow = std::map<std::string, Collections, std::less<>>;

PerWindow& collections() {
  static PerWindow m;
  return m;
}

PerWindow& trims() {
  static PerWindow m;
  return m;
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer label) {
  const char* name = webkit_user_message_get_name(message);
  PerWindow* kind = g_strcmp0(name, kCollected) == 0 ? &collections()
                    : g_strcmp0(name, kTrimmed) == 0 ? &trims()
                                                     : nullptr;
  // FALSE leaves a message of another name to other handlers.
  if (!kind) return FALSE;
  GVariant* figures = webkit_user_message_get_parameters(message);
  // Checked before unpacking, since g_variant_get needs a matching type; a malformed report is
  // consumed but not counted.
  if (!figures || !g_variant_is_of_type(figures, G_VARIANT_TYPE("(ddd)"))) return TRUE;
  Collections& c = (*kind)[static_cast<const char*>(label)];
  g_variant_get(figures, "(ddd)", &c.before_mb, &c.after_mb, &c.took_ms);
  ++c.count;
  return TRUE;
}

}  // namespace

void install_page_memory_watch(WebKitWebView* view, const char* label) {
  // The handler owns this copy of the label, freed with its closure.
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_user_message), g_strdup(label),
      [](gpointer p, GClosure*) { g_free(p); }, static_cast<GConnectFlags>(0));
}

void register_page_memory_test_commands() {
  for (auto [command, kind] :
       {std::pair{"test_page_collections", &collections}, std::pair{"test_page_trims", &trims}}) {
    bind_shell_test_command(command,
                            [kind](const CallContext&, const Json& args, Responder respond) {
                              const PerWindow& m = kind();
                              auto it = m.find(args.value("label", std::string("main")));
                              // A label without reports answers zeros.
                              const Collections c = it == m.end() ? Collections{} : it->second;
                              respond(Json{{"count", c.count},
                                           {"before_mb", c.before_mb},
                                           {"after_mb", c.after_mb},
                                           {"took_ms", c.took_ms}});
                            });
  }
}

}  // namespace penvik
